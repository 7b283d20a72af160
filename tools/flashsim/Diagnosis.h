// Why an operation failed, told from what the board shows afterwards: the
// part's status register, whether it is still busy, the array's contents and
// the opcodes that went out on the wire, read against the part's datasheet
// (its catalogue entry). The module itself reports only a status or FALSE.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "sim/ChipInfo.h"

namespace flashsim {

// The board after a failed operation.
struct BoardView {
  const sim::ChipInfo* chip = nullptr;
  uint8_t status = 0;  // the status register as a status read would answer
  bool busy = false;
  std::span<const uint8_t> contents;          // the array
  const std::map<uint8_t, uint64_t>* opcodes = nullptr;  // sent during the operation
};

// Flash offsets [first, last] that the part's block-protection bits protect
// with this status register, or none.
struct ByteRange {
  uint32_t first = 0;
  uint32_t last = 0;
};
std::optional<ByteRange> ProtectedRange(const sim::ChipInfo& chip, uint8_t status);

// An erase of flash offsets [offset, offset + length) that failed.
std::string EraseFailureReason(const BoardView& board, uint32_t offset, uint32_t length);
// A program of `data` at flash offset `offset` that failed (`data` is the
// chunk that failed, at most what one call programs).
std::string ProgramFailureReason(const BoardView& board, uint32_t offset,
                                 std::span<const uint8_t> data);
// The hint for a part that kept protection bits set.
std::string ProtectionHint(const sim::ChipInfo& chip, uint8_t status);

}  // namespace flashsim
