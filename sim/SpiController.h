// The chipset's SPI controller: its register block at 0xFEC10000 and the bus
// it drives to the flash part.
//
// Setting bit 7 of the execute register runs one transaction on the bus:
// the opcode and the first TX-count FIFO bytes go out, RX-count bytes come
// back into the FIFO behind them. The controller then stays busy (status bit
// 31, execute bit 7) for the transaction's bus time at the board's SPI clock.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "sim/Board.h"
#include "sim/FlashPart.h"
#include "sim/VirtualClock.h"

namespace sim {

class SpiController {
 public:
  static constexpr uint32_t kBase = 0xFEC10000u;
  static constexpr uint32_t kSize = 0x100u;
  static constexpr uint32_t kOpcode = 0x45u;
  static constexpr uint32_t kExecute = 0x47u;
  static constexpr uint32_t kTxCount = 0x48u;
  static constexpr uint32_t kRxCount = 0x4Bu;
  static constexpr uint32_t kStatus = 0x4Cu;  // 32 bits, bit 31 busy
  static constexpr uint32_t kFifo = 0x80u;
  static constexpr uint32_t kFifoSize = 0x80u;
  static constexpr uint8_t kExecuteStart = 0x80u;
  static constexpr uint32_t kStatusBusy = 0x80000000u;

  SpiController(VirtualClock& clock, FlashPart& flash, uint64_t spi_clock_hz);

  [[nodiscard]] static bool Contains(uint32_t address) { return address - kBase < kSize; }

  // Register accesses by offset from the base, as the device sees them.
  uint8_t Read8(uint32_t offset) const;
  void Write8(uint32_t offset, uint8_t value);
  uint32_t Read32(uint32_t offset) const;
  void Write32(uint32_t offset, uint32_t value);

  [[nodiscard]] bool busy() const;     // status bit 31
  [[nodiscard]] bool running() const;  // execute bit 7

  // Bus time of `bytes` bytes, 8 clocks each, rounded up to whole nanoseconds.
  [[nodiscard]] uint64_t BusTimeNs(uint64_t bytes) const;

  void set_stuck_busy(bool on) { stuck_busy_ = on; }
  void set_never_completes(bool on) { never_completes_ = on; }

  void set_log_detail(bool on) { log_detail_ = on; }
  [[nodiscard]] bool log_detail() const { return log_detail_; }
  [[nodiscard]] const std::vector<SpiTransaction>& log() const { return log_; }
  [[nodiscard]] const std::array<uint64_t, 256>& opcode_counts() const { return opcode_counts_; }
  [[nodiscard]] uint64_t transactions() const { return transactions_; }
  void clear_log();

  [[nodiscard]] std::span<const uint8_t> fifo() const { return fifo_; }

 private:
  void Execute();

  VirtualClock& clock_;
  FlashPart& flash_;
  uint64_t spi_clock_hz_;
  std::array<uint8_t, kFifo> regs_{};  // plain registers below the FIFO
  std::array<uint8_t, kFifoSize> fifo_{};
  uint64_t busy_until_ns_ = 0;
  bool stuck_busy_ = false;
  bool never_completes_ = false;
  bool started_while_never_completes_ = false;
  bool log_detail_ = true;
  std::vector<SpiTransaction> log_;
  std::array<uint64_t, 256> opcode_counts_{};
  uint64_t transactions_ = 0;
  // Scratch for one transaction, so the bus itself never allocates.
  std::array<uint8_t, 1 + kFifoSize> out_{};
  std::array<uint8_t, kFifoSize> in_{};
};

}  // namespace sim
