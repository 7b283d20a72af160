// What each command does: its inputs, its operation through the device
// record, and the record of what it found. The run context owns the board,
// the outputs and the printing.
#include "tools/flashsim/CommandRuns.h"

#include <algorithm>
#include <span>

#include "tools/flashsim/Diagnosis.h"
#include "tools/flashsim/Inputs.h"
#include "tools/flashsim/Results.h"
#include "tools/flashsim/RunContext.h"
#include "tools/flashsim/Update.h"

namespace flashsim {

int RunBoot(const Command& command, const CommandLine& line, std::ostream& out, std::ostream& err,
            const Environment& environment) {
  RunContext run(line, out, err, environment, Prepare(command, line));
  if (!run.Boot()) return kExitFailed;
  BootResult result;
  result.boot = &run.boot();
  result.with_wire_log = line.board.wire_log;
  result.faults = sim::DescribeFaults(line.board.faults);
  if (!run.boot().identified)
    result.reason = UnidentifiedReason(run.boot(), "no flash part was identified");
  return run.Report(result);
}

int RunListChips(const Command&, const CommandLine& line, std::ostream& out, std::ostream&,
                 const Environment&) {
  ValidateBoardOptions(line.board);
  const CatalogueResult result{sim::Catalogue()};
  if (line.board.json)
    out << ToJson(result).dump() << "\n";
  else
    PrintText(out, result);
  return kExitOk;
}

int RunRead(const Command& command, const CommandLine& line, std::ostream& out, std::ostream& err,
            const Environment& environment) {
  Prepared prepared = Prepare(command, line);
  const uint64_t length = ParseNumberOrThrow("LENGTH", line.length, 0xFFFFFFFF);
  const Range range = CheckRange(line, length, "LENGTH", prepared.chip.size);
  RunContext run(line, out, err, environment, std::move(prepared));
  if (!run.Boot()) return kExitFailed;
  if (!run.identified()) return run.NoDevice();
  run.CheckMemoryRange(range.address, range.length);

  std::vector<uint8_t> data(range.length);
  ReadResult result;
  result.address = range.address;
  result.length = range.length;
  result.length_after = range.length;
  result.out_file = line.out_file;
  result.capture = run.Operate(
      [&] {
        run.device()->ReadFlash(range.address, data.data(), &result.length_after,
                                line.memory ? 1 : 0);
      },
      line.out_file ? "read" : nullptr, range.length, true, true);
  if (result.capture.power_lost) return run.PowerLost(result);
  result.data = data;
  std::string error;
  if (line.out_file && !run.prepared().out_file->WriteWhole(data, &run.out(), error)) {
    run.err() << "flashsim: " << error << "\n";
    result.reason = error;
    result.exit_status = kExitFailed;
  }
  if (!line.out_file) result.json_data = result.data;
  return run.Report(result);
}

int RunErase(const Command& command, const CommandLine& line, std::ostream& out, std::ostream& err,
             const Environment& environment) {
  Prepared prepared = Prepare(command, line);
  const uint64_t size = ParseNumberOrThrow("SIZE", line.length, 0xFFFFFFFF);
  const Range range = CheckRange(line, size, "SIZE", prepared.chip.size);
  RunContext run(line, out, err, environment, std::move(prepared));
  if (!run.Boot()) return kExitFailed;
  if (!run.identified()) return run.NoDevice();
  run.CheckMemoryRange(range.address, range.length);

  EraseResult result;
  result.address = range.address;
  result.size = range.length;
  result.memory = line.memory;
  result.capture = run.Operate(
      [&] {
        result.status = run.device()->EraseRange(range.address, range.length, line.memory ? 1 : 0);
      },
      "erase", range.length, true, true);
  if (result.capture.power_lost) return run.PowerLost(result);
  result.exit_status = EFI_ERROR(result.status) ? kExitFailed : kExitOk;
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
  std::vector<uint8_t> data = TakeInput(prepared, line.file);
  const Range range = CheckRange(line, data.size(), "FILE size", prepared.chip.size);
  RunContext run(line, out, err, environment, std::move(prepared));
  if (!run.Boot()) return kExitFailed;
  if (!run.identified()) return run.NoDevice();
  run.CheckMemoryRange(range.address, range.length);

  ProgramResult result;
  result.address = range.address;
  result.length = range.length;
  ProgramOutcome& outcome = result.outcome;
  run.KeepBefore(run.FlashOffsetOf(range.address), range.length);
  result.capture = run.Operate(
      [&] {
        ProgramLoop(*run.device(), range.address, data.data(), range.length,
                    line.memory ? 1 : 0, outcome, run.progress());
      },
      "program", range.length, false, true);
  if (result.capture.power_lost) {
    StoppedByPowerLoss(outcome);
    return run.PowerLost(result);
  }
  result.exit_status = outcome.ok ? kExitOk : kExitFailed;
  if (!outcome.ok) {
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
  if (!run.identified()) return run.NoDevice();

  UnprotectResult result;
  result.capture = run.Operate([&] { result.status = run.device()->ClearBlockProtection(); },
                               nullptr, 0, false, true);
  result.status_after = run.board().flash().status();
  if (result.capture.power_lost) return run.PowerLost(result);
  result.exit_status = EFI_ERROR(result.status) ? kExitFailed : kExitOk;
  // The module may report success with the bits still set: whether they
  // went is on the part.
  std::string reason = UnprotectFailureReason(run.View(&result.capture), EFI_ERROR(result.status));
  if (!reason.empty()) result.reason = std::move(reason);
  return run.Report(result);
}

namespace {

// Why the update stopped, as the board shows it.
std::optional<std::string> WriteFailureReason(RunContext& run, const WriteResult& result,
                                              std::span<const uint8_t> image) {
  const WriteOutcome& outcome = result.outcome;
  switch (outcome.failed) {
    case WriteOutcome::Failed::kNothing:
      return std::nullopt;
    case WriteOutcome::Failed::kSetup:
      return outcome.failure;
    case WriteOutcome::Failed::kErase:
      return EraseFailureReason(run.View(&result.capture), outcome.failed_at,
                                outcome.failed_length);
    case WriteOutcome::Failed::kProgram:
      return ProgramFailureReason(run.View(&result.capture), outcome.failed_at,
                                  image.subspan(outcome.failed_at, outcome.failed_length));
    case WriteOutcome::Failed::kVerify:
      return "flash offset " + HexNumber(outcome.failed_at) +
             " read back different data after its block was written";
    case WriteOutcome::Failed::kVerifyAll:
      return "flash offset " + HexNumber(outcome.failed_at) +
             " no longer holds FILE's byte when every changed block was read back after the "
             "last one: a later program or erase disturbed a block already written";
    case WriteOutcome::Failed::kPowerLoss:
      return outcome.failure;
  }
  return std::nullopt;
}

}  // namespace

int RunWrite(const Command& command, const CommandLine& line, std::ostream& out, std::ostream& err,
             const Environment& environment) {
  Prepared prepared = Prepare(command, line);
  CheckFileSize(prepared, line.file);
  RunContext run(line, out, err, environment, std::move(prepared));
  std::vector<uint8_t> image = TakeInput(run.prepared(), line.file);
  if (image.size() != run.board().flash().size())
    throw UsageError("FILE: '" + line.file + "' changed size while it was read");
  if (!run.Boot()) return kExitFailed;
  if (!run.identified()) return run.NoDevice();
  if (!line.board.image)
    run.Warn("no --image: the part's new contents are not kept after this run");

  WriteResult result;
  WriteOutcome& outcome = result.outcome;
  result.capture = run.Operate(
      [&] {
        WriteImage(*run.device(), image, *run.progress(), line.verify_all,
                   [&run] { run.board().Wbinvd(); }, outcome);
      },
      "write", image.size(), false, false);
  if (result.capture.power_lost) {
    StoppedByPowerLoss(outcome);
    return run.PowerLost(result);
  }
  result.exit_status = outcome.ok ? kExitOk : kExitFailed;
  result.reason = WriteFailureReason(run, result, image);
  if (!outcome.ok)
    run.err() << "flashsim: write failed at " << HexNumber(outcome.failed_at) << ": "
              << outcome.failure
              << (result.reason && *result.reason != outcome.failure ? ": " + *result.reason : "")
              << "\n";
  return run.Report(result);
}

// Compares the whole part, read through the device record as a caller would,
// with FILE: like a programmer's verify step after a write.
int RunVerify(const Command& command, const CommandLine& line, std::ostream& out, std::ostream& err,
              const Environment& environment) {
  Prepared prepared = Prepare(command, line);
  CheckFileSize(prepared, line.file);
  RunContext run(line, out, err, environment, std::move(prepared));
  const std::vector<uint8_t> expected = TakeInput(run.prepared(), line.file);
  if (expected.size() != run.board().flash().size())
    throw UsageError("FILE: '" + line.file + "' changed size while it was read");
  if (!run.Boot()) return kExitFailed;
  if (!run.identified()) return run.NoDevice();

  constexpr uint32_t kPiece = 0x10000;
  VerifyResult result;
  result.length = static_cast<uint32_t>(expected.size());
  std::vector<uint8_t> piece(kPiece);
  result.capture = run.Operate(
      [&] {
        for (uint32_t offset = 0; offset < result.length; offset += kPiece) {
          uint32_t length = std::min(kPiece, result.length - offset);
          const uint32_t asked = length;
          run.device()->ReadFlash(offset, piece.data(), &length, 0);
          for (uint32_t i = 0; i < asked; ++i) {
            if (piece[i] == expected[offset + i]) continue;
            ++result.differences;
            if (!result.first_difference) result.first_difference = offset + i;
          }
          run.progress()->Update(uint64_t{offset} + asked);
        }
      },
      "verify", result.length, false, true);
  if (result.capture.power_lost) return run.PowerLost(result);
  const bool same = result.differences == 0;
  result.exit_status = same ? kExitOk : kExitFailed;
  // The text's verify line tells the differences itself.
  result.reason_in_text = false;
  if (!same) {
    result.reason = std::to_string(result.differences) +
                    " bytes differ from FILE, the first at flash offset " +
                    HexNumber(*result.first_difference);
    run.err() << "flashsim: verify: " << *result.reason << "\n";
  }
  return run.Report(result);
}

}  // namespace flashsim
