// The board flashsim builds for a run: what the command line may change about
// the simulated board, how its values are parsed, and how they become a
// sim::BoardConfig and a PEI Foundation set up the way the platform would be.
//
// Parsing failures are reported as a one-line reason (UsageError), which the
// front end turns into exit status 2.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/Board.h"

namespace CLI {
class App;
}

namespace flashsim {

// A mistake in what the user asked for: bad option value, unreadable input
// file, out-of-range address. Its text is one line.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Setup variable the publisher reads, and the PPI that triggers it.
inline constexpr EFI_GUID kSetupVariableGuid = {
    0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
inline constexpr EFI_GUID kSetupTriggerGuid = {
    0x60DB76A0, 0x5D55, 0x47BB, {0x97, 0x0F, 0x34, 0xD8, 0xD0, 0xBE, 0x36, 0x9E}};
inline constexpr uint32_t kDefaultSetupSize = 1134;
inline constexpr uint32_t kDefaultFlashSize = 16u * 1024 * 1024;
inline constexpr uint8_t kCmosVendorRegister = 0x7A;

// Everything the board options of the command line can say. Defaults are the
// default board: the 16 MiB Winbond part, a 16 MiB window at 0xFF000000.
struct BoardOptions {
  uint16_t window_start = 0xFF00;
  uint16_t window_end = 0xFFFF;
  std::optional<std::string> chip;
  std::optional<std::array<uint8_t, 3>> jedec_id;
  std::optional<std::pair<std::array<uint8_t, 3>, uint8_t>> id90;  // bytes, count (2 or 3)
  std::optional<uint32_t> size;
  uint8_t cmos_7a = 0x00;
  bool trigger = true;
  std::optional<std::string> setup_file;
  std::vector<std::pair<uint32_t, uint8_t>> setup_bytes;  // offset, value; later wins
  bool setup_variable = true;
  bool variable_ppi = true;
  bool pcd_ppi = true;
  std::optional<std::string> image;
  uint8_t power_on_status = 0x00;
  bool status_given = false;  // --status was on the command line (checked against --state)
  bool four_byte_mode = false;
  bool clflush = true;
  bool json = false;
  bool wire_log = true;                      // --no-wire-log: keep per-opcode counts only
  sim::Faults faults;                        // --fault: armed after the boot, before the operation
  std::optional<std::string> wire_log_file;  // --wire-log FILE: JSON Lines of every transaction
  std::optional<std::string> vcd;            // --vcd FILE: the SPI bus as a Value Change Dump
  std::optional<std::string> pe32;           // --pe32: run the firmware image in the emulator
  bool quiet = false;                        // --quiet: errors only, no report, no progress
  long lock_timeout_ms = 30000;              // --lock-timeout: how long to wait for --image's lock
  std::optional<std::string> state;          // --state FILE: the part's non-volatile state
  // --tsc-hz: P0 of the P-state registers describes this core frequency
  // (which the board's time-stamp counter then runs at).
  std::optional<uint64_t> tsc_hz;
  // --pstate N=VALUE: P-state definition register 0xC0010064 + N, after --tsc-hz.
  std::vector<std::pair<uint8_t, uint64_t>> pstates;
};

// A value as the messages show it: 'text'.
std::string Quoted(std::string_view text);

// Numbers on the command line: decimal or 0x-hex, no sign, no spaces.
std::optional<uint64_t> ParseNumber(std::string_view text);
// `what` names the value in the message ("--cmos", "ADDRESS").
uint64_t ParseNumberOrThrow(std::string_view what, std::string_view text, uint64_t max);
// Hex digits, first byte first ("EF4018"); an optional 0x prefix is accepted.
// `counts` lists the byte counts allowed.
std::vector<uint8_t> ParseHexBytesOrThrow(std::string_view what, std::string_view text,
                                          std::initializer_list<size_t> counts);
// "START:END", each 1 to 4 hex digits.
std::pair<uint16_t, uint16_t> ParseWindowRegsOrThrow(std::string_view text);
// "OFFSET=VALUE".
std::pair<uint32_t, uint8_t> ParseSetupByteOrThrow(std::string_view text);

// "N=VALUE" of --pstate: register index 0..7 and its 64-bit value.
std::pair<uint8_t, uint64_t> ParsePStateOrThrow(std::string_view text);
// The P0 register value (enabled, F, D) whose frequency, as the module and the
// board compute it, is `hz`; throws UsageError when no F and D give it.
uint64_t PStateForHzOrThrow(uint64_t hz);

// --tsc-hz and --pstate, the board's P-state registers.
void AddPStateOptions(CLI::App& app, BoardOptions& o);

// "NAME[=VALUE]" of --fault, added to `faults`; throws UsageError.
void ParseFaultOrThrow(std::string_view text, sim::Faults& faults);
// The --fault lines of the help text: every fault with its value and meaning.
std::string FaultHelp();

// Refuses a stuck bit outside the part.
void CheckFaultsOnPart(const sim::Faults& faults, const sim::ChipInfo& chip);
// Refuses the faults that would act only after the boot, for a command that
// runs nothing after it.
void CheckFaultsForBoot(const sim::Faults& faults);

// Checks the combination of options (after every option has been parsed).
void ValidateBoardOptions(const BoardOptions& options);

// The part the options describe: a catalogue part, a generic part or the
// default one. Throws UsageError for an unknown name.
sim::ChipInfo ResolveChip(const BoardOptions& options);

// Throws UsageError for faults that do not fit the part (CheckFaultsOnPart).
sim::BoardConfig MakeBoardConfig(const BoardOptions& options, const sim::ChipInfo& chip);

// The "Setup" variable's data, or none when it is to be left out. Reads
// --setup-file; throws UsageError when it cannot, or when a --setup-byte lies
// beyond the data.
std::optional<std::vector<uint8_t>> MakeSetupVariable(const BoardOptions& options);

// Reads a whole file; throws UsageError naming `what` when it cannot.
std::vector<uint8_t> ReadFileOrThrow(std::string_view what, const std::string& path);
// Writes a whole file the way OutputFile does (a regular file through a
// temporary in the same folder and a rename, so a failed write never leaves a
// half-written file in place). Returns false on failure.
bool WriteFileAtomically(const std::string& path, const std::vector<uint8_t>& data);

}  // namespace flashsim
