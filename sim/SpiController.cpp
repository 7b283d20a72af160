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

void SpiController::Execute() {
  const uint8_t opcode = regs_[kOpcode];
  const uint32_t tx = regs_[kTxCount];
  const uint32_t rx = regs_[kRxCount];
  // The FIFO holds what it holds: counts beyond it send and keep what fits.
  const uint32_t tx_sent = std::min(tx, kFifoSize);
  const uint32_t rx_kept = std::min(rx, kFifoSize - tx_sent);

  bus_[0] = opcode;
  const std::span<const uint8_t> out(bus_.data(), 1 + tx_sent);
  const std::span<uint8_t> in(bus_.data() + 1 + tx_sent, rx_kept);  // every byte set by the part

  const uint64_t start = clock_.now_ns();
  const uint64_t end = start + BusTimeNs(1u + tx + rx);
  const uint8_t address_bytes = std::min<uint32_t>(flash_.Transfer(out, in, start, end), tx_sent);

  busy_until_ns_ = end;
  if (never_completes_) started_while_never_completes_ = hung_ = true;
  ++opcode_counts_[opcode];
  ++transactions_;
  if (log_detail_) Record(out, in, address_bytes, start, end);
}

void SpiController::Record(std::span<const uint8_t> out, std::span<const uint8_t> in,
                           uint8_t address_bytes, uint64_t start, uint64_t end) {
  const uint8_t opcode = out[0];
  SpiTransaction& t = log_.emplace_back();
  t.opcode = opcode;
  t.address_bytes = address_bytes;
  if (address_bytes > 0) {
    uint32_t address = 0;
    for (uint32_t i = 0; i < address_bytes; ++i) address = (address << 8) | out[1 + i];
    t.address = address;
  }
  t.tx.assign(out.begin() + 1 + address_bytes, out.end());
  t.rx.assign(in.begin(), in.end());
  t.start_ns = start;
  t.end_ns = end;
}

void SpiController::clear_log() {
  log_.clear();
  opcode_counts_.fill(0);
  transactions_ = 0;
}

}  // namespace sim
