// The data cache model: 64-byte lines, filled by window reads, evicted only by
// explicit maintenance.
#include "sim/DataCache.h"

#include <algorithm>

namespace sim {

const DataCache::Line* DataCache::Find(uint32_t line_address) const {
  const Block* block = FindBlock(line_address);
  const uint32_t index = LineIndex(line_address);
  if (block == nullptr || !block->present[index] || block->mirrored[index]) return nullptr;
  return &block->lines[index];
}

DataCache::Block& DataCache::Present(uint32_t line_address) {
  ++stats_.line_fills;
  std::unique_ptr<BlockRow>& row = blocks_[line_address >> 24];
  if (!row) row = std::make_unique<BlockRow>();
  std::unique_ptr<Block>& block = (*row)[(line_address >> 16) & 0xFF];
  if (!block) {
    block = std::make_unique_for_overwrite<Block>();  // lines are written when filled
    allocated_.push_back(block.get());
  }
  const uint32_t index = LineIndex(line_address);
  if (!block->present[index]) {
    block->present[index] = true;
    ++line_count_;
  }
  return *block;
}

DataCache::Line& DataCache::Fill(uint32_t line_address) {
  Block& block = Present(line_address);
  block.mirrored[LineIndex(line_address)] = false;
  return block.lines[LineIndex(line_address)];
}

void DataCache::FillMirror(uint32_t line_address) {
  Present(line_address).mirrored[LineIndex(line_address)] = true;
}

void DataCache::Materialise(uint32_t line_address, const uint8_t* source) {
  Block* block = FindBlock(line_address);
  const uint32_t index = LineIndex(line_address);
  if (block == nullptr || !block->mirrored[index]) return;
  std::copy_n(source, kLineSize, block->lines[index].begin());
  block->mirrored[index] = false;
}

void DataCache::Evict(uint32_t line_address) {
  Block* block = FindBlock(line_address);
  if (block == nullptr || !block->present[LineIndex(line_address)]) return;
  block->present[LineIndex(line_address)] = false;
  block->mirrored[LineIndex(line_address)] = false;
  --line_count_;
}

void DataCache::FlushLine(uint32_t address, uint32_t span) {
  ++stats_.line_flushes;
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
}

void DataCache::Fence() { ++stats_.fences; }

}  // namespace sim
