// Failure reasons from the board's state.
#include "tools/flashsim/Diagnosis.h"

#include <vector>

#include "tools/flashsim/Report.h"

namespace flashsim {
namespace {

constexpr uint8_t kStatusBusy = 0x01;
// Erase opcodes of serial NOR parts: sector, half block, block, the 4-byte
// forms and the whole-chip erases.
constexpr uint8_t kEraseOpcodes[] = {0x20, 0x21, 0x52, 0x5C, 0x81, 0xD7, 0xD8, 0xDC, 0x60, 0xC7};

std::string Size(uint32_t bytes) {
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
  return std::to_string(bytes) + " bytes";
}

bool PartHasErase(const sim::ChipInfo& chip, uint8_t opcode) {
  if (chip.erase_size(opcode)) return true;
  // The 4-byte forms work on parts with 4-byte opcodes wherever the 3-byte
  // form exists.
  if (chip.has_4byte_opcodes && opcode == 0x21) return chip.erase_size(0x20).has_value();
  if (chip.has_4byte_opcodes && opcode == 0xDC) return chip.erase_size(0xD8).has_value();
  return false;
}

std::optional<std::string> CommonReason(const BoardView& board, uint32_t offset, uint32_t length,
                                        const char* verb) {
  const sim::ChipInfo& chip = *board.chip;
  if (board.busy || (board.status & kStatusBusy) != 0)
    return "the part is still busy (status register " + Hex(board.status, 2) +
           ", busy bit set): it never finished an internal cycle, so it took no further command";
  if (const auto range = ProtectedRange(chip, board.status)) {
    const uint64_t end = uint64_t{offset} + length;
    if (length != 0 && offset <= range->last && end > range->first)
      return "block protection bits " + Hex(board.status & chip.bp_mask, 2) +
             " of the status register (" + Hex(board.status, 2) + ") protect flash offsets " +
             Hex(range->first, 6) + " to " + Hex(range->last, 6) + ", which the " + verb +
             " covers; " + ProtectionHint(chip, board.status);
  }
  return std::nullopt;
}

}  // namespace

std::optional<ByteRange> ProtectedRange(const sim::ChipInfo& chip, uint8_t status) {
  const uint32_t bits = status & chip.bp_mask;
  if (bits == 0 || chip.size == 0) return std::nullopt;
  uint32_t length = 0;
  switch (chip.protection) {
    case sim::ProtectionScheme::kNone:
      return std::nullopt;
    case sim::ProtectionScheme::kAllOrNothing:
      length = chip.size;
      break;
    case sim::ProtectionScheme::kTopBlocks: {
      // BP2..BP0 are the three lowest bits of the mask: 1 protects the top
      // 1/64 of the array, each step doubles it, 7 protects all.
      uint32_t n = 0;
      uint32_t weight = 1;
      for (uint32_t bit = 0; bit < 8 && weight <= 4; ++bit) {
        if ((chip.bp_mask & (1u << bit)) == 0) continue;
        if (bits & (1u << bit)) n |= weight;
        weight <<= 1;
      }
      if (n == 0) return std::nullopt;
      length = n == 7 ? chip.size : chip.size >> (7 - n);
      break;
    }
  }
  return ByteRange{chip.size - length, chip.size - 1};
}

std::string ProtectionHint(const sim::ChipInfo& chip, uint8_t status) {
  return "run 'flashsim unprotect' first, or pass --status " +
         Hex(status & ~chip.bp_mask & 0xFF & ~kStatusBusy, 2) +
         " for a part whose protection is already clear";
}

std::string EraseFailureReason(const BoardView& board, uint32_t offset, uint32_t length) {
  if (auto reason = CommonReason(board, offset, length, "erase")) return *reason;
  const sim::ChipInfo& chip = *board.chip;
  if (board.opcodes != nullptr) {
    for (uint8_t opcode : kEraseOpcodes) {
      const auto sent = board.opcodes->find(opcode);
      if (sent == board.opcodes->end() || PartHasErase(chip, opcode)) continue;
      std::string has;
      for (uint8_t i = 0; i < chip.erase_count; ++i)
        has += (i ? ", " : "") + Hex(chip.erase[i].opcode, 2) + " (" + Size(chip.erase[i].size) +
               ")";
      return "the part has no erase opcode " + Hex(opcode, 2) + ", which the module sent " +
             std::to_string(sent->second) + " times; " + chip.name + " erases with " +
             (has.empty() ? std::string("no opcode at all") : has);
    }
  }
  for (uint64_t i = offset; i < uint64_t{offset} + length && i < board.contents.size(); ++i) {
    if (board.contents[i] != 0xFF)
      return "flash offset " + Hex(i, 6) + " still reads " + Hex(board.contents[i], 2) +
             " after the erase commands: the part did not erase it";
  }
  return "the erase did not verify, though the range now reads erased";
}

std::string ProgramFailureReason(const BoardView& board, uint32_t offset,
                                 std::span<const uint8_t> data) {
  if (auto reason = CommonReason(board, offset, static_cast<uint32_t>(data.size()), "program"))
    return *reason;
  for (size_t i = 0; i < data.size() && offset + i < board.contents.size(); ++i) {
    const uint8_t flash = board.contents[offset + i];
    if ((data[i] & ~flash) != 0)
      return "the data needs 1 bits where the flash holds 0: offset " + Hex(offset + i, 6) +
             " holds " + Hex(flash, 2) + ", the data " + Hex(data[i], 2) +
             "; programming only clears bits, so erase the range first";
  }
  for (size_t i = 0; i < data.size() && offset + i < board.contents.size(); ++i) {
    if (board.contents[offset + i] != data[i])
      return "flash offset " + Hex(offset + i, 6) + " reads " + Hex(board.contents[offset + i], 2) +
             " instead of " + Hex(data[i], 2) + " after the program commands: the part did not "
             "program it";
  }
  return "the program did not verify, though the flash now holds the data";
}

}  // namespace flashsim
