// The processor's data cache as far as the flash window needs it.
//
// Window reads fill 64-byte lines and later reads are served from them. A
// change of the flash array never reaches a cached line: only a line flush
// (CLFLUSH) or a whole write-back (WBINVD) evicts, which is what makes a
// missing flush before verification visible. There is no capacity limit, so
// nothing is evicted by chance and every run behaves the same.
//
// Lines are indexed in blocks of 64 KiB of address space, allocated when a
// line in them is first filled and kept (with a presence bit per line) until
// the cache goes: a whole-part read fills a quarter of a million lines, and
// their lookup, fill and flush are then array accesses, not a node allocation
// each. The bytes of the lines that hold their own copy live apart, in slots
// of a pool that evicted lines give back: an update reads, changes and
// flushes the part a region at a time, so the pool stays at the size of a
// region rather than growing to a copy of the whole part.
//
// A line may also be held as a mirror: its bytes are not copied at the fill
// but read from where they were filled from (the flash array), which the owner
// guarantees holds them unchanged until it copies them out with Materialise,
// before the source changes. A whole-part read then pages in no copy of the
// part.
#pragma once

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <memory>
#include <vector>

#include "sim/BoardRecords.h"

namespace sim {

class DataCache {
 public:
  static constexpr uint32_t kLineSize = 64;
  using Line = std::array<uint8_t, kLineSize>;

  [[nodiscard]] static uint32_t LineOf(uint32_t address) { return address & ~(kLineSize - 1); }

  // The cached line starting at `line_address`, or null (also for a mirror).
  [[nodiscard]] const Line* Find(uint32_t line_address) const;
  // Storage for a newly filled line (counted as a fill); the caller fills it.
  Line& Fill(uint32_t line_address);
  // A newly filled line held as a mirror of its source (counted as a fill).
  void FillMirror(uint32_t line_address);
  // Whether the line at `line_address` is cached as a mirror.
  [[nodiscard]] bool Mirrored(uint32_t line_address) const {
    const Block* block = FindBlock(line_address);
    return block != nullptr && block->mirrored[LineIndex(line_address)];
  }
  // How many lines from `line_address` on, at most `max_lines` and none past
  // its 64 KiB block, are cached as mirrors one after the other.
  [[nodiscard]] uint32_t MirroredRun(uint32_t line_address, uint32_t max_lines) const {
    const Block* block = FindBlock(line_address);
    if (block == nullptr) return 0;
    const uint32_t first = LineIndex(line_address);
    const uint32_t end = first + std::min(max_lines, kBlockLines - first);
    uint32_t index = first;
    while (index < end && block->mirrored[index]) ++index;
    return index - first;
  }
  // Copies the mirrored line's bytes from `source` into its own storage: it
  // stays cached, no longer a mirror.
  void Materialise(uint32_t line_address, const uint8_t* source);

  // CLFLUSH of the `span`-byte line holding `address` (span a power of two,
  // at least kLineSize): one flush, however many model lines it covers.
  void FlushLine(uint32_t address, uint32_t span = kLineSize);
  void FlushAll();  // WBINVD
  void Fence();     // MFENCE: counted; the model has no write buffers

  [[nodiscard]] bool Cached(uint32_t address) const {
    const Block* block = FindBlock(LineOf(address));
    return block != nullptr && block->present[LineIndex(LineOf(address))];
  }
  [[nodiscard]] size_t line_count() const { return line_count_; }

  void set_maintenance_ignored(bool on) { maintenance_ignored_ = on; }
  [[nodiscard]] const CacheStats& stats() const { return stats_; }
  void reset_stats() { stats_ = {}; }

 private:
  static constexpr uint32_t kBlockLines = (64u * 1024) / kLineSize;  // a block spans 64 KiB
  struct Block {
    // The pool slot of each line that holds its own bytes (present and not
    // mirrored); meaningless for the others.
    std::array<uint32_t, kBlockLines> slot;
    std::bitset<kBlockLines> present;
    std::bitset<kBlockLines> mirrored;  // a subset of present
  };
  // Line storage, in chunks that never move (a returned Line stays valid).
  static constexpr uint32_t kChunkLines = 1024;
  using Chunk = std::array<Line, kChunkLines>;
  // Blocks by address bits 31..24, then 23..16; each level made on first fill.
  using BlockRow = std::array<std::unique_ptr<Block>, 256>;

  [[nodiscard]] Block* FindBlock(uint32_t line_address) const {
    const BlockRow* row = blocks_[line_address >> 24].get();
    return row == nullptr ? nullptr : (*row)[(line_address >> 16) & 0xFF].get();
  }
  [[nodiscard]] static uint32_t LineIndex(uint32_t line_address) {
    return (line_address / kLineSize) % kBlockLines;
  }
  void Evict(uint32_t line_address);
  // The block of a line being filled (counted as a fill), made if need be.
  Block& BlockForFill(uint32_t line_address);
  void MarkPresent(Block& block, uint32_t index);
  [[nodiscard]] Line& SlotLine(uint32_t slot) const {
    return (*chunks_[slot / kChunkLines])[slot % kChunkLines];
  }
  // Gives the line at `index` of `block`, which holds no slot, one of its own.
  Line& TakeSlot(Block& block, uint32_t index);
  // Returns the slot of a line that held its own bytes.
  void ReleaseSlot(const Block& block, uint32_t index);

  std::array<std::unique_ptr<BlockRow>, 256> blocks_;
  std::vector<Block*> allocated_;  // every block made, for a whole flush
  std::vector<std::unique_ptr<Chunk>> chunks_;
  uint32_t slots_used_ = 0;           // slots ever handed out since the pool was last emptied
  std::vector<uint32_t> free_slots_;  // slots handed back since
  size_t line_count_ = 0;
  CacheStats stats_;
  bool maintenance_ignored_ = false;
};

}  // namespace sim
