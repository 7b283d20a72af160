// The fault names, their parser and their description back into text.
#include "sim/Faults.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <sstream>

namespace sim {
namespace {

// Turns fault arguments of the form NAME or NAME=VALUE into members of a Faults record, and a
// record back into such arguments. This table holds the known names and whether each takes a
// value; AddFault looks the name up here, refuses a repeat through IsSet, then parses the value
// with the helper for its kind. Input errors leave as a FaultError. CheckFaults judges
// combinations, so it belongs after the last AddFault. A new fault needs an entry here and a
// branch in IsSet, AddFault and DescribeFaults, since those chains are written out by name.
constexpr std::array<FaultInfo, 24> kFaults{{
    {"busy-at-start", "US", "the part is busy for US microseconds when the operation starts"},
    {"never-ready", "", "the part's busy bit never clears"},
    {"status", "0x00|0xFF|random", "the status register reads this, whatever the part does"},
    {"wel-stuck", "", "write enable never latches (nor the status-write enable)"},
    {"erase-ignored", "once|always", "erase commands do nothing (the first one, or all)"},
    {"program-ignored", "once|always", "program commands do nothing (the first one, or all)"},
    {"partial-erase", "", "each erase leaves one byte of its unit as it was"},
    {"partial-program", "", "each program leaves its last data byte as it was"},
    {"stuck0", "OFFSET:BIT", "that bit of the array always reads 0 (repeatable)"},
    {"stuck1", "OFFSET:BIT", "that bit of the array always reads 1 (repeatable)"},
    {"controller-stuck", "", "the SPI controller's busy bit stays set"},
    {"controller-never-done", "", "a started SPI command never reports done"},
    {"line-size", "N", "CPUID reports a cache-line size of N bytes (a multiple of 8, up to 2040)"},
    {"no-cache-maintenance", "", "cache-line flushes and write-backs evict nothing"},
    {"power-loss", "N", "the board loses power after N SPI commands; the part keeps what they did"},
    {"torn", "",
     "with power-loss: an erase or program still running when the power goes did only its first "
     "half"},
    {"jedec-second", "XXYYZZ",
     "the run's second 0x9F answer is these bytes (from power-on: it hits the boot)", true},
    {"status-flicker", "", "a busy part reads ready on every other status poll"},
    {"controller-error", "once|always",
     "the SPI controller aborts commands with status error bit 30 (the first one, or all)"},
    {"reset-after", "N",
     "the part resets after N SPI commands: 4-byte mode back to power-on, write enable lost, a "
     "running erase or program cut short"},
    {"slow-erase", "FACTOR", "erases keep the part busy FACTOR times as long (1 to 1000)"},
    {"slow-program", "FACTOR", "programs keep the part busy FACTOR times as long (1 to 1000)"},
    {"tsc-hz", "HZ",
     "the time-stamp counter runs at HZ (1000000 to 100000000000), not at the P-state frequency "
     "(from power-on: it hits the boot)",
     true},
    {"window-remap", "START:END",
     "window registers 0x6C:0x6E of 0:20.3 take these hex values when the faults are armed"},
}};

// Busy times longer than a thousandfold are no slower part but a dead one,
// which never-ready already is.
constexpr uint64_t kMaxSlowFactor = 1000;
// Both limits are themselves accepted. They are also written out in the tsc-hz text of kFaults, so
// a change here needs one there.
constexpr uint64_t kMinTscHz = 1'000'000;
constexpr uint64_t kMaxTscHz = 100'000'000'000ull;

std::string Quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// `text` is the whole argument as given, so the message shows which one failed. Being noreturn
// lets helpers such as IgnoreOrThrow end with a call to this instead of a return.
[[noreturn]] void Bad(std::string_view text, std::string_view why) {
  throw FaultError("--fault " + Quoted(text) + ": " + std::string(why));
}

// Reads an unsigned number, decimal or hex: "31" and "0x1F" both give 31, and "010" is ten, not
// octal. The prefix is cut off here because from_chars does not accept it. A bare "0x" is too
// short to lose its prefix and fails as decimal.
std::optional<uint64_t> Number(std::string_view text) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // from_chars stops at the first character it cannot use, so the end has to be compared as well:
  // "12k" would otherwise pass as 12. Signs, spaces and values beyond 64 bits also give nullopt.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// `max` is inclusive. Callers that narrow the result pass a limit that fits the smaller type,
// which is what keeps their casts from losing bits.
uint64_t NumberOrThrow(std::string_view text, std::string_view value, uint64_t max) {
  const std::optional<uint64_t> n = Number(value);
  if (!n) Bad(text, Quoted(value) + " is not a number (decimal, or hex with 0x)");
  if (*n > max) Bad(text, Quoted(value) + " is larger than " + std::to_string(max));
  return *n;
}

// "0x1000:3" becomes offset 4096, bit 3. The split is at the first colon, so in "1:2:3" the bit
// part is "2:3", which is refused as no number. The offset is held to 32 bits only, as the size of
// the part is not known here.
StuckBit StuckBitOrThrow(std::string_view text, std::string_view value) {
  const size_t colon = value.find(':');
  if (colon == std::string_view::npos) Bad(text, "the value is OFFSET:BIT");
  StuckBit stuck;
  stuck.offset = static_cast<uint32_t>(NumberOrThrow(text, value.substr(0, colon), 0xFFFFFFFF));
  stuck.bit = static_cast<uint8_t>(NumberOrThrow(text, value.substr(colon + 1), 7));
  return stuck;
}

// Six hex digits, first byte first; an optional 0x prefix.
std::array<uint8_t, 3> JedecOrThrow(std::string_view text, std::string_view value) {
  std::string_view digits = value;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
    digits.remove_prefix(2);
  std::array<uint8_t, 3> bytes{};
  // The length is settled before any digit is read, so the three two-character reads below stay
  // inside the text. "EF4018" gives EF, 40, 18.
  bool ok = digits.size() == 6;
  for (size_t i = 0; ok && i < 3; ++i) {
    uint8_t byte = 0;
    const char* first = digits.data() + 2 * i;
    const auto [end, ec] = std::from_chars(first, first + 2, byte, 16);
    // Both characters have to be used up: for "4G" from_chars succeeds with 4 but stops one
    // character early.
    ok = ec == std::errc() && end == first + 2;
    bytes[i] = byte;
  }
  if (!ok) Bad(text, "the value is three bytes in six hex digits (XXYYZZ)");
  return bytes;
}

// START:END, each 1 to 4 hex digits (an optional 0x prefix), as the window
// registers are written.
std::pair<uint16_t, uint16_t> WindowRegsOrThrow(std::string_view text, std::string_view value) {
  // Reads one half, always as hex, with or without the prefix. At most four digits remain after
  // the prefix, so the value fits 16 bits; an empty half gives nullopt.
  auto reg = [](std::string_view part) -> std::optional<uint16_t> {
    if (part.size() > 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X'))
      part.remove_prefix(2);
    if (part.empty() || part.size() > 4) return std::nullopt;
    uint16_t reg_value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), reg_value, 16);
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    return reg_value;
  };
  const size_t colon = value.find(':');
  if (colon != std::string_view::npos) {
    const std::optional<uint16_t> start = reg(value.substr(0, colon));
    const std::optional<uint16_t> end = reg(value.substr(colon + 1));
    // A missing colon and a bad half both fall through to the one message below.
    if (start && end) return {*start, *end};
  }
  Bad(text, "the value is START:END, two 16-bit hex values (e.g. FE00:FFFF)");
}

uint32_t FactorOrThrow(std::string_view text, std::string_view value) {
  const uint64_t n = NumberOrThrow(text, value, kMaxSlowFactor);
  // NumberOrThrow checks only the upper limit, so zero, which would make the busy time vanish, is
  // refused here.
  if (n == 0) Bad(text, "the factor is at least 1");
  return static_cast<uint32_t>(n);
}

// kNever cannot be asked for by a value; it is what IsSet takes as the fault not being given.
IgnoreFault IgnoreOrThrow(std::string_view text, std::string_view value) {
  if (value == "once") return IgnoreFault::kOnce;
  if (value == "always") return IgnoreFault::kAlways;
  Bad(text, "the value is once or always");
}

std::string Hex(uint64_t value) {
  std::ostringstream out;
  out << "0x" << std::hex << std::uppercase << value;
  return out.str();
}

}  // namespace

