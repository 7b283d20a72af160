// The write command: the update of the whole part (or its --include regions)
// from FILE, carried out by Update.cpp as WritePlan.cpp plans it, and the
// record of how far it got.
#include "tools/flashsim/CommandRuns.h"

#include <algorithm>
#include <span>

#include "tools/flashsim/Diagnosis.h"
#include "tools/flashsim/Inputs.h"
#include "tools/flashsim/Results.h"
#include "tools/flashsim/RunContext.h"
#include "tools/flashsim/Update.h"

namespace flashsim {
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

namespace {

// With --include, the regions must be whole erase blocks: a block that
// straddles a region's edge could only be written by erasing bytes outside
// the region.
void CheckRegionsOnBlocks(const std::vector<LayoutRegion>& regions, uint32_t block) {
  if (block == 0) return;
  for (const LayoutRegion& region : regions)
    if (region.start % block != 0 || (uint64_t{region.end} + 1) % block != 0)
      throw UsageError("--include: region " + DescribeRegion(region) +
                       " is not made of whole erase blocks (" + HexNumber(block) +
                       " bytes): writing it would erase bytes outside it");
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
  if (!run.identified()) {
    WriteResult none;
    none.unprotect_asked = line.unprotect;
    none.regions = run.prepared().regions;
    return run.NoDevice(std::move(none));
  }
  CheckRegionsOnBlocks(run.prepared().regions, run.boot().erase_block_size);
  if (!line.board.image)
    run.Warn("no --image: the part's new contents are not kept after this run");

  WriteResult result;
  WriteOutcome& outcome = result.outcome;
  result.regions = run.prepared().regions;
  const std::vector<ByteSpan> spans = RegionSpans(result.regions);
  uint64_t total = 0;
  for (const ByteSpan& span : spans) total += span.length;
  if (spans.empty()) total = image.size();
  result.unprotect_asked = line.unprotect;
  result.capture = run.Operate(
      [&] {
        // As a programmer clears protection before it writes: only where the
        // status register shows some, so an unprotected part sees no status
        // write.
        const sim::FlashPart& part = run.board().flash();
        if (line.unprotect && ProtectedRange(part.info(), part.status())) {
          result.unprotect_before = part.status();
          run.device()->ClearBlockProtection();
          result.unprotect_after = part.status();
        }
        WriteImage(
            *run.device(), image, *run.progress(), line.verify_all,
            [&run] { run.board().Wbinvd(); }, outcome, spans);
      },
      "write", total, false, false);
  if (result.capture.cut_short()) {
    const char* cause =
        result.capture.engine_fault ? "the module was stopped" : "the board lost power";
    StoppedByPowerLoss(outcome, cause);
    if (result.unprotect_before && !result.unprotect_after) {
      // The update never started: its blocks are still the part's.
      outcome.failure = std::string(cause) + " during ClearBlockProtection, before the first block";
      outcome.block_size = run.boot().erase_block_size;
      if (outcome.block_size != 0)
        outcome.blocks = static_cast<uint32_t>(image.size() / outcome.block_size);
    }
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

}  // namespace flashsim
