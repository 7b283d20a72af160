// Faults the simulated board can show, the way broken hardware would: a part
// that stays busy, a status register that lies, a write-enable latch that never
// sets, commands the array ignores or half does, bits that stick, a controller
// that hangs, a processor that reports a strange cache line or ignores cache
// maintenance, power that goes.
//
// A fault set is part of a board's configuration (BoardConfig::faults) and
// changes nothing until the board arms it (Board::ArmFaults): the boot runs on
// healthy hardware and identifies the part, and the fault then hits the
// operation that follows, as a part left busy by an earlier update would. Two
// faults are the board's from power-on instead, as the boot is what they hit:
// jedec-second (the module asks 0x9F twice while it boots) and tsc-hz (a
// counter runs at its rate from reset, not from some later moment); their
// FaultInfo says so. The module never learns that a fault is set.
//
// Each fault has a name and, for some, a value, written "NAME[=VALUE]" as
// flashsim's --fault takes it; FaultCatalogue() lists them for help texts.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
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
  // With power_loss_after: an erase or program still in its internal cycle
  // when the power goes is cut short (FlashPart::TearInFlight says how much of
  // it took effect). Without one it does nothing; CheckFaults refuses it.
  bool torn = false;
  // From power-on: the second answer to 0x9F of the run is these bytes.
  std::optional<std::array<uint8_t, 3>> jedec_second;
  // A busy part reads ready on every other status poll that finds it busy.
  bool status_flicker = false;
  // The controller aborts the first command after arming, or every one
  // (SpiController::kStatusError).
  IgnoreFault controller_error = IgnoreFault::kNever;
  // The part resets after this many commands from arming (FlashPart::Reset).
  std::optional<uint64_t> reset_after;
  // The part's erase (program) busy times are this many times as long.
  std::optional<uint32_t> slow_erase;
  std::optional<uint32_t> slow_program;
  // From power-on: the time-stamp counter runs at this rate, whatever the
  // P-state registers say.
  std::optional<uint64_t> tsc_hz;
  // On arming, the window registers 0x6C/0x6E of 0:20.3 take these values and
  // the chipset decodes the new window.
  std::optional<std::pair<uint16_t, uint16_t>> window_remap;

  // True when no fault is set.
  [[nodiscard]] bool none() const;
  bool operator==(const Faults&) const = default;
};

// One fault as a help text lists it.
struct FaultInfo {
  const char* name;
  const char* value;  // the value's form ("US", "once|always"), or "" for none
  const char* description;
  bool from_power_on = false;  // in effect from the board's power-on, not from arming
};
std::span<const FaultInfo> FaultCatalogue();

// A "NAME[=VALUE]" that names no fault or carries a bad value. Its text is one
// line and says what is wrong.
class FaultError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Sets the fault that `text` ("NAME[=VALUE]") names in `faults`. stuck0 and
// stuck1 add a bit each time; any other fault already in `faults` is refused
// (two values for one fault would leave one of them silently unused). Throws
// FaultError.
void AddFault(std::string_view text, Faults& faults);

// Checks a whole fault set, once every fault is in: throws FaultError for a
// combination that cannot work (torn without power-loss).
void CheckFaults(const Faults& faults);

// The catalogue entry of the fault a "NAME[=VALUE]" names, or null.
const FaultInfo* FindFault(std::string_view text);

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