// Comparing with a default record saves a list of members here that would have to grow with each
// new fault.
bool Faults::none() const { return *this == Faults{}; }

// The span views a constant table with static lifetime, so it and the pointers from FindFault stay
// valid for the whole run.
std::span<const FaultInfo> FaultCatalogue() { return kFaults; }

const FaultInfo* FindFault(std::string_view text) {
  // Without an '=' find gives npos and substr keeps the whole text, so "status" and "status=0xFF"
  // find the same entry. An unknown name returns null here, where AddFault throws.
  const std::string_view name = text.substr(0, text.find('='));
  for (const FaultInfo& f : kFaults)
    if (name == f.name) return &f;
  return nullptr;
}

// Whether the fault `name` names is set in `faults` already.
bool IsSet(std::string_view name, const Faults& f) {
  // Optional members are tested for presence, not value, so busy-at-start=0 counts as given and a
  // second one is refused.
  if (name == "busy-at-start") return f.busy_at_start_us.has_value();
  if (name == "never-ready") return f.never_ready;
  if (name == "status") return f.status != StatusFault::kTrue;
  if (name == "wel-stuck") return f.wel_stuck;
  if (name == "erase-ignored") return f.erase_ignored != IgnoreFault::kNever;
  if (name == "program-ignored") return f.program_ignored != IgnoreFault::kNever;
  if (name == "partial-erase") return f.partial_erase;
  if (name == "partial-program") return f.partial_program;
  if (name == "controller-stuck") return f.controller_stuck;
  if (name == "controller-never-done") return f.controller_never_done;
  if (name == "line-size") return f.line_size.has_value();
  if (name == "no-cache-maintenance") return f.no_cache_maintenance;
  if (name == "power-loss") return f.power_loss_after.has_value();
  if (name == "torn") return f.torn;
  if (name == "jedec-second") return f.jedec_second.has_value();
  if (name == "status-flicker") return f.status_flicker;
  if (name == "controller-error") return f.controller_error != IgnoreFault::kNever;
  if (name == "reset-after") return f.reset_after.has_value();
  if (name == "slow-erase") return f.slow_erase.has_value();
  if (name == "slow-program") return f.slow_program.has_value();
  if (name == "tsc-hz") return f.tsc_hz.has_value();
  if (name == "window-remap") return f.window_remap.has_value();
  // A name that has no test above also ends here and could then be given repeatedly without an
  // error.
  return false;  // stuck0, stuck1: repeatable
}

