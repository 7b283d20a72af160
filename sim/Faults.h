// Faults the simulated board can show, the way broken hardware would: a part
// that stays busy, a status register that lies, a write-enable latch that never
// sets, commands the array ignores or half does, bits that stick, a controller
// that hangs, a processor that reports a strange cache line or ignores cache
// maintenance, power that goes.
//
// A fault set is part of a board's configuration (BoardConfig::faults) and
// changes nothing until the board arms it (Board::ArmFaults): the boot runs on
// healthy hardware and identifies the part, and the fault then hits the
// operation that follows, as a part left busy by an earlier update would. The
// module never learns that a fault is set.
//
// Each fault has a name and, for some, a value, written "NAME[=VALUE]" as
// flashsim's --fault takes it; FaultCatalogue() lists them for help texts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// How often the array ignores a command of one kind.
enum class IgnoreFault : uint8_t { kNever, kOnce, kAlways };

// What the status register reads, whatever the part does.
enum class StatusFault : uint8_t { kTrue, kZero, kOnes, kRandom };

struct StuckBit {
  uint32_t offset = 0;
  uint8_t bit = 0;  // 0..7
  bool operator==(const StuckBit&) const = default;
};

struct Faults {
  // The part is busy for this long from the moment the faults are armed.
  std::optional<uint64_t> busy_at_start_us;
  bool never_ready = false;  // the busy bit never clears
  StatusFault status = StatusFault::kTrue;
  bool wel_stuck = false;  // write enable (and the status-write enable) never latch
  IgnoreFault erase_ignored = IgnoreFault::kNever;
  IgnoreFault program_ignored = IgnoreFault::kNever;
  bool partial_erase = false;    // each erase leaves one byte of its unit as it was
  bool partial_program = false;  // each program leaves its last data byte as it was
  std::vector<StuckBit> stuck0;  // array bits that always read 0
  std::vector<StuckBit> stuck1;  // array bits that always read 1
  bool controller_stuck = false;       // the controller's busy bit stays set
  bool controller_never_done = false;  // a started command never reports done
  std::optional<uint32_t> line_size;   // CPUID's cache-line size in bytes (a multiple of 8)
  bool no_cache_maintenance = false;   // line flushes and write-backs evict nothing
  // The board loses power when the module would start command N + 1 after
  // arming: the part keeps what the first N did, and the run stops (PowerLoss).
  std::optional<uint64_t> power_loss_after;

  // True when no fault is set.
  [[nodiscard]] bool none() const;
  bool operator==(const Faults&) const = default;
};

// One fault as a help text lists it.
struct FaultInfo {
  const char* name;
  const char* value;  // the value's form ("US", "once|always"), or "" for none
  const char* description;
};
std::span<const FaultInfo> FaultCatalogue();

// A "NAME[=VALUE]" that names no fault or carries a bad value. Its text is one
// line and says what is wrong.
class FaultError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Sets the fault that `text` ("NAME[=VALUE]") names in `faults`. A fault given
// again takes the new value; stuck0 and stuck1 add a bit each time. Throws
// FaultError.
void AddFault(std::string_view text, Faults& faults);

// The faults set, as "NAME[=VALUE]" texts that AddFault accepts, in the
// catalogue's order.
std::vector<std::string> DescribeFaults(const Faults& faults);

// Thrown by the board when the power goes (Faults::power_loss_after): the
// processor stops where it was, so the module's call never returns.
class PowerLoss : public std::runtime_error {
 public:
  PowerLoss() : std::runtime_error("the board lost power") {}
};

}  // namespace sim
