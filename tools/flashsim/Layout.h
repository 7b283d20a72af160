// A flashrom layout file (--layout) and the regions --include picks from it:
// `read`, `write` and `verify` then touch, read or compare those regions only.
//
// The file holds one region a line, "START:END NAME": START and END hex flash
// offsets (a 0x prefix is optional, decimal is not taken), END the region's
// last byte, NAME one word. The file comes from anywhere, so every line is
// checked before the board is built; a mistake is a one-line refusal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/flashsim/WritePlan.h"

namespace flashsim {

struct LayoutRegion {
  uint32_t start = 0;
  uint32_t end = 0;  // the region's last byte
  std::string name;
  [[nodiscard]] uint32_t length() const { return end - start + 1; }
  bool operator==(const LayoutRegion&) const = default;
};

// The longest line taken, without its line end.
inline constexpr size_t kMostLayoutLineBytes = 256;

// Parses a layout's text for a part of `part_size` bytes: regions in file
// order. Throws UsageError naming `path` and the line for a line that is no
// region, START after END, a region past the part, two regions that overlap
// or share a name.
std::vector<LayoutRegion> ParseLayout(std::string_view text, const std::string& path,
                                      uint32_t part_size);

// Reads and parses --layout, then picks the --include regions (each name
// given once or more), in address order. Throws UsageError for a file that
// cannot be read, a name the layout lacks, --layout without --include or
// --include without --layout.
std::vector<LayoutRegion> LoadLayout(const std::optional<std::string>& path,
                                     const std::vector<std::string>& includes, uint32_t part_size);

// "NAME (0xSTART-0xEND)" for messages and the text report.
std::string DescribeRegion(const LayoutRegion& region);

// The flash ranges of the --include regions; empty without them (the whole
// part).
inline std::vector<ByteSpan> RegionSpans(const std::vector<LayoutRegion>& regions) {
  std::vector<ByteSpan> spans;
  for (const LayoutRegion& region : regions) spans.push_back({region.start, region.length()});
  return spans;
}

}  // namespace flashsim
