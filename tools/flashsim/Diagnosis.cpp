// Failure reasons from the board's state.
#include "tools/flashsim/Diagnosis.h"

#include <vector>

#include "tools/flashsim/Report.h"

namespace flashsim {
namespace {

// Explains a failed erase, program or unprotect in one sentence by testing possible causes in a
// fixed order and returning the first that the evidence supports. WireEvidence condenses the
// status reads as transactions arrive; BoardView then brings it together with the status register,
// the array, the opcode counts and the controller's flags. Helpers answer nullopt when their cause
// does not apply, so control falls from a busy or protected part, through commands that never went
// out or never latched, to a comparison of the bytes. Later texts rely on the earlier causes being
// ruled out, so reordering the tests changes what they may claim.
constexpr uint8_t kStatusBusy = 0x01;
// Erase opcodes of serial NOR parts: sector, half block, block, the 4-byte
// forms and the whole-chip erases.
constexpr uint8_t kEraseOpcodes[] = {0x20, 0x21, 0x52, 0x5C, 0x81, 0xD7, 0xD8, 0xDC, 0x60, 0xC7};

// Only whole multiples are shortened: 4096 becomes "4 KiB", while 1536 stays "1536 bytes".
std::string Size(uint32_t bytes) {
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
  return std::to_string(bytes) + " bytes";
}

constexpr uint8_t kStatusWriteEnabled = 0x02;
constexpr uint8_t kProgramOpcodes[] = {0x02, 0x12, 0xAD, 0xAF};

// One opcode of the list with a nonzero count is enough.
bool AnySent(const BoardView& board, std::span<const uint8_t> opcodes) {
  if (board.opcodes == nullptr) return true;  // unknown: assume they went
  for (uint8_t opcode : opcodes)
    if (board.opcodes->count(opcode) != 0) return true;
  return false;
}

// Why none of the operation's commands reached the part, from the controller
// and the status reads: the module never saw it ready, or the controller
// never ran the command.
std::optional<std::string> NothingSentReason(const BoardView& board, const char* kind) {
  // Every path below returns a text, which is why the callers dereference the result without
  // testing it.
  const std::string none = std::string("no ") + kind + " command reached the part: ";
  if (board.controller.busy)
    return none + "the controller never completed a command (bit 31 of its status register, busy, "
                  "stayed set, so the module started none)";
  // An aborted command also leaves the start bit up: the error bit says which.
  if (board.controller.error)
    return none + "the controller aborted its commands (bit 30 of its status register, error, is "
                  "set; the module does not read that bit)";
  if (board.controller.running)
    return none + "the controller never completed a command (the one it started never reported "
                  "done)";
  const WireEvidence* wire = board.wire;
  // The count must be nonzero first, since 0 busy of 0 reads would also compare equal. A nonzero
  // count also means that Add has filled first_status, which the text dereferences.
  if (wire != nullptr && wire->status_reads != 0 && wire->status_busy == wire->status_reads)
    return none + "all " + std::to_string(wire->status_reads) + " status reads answered " +
           (wire->status_varied ? std::string("with the busy bit set")
                                : Hex(*wire->first_status, 2) + " (busy bit set)") +
           ", so the module never saw the part ready";
  return none + "the module gave up before sending one";
}

// The write enable before the command never latched.
std::optional<std::string> NotLatchedReason(const BoardView& board, const char* kind) {
  const WireEvidence* wire = board.wire;
  // Every checked enable has to have failed. With 2 of 3 not latched, the part did accept one, so
  // the cause is sought elsewhere.
  if (wire == nullptr || wire->enables_checked == 0 ||
      wire->enables_not_latched != wire->enables_checked)
    return std::nullopt;
  return "the write-enable latch never set (status " + Hex(wire->not_latched_status, 2) +
         " after 0x06): the part ignored the " + kind + " commands";
}

// A byte that differs from `expected` in a single bit that reads 0.
std::optional<int> SingleZeroBit(uint8_t flash, uint8_t expected) {
  // Expected 0xFF and flash 0xF7 leave 0x08 missing, and the result is bit 3.
  const uint8_t missing = static_cast<uint8_t>(expected & ~flash);
  // `missing & (missing - 1)` drops the lowest set bit, so anything left means two or more: 0x18 &
  // 0x17 is 0x10 and is refused. A bit that reads 1 where 0 is expected is refused too, as the
  // byte then differs in more than the missing bit.
  if (missing == 0 || (missing & (missing - 1)) != 0 || (flash & ~expected) != 0)
    return std::nullopt;
  for (int bit = 0; bit < 8; ++bit)
    if (missing == (1u << bit)) return bit;
  return std::nullopt;
}

bool PartHasErase(const sim::ChipInfo& chip, uint8_t opcode) {
  if (chip.erase_size(opcode)) return true;
  // The 4-byte forms work on parts with 4-byte opcodes wherever the 3-byte
  // form exists.
  if (chip.has_4byte_opcodes && opcode == 0x21) return chip.erase_size(0x20).has_value();
  if (chip.has_4byte_opcodes && opcode == 0xDC) return chip.erase_size(0xD8).has_value();
  return false;
}

// Causes that do not depend on the kind of command. `verb` only fills the text, and a zero length
// skips the protection test, which leaves the busy tests alone.
std::optional<std::string> CommonReason(const BoardView& board, uint32_t offset, uint32_t length,
                                        const char* verb) {
  const sim::ChipInfo& chip = *board.chip;
  const WireEvidence* wire = board.wire;
  // This case has to come before the plain busy test, which would also match and would hide that
  // the module was told the part was ready.
  if (board.busy && wire != nullptr && wire->last_status &&
      (*wire->last_status & kStatusBusy) == 0)
    return "the part is still busy (status register " + Hex(board.status, 2) +
           "), but the last status read answered " + Hex(*wire->last_status, 2) +
           " (busy bit clear): the status register reported the part ready while its cycle ran, "
           "so the module went on and the part ignored what came during the cycle";
  if (board.busy || (board.status & kStatusBusy) != 0)
    return "the part is still busy (status register " + Hex(board.status, 2) +
           ", busy bit set): it never finished an internal cycle, so it took no further command";
  if (const auto range = ProtectedRange(chip, board.status)) {
    // The sum is taken in 64 bits so that a range ending at 4 GiB does not wrap to 0.
    const uint64_t end = uint64_t{offset} + length;
    // `end` is exclusive and range->last inclusive. With 0x7C0000 to 0x7FFFFF protected, 0x10000
    // bytes at 0x7B0000 end exactly at 0x7C0000 and do not overlap; one byte more does.
    if (length != 0 && offset <= range->last && end > range->first)
      return "block protection bits " + Hex(board.status & chip.bp_mask, 2) +
             " of the status register (" + Hex(board.status, 2) + ") protect flash offsets " +
             Hex(range->first, 6) + " to " + Hex(range->last, 6) + ", which the " + verb +
             " covers; " + ProtectionHint(chip, board.status);
  }
  return std::nullopt;
}

// A bit the program left wrong that the bytes from before it explain: one
// that reads 0 where the data and the byte before both had 1 (nothing asked
// the part to clear it), or one that reads 1 where the data has 0 while the
// byte's other bits programmed.
std::optional<std::string> StuckBitReason(const BoardView& board, uint32_t offset,
                                          std::span<const uint8_t> data) {
  for (size_t i = 0; i < data.size() && offset + i < board.contents.size(); ++i) {
    const uint64_t at = uint64_t{offset} + i;
    const uint8_t flash = board.contents[at];
    // Matching bytes are passed over; the first one that differs decides the answer, and no later
    // byte is looked at.
    if (flash == data[i]) continue;
    // The lower bound is tested first because the unsigned subtraction would wrap for an offset
    // before the saved bytes.
    const bool known = at >= board.before_offset && at - board.before_offset < board.before.size();
    if (known) {
      const uint8_t before = board.before[at - board.before_offset];
      // Data 0xA5 over an erased 0xFF that now reads 0xA1 gives 0x04, so bit 2 is named. Masking
      // with `before` leaves out bits that were 0 already, which a program cannot raise.
      const uint8_t cleared = static_cast<uint8_t>(data[i] & before & ~flash);
      if (cleared != 0) {
        // The lowest such bit is reported; the loop ends because `cleared` is not zero.
        int bit = 0;
        while ((cleared & (1u << bit)) == 0) ++bit;
        return "bit " + std::to_string(bit) + " of " + Hex(at, 6) + " reads 0 though " +
               (before == 0xFF ? std::string("the range was erased")
                               : "it read 1 before the program (" + Hex(before, 2) + ")") +
               " and the data has 1 there: the cell is stuck at 0";
      }
    }
    // Flash holds every 1 the data has, so the difference lies in bits that should have gone to 0.
    // The arguments of SingleZeroBit are swapped for that: data 0x00 and flash 0x10 give bit 4.
    if ((data[i] & ~flash) == 0) {
      if (const auto bit = SingleZeroBit(data[i], flash))
        return "bit " + std::to_string(*bit) + " of " + Hex(at, 6) + " reads 1 where the data " +
               "has 0, and the byte's other bits programmed (" + Hex(flash, 2) + " for " +
               Hex(data[i], 2) + "): the cell does not program";
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

// Works as a small state machine: an enable or a write-status command raises a flag, and the next
// status read that has an answer consumes it. Other opcodes in between leave the flags as they
// are.
void WireEvidence::Add(const sim::SpiTransaction& t) {
  if (t.opcode == 0x06) {
    after_enable_ = true;
    return;
  }
  if (t.opcode == 0x01) {
    // The test uses the status read before this command, and only the first such case is kept, so
    // the saved status belongs to it.
    if (last_status && (*last_status & kStatusBusy) != 0 && !write_status_while_busy) {
      write_status_while_busy = true;
      busy_before_write_status = *last_status;
    }
    // Once an answer is stored, later write-status commands no longer raise the flag, so the first
    // answer is not overwritten.
    if (!after_write_status) after_write_status_ = true;
    return;
  }
  if (t.opcode != 0x05 || t.rx.empty()) return;
  // Only the first answered byte counts, even if the transaction clocked out more.
  const uint8_t status = t.rx[0];
  last_status = status;
  if (after_write_status_) {
    after_write_status_ = false;
    after_write_status = status;
  }
  ++status_reads;
  if ((status & kStatusBusy) != 0) ++status_busy;
  // Filled before the comparison below, so the first read never counts as a variation.
  if (!first_status) first_status = status;
  if (status != *first_status) status_varied = true;
  if (after_enable_) {
    after_enable_ = false;
    ++enables_checked;
    // Either bit is enough to count the enable as taken: 0x02 shows the latch and 0x01 a running
    // cycle, while 0x00 is counted as not latched.
    if ((status & (kStatusBusy | kStatusWriteEnabled)) == 0) {
      ++enables_not_latched;
      not_latched_status = status;
    }
  }
}

// After one Add of a transaction, more of the same change only the counts:
// the first and last status and the flags the first one set stay as they are.
void WireEvidence::AddRun(const sim::SpiTransaction& t, uint64_t count) {
  // Without this return, Add would record a transaction that never happened and `count - 1` would
  // wrap.
  if (count == 0) return;
  Add(t);
  if (t.opcode != 0x05 || t.rx.empty()) return;
  // Add has counted the first one already: a run of 5 polls adds 4 more here.
  status_reads += count - 1;
  if ((t.rx[0] & kStatusBusy) != 0) status_busy += count - 1;
}

std::optional<ByteRange> ProtectedRange(const sim::ChipInfo& chip, uint8_t status) {
  const uint32_t bits = status & chip.bp_mask;
  // An empty part is turned away here because `chip.size - 1` below would wrap.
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
      // Walks the mask upwards and packs its bits into `n`, wherever they sit in the register.
      // With mask 0x1C, bits 2, 3 and 4 weigh 1, 2 and 4, so status 0x08 gives n = 2. Once three
      // bits have been taken, higher mask bits are ignored.
      for (uint32_t bit = 0; bit < 8 && weight <= 4; ++bit) {
        if ((chip.bp_mask & (1u << bit)) == 0) continue;
        if (bits & (1u << bit)) n |= weight;
        weight <<= 1;
      }
      // Possible even though `bits` is not zero, when the only bit set is a mask bit above those
      // three.
      if (n == 0) return std::nullopt;
      // For a part of 0x800000 bytes, n = 2 shifts by 5 and gives 0x40000, so the range returned
      // is 0x7C0000 to 0x7FFFFF.
      length = n == 7 ? chip.size : chip.size >> (7 - n);
      break;
    }
  }
  return ByteRange{chip.size - length, chip.size - 1};
}

// The suggested status keeps the other bits and drops protection and busy: 0x9D with mask 0x1C
// becomes 0x80.
std::string ProtectionHint(const sim::ChipInfo& chip, uint8_t status) {
  return "run 'flashsim unprotect' first, or pass --status " +
         Hex(status & ~chip.bp_mask & 0xFF & ~kStatusBusy, 2) +
         " for a part whose protection is already clear";
}

std::string EraseFailureReason(const BoardView& board, uint32_t offset, uint32_t length) {
  if (auto reason = CommonReason(board, offset, length, "erase")) return *reason;
  if (!AnySent(board, kEraseOpcodes)) return *NothingSentReason(board, "erase");
  const sim::ChipInfo& chip = *board.chip;
  // Without the opcode map nothing can be said about unsupported opcodes, and the search goes on
  // with the latch.
  if (board.opcodes != nullptr) {
    for (uint8_t opcode : kEraseOpcodes) {
      const auto sent = board.opcodes->find(opcode);
      // Opcodes that never went out or that the part knows are passed over; the first other one,
      // in the order of kEraseOpcodes, is reported.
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
  if (auto reason = NotLatchedReason(board, "erase")) return *reason;
  // The part went busy: an erase ran. A bit it left at 0 in a byte otherwise
  // erased is a cell that does not erase.
  const bool cycled = board.wire != nullptr && board.wire->status_busy != 0;
  // The end is computed in 64 bits so that it cannot wrap, and the scan also stops at the end of
  // the array.
  for (uint64_t i = offset; i < uint64_t{offset} + length && i < board.contents.size(); ++i) {
    if (board.contents[i] == 0xFF) continue;
    // 0xEF names bit 4, but only if some status read showed busy. Without that sign of a cycle, or
    // with more bits at 0, the byte is reported as not erased.
    if (const auto bit = SingleZeroBit(board.contents[i], 0xFF); bit && cycled)
      return "bit " + std::to_string(*bit) + " of " + Hex(i, 6) + " reads 0 after a successful "
             "erase (the part went busy and came back ready): the cell does not erase";
    return "flash offset " + Hex(i, 6) + " still reads " + Hex(board.contents[i], 2) +
             " after the erase commands: the part did not erase it";
  }
  // Reached only when each byte scanned reads 0xFF.
  return "the erase did not verify, though the range now reads erased";
}

std::string ProgramFailureReason(const BoardView& board, uint32_t offset,
                                 std::span<const uint8_t> data) {
  if (auto reason = CommonReason(board, offset, static_cast<uint32_t>(data.size()), "program"))
    return *reason;
  if (!AnySent(board, kProgramOpcodes)) return *NothingSentReason(board, "program");
  // Program commands did go out here, so this is about a later one that hung. An aborted command
  // is left to the tests below.
  if (board.controller.running && !board.controller.error)
    return "the controller never completed a command: the last one it started never reported "
           "done, so the module took the program for failed";
  if (auto reason = NotLatchedReason(board, "program")) return *reason;
  // Has to precede the scan for missing 1 bits, which would blame a cell stuck at 0 on a range
  // that was not erased.
  if (auto reason = StuckBitReason(board, offset, data)) return *reason;
  // This scan covers the whole chunk before the next one starts, so a missing erase is named even
  // if an earlier byte merely failed to program.
  for (size_t i = 0; i < data.size() && offset + i < board.contents.size(); ++i) {
    const uint8_t flash = board.contents[offset + i];
    // Data 0xF0 over flash 0x30 leaves 0xC0: two bits would have to rise from 0 to 1.
    if ((data[i] & ~flash) != 0)
      return "the data needs 1 bits where the flash holds 0: offset " + Hex(offset + i, 6) +
             " holds " + Hex(flash, 2) + ", the data " + Hex(data[i], 2) +
             "; programming only clears bits, so erase the range first";
  }
  // By now flash holds each 1 bit the data asks for, so a difference can only be a 0 bit that was
  // not programmed.
  for (size_t i = 0; i < data.size() && offset + i < board.contents.size(); ++i) {
    if (board.contents[offset + i] != data[i])
      return "flash offset " + Hex(offset + i, 6) + " reads " + Hex(board.contents[offset + i], 2) +
             " instead of " + Hex(data[i], 2) + " after the program commands: the part did not "
             "program it";
  }
  return "the program did not verify, though the flash now holds the data";
}

}  // namespace flashsim

namespace flashsim {

// An empty string means there is nothing to explain: no range is protected and the module reported
// success.
std::string UnprotectFailureReason(const BoardView& board, bool module_failed) {
  const sim::ChipInfo& chip = *board.chip;
  const WireEvidence* wire = board.wire;
  if (!ProtectedRange(chip, board.status)) {
    // Tested before `module_failed`, so the endless busy answers are reported whatever the call
    // returned. board.busy must be clear, or those answers would have been true.
    if (wire != nullptr && wire->after_write_status && wire->status_reads != 0 &&
        wire->status_busy == wire->status_reads && !board.busy)
      return "the write-status command (0x01) went out and the part's status register now holds " +
             Hex(board.status, 2) + " (protection clear), but all " +
             std::to_string(wire->status_reads) + " status reads answered " +
             (wire->status_varied ? std::string("with the busy bit set")
                                  : Hex(*wire->first_status, 2) + " (busy bit set)") +
             ", so the module never saw it finish";
    if (!module_failed) return {};
    return "ClearBlockProtection failed, though the part's protection bits are clear (status "
           "register " + Hex(board.status, 2) + ")";
  }
  const std::string still = "block protection bits " + Hex(board.status & chip.bp_mask, 2) +
                            " are still set in the status register (" + Hex(board.status, 2) +
                            ")";
  // The zero length keeps the protection test out, since the protection bits are already in
  // `still`; only a busy part can answer here.
  if (auto busy = CommonReason(board, 0, 0, "unprotect")) return still + ": " + *busy;
  const uint8_t write_status[] = {0x01};
  if (!AnySent(board, write_status)) {
    // The controller must show no trouble, as that has its own text below. What remains is a first
    // status read that showed no protection while the register does hold it.
    if (wire != nullptr && wire->first_status && !board.controller.busy &&
        !board.controller.error && !board.controller.running &&
        !ProtectedRange(chip, *wire->first_status))
      return still + ": the status read answered " + Hex(*wire->first_status, 2) +
             " (no protection bits set), so the module sent no write-status command (0x01)";
    return still + ": " + *NothingSentReason(board, "write-status");
  }
  if (wire != nullptr && wire->write_status_while_busy)
    return still + ": the part was busy (status " + Hex(wire->busy_before_write_status, 2) +
           ") when the write-status command (0x01) went out, so it ignored it";
  // An answer of 0x00 shows neither a running cycle nor a latch still set, while 0x02 or 0x01
  // would leave this cause open and only `still` is returned.
  if (wire != nullptr && wire->after_write_status &&
      (*wire->after_write_status & (kStatusBusy | kStatusWriteEnabled)) == 0)
    return still + ": the part ignored the write-status command (0x01): the status read after it "
                   "answered " + Hex(*wire->after_write_status, 2) +
           ", neither busy nor the write-enable latch set, so the write enable (0x06) before it "
           "did not take";
  return still;
}

}  // namespace flashsim
