// The fault names, their parser and their description back into text.
#include "sim/Faults.h"

#include <array>
#include <charconv>
#include <sstream>

namespace sim {
namespace {

constexpr std::array<FaultInfo, 15> kFaults{{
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
}};

std::string Quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

[[noreturn]] void Bad(std::string_view text, std::string_view why) {
  throw FaultError("--fault " + Quoted(text) + ": " + std::string(why));
}

std::optional<uint64_t> Number(std::string_view text) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

uint64_t NumberOrThrow(std::string_view text, std::string_view value, uint64_t max) {
  const std::optional<uint64_t> n = Number(value);
  if (!n) Bad(text, Quoted(value) + " is not a number (decimal, or hex with 0x)");
  if (*n > max) Bad(text, Quoted(value) + " is larger than " + std::to_string(max));
  return *n;
}

StuckBit StuckBitOrThrow(std::string_view text, std::string_view value) {
  const size_t colon = value.find(':');
  if (colon == std::string_view::npos) Bad(text, "the value is OFFSET:BIT");
  StuckBit stuck;
  stuck.offset = static_cast<uint32_t>(NumberOrThrow(text, value.substr(0, colon), 0xFFFFFFFF));
  stuck.bit = static_cast<uint8_t>(NumberOrThrow(text, value.substr(colon + 1), 7));
  return stuck;
}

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

bool Faults::none() const { return *this == Faults{}; }

std::span<const FaultInfo> FaultCatalogue() { return kFaults; }

void AddFault(std::string_view text, Faults& faults) {
  const size_t equals = text.find('=');
  const std::string_view name = text.substr(0, equals);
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

  if (name == "busy-at-start") {
    faults.busy_at_start_us = NumberOrThrow(text, value, 3'600'000'000ull);
  } else if (name == "never-ready") {
    faults.never_ready = true;
  } else if (name == "status") {
    if (value == "random") {
      faults.status = StatusFault::kRandom;
    } else {
      const std::optional<uint64_t> n = Number(value);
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
    if (n % 8 != 0) Bad(text, "CPUID counts the line size in units of 8 bytes");
    faults.line_size = static_cast<uint32_t>(n);
  } else if (name == "no-cache-maintenance") {
    faults.no_cache_maintenance = true;
  } else if (name == "power-loss") {
    faults.power_loss_after = NumberOrThrow(text, value, UINT64_MAX);
  }
}

std::vector<std::string> DescribeFaults(const Faults& faults) {
  std::vector<std::string> out;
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
  return out;
}

}  // namespace sim
