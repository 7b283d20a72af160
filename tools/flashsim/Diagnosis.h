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

#include "sim/BoardRecords.h"
#include "sim/ChipInfo.h"

namespace flashsim {

// What the status reads of an operation answered, gathered transaction by
// transaction as the wire tap streams them: nothing is kept, so it serves a
// run without the wire log as well.
struct WireEvidence {
  uint64_t status_reads = 0;
  uint64_t status_busy = 0;  // of them, with the busy bit set
  std::optional<uint8_t> first_status;
  bool status_varied = false;  // not every status read gave the same byte
  // The first status read after each write enable (0x06), and those of them
  // with neither the latch (bit 1) nor busy (bit 0) set: the command after the
  // enable was ignored.
  uint64_t enables_checked = 0;
  uint64_t enables_not_latched = 0;
  uint8_t not_latched_status = 0;
  std::optional<uint8_t> last_status;  // the operation's last status read
  // Write-status commands (0x01): whether one went out while the status read
  // before it showed busy (and that status), and the first status read after
  // the first of them.
  bool write_status_while_busy = false;
  uint8_t busy_before_write_status = 0;
  std::optional<uint8_t> after_write_status;

  // The opcodes Add looks at; it passes over every other transaction.
  static constexpr uint8_t kOpcodes[] = {0x01, 0x05, 0x06};
  void Add(const sim::SpiTransaction& t);
  // The same as `count` Adds of `t` (a run of status polls the board counted).
  void AddRun(const sim::SpiTransaction& t, uint64_t count);

 private:
  bool after_enable_ = false;
  bool after_write_status_ = false;
};

// The SPI controller's status register at the end of the operation.
struct ControllerView {
  bool busy = false;     // bit 31 set: it takes no new command
  bool running = false;  // a command started and never reported done
  bool error = false;    // bit 30: it aborted the last command
};

// The board after a failed operation.
struct BoardView {
  const sim::ChipInfo* chip = nullptr;
  uint8_t status = 0;  // the status register as a status read would answer
  bool busy = false;
  std::span<const uint8_t> contents;          // the array
  const std::map<uint8_t, uint64_t>* opcodes = nullptr;  // sent during the operation
  const WireEvidence* wire = nullptr;  // null: not gathered
  ControllerView controller;
  // The asked range's bytes from before the operation (empty: not taken),
  // starting at flash offset `before_offset`.
  std::span<const uint8_t> before;
  uint32_t before_offset = 0;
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
// An unprotect that failed or left protection bits set: `module_failed`,
// ClearBlockProtection returned an error.
std::string UnprotectFailureReason(const BoardView& board, bool module_failed);
// The hint for a part that kept protection bits set.
std::string ProtectionHint(const sim::ChipInfo& chip, uint8_t status);

}  // namespace flashsim
