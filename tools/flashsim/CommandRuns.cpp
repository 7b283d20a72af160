// What each command does: its inputs, its operation through the device
// record, and the record of what it found. The run context owns the board,
// the outputs and the printing.
#include "tools/flashsim/CommandRuns.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "tools/flashsim/Diagnosis.h"
#include "tools/flashsim/Inputs.h"
#include "tools/flashsim/Results.h"
#include "tools/flashsim/RunContext.h"
#include "tools/flashsim/Update.h"

namespace flashsim {

// Carries each command from its parsed line to an exit status. A command that works on the part
// goes through Prepare, a RunContext that takes over the prepared inputs, Boot, a check that a
// part was identified, the operation inside run.Operate, and a result struct that ends in Report,
// PowerLost or NoDevice, whose return value is the exit status. The capture from Operate is asked
// for cut_short before the outcome is judged, since a power loss ends the operation midway. Bad
// input throws UsageError instead of returning. RunListChips needs no board and skips this path.
int RunBoot(const Command& command, const CommandLine& line, std::ostream& out, std::ostream& err,
            const Environment& environment) {
  RunContext run(line, out, err, environment, Prepare(command, line));
  if (!run.Boot()) return kExitFailed;
  if (run.boot_fault()) return run.Stopped(*run.boot_fault());
  BootResult result;
  result.boot = &run.boot();
  result.with_wire_log = line.board.wire_log;
  result.faults = sim::DescribeFaults(line.board.faults);
  // The identified flag counts only once the globals were read; without them no reason is given
  // here.
  if (run.boot().globals_read && !run.boot().identified)
    result.reason = UnidentifiedReason(run.boot(), "no flash part was identified");
  return run.Report(result);
}

int RunListChips(const Command&, const CommandLine& line, std::ostream& out, std::ostream&,
                 const Environment&) {
  // This command does not go through Prepare, so the board options are checked directly.
  ValidateBoardOptions(line.board);
  const CatalogueResult result{sim::Catalogue()};
  if (line.board.json)
    out << ToJson(result).dump() << "\n";
  else
    PrintText(out, result);
  return kExitOk;
}

namespace {

// The end every read shares: the bytes go to --out, or into the report.
int FinishRead(const CommandLine& line, RunContext& run, ReadResult& result,
               std::span<const uint8_t> data) {
  // Checked before anything is written, so a read cut short by power loss leaves --out unwritten.
  if (result.capture.cut_short()) return run.PowerLost(result);
  result.data = data;
  std::string error;
  // The order of the && matters: prepared().out_file is dereferenced only when --out was given. A
  // failed write does not return early; the report is still made, with the error as its reason and
  // a failing exit status.
  if (line.out_file && !run.prepared().out_file->WriteWhole(data, &run.out(), error)) {
    run.err() << "flashsim: " << error << "\n";
    result.reason = error;
    result.exit_status = kExitFailed;
  }
  if (!line.out_file) result.json_data = result.data;
  return run.Report(result);
}

// read with --include: each region read into a part-sized buffer, 0xFF
// elsewhere, so that --out is an image whose regions sit at their offsets.
int RunReadRegions(const CommandLine& line, RunContext& run) {
  // Buffer offsets equal flash offsets: a region that starts at 0x1000 lands at data[0x1000]. Each
  // region therefore has to end within the part.
  std::vector<uint8_t> data(run.board().flash().size(), 0xFF);
  ReadResult result;
  result.length = static_cast<uint32_t>(data.size());
  result.out_file = line.out_file;
  result.regions = run.prepared().regions;
  uint64_t total = 0;
  for (const LayoutRegion& region : result.regions) total += region.length();
  result.capture = run.Operate(
      [&] {
        uint64_t done = 0;
        for (const LayoutRegion& region : result.regions) {
          // A copy, because ReadFlash takes the length by pointer and may change it. length_after
          // adds up what it left there, while done moves by the full region length, so progress
          // still ends at total: regions of 0x1000 and 0x2000 bytes give 0x3000.
          uint32_t length = region.length();
          run.device()->ReadFlash(region.start, data.data() + region.start, &length, 0);
          result.length_after += length;
          done += region.length();
          run.progress()->Update(done);
        }
      },
      "read", total, false, true);
  return FinishRead(line, run, result, data);
}

}  // namespace

// No LENGTH reads to the end of the part, no ADDRESS the whole part; a CPU
// address range (--memory) is always given whole.
int RunRead(const Command& command, const CommandLine& given, std::ostream& out, std::ostream& err,
            const Environment& environment) {
  Prepared prepared = Prepare(command, given);
  // Taken now because prepared is moved into the RunContext below, while the choice between
  // regions and a plain range is made after the boot.
  const bool regions = !prepared.regions.empty();
  if (regions && (!given.address.empty() || given.memory))
    throw UsageError(
        "ADDRESS, LENGTH and --memory cannot be given with --include: the regions "
        "say what is read");
  // The defaults further down, address 0 and the rest of the part, are flash offsets and would
  // make no sense for a CPU address.
  if (given.memory && given.length.empty())
    throw UsageError("--memory needs ADDRESS and LENGTH, a range of CPU addresses");
  // A changeable copy, so that CheckRange and the RunContext both see the address filled in.
  CommandLine line = given;
  if (line.address.empty()) line.address = "0";
  uint64_t length = 0;
  if (!line.length.empty()) {
    length = ParseNumberOrThrow("LENGTH", line.length, 0xFFFFFFFF);
  } else {
    const uint64_t start = ParseNumberOrThrow("ADDRESS", line.address, 0xFFFFFFFF);
    // Refusing start == size as well keeps the subtraction below from wrapping and the length at 1
    // or more. On a 16 MiB part, 0xFFFFFF reads 1 byte, 0x1000000 is refused, and no ADDRESS gives
    // 0x1000000 bytes.
    if (start >= prepared.chip.size)
      throw UsageError("ADDRESS " + HexNumber(start) + " lies past the part (" +
                       HexNumber(prepared.chip.size) + " bytes)");
    length = prepared.chip.size - start;
  }
  const Range range = CheckRange(line, length, "LENGTH", prepared.chip.size);
  RunContext run(line, out, err, environment, std::move(prepared));
  if (!run.Boot()) return kExitFailed;
  // The result still carries the range and regions asked for, so the report can name them although
  // nothing was read.
  if (!run.identified()) {
    ReadResult none;
    none.address = range.address;
    none.length = range.length;
    none.out_file = line.out_file;
    none.regions = run.prepared().regions;
    return run.NoDevice(std::move(none));
  }
  if (regions) return RunReadRegions(line, run);
  run.CheckMemoryRange(range.address, range.length);

  std::vector<uint8_t> data(range.length);
  ReadResult result;
  result.address = range.address;
  result.length = range.length;
  // Has to hold the request before the call, since ReadFlash gets its length through this pointer;
  // afterwards it holds whatever ReadFlash left there.
  result.length_after = range.length;
  result.out_file = line.out_file;
  result.capture = run.Operate(
      [&] {
        run.device()->ReadFlash(range.address, data.data(), &result.length_after,
                                line.memory ? 1 : 0);
      },
      "read", range.length, true, true);
  return FinishRead(line, run, result, data);
}

int RunErase(const Command& command, const CommandLine& line, std::ostream& out, std::ostream& err,
             const Environment& environment) {
  Prepared prepared = Prepare(command, line);
  const uint64_t size = ParseNumberOrThrow("SIZE", line.length, 0xFFFFFFFF);
  const Range range = CheckRange(line, size, "SIZE", prepared.chip.size);
  RunContext run(line, out, err, environment, std::move(prepared));
  if (!run.Boot()) return kExitFailed;
  EraseResult result;
  result.address = range.address;
  result.size = range.length;
  result.memory = line.memory;
  // Comes after the range is filled in, so that the report without a device still shows what was
  // to be erased.
  if (!run.identified()) return run.NoDevice(std::move(result));
  run.CheckMemoryRange(range.address, range.length);
  result.capture = run.Operate(
      [&] {
        result.status = run.device()->EraseRange(range.address, range.length, line.memory ? 1 : 0);
      },
      "erase", range.length, true, true);
  if (result.capture.cut_short()) return run.PowerLost(result);
  result.exit_status = EFI_ERROR(result.status) ? kExitFailed : kExitOk;
  // Tested before the general error case because EFI_INVALID_PARAMETER is an error too and would
  // be explained there as a failure on the part. With an erase block of 0x1000, a SIZE of 0x1800
  // is not a multiple.
  if (result.status == EFI_INVALID_PARAMETER)
    result.reason = "ADDRESS and SIZE must be multiples of the part's erase block size (" +
                    HexNumber(run.boot().erase_block_size) + ")";
  else if (EFI_ERROR(result.status))
    result.reason = EraseFailureReason(run.View(&result.capture), run.FlashOffsetOf(range.address),
                                       range.length);
  if (result.reason) run.err() << "flashsim: erase failed: " << *result.reason << "\n";
  return run.Report(result);
}

int RunProgram(const Command& command, const CommandLine& line, std::ostream& out,
               std::ostream& err, const Environment& environment) {
  Prepared prepared = Prepare(command, line);
  // The size of FILE is the length of the range, so the data is needed before the range can be
  // checked, and before prepared is moved away.
  std::vector<uint8_t> data = TakeInput(prepared, line.file);
  const Range range = CheckRange(line, data.size(), "FILE size", prepared.chip.size);
  RunContext run(line, out, err, environment, std::move(prepared));
  if (!run.Boot()) return kExitFailed;
  ProgramResult result;
  result.address = range.address;
  result.length = range.length;
  if (!run.identified()) return run.NoDevice(std::move(result));
  run.CheckMemoryRange(range.address, range.length);
  // A reference into result, so what ProgramLoop records is already in the report when the
  // operation stops early.
  ProgramOutcome& outcome = result.outcome;
  // Has to come before Operate, while the range still holds its old bytes.
  run.KeepBefore(run.FlashOffsetOf(range.address), range.length);
  result.capture = run.Operate(
      [&] {
        ProgramLoop(*run.device(), range.address, data.data(), range.length,
                    line.memory ? 1 : 0, outcome, run.progress());
      },
      "program", range.length, false, true);
  if (result.capture.cut_short()) {
    // Adjusts the outcome inside result, so it must run before PowerLost reports it.
    StoppedByPowerLoss(outcome);
    return run.PowerLost(result);
  }
  result.exit_status = outcome.ok ? kExitOk : kExitFailed;
  if (!outcome.ok) {
    // Two positions are in play: failed_at is an address, done an index into data. With 0x200 of
    // 0x250 bytes done, 0x50 remain as the limit handed to ChunkAt; the subspan below needs done +
    // chunk to stay within the data.
    const uint32_t chunk =
        ChunkAt(outcome.failed_at, range.length - outcome.done, run.device()->Globals().program_granule);
    result.reason =
        ProgramFailureReason(run.View(&result.capture), run.FlashOffsetOf(outcome.failed_at),
                             std::span<const uint8_t>(data).subspan(outcome.done, chunk));
    run.err() << "flashsim: ProgramFlash failed at " << HexNumber(outcome.failed_at) << " after "
              << outcome.done << " of " << range.length << " bytes: " << *result.reason << "\n";
  }
  return run.Report(result);
}

int RunUnprotect(const Command& command, const CommandLine& line, std::ostream& out,
                 std::ostream& err, const Environment& environment) {
  RunContext run(line, out, err, environment, Prepare(command, line));
  if (!run.Boot()) return kExitFailed;
  if (!run.identified()) return run.NoDevice(UnprotectResult{});

  UnprotectResult result;
  // No byte range is worked through here, so there is no label and the total is 0.
  result.capture = run.Operate([&] { result.status = run.device()->ClearBlockProtection(); },
                               nullptr, 0, false, true);
  // Read straight from the simulated part, and before the power-loss check, so that report carries
  // the register too.
  result.status_after = run.board().flash().status();
  if (result.capture.cut_short()) return run.PowerLost(result);
  result.exit_status = EFI_ERROR(result.status) ? kExitFailed : kExitOk;
  // The module may report success with the bits still set: whether they
  // went is on the part.
  std::string reason = UnprotectFailureReason(run.View(&result.capture), EFI_ERROR(result.status));
  // An empty string means there is nothing to explain, and the reason stays unset. exit_status
  // above follows the module's status alone.
  if (!reason.empty()) result.reason = std::move(reason);
  return run.Report(result);
}

// Compares the whole part, read through the device record as a caller would,
// with FILE: like a programmer's verify step after a write.
int RunVerify(const Command& command, const CommandLine& line, std::ostream& out, std::ostream& err,
              const Environment& environment) {
  Prepared prepared = Prepare(command, line);
  // Settles the size before a board is built; the contents are taken afterwards from the run's own
  // prepared inputs.
  CheckFileSize(prepared, line.file);
  RunContext run(line, out, err, environment, std::move(prepared));
  const std::vector<uint8_t> expected = TakeInput(run.prepared(), line.file);
  // The comparison indexes expected by flash offset, so a file that shrank since the size check
  // would be read past its end.
  if (expected.size() != run.board().flash().size())
    throw UsageError("FILE: '" + line.file + "' changed size while it was read");
  if (!run.Boot()) return kExitFailed;
  if (!run.identified()) {
    VerifyResult none;
    none.length = static_cast<uint32_t>(expected.size());
    none.regions = run.prepared().regions;
    return run.NoDevice(std::move(none));
  }

  constexpr uint32_t kPiece = 0x10000;
  VerifyResult result;
  result.regions = run.prepared().regions;
  std::vector<ByteSpan> spans = RegionSpans(result.regions);
  // Without regions a single span covers the whole part, so one loop serves both cases.
  if (spans.empty()) spans.push_back({0, static_cast<uint32_t>(expected.size())});
  for (const ByteSpan& span : spans) result.length += span.length;
  std::vector<uint8_t> piece(kPiece);
  result.capture = run.Operate(
      [&] {
        uint64_t done = 0;
        for (const ByteSpan& span : spans) {
          const uint32_t stop = span.offset + span.length;
          for (uint32_t offset = span.offset; offset < stop; offset += kPiece) {
            // The last piece of a span is cut to fit: a span at 0x8000 of 0x18000 bytes stops at
            // 0x20000 and is read as 0x10000 bytes at 0x8000, then 0x8000 bytes at 0x18000.
            uint32_t length = std::min(kPiece, stop - offset);
            // Keeps the requested count, since ReadFlash may change length; the comparison and the
            // progress both go by this one.
            const uint32_t asked = length;
            run.device()->ReadFlash(offset, piece.data(), &length, 0);
            // An equal piece, the usual one, is settled by memcmp at memory speed.
            const bool equal = std::memcmp(piece.data(), expected.data() + offset, asked) == 0;
            // Runs only for a piece that memcmp found different, to count the bytes and note the
            // first offset met.
            for (uint32_t i = 0; !equal && i < asked; ++i) {
              if (piece[i] == expected[offset + i]) continue;
              ++result.differences;
              if (!result.first_difference) result.first_difference = offset + i;
            }
            done += asked;
            run.progress()->Update(done);
          }
        }
      },
      "verify", result.length, false, true);
  if (result.capture.cut_short()) return run.PowerLost(result);
  const bool same = result.differences == 0;
  result.exit_status = same ? kExitOk : kExitFailed;
  // The text's verify line tells the differences itself.
  result.reason_in_text = false;
  // first_difference is set together with the first count, so it can be dereferenced whenever
  // differences is not 0.
  if (!same) {
    result.reason = std::to_string(result.differences) +
                    " bytes differ from FILE, the first at flash offset " +
                    HexNumber(*result.first_difference);
    run.err() << "flashsim: verify: " << *result.reason << "\n";
  }
  return run.Report(result);
}

}  // namespace flashsim
