// Planning of a firmware update over erase blocks.
#include "tools/flashsim/WritePlan.h"

#include <algorithm>
#include <cstring>

namespace flashsim {
namespace {

constexpr uint8_t kErased = 0xFF;

// Appends the program ranges of one block and tells whether it needs any.
// `erased`: the block will read 0xFF when programming starts, whatever
// `current` says.
bool PlanBlockPrograms(std::span<const uint8_t> current, std::span<const uint8_t> desired,
                       uint32_t block_offset, bool erased, uint32_t piece,
                       std::vector<ByteSpan>& out) {
  const uint32_t size = static_cast<uint32_t>(desired.size());
  bool any = false;
  auto differs = [&](uint32_t i) { return desired[i] != (erased ? kErased : current[i]); };
  for (uint32_t start = 0; start < size; start += piece) {
    const uint32_t end = std::min(size, start + piece);
    // The first and the last byte that differ, each found from its own end: a
    // piece that changes all over is settled in two comparisons.
    uint32_t first = start;
    while (first < end && !differs(first)) ++first;
    if (first == end) continue;
    uint32_t last = end - 1;
    while (!differs(last)) --last;
    any = true;
    const ByteSpan span{block_offset + first, last - first + 1};
    if (!out.empty() && out.back().offset + out.back().length == span.offset)
      out.back().length += span.length;
    else
      out.push_back(span);
  }
  return any;
}

}  // namespace

// Whether some bit is 1 in `desired` and 0 in `current`: programming only
// clears bits, so such a byte needs an erase. A block that needs none (an
// erased part being written, above all) is read to its end, so the bytes are
// taken 32 at a time, as words, and only a run of them is checked for one.
bool SomeBitRises(const uint8_t* current, const uint8_t* desired, size_t size) {
  constexpr size_t kWord = sizeof(uint64_t);
  constexpr size_t kRun = 4 * kWord;
  size_t i = 0;
  for (; i + kRun <= size; i += kRun) {
    uint64_t rising = 0;
    for (size_t k = i; k < i + kRun; k += kWord) {
      uint64_t have = 0;
      uint64_t want = 0;
      std::memcpy(&have, current + k, kWord);
      std::memcpy(&want, desired + k, kWord);
      rising |= want & ~have;
    }
    if (rising != 0) return true;
  }
  for (; i < size; ++i)
    if ((desired[i] & static_cast<uint8_t>(~current[i])) != 0) return true;
  return false;
}

BlockAction ClassifyBlock(std::span<const uint8_t> current, std::span<const uint8_t> desired) {
  if (current.size() == desired.size() &&
      std::memcmp(current.data(), desired.data(), current.size()) == 0)
    return BlockAction::kUnchanged;
  return SomeBitRises(current.data(), desired.data(), desired.size()) ? BlockAction::kErase
                                                                      : BlockAction::kProgram;
}

RegionPlan PlanRegion(std::span<const uint8_t> current, std::span<const uint8_t> desired,
                      uint32_t block_size, uint32_t program_piece, bool group_erase) {
  RegionPlan plan;
  const uint32_t size = static_cast<uint32_t>(desired.size());
  const uint32_t piece = std::max<uint32_t>(program_piece, 1);
  std::vector<BlockAction> actions;
  for (uint32_t offset = 0; offset < size; offset += block_size) {
    const uint32_t length = std::min(block_size, size - offset);
    actions.push_back(
        ClassifyBlock(current.subspan(offset, length), desired.subspan(offset, length)));
  }
  const bool erase_whole = group_erase && actions.size() > 1 &&
                           std::all_of(actions.begin(), actions.end(),
                                       [](BlockAction a) { return a == BlockAction::kErase; });
  if (erase_whole) plan.erases.push_back({0, size});

  for (uint32_t index = 0; index < actions.size(); ++index) {
    const uint32_t offset = index * block_size;
    const uint32_t length = std::min(block_size, size - offset);
    const BlockAction action = actions[index];
    if (action == BlockAction::kUnchanged) {
      ++plan.blocks_unchanged;
      continue;
    }
    const bool erased = action == BlockAction::kErase;
    if (erased) {
      ++plan.blocks_erased;
      if (!erase_whole) plan.erases.push_back({offset, length});
    }
    if (PlanBlockPrograms(current.subspan(offset, length), desired.subspan(offset, length), offset,
                          erased, piece, plan.programs))
      ++plan.blocks_programmed;
  }
  return plan;
}

}  // namespace flashsim
