// Each command's record as JSON and as text.
#include "tools/flashsim/Results.h"

#include <algorithm>
#include <cstdio>

namespace flashsim {
namespace {

// Adds the members of `from` to `into`, in their order.
void Merge(Json& into, const Json& from) {
  // A key `into` already has keeps its place and takes the new value; a new key goes to the end,
  // because Json is the ordered kind. The output order therefore follows the order of the merges
  // and assignments.
  for (auto it = from.begin(); it != from.end(); ++it) into[it.key()] = *it;
}

// "result" and "result_name", then the operation's members: what every
// operation's JSON starts its own part with.
//
// An operation a power loss or the engine cut short returned nothing: its result is null and
// "error" says why. Its command's own members stay, null where the run did not
// get to know them.
Json OperationJson(const Capture& capture, Json result, Json result_name) {
  // `j` starts as null and becomes an object at the first assignment by key. That also fixes the
  // order: the result, its name, an "error" if there is one, the capture's members, then whatever
  // the caller adds.
  Json j;
  j["result"] = capture.unknown() ? Json(nullptr) : std::move(result);
  j["result_name"] = capture.unknown() ? Json(nullptr) : std::move(result_name);
  // The three lines write the same key, so if more than one flag is set the last one wins: a
  // stopped module hides the other two texts. With none set, there is no "error" member. The
  // engine's own line is not copied here, just a fixed text.
  if (capture.power_lost) j["error"] = "power lost";
  if (capture.not_run) j["error"] = "no flash part identified";
  if (capture.engine_fault) j["error"] = "module stopped";
  // CaptureJson uses none of the keys set above, so nothing is replaced. The callers add their
  // members to the returned object, and a key they reused from here would overwrite the value.
  Merge(j, CaptureJson(capture));
  return j;
}
// `value`, or null when a power loss (or no part) left it unknown.
Json Known(const Capture& capture, Json value) {
  // Null replaces the value instead of the member being left out, so the object has the same keys
  // either way. A count still at 0 would otherwise read as a real answer.
  return capture.unknown() ? Json(nullptr) : std::move(value);
}
// The argument's type picks the overload: an EFI_STATUS gives its number and its name here, while
// a bool, such as a comparison with 0, goes to the overload below.
Json OperationJson(const Capture& capture, EFI_STATUS status) {
  return OperationJson(capture, status, StatusName(status));
}
// "result" is a JSON true or false, "result_name" the string "TRUE" or "FALSE". Both become null
// in the three-argument overload when the capture is unknown.
Json OperationJson(const Capture& capture, bool ok) {
  return OperationJson(capture, ok, ok ? "TRUE" : "FALSE");
}

// What the operation sent, the cache maintenance and the modelled time.
void PrintOperation(std::ostream& out, const Capture& capture, const FoldedLog* folded) {
  // The total comes from the capture's own counter, not from the folded log, so it is printed even
  // when `folded` is null and the lines below are just counts per opcode.
  out << "SPI transactions (" << capture.transactions << "):\n";
  if (folded != nullptr)
    folded->Print(out, capture.opcode_counts);
  else
    PrintOpcodeCounts(out, capture.opcode_counts);
  // The addition binds tighter than `<<`, so one sum is printed: 3 line flushes and 1 whole flush
  // show as 4. CaptureJson forms "cache_flushes" the same way, and the two should stay in step.
  out << "cache flushes " << capture.cache.line_flushes + capture.cache.whole_flushes << ", fences "
      << capture.cache.fences << "\n";
  out << "modelled time " << capture.modeled_ns << " ns (" << DescribeDuration(capture.modeled_ns)
      << ")\n";
}

// "regions": the --include regions, in address order; absent without them.
void AddRegions(Json& j, const std::vector<LayoutRegion>& regions) {
  if (regions.empty()) return;
  Json list = Json::array();
  // Each inner pair starts with a string, so the library builds an object from the braces rather
  // than an array of arrays.
  for (const LayoutRegion& region : regions)
    list.push_back({{"name", region.name}, {"start", region.start}, {"end", region.end}});
  j["regions"] = std::move(list);
}

void PrintRegions(std::ostream& out, const std::vector<LayoutRegion>& regions) {
  if (regions.empty()) return;
  out << "regions:";
  // The first region gets a space and each later one a comma and a space, so the line ends without
  // a stray separator.
  for (size_t i = 0; i < regions.size(); ++i)
    out << (i == 0 ? " " : ", ") << DescribeRegion(regions[i]);
  out << "\n";
}

}  // namespace

Json HeadJson(const BootRecord& boot, const std::string& command, bool with_wire_log) {
  Json j;
  j["schema_version"] = kJsonSchemaVersion;
  Merge(j, BootFieldsToJson(boot));
  j["entry_status_name"] = StatusName(boot.entry_status);
  j["command"] = command;
  // The boot's logs go into an object of their own because the operation's members use the names
  // "io" and "modeled_ns" too; at the top level one would overwrite the other. Without the wire
  // log, "spi" is absent rather than empty.
  Json boot_logs;
  if (with_wire_log) boot_logs["spi"] = SpiToJson(boot.spi);
  boot_logs["io"] = IoToJson(boot.io);
  boot_logs["modeled_ns"] = boot.modeled_ns;
  j["boot"] = std::move(boot_logs);
  return j;
}

Json CaptureJson(const Capture& capture) {
  Json j;
  j["io"] = IoToJson(capture.io);
  j["opcode_counts"] = OpcodeCountsToJson(capture.opcode_counts);
  j["cache_flushes"] = capture.cache.line_flushes + capture.cache.whole_flushes;
  j["cache_line_flushes"] = capture.cache.line_flushes;
  j["cache_whole_flushes"] = capture.cache.whole_flushes;
  j["fences"] = capture.cache.fences;
  j["modeled_ns"] = capture.modeled_ns;
  j["pauses"] = capture.pauses;
  j["msr_reads"] = capture.msr_reads;
  j["tsc_reads"] = capture.tsc_reads;
  j["cpuids"] = capture.cpuids;
  j["cache_line_fills"] = capture.cache.line_fills;
  j["faults"] = capture.faults;
  return j;
}

std::string UnidentifiedReason(const BootRecord& boot, std::string reason) {
  // Looks for the first 0x9F transaction that received bytes and stops there, so later repeats add
  // nothing. With EF 40 18 received, the reason gains ": the part answered 0x9F with EF4018" and
  // the rest of the sentence. If there is no such transaction, the reason comes back unchanged.
  for (const sim::SpiTransaction& t : boot.spi) {
    if (t.opcode == 0x9F && !t.rx.empty()) {
      reason += ": the part answered 0x9F with " + HexBytes(t.rx) +
                ", which the module's tables do not hold";
      break;
    }
  }
  return reason;
}

void PrintBootSummary(std::ostream& out, const BootRecord& boot) {
  // This ends in a comma and a space without a newline; both branches below finish the line. An
  // identified part may still lack a name, hence the fallback text there.
  out << "boot: entry " << DescribeStatus(boot.entry_status) << ", window base "
      << HexNumber(boot.rom_base) << " size " << HexNumber(boot.rom_size) << ", ";
  if (boot.identified)
    out << boot.part_name.value_or("(no name)") << ", " << boot.flash_size << " bytes, granule "
        << boot.program_granule << ", erase block " << boot.erase_block_size << "\n";
  else
    out << "no part identified\n";
}

// boot

Json ToJson(const BootResult& result) {
  // `boot` defaults to null and is dereferenced unchecked, so whoever fills the record must set it
  // before either printer runs.
  const BootRecord& boot = *result.boot;
  Json j;
  j["schema_version"] = kJsonSchemaVersion;
  Merge(j, BootFieldsToJson(boot));
  // Here the boot is the command's own subject, so its logs stand at the top level, not under
  // "boot" as in HeadJson.
  if (result.with_wire_log) j["spi"] = SpiToJson(boot.spi);
  j["io"] = IoToJson(boot.io);
  j["opcode_counts"] = OpcodeCountsToJson(boot.opcode_counts);
  j["modeled_ns"] = boot.modeled_ns;
  j["entry_status_name"] = StatusName(boot.entry_status);
  j["faults"] = result.faults;
  return j;
}

void PrintText(std::ostream& out, const BootResult& result) { PrintBoot(out, *result.boot); }

// list-chips

Json ToJson(const CatalogueResult& result) {
  Json list = Json::array();
  for (const sim::ChipInfo& chip : result.chips) {
    // Made an array explicitly so that a chip with an `erase_count` of 0 prints [] and not null.
    // Entries of `chip.erase` past the count are not listed.
    Json erase = Json::array();
    for (uint8_t i = 0; i < chip.erase_count; ++i)
      erase.push_back({{"opcode", chip.erase[i].opcode}, {"size", chip.erase[i].size}});
    list.push_back({{"name", chip.name},
                    {"vendor", chip.vendor},
                    {"jedec_id", HexBytes(chip.jedec)},
                    {"id90", HexBytes(std::span(chip.id90).first(chip.id90_len))},
                    {"size", chip.size},
                    {"page_size", chip.page_size},
                    {"erase", std::move(erase)},
                    {"has_4byte_opcodes", chip.has_4byte_opcodes},
                    {"powers_on_4byte", chip.powers_on_4byte}});
  }
  return list;
}

void PrintText(std::ostream& out, const CatalogueResult& result) {
  // 4 is the length of the heading "name", so the column is never narrower than its own title. The
  // loop then widens it to the longest chip name.
  size_t width = 4;
  for (const sim::ChipInfo& chip : result.chips) width = std::max(width, chip.name.size());
  char header[160];
  // The star in the format takes the width as an int argument, hence the cast. The row format
  // below repeats these column widths, so a change to one needs the same change in the other or
  // the columns no longer line up.
  std::snprintf(header, sizeof header, "%-*s  %-6s  %-6s  %10s  %s\n", static_cast<int>(width),
                "name", "jedec", "id90", "size", "vendor");
  out << header;
  for (const sim::ChipInfo& chip : result.chips) {
    const std::string id90 = HexBytes(std::span(chip.id90).first(chip.id90_len));
    char row[160];
    // The string HexBytes returns for the JEDEC bytes is a temporary that lives until the end of
    // this full statement, so its `c_str()` is valid during the call. It must not be kept in a
    // pointer beyond it.
    std::snprintf(row, sizeof row, "%-*s  %-6s  %-6s  %10u  %s\n", static_cast<int>(width),
                  chip.name.c_str(), HexBytes(chip.jedec).c_str(), id90.c_str(), chip.size,
                  chip.vendor.c_str());
    out << row;
  }
}

// read

Json ToJson(const ReadResult& result) {
  // ReadFlash returns nothing: the result is null.
  Json j = OperationJson(result.capture, nullptr, nullptr);
  j["address"] = result.address;
  j["length"] = result.length;
  // "length" is what was asked for and is known even if the call never returned; the length after
  // the call is not, so it goes through Known.
  j["length_after"] = Known(result.capture, result.length_after);
  // The bytes of a read cut short are not the part's: none are given.
  if (result.capture.unknown() && !result.out_file) j["data"] = nullptr;
  AddRegions(j, result.regions);
  return j;
}

void PrintText(std::ostream& out, const ReadResult& result, const FoldedLog* folded) {
  PrintRegions(out, result.regions);
  if (result.out_file)
    out << "read " << result.length << " bytes to "
        << (*result.out_file == "-" ? std::string("standard output") : "'" + *result.out_file + "'")
        << (result.regions.empty() ? "" : " (0xFF outside the regions)") << "\n";
  else if (result.regions.empty())
    PrintHexDump(out, result.address, result.data);
  // With regions and no output file, each region gets its own dump. `region.start` serves both as
  // the index into `data` and as the address printed, so `data` must begin at flash offset 0 and
  // reach the end of the last region: a region starting at 0x1000 begins at data[0x1000].
  for (const LayoutRegion& region : result.regions) {
    if (result.out_file) break;
    out << "region " << DescribeRegion(region) << ":\n";
    PrintHexDump(out, region.start, result.data.subspan(region.start, region.length()));
  }
  PrintOperation(out, result.capture, folded);
}

// erase

Json ToJson(const EraseResult& result) {
  Json j = OperationJson(result.capture, result.status);
  // Address and size are the call's arguments, so they keep their values even when the result is
  // null.
  j["address"] = result.address;
  j["size"] = result.size;
  return j;
}

void PrintText(std::ostream& out, const EraseResult& result, const FoldedLog* folded) {
  // `memory` changes just the label; the address is printed as it was passed, with no conversion
  // between the two kinds.
  out << "EraseRange(" << HexNumber(result.address) << ", " << HexNumber(result.size) << ", "
      << (result.memory ? "CPU address" : "flash offset") << ") -> "
      << DescribeStatus(result.status) << "\n";
  PrintOperation(out, result.capture, folded);
}

// program

Json ToJson(const ProgramResult& result) {
  const ProgramOutcome& outcome = result.outcome;
  Json j = OperationJson(result.capture, outcome.ok);
  j["address"] = result.address;
  j["length"] = result.length;
  j["programmed"] = outcome.done;
  j["calls"] = outcome.calls;
  // Null, not 0, marks success, because 0 can itself be the address of a failure.
  j["failed_at"] = outcome.ok ? Json(nullptr) : Json(outcome.failed_at);
  return j;
}

void PrintText(std::ostream& out, const ProgramResult& result, const FoldedLog* folded) {
  const ProgramOutcome& outcome = result.outcome;
  out << "ProgramFlash: " << outcome.done << " of " << result.length << " bytes in "
      << outcome.calls << " calls: " << (outcome.ok ? "success" : "FAILED") << "\n";
  PrintOperation(out, result.capture, folded);
}

// unprotect

Json ToJson(const UnprotectResult& result) {
  Json j = OperationJson(result.capture, result.status);
  j["status_register_after"] = result.status_after;
  return j;
}

void PrintText(std::ostream& out, const UnprotectResult& result, const FoldedLog* folded) {
  out << "ClearBlockProtection() -> " << DescribeStatus(result.status) << "; status register now "
      << HexNumber(result.status_after) << "\n";
  PrintOperation(out, result.capture, folded);
}

// write

Json ToJson(const WriteResult& result) {
  const WriteOutcome& outcome = result.outcome;
  Json j = OperationJson(result.capture, outcome.ok);
  j["blocks"] = {{"size", outcome.block_size},
                 {"total", outcome.blocks},
                 {"unchanged", outcome.unchanged},
                 {"erased", outcome.erased},
                 {"programmed", outcome.programmed}};
  j["erase_calls"] = outcome.erase_calls;
  j["program_calls"] = outcome.program_calls;
  j["failed_at"] = outcome.ok ? Json(nullptr) : Json(outcome.failed_at);
  j["failure"] = outcome.ok ? Json(nullptr) : Json(outcome.failure);
  // Null means no read-back was made. `failed_at` serves other failures too, so it counts as the
  // read-back's first difference just when `failed` is kVerifyAll; otherwise "first_difference" is
  // null.
  j["verify_all"] =
      outcome.verified_all
          ? Json{{"blocks", outcome.verified_blocks},
                 {"first_difference", outcome.failed == WriteOutcome::Failed::kVerifyAll
                                          ? Json(outcome.failed_at)
                                          : Json(nullptr)}}
          : Json(nullptr);
  AddRegions(j, result.regions);
  // Three outcomes can be told apart: no member when --unprotect was not given, null when it was
  // given but no status was recorded before the call, and an object once there was one.
  if (result.unprotect_asked)
    // A power loss during the call leaves the status after it unknown.
    j["unprotect"] =
        result.unprotect_before
            ? Json{{"status_before", *result.unprotect_before},
                   {"status_after",
                    result.unprotect_after ? Json(*result.unprotect_after) : Json(nullptr)}}
            : Json(nullptr);
  return j;
}

// A whole-part update sends far too many commands to list: the text gives
// the count per opcode only.
void PrintText(std::ostream& out, const WriteResult& result, const FoldedLog*) {
  const WriteOutcome& outcome = result.outcome;
  const Capture& capture = result.capture;
  PrintRegions(out, result.regions);
  // The same cases as the JSON's "unprotect" member. The order of the tests matters: both values
  // first, then the value before alone, which means the call did not return.
  if (result.unprotect_asked) {
    if (result.unprotect_before && result.unprotect_after)
      out << "unprotect: ClearBlockProtection first, status register "
          << Hex(*result.unprotect_before, 2) << " -> " << Hex(*result.unprotect_after, 2) << "\n";
    else if (result.unprotect_before)
      out << "unprotect: ClearBlockProtection first, status register "
          << Hex(*result.unprotect_before, 2) << ", cut short by a power loss\n";
    else
      out << "unprotect: no block protection set, nothing to clear\n";
  }
  out << "write: " << outcome.blocks << " blocks of " << outcome.block_size
      << " bytes: " << outcome.unchanged << " unchanged, " << outcome.erased << " erased, "
      << outcome.programmed << " programmed\n";
  out << "calls: " << outcome.erase_calls << " EraseRange, " << outcome.program_calls
      << " ProgramFlash\n";
  if (outcome.verified_all)
    out << "read back after the last block: " << outcome.verified_blocks << " changed blocks, "
        << (outcome.failed == WriteOutcome::Failed::kVerifyAll
                ? "different data at " + HexNumber(outcome.failed_at)
                : std::string("all as FILE"))
        << "\n";
  out << "SPI commands by opcode:\n";
  PrintOpcodeCounts(out, capture.opcode_counts);
  // These lines repeat the end of PrintOperation, which is not called here because it would start
  // with the transactions heading. Wording changed in one place should be changed in the other.
  out << "cache flushes " << capture.cache.line_flushes + capture.cache.whole_flushes << ", fences "
      << capture.cache.fences << "\n";
  out << "modelled time " << capture.modeled_ns << " ns (" << DescribeDuration(capture.modeled_ns)
      << ")\n";
  // Tests `cut_short()` and not `unknown()`, so an operation that was never called gets no
  // "stopped at" line.
  if (capture.cut_short())
    out << "stopped at " << HexNumber(outcome.failed_at) << ": " << outcome.failure << ", after "
        << outcome.unchanged + outcome.erased + outcome.programmed << " of " << outcome.blocks
        << " blocks\n";
  out << "result: " << (outcome.ok ? "success" : "FAILED") << "\n";
}

// verify

Json ToJson(const VerifyResult& result) {
  Json j = OperationJson(result.capture, result.differences == 0);
  j["length"] = result.length;
  // A compare cut short counted only part of the differences.
  j["differences"] = Known(result.capture, result.differences);
  // The first difference may already have been found when the compare was cut short; it is still
  // given as null, in line with "differences" above.
  j["first_difference"] = result.first_difference && !result.capture.unknown()
                              ? Json(*result.first_difference)
                              : Json(nullptr);
  AddRegions(j, result.regions);
  return j;
}

void PrintText(std::ostream& out, const VerifyResult& result, const FoldedLog* folded) {
  PrintRegions(out, result.regions);
  // The else branch dereferences `first_difference` unchecked, so whoever fills the record must
  // set it whenever `differences` is not 0.
  if (result.differences == 0)
    out << "verify: the part holds FILE (" << result.length << " bytes)\n";
  else
    out << "verify: " << result.differences << " of " << result.length
        << " bytes differ, the first at flash offset " << HexNumber(*result.first_difference)
        << "\n";
  PrintOperation(out, result.capture, folded);
}

}  // namespace flashsim
