// The chipset's SPI controller: its register block at 0xFEC10000 and the bus
// it drives to the flash part.
//
// Setting bit 7 of the execute register runs one transaction on the bus:
// the opcode and the first TX-count FIFO bytes go out, RX-count bytes come
// back into the FIFO behind them. The controller then stays busy (status bit
// 31, execute bit 7) for the transaction's bus time at the board's SPI clock.
//
// Status register (+0x4C, 32 bits, read-only):
//   bit 31  busy: a transaction is on the bus
//   bit 30  error: the controller aborted the last command it was started
//           on (the controller-error fault). The command never reached the
//           bus (no transaction, nothing in the wire log), the execute bit
//           stays set and busy is clear. The next start clears the error bit
//           and runs its command as usual, unless it is aborted too.
// The other bits read 0.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <vector>

#include "sim/BoardRecords.h"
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
  static constexpr uint32_t kStatus = 0x4Cu;  // 32 bits, bit 31 busy, bit 30 error
  static constexpr uint32_t kFifo = 0x80u;
  static constexpr uint32_t kFifoSize = 0x80u;
  static constexpr uint8_t kExecuteStart = 0x80u;
  static constexpr uint32_t kStatusBusy = 0x80000000u;
  static constexpr uint32_t kStatusError = 0x40000000u;

  SpiController(VirtualClock& clock, FlashPart& flash, uint64_t spi_clock_hz);

  [[nodiscard]] static bool Contains(uint32_t address) { return address - kBase < kSize; }

  // Register accesses by offset from the base, as the device sees them.
  // Inline: the module's command loads and polls are millions of them.
  uint8_t Read8(uint32_t offset) const { return Read8At(offset, clock_.now_ns()); }
  void Write8(uint32_t offset, uint8_t value) {
    if (offset >= kFifo) {
      bus_[1 + (offset - kFifo) % kFifoSize] = static_cast<BusByte>(value);
    } else if (offset == kExecute) {
      set_reg(kExecute, static_cast<uint8_t>(value & ~kExecuteStart));
      if ((value & kExecuteStart) != 0) Execute();
    } else if (offset - kStatus >= 4) {  // the status register is read-only
      set_reg(offset, value);
    }
  }
  // Write8 of `count` FIFO bytes from FIFO position `at` on, all inside the
  // FIFO (at + count <= kFifoSize). A run of no bytes may come with no
  // buffer at all, which memcpy does not take.
  void WriteFifo(uint32_t at, const uint8_t* bytes, uint32_t count) {
    if (count != 0) std::memcpy(&bus_[1 + at], bytes, count);
  }
  // Read8 of `count` FIFO bytes from FIFO position `at` on, the same bounds.
  void ReadFifo(uint32_t at, uint8_t* bytes, uint32_t count) const {
    if (count != 0) std::memcpy(bytes, &bus_[1 + at], count);
  }
  uint32_t Read32(uint32_t offset) const { return Read32At(offset, clock_.now_ns()); }
  void Write32(uint32_t offset, uint32_t value) {
    for (uint32_t i = 0; i < 4; ++i) Write8(offset + i, static_cast<uint8_t>(value >> (8 * i)));
  }
  // The reads as seen at clock time `now_ns`, which the board passes from the
  // clock it holds: the controller reaches the clock through a reference the
  // compiler cannot prove is the board's, so reading it here would reload it
  // from memory on every poll.
  uint8_t Read8At(uint32_t offset, uint64_t now_ns) const {
    if (offset >= kFifo) return static_cast<uint8_t>(bus_[1 + (offset - kFifo) % kFifoSize]);
    if (offset == kExecute) {
      return static_cast<uint8_t>((reg(kExecute) & ~kExecuteStart) |
                                  (RunningAt(now_ns) ? kExecuteStart : 0));
    }
    if (offset - kStatus < 4)
      return static_cast<uint8_t>(Read32At(kStatus, now_ns) >> (8 * (offset - kStatus)));
    return reg(offset);
  }
  uint32_t Read32At(uint32_t offset, uint64_t now_ns) const {
    if (offset == kStatus)
      return (BusyAt(now_ns) ? kStatusBusy : 0u) | (error_ ? kStatusError : 0u);
    uint32_t value = 0;
    for (uint32_t i = 0; i < 4; ++i)
      value |= static_cast<uint32_t>(Read8At(offset + i, now_ns)) << (8 * i);
    return value;
  }

  [[nodiscard]] bool busy() const { return BusyAt(clock_.now_ns()); }        // status bit 31
  [[nodiscard]] bool running() const { return RunningAt(clock_.now_ns()); }  // execute bit 7
  [[nodiscard]] bool BusyAt(uint64_t now_ns) const {
    return stuck_busy_ || now_ns < busy_until_ns_;
  }
  [[nodiscard]] bool RunningAt(uint64_t now_ns) const {
    return hung_ || error_ || now_ns < busy_until_ns_;
  }
  [[nodiscard]] bool error() const { return error_; }  // status bit 30
  // How long from `now_ns` the execute bit stays set when the running
  // command's bus time alone holds it; 0 when it is clear, or set by a hang
  // or an error (for ever, then).
  [[nodiscard]] uint64_t RunningLeftAt(uint64_t now_ns) const {
    return hung_ || error_ || now_ns >= busy_until_ns_ ? 0 : busy_until_ns_ - now_ns;
  }
  // When the last transaction started on the bus.
  [[nodiscard]] uint64_t last_start_ns() const { return last_start_ns_; }

  // Bus time of `bytes` bytes, 8 clocks each, rounded up to whole nanoseconds.
  [[nodiscard]] uint64_t BusTimeNs(uint64_t bytes) const {
    return bytes < bus_time_ns_.size() ? bus_time_ns_[bytes] : ComputeBusTimeNs(bytes);
  }

  void set_stuck_busy(bool on) { stuck_busy_ = on; }
  void set_never_completes(bool on) {
    never_completes_ = on;
    hung_ = never_completes_ && started_while_never_completes_;
  }

  // The power goes when command `commands` + 1 from now would start: Execute
  // then throws PowerLoss instead of running it.
  void set_power_loss_after(uint64_t commands) {
    power_loss_ = true;
    commands_before_power_loss_ = commands;
  }
  // With a power loss: an erase or program the part is still carrying out
  // when the power goes is cut short (FlashPart::TearInFlight).
  void set_power_loss_tears(bool on) { power_loss_tears_ = on; }

  // Aborts the next `commands` starts (-1: every start from now on), setting
  // the error bit (kStatusError) instead of running them.
  void set_aborted_commands(int commands) { aborted_commands_ = commands; }

  // The part resets (FlashPart::Reset) at the end of the `commands`-th
  // transaction from now; 0 resets it now.
  void set_reset_after(uint64_t commands);

  // Observer of the bus: called with each transaction (of the opcodes it
  // takes, below) in full as it completes, whether or not the log keeps it
  // (a tool can stream the trace without holding it). Unset (the default)
  // costs one test per transaction.
  using Observer = std::function<void(const SpiTransaction&)>;
  // An observer may also take runs: `count` transactions each like `last`,
  // the last of the run, but for their times, as RepeatLast makes them. One
  // that does not leaves the board making every transaction of a run.
  using RunObserver = std::function<void(const SpiTransaction& last, uint64_t count)>;
  // The opcodes whose transactions an observer is handed (all by default).
  // Those of the others are not built for it: a record copies the bytes the
  // transaction sent and received, and an observer that needs only a few
  // opcodes (the status reads and the commands around them, say) would have
  // every program's data copied for nothing.
  using OpcodeSet = std::bitset<256>;
  static OpcodeSet AllOpcodes() { return OpcodeSet().set(); }
  void set_observer(Observer observer, RunObserver runs = {},
                    const OpcodeSet& opcodes = AllOpcodes()) {
    observer_ = std::move(observer);
    run_observer_ = observer_ ? std::move(runs) : RunObserver{};
    observed_opcodes_ = observer_ ? opcodes : OpcodeSet();
  }
  [[nodiscard]] bool observed() const { return static_cast<bool>(observer_); }

  // True while one transaction is like the next to everything but the part:
  // nothing counts the commands (power loss, reset, aborted starts), the
  // controller starts and finishes every command, an observer (if any) takes
  // runs and the log keeps counts only. The board's ready wait may then
  // repeat a run of status reads by count (RepeatLast) instead of one by one.
  [[nodiscard]] bool TransactionsRepeatable() const {
    return !power_loss_ && !reset_pending_ && aborted_commands_ == 0 && !error_ && !stuck_busy_ &&
           !never_completes_ && !hung_ && (!observer_ || run_observer_) && !log_detail_;
  }
  // The last transaction run `count` times more, the last of them `shift_ns`
  // after it: its opcode's count, the transaction count and the busy time
  // move on as that many runs of it would move them.
  void RepeatLast(uint64_t count, uint64_t shift_ns) {
    opcode_counts_[static_cast<uint8_t>(bus_[0])] += count;
    transactions_ += count;
    last_start_ns_ += shift_ns;
    busy_until_ns_ += shift_ns;
    if (run_observer_ && count != 0 && observed_opcodes_[static_cast<uint8_t>(bus_[0])]) {
      // The log keeps none, so the last one observed is the scratch one.
      scratch_.start_ns += shift_ns;
      scratch_.end_ns += shift_ns;
      run_observer_(scratch_, count);
    }
  }

  void set_log_detail(bool on) { log_detail_ = on; }
  [[nodiscard]] bool log_detail() const { return log_detail_; }
  [[nodiscard]] const std::vector<SpiTransaction>& log() const { return log_; }
  [[nodiscard]] const std::array<uint64_t, 256>& opcode_counts() const { return opcode_counts_; }
  [[nodiscard]] uint64_t transactions() const { return transactions_; }
  void clear_log();

  [[nodiscard]] std::span<const uint8_t> fifo() const {
    return {bus_bytes() + 1, kFifoSize};
  }

 private:
  // Out of line: the register accesses around it are the hot path, and stay
  // small enough to inline into the module's loops.
  [[gnu::noinline]] void Execute();
  // Appends the transaction just run to the wire log and hands it to the
  // observer if it takes its opcode (out of line: the light log skips it
  // for every transaction no observer takes).
  [[gnu::noinline]] void Record(uint8_t address_bytes);
  [[nodiscard]] uint64_t ComputeBusTimeNs(uint64_t bytes) const;

  VirtualClock& clock_;
  FlashPart& flash_;
  uint64_t spi_clock_hz_;
  // Bus times of every transaction length the registers can ask for (opcode,
  // up to 255 sent and 255 received bytes), so a transaction divides nothing.
  std::array<uint64_t, 1 + 255 + 255 + 1> bus_time_ns_{};
  // Plain registers below the FIFO, as bytes of a type of their own: a store
  // to a uint8_t may alias any object, so the compiler would reload the clock
  // and the board's counters after every register write of a command load;
  // stores to these alias nothing else.
  enum class RegisterByte : uint8_t {};
  std::array<RegisterByte, kFifo> regs_{};
  [[nodiscard]] uint8_t reg(uint32_t offset) const { return static_cast<uint8_t>(regs_[offset]); }
  void set_reg(uint32_t offset, uint8_t value) { regs_[offset] = static_cast<RegisterByte>(value); }
  // The opcode as the bus sends it, then the FIFO: a transaction shifts out
  // bus_[0 .. tx] and clocks its reply into the FIFO bytes right behind, in
  // place, so the part reads and writes them without a copy.
  // Bytes of their own type for the reason the registers are; the part sees
  // them as plain bytes (which may alias anything, so that is allowed).
  enum class BusByte : uint8_t {};
  std::array<BusByte, 1 + kFifoSize> bus_{};
  [[nodiscard]] const uint8_t* bus_bytes() const {
    return reinterpret_cast<const uint8_t*>(bus_.data());
  }
  [[nodiscard]] uint8_t* bus_bytes() { return reinterpret_cast<uint8_t*>(bus_.data()); }
  uint64_t last_start_ns_ = 0;  // of the last transaction
  uint64_t busy_until_ns_ = 0;
  bool stuck_busy_ = false;
  bool never_completes_ = false;
  bool started_while_never_completes_ = false;
  bool hung_ = false;  // both of the above: the execute bit stays set
  bool log_detail_ = true;
  bool power_loss_ = false;
  bool power_loss_tears_ = false;
  uint64_t commands_before_power_loss_ = 0;
  bool error_ = false;
  int aborted_commands_ = 0;  // -1: all
  bool reset_pending_ = false;
  uint64_t commands_before_reset_ = 0;
  std::vector<SpiTransaction> log_;
  Observer observer_;
  RunObserver run_observer_;
  OpcodeSet observed_opcodes_;  // none while there is no observer
  SpiTransaction scratch_;  // the transaction observed while the log keeps none
  std::array<uint64_t, 256> opcode_counts_{};
  uint64_t transactions_ = 0;
};

}  // namespace sim