// Adds one argument to `faults`. Each value is parsed and checked before its member is assigned,
// so a FaultError leaves the record as it was.
void AddFault(std::string_view text, Faults& faults) {
  const size_t equals = text.find('=');
  const std::string_view name = text.substr(0, equals);
  // Kept apart from the value so that "NAME=" differs from "NAME": the first is refused for a
  // fault that takes no value, and both are refused for one that needs it.
  const bool has_value = equals != std::string_view::npos;
  const std::string_view value = has_value ? text.substr(equals + 1) : std::string_view();
  const FaultInfo* info = nullptr;
  for (const FaultInfo& f : kFaults)
    if (name == f.name) info = &f;
  if (info == nullptr) Bad(text, "no such fault (flashsim --help lists them)");
  const bool wants_value = info->value[0] != '\0';
  if (wants_value && (!has_value || value.empty()))
    Bad(text, std::string("needs a value: ") + info->name + "=" + info->value);
  if (!wants_value && has_value) Bad(text, std::string(info->name) + " takes no value");
  // This precedes the parsing, so a repeat is reported as such whatever its second value is, even
  // the same one.
  if (IsSet(name, faults)) Bad(text, std::string(info->name) + " is given twice; give it once");

  if (name == "busy-at-start") {
    // The limit is one hour: 3,600,000,000 microseconds are 3600 seconds.
    faults.busy_at_start_us = NumberOrThrow(text, value, 3'600'000'000ull);
  } else if (name == "never-ready") {
    faults.never_ready = true;
  } else if (name == "status") {
    if (value == "random") {
      faults.status = StatusFault::kRandom;
    } else {
      const std::optional<uint64_t> n = Number(value);
      // The comparison is with an optional: when Number failed, it equals neither value and ends
      // in the error. Since numbers are compared and not text, "0" and "255" are accepted too.
      if (n == 0x00)
        faults.status = StatusFault::kZero;
      else if (n == 0xFF)
        faults.status = StatusFault::kOnes;
      else
        Bad(text, "the value is 0x00, 0xFF or random");
    }
  } else if (name == "wel-stuck") {
    faults.wel_stuck = true;
  } else if (name == "erase-ignored") {
    faults.erase_ignored = IgnoreOrThrow(text, value);
  } else if (name == "program-ignored") {
    faults.program_ignored = IgnoreOrThrow(text, value);
  } else if (name == "partial-erase") {
    faults.partial_erase = true;
  } else if (name == "partial-program") {
    faults.partial_program = true;
  } else if (name == "stuck0") {
    faults.stuck0.push_back(StuckBitOrThrow(text, value));
  } else if (name == "stuck1") {
    faults.stuck1.push_back(StuckBitOrThrow(text, value));
  } else if (name == "controller-stuck") {
    faults.controller_stuck = true;
  } else if (name == "controller-never-done") {
    faults.controller_never_done = true;
  } else if (name == "line-size") {
    const uint64_t n = NumberOrThrow(text, value, 2040);
    // CPUID holds this size in one byte, so the largest is 255 x 8 = 2040. 64 passes as 8 units,
    // 60 is refused, and 0 passes as a multiple of 8.
    if (n % 8 != 0) Bad(text, "CPUID counts the line size in units of 8 bytes");
    faults.line_size = static_cast<uint32_t>(n);
  } else if (name == "no-cache-maintenance") {
    faults.no_cache_maintenance = true;
  } else if (name == "power-loss") {
    // No limit beyond 64 bits, which Number already enforces; zero is accepted.
    faults.power_loss_after = NumberOrThrow(text, value, UINT64_MAX);
  } else if (name == "torn") {
    faults.torn = true;
  } else if (name == "jedec-second") {
    faults.jedec_second = JedecOrThrow(text, value);
  } else if (name == "status-flicker") {
    faults.status_flicker = true;
  } else if (name == "controller-error") {
    faults.controller_error = IgnoreOrThrow(text, value);
  } else if (name == "reset-after") {
    faults.reset_after = NumberOrThrow(text, value, UINT64_MAX);
  } else if (name == "slow-erase") {
    faults.slow_erase = FactorOrThrow(text, value);
  } else if (name == "slow-program") {
    faults.slow_program = FactorOrThrow(text, value);
  } else if (name == "tsc-hz") {
    const uint64_t hz = NumberOrThrow(text, value, kMaxTscHz);
    if (hz < kMinTscHz) Bad(text, Quoted(value) + " is smaller than " + std::to_string(kMinTscHz));
    faults.tsc_hz = hz;
  } else if (name == "window-remap") {
    faults.window_remap = WindowRegsOrThrow(text, value);
  }
}

// The pair cannot be judged in AddFault, because torn may be given before its power-loss.
void CheckFaults(const Faults& faults) {
  if (faults.torn && !faults.power_loss_after)
    throw FaultError(
        "--fault 'torn' needs power-loss=N: it says how the power loss cuts the "
        "last erase or program short");
}

// Gives the set faults in the order of kFaults, not the order they were added, each in a form
// AddFault accepts. Values come out normalised: power-loss=0x10 is described as power-loss=16.
// With nothing set the list is empty.
std::vector<std::string> DescribeFaults(const Faults& faults) {
  std::vector<std::string> out;
  // Knows only two answers and would call kNever "always", so each use below tests for kNever
  // first.
  auto ignore = [](IgnoreFault f) { return f == IgnoreFault::kOnce ? "once" : "always"; };
  auto stuck = [](const StuckBit& s) { return Hex(s.offset) + ":" + std::to_string(s.bit); };
  if (faults.busy_at_start_us) out.push_back("busy-at-start=" + std::to_string(*faults.busy_at_start_us));
  if (faults.never_ready) out.push_back("never-ready");
  if (faults.status == StatusFault::kZero) out.push_back("status=0x00");
  if (faults.status == StatusFault::kOnes) out.push_back("status=0xFF");
  if (faults.status == StatusFault::kRandom) out.push_back("status=random");
  if (faults.wel_stuck) out.push_back("wel-stuck");
  if (faults.erase_ignored != IgnoreFault::kNever)
    out.push_back(std::string("erase-ignored=") + ignore(faults.erase_ignored));
  if (faults.program_ignored != IgnoreFault::kNever)
    out.push_back(std::string("program-ignored=") + ignore(faults.program_ignored));
  if (faults.partial_erase) out.push_back("partial-erase");
  if (faults.partial_program) out.push_back("partial-program");
  for (const StuckBit& s : faults.stuck0) out.push_back("stuck0=" + stuck(s));
  for (const StuckBit& s : faults.stuck1) out.push_back("stuck1=" + stuck(s));
  if (faults.controller_stuck) out.push_back("controller-stuck");
  if (faults.controller_never_done) out.push_back("controller-never-done");
  if (faults.line_size) out.push_back("line-size=" + std::to_string(*faults.line_size));
  if (faults.no_cache_maintenance) out.push_back("no-cache-maintenance");
  if (faults.power_loss_after) out.push_back("power-loss=" + std::to_string(*faults.power_loss_after));
  if (faults.torn) out.push_back("torn");
  if (faults.jedec_second) {
    // Six digits and the terminator. The zero padding matters, as JedecOrThrow accepts no fewer
    // than six digits.
    char id[7];
    std::snprintf(id, sizeof id, "%02X%02X%02X", (*faults.jedec_second)[0],
                  (*faults.jedec_second)[1], (*faults.jedec_second)[2]);
    out.push_back(std::string("jedec-second=") + id);
  }
  if (faults.status_flicker) out.push_back("status-flicker");
  if (faults.controller_error != IgnoreFault::kNever)
    out.push_back(std::string("controller-error=") + ignore(faults.controller_error));
  if (faults.reset_after) out.push_back("reset-after=" + std::to_string(*faults.reset_after));
  if (faults.slow_erase) out.push_back("slow-erase=" + std::to_string(*faults.slow_erase));
  if (faults.slow_program) out.push_back("slow-program=" + std::to_string(*faults.slow_program));
  if (faults.tsc_hz) out.push_back("tsc-hz=" + std::to_string(*faults.tsc_hz));
  if (faults.window_remap) {
    // Four digits, a colon, four digits and the terminator make ten.
    char regs[10];
    std::snprintf(regs, sizeof regs, "%04X:%04X", faults.window_remap->first,
                  faults.window_remap->second);
    out.push_back(std::string("window-remap=") + regs);
  }
  return out;
}

}  // namespace sim
