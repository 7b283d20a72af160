// The data cache model: 64-byte lines, filled by window reads, evicted only by
// explicit maintenance.
#include "sim/DataCache.h"

#include <algorithm>

namespace sim {

// Keeps each cached flash line in one of two forms, a copy in a pool slot or a mirror that is only
// two bits. Fill and FillMirror both reach the line through BlockForFill and count it with
// MarkPresent, and Materialise can later turn a mirror into a copy. A line owns a slot exactly
// while it is present and not mirrored, so changes to those bits have to keep step with TakeSlot
// and ReleaseSlot.
const DataCache::Line* DataCache::Find(uint32_t line_address) const {
  const Block* block = FindBlock(line_address);
  const uint32_t index = LineIndex(line_address);
  if (block == nullptr || !block->present[index] || block->mirrored[index]) return nullptr;
  return &SlotLine(block->slot[index]);
}

DataCache::Line& DataCache::TakeSlot(Block& block, uint32_t index) {
  uint32_t slot = 0;
  if (!free_slots_.empty()) {
    slot = free_slots_.back();
    free_slots_.pop_back();
  } else {
    slot = slots_used_++;
    // Slots are numbered without gaps, so a chunk is added when the number first passes the last
    // one: slot 1024 with one chunk gives 1 == 1. After FlushAll the numbers restart at 0 and the
    // kept chunks are used again.
    if (slot / kChunkLines == chunks_.size())
      chunks_.push_back(std::make_unique_for_overwrite<Chunk>());  // lines are written when filled
  }
  block.slot[index] = slot;
  return SlotLine(slot);
}

void DataCache::ReleaseSlot(const Block& block, uint32_t index) {
  // A mirror or an absent line owns no slot; pushing its stale number would later give one slot to
  // two lines.
  if (block.present[index] && !block.mirrored[index]) free_slots_.push_back(block.slot[index]);
}

DataCache::Block& DataCache::BlockForFill(uint32_t line_address) {
  ++stats_.line_fills;
  std::unique_ptr<BlockRow>& row = blocks_[line_address >> 24];
  if (!row) row = std::make_unique<BlockRow>();
  std::unique_ptr<Block>& block = (*row)[(line_address >> 16) & 0xFF];
  if (!block) {
    block = std::make_unique_for_overwrite<Block>();  // a slot is written when it is taken
    allocated_.push_back(block.get());
  }
  return *block;
}

void DataCache::MarkPresent(Block& block, uint32_t index) {
  if (block.present[index]) return;
  block.present[index] = true;
  ++line_count_;
}

DataCache::Line& DataCache::Fill(uint32_t line_address) {
  Block& block = BlockForFill(line_address);
  const uint32_t index = LineIndex(line_address);
  const bool own = block.present[index] && !block.mirrored[index];
  Line& line = own ? SlotLine(block.slot[index]) : TakeSlot(block, index);
  MarkPresent(block, index);
  block.mirrored[index] = false;
  return line;
}

void DataCache::FillMirror(uint32_t line_address) {
  Block& block = BlockForFill(line_address);
  const uint32_t index = LineIndex(line_address);
  ReleaseSlot(block, index);
  MarkPresent(block, index);
  block.mirrored[index] = true;
}

void DataCache::Materialise(uint32_t line_address, const uint8_t* source) {
  Block* block = FindBlock(line_address);
  const uint32_t index = LineIndex(line_address);
  if (block == nullptr || !block->mirrored[index]) return;
  std::copy_n(source, kLineSize, TakeSlot(*block, index).begin());
  block->mirrored[index] = false;
}

void DataCache::Evict(uint32_t line_address) {
  Block* block = FindBlock(line_address);
  if (block == nullptr || !block->present[LineIndex(line_address)]) return;
  // This comes before the bits are cleared, because ReleaseSlot reads them to see whether there is
  // a slot to return.
  ReleaseSlot(*block, LineIndex(line_address));
  block->present[LineIndex(line_address)] = false;
  block->mirrored[LineIndex(line_address)] = false;
  --line_count_;
}

void DataCache::FlushLine(uint32_t address, uint32_t span) {
  ++stats_.line_flushes;
  // The request is counted above even when it evicts nothing.
  if (maintenance_ignored_) return;
  const uint32_t first = address & ~(span - 1);
  for (uint32_t offset = 0; offset < span; offset += kLineSize) Evict(first + offset);
}

void DataCache::FlushAll() {
  ++stats_.whole_flushes;
  if (maintenance_ignored_) return;
  for (Block* block : allocated_) {
    block->present.reset();
    block->mirrored.reset();
  }
  line_count_ = 0;
  slots_used_ = 0;
  free_slots_.clear();
}

void DataCache::Fence() { ++stats_.fences; }

}  // namespace sim
