// The updater's loops over the device record.
#include "tools/flashsim/Update.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "tools/flashsim/Diagnosis.h"
#include "tools/flashsim/Report.h"
#include "tools/flashsim/WritePlan.h"

namespace flashsim {
namespace {

// Where the `length` bytes at `a` and `b` first differ, or `length` when they
// are the same: memcmp settles the usual case, equal bytes, at memory speed,
// and only a difference is looked for byte by byte.
uint32_t FirstDifference(const uint8_t* a, const uint8_t* b, uint32_t length) {
  if (std::memcmp(a, b, length) == 0) return length;
  return static_cast<uint32_t>(std::mismatch(a, a + length, b).first - a);
}

// Reads back every block marked in `changed`, a run of neighbours in pieces of
// up to 64 KiB (one ReadFlash call each, as `verify` reads), and records the
// first byte that differs from `image`.
void VerifyChanged(engine::ModuleEngine& device, const std::vector<uint8_t>& image, uint32_t block,
                   const std::vector<bool>& changed, WriteOutcome& outcome) {
  constexpr uint32_t kPiece = 0x10000;
  std::vector<uint8_t> piece(std::min<size_t>(kPiece, image.size()));
  outcome.verified_all = true;
  const uint32_t blocks = static_cast<uint32_t>(changed.size());
  for (uint32_t first = 0; first < blocks;) {
    if (!changed[first]) {
      ++first;
      continue;
    }
    uint32_t end = first;
    while (end < blocks && changed[end]) ++end;
    outcome.verified_blocks += end - first;
    const uint32_t stop = end * block;
    for (uint32_t offset = first * block; offset < stop;) {
      uint32_t length = std::min(kPiece, stop - offset);
      const uint32_t asked = length;
      outcome.step = "ReadFlash";
      outcome.step_at = offset;
      device.ReadFlash(offset, piece.data(), &length, 0);
      const uint32_t differs = FirstDifference(piece.data(), image.data() + offset, asked);
      if (differs != asked) {
        outcome.ok = false;
        outcome.failed = WriteOutcome::Failed::kVerifyAll;
        outcome.failed_at = offset + differs;
        outcome.failed_length = 1;
        outcome.failure = "the read-back of every changed block found different data";
        return;
      }
      offset += asked;
    }
    first = end;
  }
}

}  // namespace

ProgramOutcome ProgramLoop(engine::ModuleEngine& device, uint32_t address, uint8_t* data,
                           uint32_t length, uint8_t is_memory, ProgressBar* progress) {
  ProgramOutcome outcome;
  ProgramLoop(device, address, data, length, is_memory, outcome, progress);
  return outcome;
}

void ProgramLoop(engine::ModuleEngine& device, uint32_t address, uint8_t* data, uint32_t length,
                 uint8_t is_memory, ProgramOutcome& outcome, ProgressBar* progress) {
  outcome = ProgramOutcome{};
  uint32_t remaining = length;
  while (remaining > 0) {
    const uint32_t before = remaining;
    ++outcome.calls;
    outcome.at = address;
    const BOOLEAN ok = device.ProgramFlash(address, data, &remaining, is_memory);
    // A call that reports success without lowering *Length (or raises it)
    // would never finish: count it as a failure.
    if (!ok || remaining >= before) {
      outcome.ok = false;
      outcome.failed_at = address;
      remaining = before;
      break;
    }
    const uint32_t advanced = before - remaining;
    address += advanced;
    data += advanced;
    outcome.done = length - remaining;
    if (progress != nullptr) progress->Update(length - remaining);
  }
  outcome.done = length - remaining;
}

void StoppedByPowerLoss(ProgramOutcome& outcome) {
  outcome.ok = false;
  outcome.failed_at = outcome.at;
}

uint32_t ChunkAt(uint32_t address, uint32_t remaining, uint32_t granule) {
  if (granule == 1) return std::min<uint32_t>(1, remaining);
  return std::min({kProgramPiece, remaining, 0x100u - (address & 0xFFu)});
}

WriteOutcome WriteImage(engine::ModuleEngine& device, std::vector<uint8_t>& image,
                        ProgressBar& progress, bool verify_all,
                        const std::function<void()>& evict_cache,
                        std::span<const ByteSpan> ranges) {
  WriteOutcome outcome;
  WriteImage(device, image, progress, verify_all, evict_cache, outcome, ranges);
  return outcome;
}

void StoppedByPowerLoss(WriteOutcome& outcome, const char* cause) {
  outcome.ok = false;
  outcome.failed = WriteOutcome::Failed::kPowerLoss;
  if (outcome.step == nullptr) {
    outcome.failure = std::string(cause) + " before the first call";
    return;
  }
  const bool programming = std::string_view(outcome.step) == "ProgramFlash";
  if (programming) {
    // The span's calls are added when its loop returns, which this one did not.
    outcome.program_calls += outcome.span.calls;
    outcome.step_at = outcome.span.at;
  }
  outcome.failed_at = outcome.step_at;
  outcome.failed_length = 0;
  outcome.failure =
      std::string(cause) + " during " + outcome.step + " at " + HexNumber(outcome.step_at);
}

void WriteImage(engine::ModuleEngine& device, std::vector<uint8_t>& image, ProgressBar& progress,
                bool verify_all, const std::function<void()>& evict_cache, WriteOutcome& outcome,
                std::span<const ByteSpan> ranges) {
  outcome = WriteOutcome{};
  std::vector<uint32_t> sizes;
  if (!device.GetEraseBlockSizes(&sizes) || sizes.empty() || sizes[0] == 0) {
    outcome.ok = false;
    outcome.failed = WriteOutcome::Failed::kSetup;
    outcome.failure = "the device record reports no erase block size";
    return;
  }
  const uint32_t block = sizes[0];
  const uint32_t total = static_cast<uint32_t>(image.size());
  outcome.block_size = block;
  if (total % block != 0) {
    outcome.ok = false;
    outcome.failed = WriteOutcome::Failed::kSetup;
    outcome.failure =
        "the part's size is not a multiple of its erase block (" + HexNumber(block) + ")";
    return;
  }
  outcome.blocks = total / block;
  const std::vector<ByteSpan> whole{{0, total}};
  if (ranges.empty()) ranges = whole;
  for (const ByteSpan& range : ranges) {
    if (range.offset % block != 0 || range.length % block != 0 ||
        uint64_t{range.offset} + range.length > total) {
      outcome.ok = false;
      outcome.failed = WriteOutcome::Failed::kSetup;
      outcome.failed_at = range.offset;
      outcome.failure = "a range to write is not made of whole erase blocks of the part";
      return;
    }
  }
  const bool grouped = block == kSmallEraseBlock && total % kGroupedEraseSize == 0;
  const uint32_t region = grouped ? kGroupedEraseSize : block;
  const uint32_t granule = device.Globals().program_granule;
  const uint32_t piece = granule == 1 ? 1 : kProgramPiece;
  std::vector<uint8_t> current(region);
  std::vector<bool> changed(outcome.blocks);  // erased or programmed by this update
  auto mark = [&](uint32_t base, const ByteSpan& span) {
    for (uint32_t b = (base + span.offset) / block; b * block < base + span.offset + span.length;
         ++b)
      changed[b] = true;
  };

  auto read = [&](uint32_t offset, uint32_t size) {
    outcome.step = "ReadFlash";
    outcome.step_at = offset;
    uint32_t length = size;
    device.ReadFlash(offset, current.data(), &length, 0);
  };
  auto fail = [&](WriteOutcome::Failed kind, uint32_t offset, uint32_t length, std::string why) {
    outcome.ok = false;
    outcome.failed = kind;
    outcome.failed_at = offset;
    outcome.failed_length = length;
    outcome.failure = std::move(why);
  };

  // A region is 64 KiB where the grouping applies and the range holds all of
  // it, else one erase block: the whole part is planned as it always was, and
  // a range never has a neighbour's block read, erased or programmed.
  uint64_t done = 0;
  for (const ByteSpan& range : ranges)
    for (uint32_t base = range.offset, size = 0; base < range.offset + range.length; base += size) {
      size = grouped && base % kGroupedEraseSize == 0 &&
                     uint64_t{base} + kGroupedEraseSize <= uint64_t{range.offset} + range.length
                 ? kGroupedEraseSize
                 : block;
      read(base, size);
      std::span<const uint8_t> desired(image.data() + base, size);
      const RegionPlan plan = PlanRegion(std::span<const uint8_t>(current).first(size), desired,
                                         block, piece, size != block);
      for (const ByteSpan& span : plan.erases) mark(base, span);
      for (const ByteSpan& span : plan.programs) mark(base, span);
      for (const ByteSpan& erase : plan.erases) {
        ++outcome.erase_calls;
        outcome.step = "EraseRange";
        outcome.step_at = base + erase.offset;
        const EFI_STATUS status = device.EraseRange(base + erase.offset, erase.length, 0);
        if (EFI_ERROR(status)) {
          fail(WriteOutcome::Failed::kErase, base + erase.offset, erase.length,
               "EraseRange returned " + DescribeStatus(status));
          return;
        }
      }
      for (const ByteSpan& span : plan.programs) {
        outcome.step = "ProgramFlash";
        outcome.step_at = base + span.offset;
        const ProgramOutcome& programmed = outcome.span;
        ProgramLoop(device, base + span.offset, image.data() + base + span.offset, span.length, 0,
                    outcome.span);
        outcome.program_calls += programmed.calls;
        if (!programmed.ok) {
          const uint32_t left = span.length - programmed.done;
          fail(WriteOutcome::Failed::kProgram, programmed.failed_at,
               ChunkAt(programmed.failed_at, left, granule), "ProgramFlash failed");
          return;
        }
      }
      if (plan.blocks_unchanged * block != size) {
        read(base, size);
        const uint32_t differs = FirstDifference(current.data(), desired.data(), size);
        if (differs != size) {
          fail(WriteOutcome::Failed::kVerify, base + differs, 1,
               "verification read back different data");
          return;
        }
      }
      // Counted once the region is done and verified, so a failed run reports
      // only the blocks it finished.
      outcome.unchanged += plan.blocks_unchanged;
      outcome.erased += plan.blocks_erased;
      outcome.programmed += plan.blocks_programmed;
      done += size;
      progress.Update(done);
    }
  if (verify_all) {
    // An update that changed nothing has nothing to read back.
    const bool any = std::find(changed.begin(), changed.end(), true) != changed.end();
    if (any && evict_cache) evict_cache();
    VerifyChanged(device, image, block, changed, outcome);
  }
}

}  // namespace flashsim
