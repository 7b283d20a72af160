// The SPI controller's register block and its one-transaction-per-start bus.
#include "sim/SpiController.h"

#include <algorithm>

namespace sim {

SpiController::SpiController(VirtualClock& clock, FlashPart& flash, uint64_t spi_clock_hz)
    : clock_(clock), flash_(flash), spi_clock_hz_(spi_clock_hz == 0 ? 1 : spi_clock_hz) {
  log_.reserve(1024);
  for (size_t bytes = 0; bytes < bus_time_ns_.size(); ++bytes)
    bus_time_ns_[bytes] = ComputeBusTimeNs(bytes);
}

uint64_t SpiController::ComputeBusTimeNs(uint64_t bytes) const {
  const uint64_t clocks_ns = bytes * 8u * 1'000'000'000ull;
  return (clocks_ns + spi_clock_hz_ - 1) / spi_clock_hz_;
}

void SpiController::set_reset_after(uint64_t commands) {
  reset_pending_ = commands != 0;
  commands_before_reset_ = commands;
  if (commands == 0) flash_.Reset(clock_.now_ns());
}

void SpiController::Execute() {
  if (power_loss_) [[unlikely]] {
    if (commands_before_power_loss_ == 0) {
      if (power_loss_tears_) flash_.TearInFlight(clock_.now_ns());
      throw PowerLoss();
    }
    --commands_before_power_loss_;
  }
  // A start clears the error of the one before; an aborted one sets it again
  // and leaves the execute bit up, with nothing sent.
  error_ = false;
  if (aborted_commands_ != 0) [[unlikely]] {
    if (aborted_commands_ > 0) --aborted_commands_;
    error_ = true;
    return;
  }
  const uint8_t opcode = reg(kOpcode);
  const uint32_t tx = reg(kTxCount);
  const uint32_t rx = reg(kRxCount);
  // The FIFO holds what it holds: counts beyond it send and keep what fits.
  const uint32_t tx_sent = std::min(tx, kFifoSize);
  const uint32_t rx_kept = std::min(rx, kFifoSize - tx_sent);
  const uint64_t start = clock_.now_ns();
  const uint64_t end = start + BusTimeNs(1u + tx + rx);

  // The controller's own state first: across the part's turn only the log
  // needs anything, and it finds it here.
  last_start_ns_ = start;
  busy_until_ns_ = end;
  if (never_completes_) started_while_never_completes_ = hung_ = true;
  ++opcode_counts_[opcode];
  ++transactions_;

  bus_[0] = static_cast<BusByte>(opcode);
  const uint8_t taken =
      flash_.Transfer(std::span<const uint8_t>(bus_bytes(), 1 + tx_sent),
                      std::span<uint8_t>(bus_bytes() + 1 + tx_sent, rx_kept), start, end);
  if (log_detail_ || observed_opcodes_[opcode])
    Record(static_cast<uint8_t>(std::min<uint32_t>(taken, tx_sent)));
  if (reset_pending_ && --commands_before_reset_ == 0) [[unlikely]] {
    reset_pending_ = false;
    flash_.Reset(end);
  }
}

void SpiController::Record(uint8_t address_bytes) {
  const uint32_t tx_sent = std::min<uint32_t>(reg(kTxCount), kFifoSize);
  const uint32_t rx_kept = std::min<uint32_t>(reg(kRxCount), kFifoSize - tx_sent);
  const uint8_t* sent = bus_bytes() + 1;  // after the opcode
  SpiTransaction& t = log_detail_ ? log_.emplace_back() : scratch_;
  t.opcode = static_cast<uint8_t>(bus_[0]);
  t.address_bytes = address_bytes;
  if (address_bytes > 0) {
    uint32_t address = 0;
    for (uint32_t i = 0; i < address_bytes; ++i) address = (address << 8) | sent[i];
    t.address = address;
  } else {
    t.address.reset();
  }
  t.tx.assign(sent + address_bytes, sent + tx_sent);
  t.rx.assign(sent + tx_sent, sent + tx_sent + rx_kept);
  t.start_ns = last_start_ns_;
  t.end_ns = busy_until_ns_;
  if (observed_opcodes_[t.opcode]) observer_(t);
}

void SpiController::clear_log() {
  log_.clear();
  opcode_counts_.fill(0);
  transactions_ = 0;
}

}  // namespace sim
