// The SPI controller's register block and its one-transaction-per-start bus.
#include "sim/SpiController.h"

#include <algorithm>

namespace sim {

SpiController::SpiController(VirtualClock& clock, FlashPart& flash, uint64_t spi_clock_hz)
    : clock_(clock), flash_(flash), spi_clock_hz_(spi_clock_hz == 0 ? 1 : spi_clock_hz) {
  log_.reserve(1024);
}

uint64_t SpiController::BusTimeNs(uint64_t bytes) const {
  const uint64_t clocks_ns = bytes * 8u * 1'000'000'000ull;
  return (clocks_ns + spi_clock_hz_ - 1) / spi_clock_hz_;
}

bool SpiController::busy() const { return stuck_busy_ || clock_.now_ns() < busy_until_ns_; }

bool SpiController::running() const {
  return (never_completes_ && started_while_never_completes_) || clock_.now_ns() < busy_until_ns_;
}

uint8_t SpiController::Read8(uint32_t offset) const {
  if (offset >= kFifo) return fifo_[(offset - kFifo) % kFifoSize];
  if (offset >= kStatus && offset < kStatus + 4) {
    return static_cast<uint8_t>(Read32(kStatus) >> (8 * (offset - kStatus)));
  }
  if (offset == kExecute) {
    return static_cast<uint8_t>((regs_[kExecute] & ~kExecuteStart) |
                                (running() ? kExecuteStart : 0));
  }
  return regs_[offset];
}

uint32_t SpiController::Read32(uint32_t offset) const {
  if (offset == kStatus) return busy() ? kStatusBusy : 0u;
  uint32_t value = 0;
  for (uint32_t i = 0; i < 4; ++i) value |= static_cast<uint32_t>(Read8(offset + i)) << (8 * i);
  return value;
}

void SpiController::Write8(uint32_t offset, uint8_t value) {
  if (offset >= kFifo) {
    fifo_[(offset - kFifo) % kFifoSize] = value;
    return;
  }
  if (offset >= kStatus && offset < kStatus + 4) return;  // read-only
  if (offset == kExecute) {
    regs_[kExecute] = static_cast<uint8_t>(value & ~kExecuteStart);
    if ((value & kExecuteStart) != 0) Execute();
    return;
  }
  regs_[offset] = value;
}

void SpiController::Write32(uint32_t offset, uint32_t value) {
  for (uint32_t i = 0; i < 4; ++i) Write8(offset + i, static_cast<uint8_t>(value >> (8 * i)));
}

void SpiController::Execute() {
  const uint8_t opcode = regs_[kOpcode];
  const uint32_t tx = regs_[kTxCount];
  const uint32_t rx = regs_[kRxCount];
  // The FIFO holds what it holds: counts beyond it send and keep what fits.
  const uint32_t tx_sent = std::min(tx, kFifoSize);
  const uint32_t rx_kept = std::min(rx, kFifoSize - tx_sent);

  out_[0] = opcode;
  std::copy_n(fifo_.begin(), tx_sent, out_.begin() + 1);
  std::fill_n(in_.begin(), rx_kept, uint8_t{0xFF});

  const uint64_t start = clock_.now_ns();
  const uint64_t end = start + BusTimeNs(1u + tx + rx);
  const uint8_t address_bytes =
      std::min<uint32_t>(flash_.Transfer(std::span<const uint8_t>(out_.data(), 1 + tx_sent),
                                         std::span<uint8_t>(in_.data(), rx_kept), start, end),
                         tx_sent);
  std::copy_n(in_.begin(), rx_kept, fifo_.begin() + tx_sent);

  busy_until_ns_ = end;
  if (never_completes_) started_while_never_completes_ = true;
  ++opcode_counts_[opcode];
  ++transactions_;
  if (!log_detail_) return;

  SpiTransaction& t = log_.emplace_back();
  t.opcode = opcode;
  t.address_bytes = address_bytes;
  if (address_bytes > 0) {
    uint32_t address = 0;
    for (uint32_t i = 0; i < address_bytes; ++i) address = (address << 8) | out_[1 + i];
    t.address = address;
  }
  t.tx.assign(out_.begin() + 1 + address_bytes, out_.begin() + 1 + tx_sent);
  t.rx.assign(in_.begin(), in_.begin() + rx_kept);
  t.start_ns = start;
  t.end_ns = end;
}

void SpiController::clear_log() {
  log_.clear();
  opcode_counts_.fill(0);
  transactions_ = 0;
}

}  // namespace sim
