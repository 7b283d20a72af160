// The processor's data cache as far as the flash window needs it.
//
// Window reads fill 64-byte lines and later reads are served from them. A
// change of the flash array never reaches a cached line: only a line flush
// (CLFLUSH) or a whole write-back (WBINVD) evicts, which is what makes a
// missing flush before verification visible. There is no capacity limit, so
// nothing is evicted by chance and every run behaves the same.
#pragma once

#include <array>
#include <cstdint>
#include <unordered_map>

#include "sim/Board.h"

namespace sim {

class DataCache {
 public:
  static constexpr uint32_t kLineSize = 64;
  using Line = std::array<uint8_t, kLineSize>;

  [[nodiscard]] static uint32_t LineOf(uint32_t address) { return address & ~(kLineSize - 1); }

  // The cached line starting at `line_address`, or null.
  [[nodiscard]] const Line* Find(uint32_t line_address) const;
  // Storage for a newly filled line (counted as a fill); the caller fills it.
  Line& Fill(uint32_t line_address);

  // CLFLUSH of the `span`-byte line holding `address` (span a power of two,
  // at least kLineSize): one flush, however many model lines it covers.
  void FlushLine(uint32_t address, uint32_t span = kLineSize);
  void FlushAll();  // WBINVD
  void Fence();     // MFENCE: counted; the model has no write buffers

  [[nodiscard]] bool Cached(uint32_t address) const { return Find(LineOf(address)) != nullptr; }
  [[nodiscard]] size_t line_count() const { return lines_.size(); }

  void set_maintenance_ignored(bool on) { maintenance_ignored_ = on; }
  [[nodiscard]] const CacheStats& stats() const { return stats_; }
  void reset_stats() { stats_ = {}; }

 private:
  std::unordered_map<uint32_t, Line> lines_;
  CacheStats stats_;
  bool maintenance_ignored_ = false;
};

}  // namespace sim
