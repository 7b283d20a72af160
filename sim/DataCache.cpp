// The data cache model: 64-byte lines, filled by window reads, evicted only by
// explicit maintenance.
#include "sim/DataCache.h"

namespace sim {

const DataCache::Line* DataCache::Find(uint32_t line_address) const {
  auto it = lines_.find(line_address);
  return it == lines_.end() ? nullptr : &it->second;
}

DataCache::Line& DataCache::Fill(uint32_t line_address) {
  ++stats_.line_fills;
  return lines_[line_address];
}

void DataCache::FlushLine(uint32_t address, uint32_t span) {
  ++stats_.line_flushes;
  if (maintenance_ignored_) return;
  const uint32_t first = address & ~(span - 1);
  for (uint32_t offset = 0; offset < span; offset += kLineSize) lines_.erase(first + offset);
}

void DataCache::FlushAll() {
  ++stats_.whole_flushes;
  if (!maintenance_ignored_) lines_.clear();
}

void DataCache::Fence() { ++stats_.fences; }

}  // namespace sim
