// What each command found: one record per command, and the two ways it is
// printed, as JSON for scripts and as lines for a person. A command's run
// fills its record; the run context (RunContext.h) prints it, with the head
// and the tail every device command shares.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "pi/PiBase.h"
#include "sim/Board.h"
#include "tools/flashsim/CommandLine.h"
#include "tools/flashsim/Layout.h"
#include "tools/flashsim/Report.h"
#include "tools/flashsim/Session.h"
#include "tools/flashsim/Update.h"
#include "tools/flashsim/WireTap.h"

namespace flashsim {

// What one operation did on the board, apart from the boot. Its transactions
// are not here: they went to the wire tap's sinks as they were made.
struct Capture {
  std::vector<sim::PortAccess> io;
  std::map<uint8_t, uint64_t> opcode_counts;
  uint64_t transactions = 0;
  sim::CacheStats cache;
  uint64_t modeled_ns = 0;
  uint64_t pauses = 0;
  uint64_t msr_reads = 0;
  uint64_t tsc_reads = 0;
  uint64_t cpuids = 0;
  bool power_lost = false;  // the operation never returned: a power-loss fault hit
  bool not_run = false;     // the operation was never called: no part was identified
  // The operation never returned: the engine stopped the module (a damaged
  // image, a runaway), with engine::EngineFault's line.
  std::optional<std::string> engine_fault;
  // The operation was cut short: what the part had done stays, nothing returned.
  [[nodiscard]] bool cut_short() const { return power_lost || engine_fault.has_value(); }
  // Nothing the operation would have found is known: its members are null.
  [[nodiscard]] bool unknown() const { return cut_short() || not_run; }
  std::vector<std::string> faults;  // armed for the operation, as --fault takes them
};

// boot: what the boot did, and why no part was identified.
struct BootResult {
  const BootRecord* boot = nullptr;
  bool with_wire_log = true;        // the JSON lists the boot's transactions
  std::vector<std::string> faults;  // as --fault took them
  std::optional<std::string> reason;
};

// list-chips: the catalogue.
struct CatalogueResult {
  std::span<const sim::ChipInfo> chips;
};

// The part every operation's record shares.
struct OperationResult {
  Capture capture;
  std::optional<std::string> reason;  // why it failed, as the board shows it
  int exit_status = kExitOk;
  bool reason_in_text = true;  // false: the text's own lines already say why
  // Bytes the JSON ends with, as member "data".
  std::optional<std::span<const uint8_t>> json_data;
  // --include: the regions the command was limited to (empty: none given).
  std::vector<LayoutRegion> regions;
};

struct ReadResult : OperationResult {
  uint32_t address = 0;
  uint32_t length = 0;
  uint32_t length_after = 0;  // *Length after the call
  std::span<const uint8_t> data;
  std::optional<std::string> out_file;  // --out
};

struct EraseResult : OperationResult {
  EFI_STATUS status = 0;
  uint32_t address = 0;
  uint32_t size = 0;
  bool memory = false;
};

struct ProgramResult : OperationResult {
  ProgramOutcome outcome;
  uint32_t address = 0;
  uint32_t length = 0;
};

struct UnprotectResult : OperationResult {
  EFI_STATUS status = 0;
  uint8_t status_after = 0;
};

struct WriteResult : OperationResult {
  WriteOutcome outcome;
  bool unprotect_asked = false;  // --unprotect
  // The status register around the ClearBlockProtection --unprotect made;
  // none when the part showed no protection.
  std::optional<uint8_t> unprotect_before;
  std::optional<uint8_t> unprotect_after;
};

struct VerifyResult : OperationResult {
  uint32_t length = 0;
  uint64_t differences = 0;
  std::optional<uint32_t> first_difference;
};

// A record's JSON: for boot the whole object but its tail; for an operation
// the members between the head (with its "spi" list) and the tail.
Json ToJson(const BootResult& result);
Json ToJson(const CatalogueResult& result);
Json ToJson(const ReadResult& result);
Json ToJson(const EraseResult& result);
Json ToJson(const ProgramResult& result);
Json ToJson(const UnprotectResult& result);
Json ToJson(const WriteResult& result);
Json ToJson(const VerifyResult& result);

// A record's lines: for boot and list-chips all of them but the tail; for an
// operation those between the boot's summary and the tail.
void PrintText(std::ostream& out, const BootResult& result);
void PrintText(std::ostream& out, const CatalogueResult& result);
void PrintText(std::ostream& out, const ReadResult& result, const FoldedLog* folded);
void PrintText(std::ostream& out, const EraseResult& result, const FoldedLog* folded);
void PrintText(std::ostream& out, const ProgramResult& result, const FoldedLog* folded);
void PrintText(std::ostream& out, const UnprotectResult& result, const FoldedLog* folded);
void PrintText(std::ostream& out, const WriteResult& result, const FoldedLog* folded);
void PrintText(std::ostream& out, const VerifyResult& result, const FoldedLog* folded);

// The pieces every device command's report shares.
//
// The members every device command's JSON starts with: the version, the
// boot's identification and the boot's own logs. The operation's "spi" list
// follows.
Json HeadJson(const BootRecord& boot, const std::string& command, bool with_wire_log);
// The operation's members after its "spi" list.
Json CaptureJson(const Capture& capture);
// `reason`, and when the part answered its identification command, what it
// answered: the module's tables do not hold that part.
std::string UnidentifiedReason(const BootRecord& boot, std::string reason);
// The boot in one line, ahead of the operation's lines.
void PrintBootSummary(std::ostream& out, const BootRecord& boot);

}  // namespace flashsim
