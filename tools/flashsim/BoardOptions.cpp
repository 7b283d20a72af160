// Parsing of flashsim's board options and the board they describe.
#include "tools/flashsim/BoardOptions.h"

#include <unistd.h>

#include <bit>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <CLI/CLI.hpp>

#include "tools/flashsim/OutputFile.h"

namespace flashsim {
namespace {

// CPUID leaf 1 reports CLFLUSH support in EDX bit 19; MakeBoardConfig clears it when the option is
// off.
constexpr uint32_t kCpuidClflushBit = 1u << 19;
// Generic parts: the smallest and largest array sizes of real serial NOR parts.
constexpr uint64_t kMinGenericSize = 4 * 1024;
// The message in ValidateBoardOptions spells both limits out in decimal (4096 and 268435456), so
// change them together.
constexpr uint64_t kMaxGenericSize = 256ull * 1024 * 1024;

// A bare "0x" passes here; the empty rest is then refused by ParseDigits.
bool StartsWithHexPrefix(std::string_view text) {
  return text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

// The whole text must be digits of the base: from_chars skips no blanks and takes no plus sign,
// and `ptr != end` refuses a tail as in "12z". A value beyond 64 bits gives nullopt as well.
std::optional<uint64_t> ParseDigits(std::string_view digits, int base) {
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, value, base);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace

std::string Quoted(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted.push_back('\'');
  quoted.append(text);
  quoted.push_back('\'');
  return quoted;
}

// Sizes as flashrom users write them: 16M, 64KiB, 0x10K; binary multiples
// only.
std::optional<uint64_t> ParseNumber(std::string_view text) {
  uint64_t scale = 1;
  // At most one suffix is removed, and case matters. The size test keeps a lone "K" from becoming
  // an empty number with a scale; it stays whole and fails as digits.
  for (const auto& [suffix, factor] : {std::pair<std::string_view, uint64_t>{"KiB", 1024},
                                       {"MiB", 1024 * 1024},
                                       {"K", 1024},
                                       {"M", 1024 * 1024}}) {
    if (text.size() > suffix.size() && text.ends_with(suffix)) {
      text.remove_suffix(suffix.size());
      scale = factor;
      break;
    }
  }
  const std::optional<uint64_t> value =
      StartsWithHexPrefix(text) ? ParseDigits(text.substr(2), 16) : ParseDigits(text, 10);
  // Dividing the limit instead of multiplying the value finds the overflow before it happens.
  // "0x10K" passes and gives 16 * 1024 = 16384.
  if (!value || *value > UINT64_MAX / scale) return std::nullopt;
  return *value * scale;
}

// `max` is inclusive, and `what` opens the message so that the user sees which option was meant.
// With ~0ull as `max` the second check cannot fire, and the 64-bit limit of ParseNumber is the
// only one.
uint64_t ParseNumberOrThrow(std::string_view what, std::string_view text, uint64_t max) {
  std::optional<uint64_t> value = ParseNumber(text);
  if (!value)
    throw UsageError(std::string(what) + ": " + Quoted(text) +
                     " is not a number (decimal, or hex with 0x; K, KiB, M or MiB after it)");
  if (*value > max) {
    std::ostringstream message;
    message << what << ": " << Quoted(text) << " is larger than 0x" << std::hex << std::uppercase
            << max;
    throw UsageError(message.str());
  }
  return *value;
}

// `counts` holds the accepted lengths in bytes, while the message speaks of digits: {2, 3} reads
// "4 or 6 hex digits".
std::vector<uint8_t> ParseHexBytesOrThrow(std::string_view what, std::string_view text,
                                          std::initializer_list<size_t> counts) {
  std::string_view digits = StartsWithHexPrefix(text) ? text.substr(2) : text;
  bool count_ok = false;
  for (size_t count : counts) count_ok = count_ok || digits.size() == 2 * count;
  bool digits_ok = !digits.empty();
  for (char c : digits) digits_ok = digits_ok && std::isxdigit(static_cast<unsigned char>(c));
  if (!count_ok || !digits_ok) {
    std::string expected;
    for (size_t count : counts) {
      if (!expected.empty()) expected += " or ";
      expected += std::to_string(2 * count);
    }
    throw UsageError(std::string(what) + ": " + Quoted(text) + " is not " + expected +
                     " hex digits");
  }
  // The checks above make this loop sound: the length is twice a count, therefore even, and each
  // character is a hex digit, so ParseDigits has a value for every pair.
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < digits.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(*ParseDigits(digits.substr(i, 2), 16)));
  return bytes;
}

std::pair<uint16_t, uint16_t> ParseWindowRegsOrThrow(std::string_view text) {
  size_t colon = text.find(':');
  // Always hexadecimal, with or without 0x, unlike ParseNumber: "10" means 0x10 here. Four digits
  // at most keep the value within 16 bits, so the cast loses nothing.
  auto reg = [&](std::string_view part) -> std::optional<uint16_t> {
    if (StartsWithHexPrefix(part)) part = part.substr(2);
    if (part.empty() || part.size() > 4) return std::nullopt;
    std::optional<uint64_t> value = ParseDigits(part, 16);
    if (!value) return std::nullopt;
    return static_cast<uint16_t>(*value);
  };
  if (colon != std::string_view::npos) {
    std::optional<uint16_t> start = reg(text.substr(0, colon));
    std::optional<uint16_t> end = reg(text.substr(colon + 1));
    if (start && end) return {*start, *end};
  }
  // Reached without a colon as well as when either half is bad. A second colon lands in the END
  // half and fails there as a digit.
  throw UsageError("--window-regs: " + Quoted(text) +
                   " is not START:END (two 16-bit hex values, e.g. FF00:FFFF)");
}

// Both halves go through ParseNumber, so hex and suffixes work. The offset is only held to 32 bits
// here; MakeSetupVariable compares it with the real size, which may come from a file.
std::pair<uint32_t, uint8_t> ParseSetupByteOrThrow(std::string_view text) {
  size_t equals = text.find('=');
  if (equals == std::string_view::npos)
    throw UsageError("--setup-byte: " + Quoted(text) + " is not OFFSET=VALUE");
  uint64_t offset = ParseNumberOrThrow("--setup-byte offset", text.substr(0, equals), 0xFFFFFFFF);
  uint64_t value = ParseNumberOrThrow("--setup-byte value", text.substr(equals + 1), 0xFF);
  return {static_cast<uint32_t>(offset), static_cast<uint8_t>(value)};
}

// The register number is limited to 0 to 7 because MakeBoardConfig uses it as an index into
// pstate_msrs.
std::pair<uint8_t, uint64_t> ParsePStateOrThrow(std::string_view text) {
  size_t equals = text.find('=');
  if (equals == std::string_view::npos)
    throw UsageError("--pstate: " + Quoted(text) + " is not N=VALUE (N 0 to 7, VALUE 64 bits)");
  uint64_t index = ParseNumberOrThrow("--pstate register", text.substr(0, equals), 7);
  uint64_t value = ParseNumberOrThrow("--pstate value", text.substr(equals + 1), ~0ull);
  return {static_cast<uint8_t>(index), value};
}

uint64_t PStateForHzOrThrow(uint64_t hz) {
  // The frequency of a P-state register: F (bits 7..0) x 200 / D (bits
  // 13..8) MHz for D from 8 to 60, F x 25 MHz for D from 1 to 7 or above 60,
  // the quotient rounded down. A divisor of 8 is tried first, as the default
  // board has, then the larger ones, then F x 25.
  constexpr uint64_t kEnabled = 1ull << 63;
  if (hz != 0 && hz % 1'000'000 == 0) {
    const uint64_t mhz = hz / 1'000'000;
    // Only an exact quotient F that fits in eight bits is taken, and the smallest such D wins.
    // 2500 MHz gives D 8 and F 2500 * 8 / 200 = 100, the value 0x8000000000000864. 2510 MHz first
    // divides evenly at D 20, with F 251.
    for (uint64_t d = 8; d <= 60; ++d) {
      if (mhz * d % 200 == 0 && mhz * d / 200 <= 0xFF)
        return kEnabled | (d << 8) | (mhz * d / 200);
    }
    if (mhz % 25 == 0 && mhz / 25 <= 0xFF) return kEnabled | (1ull << 8) | (mhz / 25);
  }
  throw UsageError("--tsc-hz: " + std::to_string(hz) +
                   " Hz is no frequency a P-state register describes (F x 200 / D MHz for F up "
                   "to 255 and D from 8 to 60, or F x 25 MHz)");
}

// The callbacks keep a reference to `o`, so it must outlive the parsing of `app`.
void AddPStateOptions(CLI::App& app, BoardOptions& o) {
  app.add_option_function<std::string>(
         "--tsc-hz",
         [&o](const std::string& v) {
           o.tsc_hz = ParseNumberOrThrow("--tsc-hz", v, ~0ull);
           // Called for its check alone, so that an impossible frequency is refused during
           // parsing; MakeBoardConfig computes the register value again.
           PStateForHzOrThrow(*o.tsc_hz);
         },
         "core and time-stamp counter frequency: P-state 0 is written to describe it (default "
         "2500000000; unlike --fault tsc-hz, the counter agrees with the P-states)")
      ->type_name("HZ");
  // With allow_extra_args(false) one --pstate takes one value, so an argument after it is not
  // swallowed as another register.
  app.add_option_function<std::vector<std::string>>(
         "--pstate",
         [&o](const std::vector<std::string>& values) {
           for (const std::string& v : values) o.pstates.push_back(ParsePStateOrThrow(v));
         },
         "P-state definition register 0xC0010064+N is VALUE (repeatable; after --tsc-hz; "
         "default P0 = 0x8000000000000864: enabled, D 8, F 100)")
      ->type_name("N=0xHEX")
      ->allow_extra_args(false);
}

// Adds to `faults`, so repeated options build up one set. The simulator's FaultError becomes a
// UsageError, which lets callers treat it like any other bad option.
void ParseFaultOrThrow(std::string_view text, sim::Faults& faults) {
  try {
    sim::AddFault(text, faults);
  } catch (const sim::FaultError& e) {
    throw UsageError(e.what());
  }
}

// Needs the resolved part, so it runs from MakeBoardConfig and not from ValidateBoardOptions. The
// last valid offset is size - 1: 0x7FFFF on a part of 0x80000 bytes.
void CheckFaultsOnPart(const sim::Faults& faults, const sim::ChipInfo& chip) {
  // The part ignores address bits above its size, so an offset past it would
  // silently stick a bit somewhere else.
  for (const auto& [kind, bits] : {std::pair{"stuck0", &faults.stuck0}, {"stuck1", &faults.stuck1}})
    for (const sim::StuckBit& s : *bits)
      if (s.offset >= chip.size) {
        char offset[16];
        std::snprintf(offset, sizeof offset, "0x%X", s.offset);
        throw UsageError(std::string("--fault ") + kind + "=" + offset + ":" +
                         std::to_string(s.bit) + ": the offset lies beyond the part (" + chip.name +
                         ", " + std::to_string(chip.size) + " bytes)");
      }
}

// Kept apart from ValidateBoardOptions because faults armed after the boot are valid for runs that
// go on to an operation. The first one that does not act from power-on is reported.
void CheckFaultsForBoot(const sim::Faults& faults) {
  for (const std::string& text : sim::DescribeFaults(faults)) {
    const sim::FaultInfo* info = sim::FindFault(text);
    if (info != nullptr && !info->from_power_on)
      throw UsageError("--fault " + Quoted(text) +
                       " is armed after the boot, and boot runs no operation (only jedec-second "
                       "and tsc-hz act during the boot)");
  }
}

std::string FaultHelp() {
  std::string help =
      "Faults (--fault NAME[=VALUE], each once but stuck0/stuck1; armed after the boot unless "
      "said otherwise):\n";
  for (const sim::FaultInfo& f : sim::FaultCatalogue()) {
    std::string name = std::string("  ") + f.name + (f.value[0] != '\0' ? "=" : "") + f.value;
    // Descriptions start in column 31. A name of 30 characters still gets one blank; from 31 on
    // the description moves to a line of its own.
    if (name.size() < 31) name.resize(31, ' ');
    else name += "\n" + std::string(31, ' ');
    help += name + f.description + "\n";
  }
  return help;
}

// Checks combinations, so it must run once all options are parsed. It should come before
// ResolveChip, which would quietly prefer --chip if --jedec-id were given too.
void ValidateBoardOptions(const BoardOptions& options) {
  if (options.chip && options.jedec_id)
    throw UsageError("--chip and --jedec-id cannot be used together");
  if (options.id90 && !options.jedec_id)
    throw UsageError("--id90 describes a generic part: it needs --jedec-id");
  if (options.size && !options.jedec_id)
    throw UsageError("--size describes a generic part: it needs --jedec-id");
  // The power-of-two test is needed besides the limits: 3M lies between them and is refused.
  if (options.size && (*options.size < kMinGenericSize || *options.size > kMaxGenericSize ||
                       !std::has_single_bit(*options.size)))
    throw UsageError("--size: " + std::to_string(*options.size) +
                     " is not a power of two from 4096 to 268435456");
  if (!options.setup_variable && (options.setup_file || !options.setup_bytes.empty()))
    throw UsageError("--no-setup-variable cannot be combined with --setup-file or --setup-byte");
  try {
    sim::CheckFaults(options.faults);
  } catch (const sim::FaultError& e) {
    throw UsageError(e.what());
  }
}

// Returns a copy, so the caller may change the part without touching the catalogue. Without --chip
// and --jedec-id the default part is used.
sim::ChipInfo ResolveChip(const BoardOptions& options) {
  if (options.chip) {
    const sim::ChipInfo* chip = sim::FindChip(*options.chip);
    if (chip == nullptr)
      throw UsageError("--chip: unknown part " + Quoted(*options.chip) +
                       " (flashsim list-chips shows the catalogue)");
    return *chip;
  }
  if (options.jedec_id) {
    // Without --id90 the generic part gets three 0xFF bytes as its reply here.
    std::array<uint8_t, 3> id90{0xFF, 0xFF, 0xFF};
    uint8_t id90_len = 3;
    if (options.id90) {
      id90 = options.id90->first;
      id90_len = options.id90->second;
    }
    return sim::GenericChip(*options.jedec_id, id90, id90_len,
                            options.size.value_or(kDefaultFlashSize));
  }
  return sim::DefaultChip();
}

// Starts from the defaults of sim::BoardConfig and changes what the options name. It can still
// throw UsageError, for a frequency or a fault offset that does not fit.
sim::BoardConfig MakeBoardConfig(const BoardOptions& options, const sim::ChipInfo& chip) {
  sim::BoardConfig config;
  config.chip = chip;
  config.window_start_reg = options.window_start;
  config.window_end_reg = options.window_end;
  config.power_on_status = options.power_on_status;
  if (options.four_byte_mode) config.power_on_4byte = true;
  if (!options.clflush) config.cpuid1_edx &= ~kCpuidClflushBit;
  config.cmos[kCmosVendorRegister] = options.cmos_7a;
  // --tsc-hz goes first so that an explicit --pstate 0=VALUE replaces it, whatever their order on
  // the command line. Of two values for one register the later stays.
  if (options.tsc_hz) config.pstate_msrs[0] = PStateForHzOrThrow(*options.tsc_hz);
  for (const auto& [index, value] : options.pstates) config.pstate_msrs[index] = value;
  CheckFaultsOnPart(options.faults, chip);
  config.faults = options.faults;
  return config;
}

// nullopt means that the board has no Setup variable at all, which is not the same as one with no
// bytes.
std::optional<std::vector<uint8_t>> MakeSetupVariable(const BoardOptions& options) {
  if (!options.setup_variable) return std::nullopt;
  std::vector<uint8_t> data;
  if (options.setup_file) {
    data = ReadFileOrThrow("--setup-file", *options.setup_file);
  } else {
    // A board as shipped: every option at its default, the two bytes the
    // publisher reads enabled.
    data.assign(kDefaultSetupSize, 0x00);
    data[237] = 1;
    data[238] = 1;
  }
  // Applied last, so single bytes can patch a file as well as the default contents, and a later
  // value for the same offset wins. The bound is the size of the data actually loaded.
  for (const auto& [offset, value] : options.setup_bytes) {
    if (offset >= data.size())
      throw UsageError("--setup-byte: offset " + std::to_string(offset) +
                       " lies beyond the Setup variable (" + std::to_string(data.size()) +
                       " bytes)");
    data[offset] = value;
  }
  return data;
}

std::vector<uint8_t> ReadFileOrThrow(std::string_view what, const std::string& path) {
  std::error_code ec;
  // Tested first because on Linux a directory can be opened for reading and would fail later with
  // a less helpful message. The error code keeps a missing path from throwing here; the open below
  // reports it.
  if (std::filesystem::is_directory(path, ec))
    throw UsageError(std::string(what) + ": " + Quoted(path) + " is a directory");
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw UsageError(std::string(what) + ": cannot open " + Quoted(path));
  // The stream was opened at its end, so the position is the file size. A failed tellg gives -1,
  // which must be caught before the cast turns it into a huge allocation.
  const std::streamoff size = in.tellg();
  if (size < 0) throw UsageError(std::string(what) + ": cannot read " + Quoted(path));
  std::vector<uint8_t> data(static_cast<size_t>(size));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
  // A file that shrank since its size was taken ends the read early and sets the fail state, so no
  // partly filled buffer is returned. An empty file passes and gives an empty vector.
  if (!in) throw UsageError(std::string(what) + ": cannot read " + Quoted(path));
  return data;
}

bool WriteFileAtomically(const std::string& path, const std::vector<uint8_t>& data) {
  // The output-file rules of every flashsim output: links followed, nodes
  // written in place, regular files replaced with their mode kept.
  try {
    OutputFile file = OutputFile::Check("file", path, false);
    std::string error;
    // A failed write and a path refused by Check both come back as false, and the text in `error`
    // is dropped. A caller that must tell the user why has to use OutputFile itself.
    return file.WriteWhole(data, nullptr, error);
  } catch (const UsageError&) {
    return false;
  }
}

}  // namespace flashsim
