// The plan of a firmware update, one region of the part at a time: which erase
// blocks already hold the new data, which need an erase (some 0 bit must become
// 1), and which byte ranges must then be programmed.
//
// Pure computation over the region's current and new contents, so the rules can
// be tested without a board; its executor beside it (Update.h, WriteImage)
// carries a plan out through the device record.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace flashsim {

struct ByteSpan {
  uint32_t offset = 0;  // from the start of the region
  uint32_t length = 0;
  bool operator==(const ByteSpan&) const = default;
};

enum class BlockAction : uint8_t {
  kUnchanged,  // already holds the new data: nothing is sent
  kProgram,    // every change only turns 1 bits into 0: program, no erase
  kErase,      // some bit goes from 0 to 1: erase, then program what is not 0xFF
};

BlockAction ClassifyBlock(std::span<const uint8_t> current, std::span<const uint8_t> desired);

struct RegionPlan {
  std::vector<ByteSpan> erases;    // ranges for EraseRange, in address order
  std::vector<ByteSpan> programs;  // ranges to program, in address order
  uint32_t blocks_unchanged = 0;
  uint32_t blocks_erased = 0;
  uint32_t blocks_programmed = 0;  // blocks that get at least one program range
};

// Plans one region made of whole erase blocks of `block_size` bytes.
//
// `program_piece` is the unit program ranges are gathered in: 64 for parts
// programmed by pages (the module sends at most 64 bytes per command, aligned
// pieces never cross a page), 1 for parts that take one byte per command. In a
// piece, the range runs from the first to the last byte that needs programming;
// bytes between them are either identical to the flash (programming them again
// leaves them as they are) or 0xFF on an erased block, which the module skips.
//
// With `group_erase`, a region whose every block needs an erase is erased with
// one range over the whole region: the caller passes a 64 KiB region of 4 KiB
// blocks so that the module sends one 64 KiB erase instead of sixteen 4 KiB
// ones. Where only some blocks need it, each is erased on its own, so blocks
// that hold the right data keep it and cost nothing.
RegionPlan PlanRegion(std::span<const uint8_t> current, std::span<const uint8_t> desired,
                      uint32_t block_size, uint32_t program_piece, bool group_erase);

}  // namespace flashsim
