// A behavioural SPI NOR flash part on the board's SPI bus.
//
// The part keeps the rules of real parts: commands that change the array or the
// status register need the write-enable latch and clear it when they finish;
// program only turns 1 bits into 0 and wraps inside its page; erase sets its
// unit to 0xFF; a busy part answers only status reads; protected ranges refuse
// change; address bits above the size are ignored.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "sim/ChipInfo.h"
#include "sim/Faults.h"
#include "sim/VirtualClock.h"

namespace sim {

// Faults a scenario can inject, the way a worn or misbehaving part would act.
// Board::ArmFaults sets them from a Faults set.
struct FlashFaults {
  int ignore_erases = 0;    // this many erase commands do nothing (-1: all of them)
  int ignore_programs = 0;  // this many program commands do nothing (-1: all of them)
  bool stuck_busy = false;  // the busy bit never clears
  StatusFault status = StatusFault::kTrue;  // what a status read answers
  bool wel_stuck = false;        // the write-enable latches never set
  bool partial_erase = false;    // an erase leaves the middle byte of its unit as it was
  bool partial_program = false;  // a program leaves its last data byte as it was
  std::vector<StuckBit> stuck0;  // array bits held at 0
  std::vector<StuckBit> stuck1;  // array bits held at 1
  // The second answer to 0x9F since power-on is these bytes.
  std::optional<std::array<uint8_t, 3>> jedec_second;
  bool status_flicker = false;       // every other status poll of a busy part reads ready
  uint32_t erase_time_factor = 1;    // erase busy times are this many times as long
  uint32_t program_time_factor = 1;  // program busy times are this many times as long
  // Keep what each erase and program overwrites until its internal cycle ends,
  // so that a power loss or a reset can cut it short (TearInFlight).
  bool keep_in_flight = false;
};

class FlashPart {
 public:
  // `contents`, when it has the part's size, becomes the array as it is (no
  // copy); otherwise the part starts erased.
  FlashPart(const ChipInfo& info, VirtualClock& clock, std::vector<uint8_t> contents = {});

  [[nodiscard]] const ChipInfo& info() const { return info_; }
  [[nodiscard]] uint32_t size() const { return info_.size; }

  // One chip-select period: the controller shifts out `out` (opcode first),
  // then clocks in `in.size()` bytes, every one of which is written (0xFF, the
  // floating bus, where the part drives nothing). `start_ns`/`end_ns` bound the
  // bus activity; internal cycles (program, erase, status write) start at end_ns.
  // Returns how many address bytes the part took after the opcode (0 for
  // commands without an address) so that the bus log can show them.
  uint8_t Transfer(std::span<const uint8_t> out, std::span<uint8_t> in, uint64_t start_ns,
                   uint64_t end_ns);

  // A memory-mapped read of the array, as the chipset decodes the window.
  // Reads as a floating bus (0xFF) while the part is busy.
  void ReadWindow(uint32_t offset, std::span<uint8_t> out) const;

  // Direct access for tools and tests (the contents of an image file). The
  // mutable one counts as a change of the array (see untouched()).
  std::vector<uint8_t>& contents() {
    untouched_ = false;
    if (before_change_) before_change_(0, static_cast<uint32_t>(array_.size()));
    handed_out_ = true;
    return array_;
  }
  [[nodiscard]] const std::vector<uint8_t>& contents() const { return array_; }
  // True while nothing can have changed the array since the part was built:
  // no program or erase command reached it (even one that changed no byte),
  // no stuck bit was forced into it and no mutable contents() was taken. A
  // tool can then trust that the array still equals the contents it gave.
  [[nodiscard]] bool untouched() const { return untouched_; }
  // True once a mutable contents() was taken: its holder may change any byte
  // at any time from then on, with no notice to the observer below.
  [[nodiscard]] bool handed_out() const { return handed_out_; }

  // Called with an array range just before the part's own commands (program,
  // erase, a forced stuck bit) or a mutable contents() may change bytes in it,
  // while they still hold their old values. The board keeps cached lines that
  // share the array's bytes, and copies them out here.
  using ChangeObserver = std::function<void(uint32_t offset, uint32_t length)>;
  void set_before_change(ChangeObserver observer) { before_change_ = std::move(observer); }
  // Called, like the observer above, just before bytes of the array may
  // change, but only for the part's own erase and program commands and for
  // the cutting short of one (TearInFlight, `cut_short` set: the command may
  // be one of long ago), with the exact bytes they write: an erase's unit, a
  // program's data bytes as they land in the page. Stuck bits and contents()
  // do not count. A checker can keep the old bytes of these ranges and so
  // know every change the commands made without copying the array.
  using ChangeRecorder = std::function<void(uint32_t offset, uint32_t length, bool cut_short)>;
  void set_change_recorder(ChangeRecorder recorder) { change_recorder_ = std::move(recorder); }

  [[nodiscard]] uint8_t status() const;
  void set_status(uint8_t value);  // power-on status register (WIP/WEL excluded)
  [[nodiscard]] bool four_byte_mode() const { return four_byte_mode_; }
  void set_four_byte_mode(bool on) { four_byte_mode_ = on; }
  // The address mode the part powers on in, and returns to on a reset (the
  // current mode follows).
  void set_power_on_four_byte_mode(bool on) { power_on_four_byte_mode_ = four_byte_mode_ = on; }
  [[nodiscard]] bool busy() const;
  // The clock time from which the part reads ready, if nothing else happens
  // to it: never (the maximum) while stuck busy.
  [[nodiscard]] uint64_t ready_at_ns() const {
    return faults_.stuck_busy ? UINT64_MAX : busy_until_ns_;
  }
  // True while a status read answers the true register and changes nothing
  // (no status fault, no flicker): reads of it at times the part is busy then
  // all answer the same.
  [[nodiscard]] bool status_reads_true() const {
    return faults_.status == StatusFault::kTrue && !faults_.status_flicker;
  }
  // Holds the busy bit for `ns` from now (a part in a long internal cycle).
  void hold_busy_for(uint64_t ns);
  FlashFaults& faults() { return faults_; }
  // Forces the stuck bits of the faults into the array (after every change,
  // and when they are set).
  void ApplyStuckBits();

  // Cuts short, at clock time `at_ns`, an erase or program still in its
  // internal cycle then (one kept while FlashFaults::keep_in_flight is set):
  // the first half of what it was to change took effect, the rest is as it
  // was. For an erase that is the lower half of its unit (of the part, for a
  // chip erase); for a program, the first half of the data bytes in the order
  // they were clocked in, rounded down (a one-byte program changes nothing).
  // The part is then ready. True when there was such a cycle.
  bool TearInFlight(uint64_t at_ns);
  // A reset of the part at `at_ns` (as the reset pin, or a reset command,
  // gives): an erase or program in progress is aborted as TearInFlight cuts
  // it, the part is ready at once, the write-enable latches are cleared and the
  // address mode returns to the power-on one. The non-volatile status bits
  // and the array stay.
  void Reset(uint64_t at_ns);

 private:
  // How the part decodes one opcode: what it does and how many address bytes
  // follow it.
  enum class Command : uint8_t {
    kUnknown,
    kRead,
    kProgram,
    kErase,
    kChipErase,
    kWriteStatus,
    kWriteEnable,
    kWriteDisable,
    kEnableStatusWrite,
    kReadId,
    kReadId90,
    kAddrModeRead,
    kEnter4Byte,
    kExit4Byte,
  };
  struct Decoded {
    Command command = Command::kUnknown;
    uint8_t address_bytes = 0;
    uint32_t unit = 0;  // erase unit in bytes
  };
  [[nodiscard]] Decoded Decode(uint8_t opcode) const;
  // Every command but the status read, which Transfer answers itself. Out of
  // line, so that the status read stays small where Transfer is inlined.
  [[gnu::noinline]] uint8_t Command(std::span<const uint8_t> out, std::span<uint8_t> in,
                                    uint64_t start_ns, uint64_t end_ns);
  [[nodiscard]] bool BusyAt(uint64_t t_ns) const {
    return faults_.stuck_busy || t_ns < busy_until_ns_;
  }
  [[nodiscard]] uint8_t StatusAt(uint64_t t_ns) const;
  // The status read a status fault gives instead of the true one.
  [[gnu::noinline]] uint8_t FaultyStatus(uint8_t status);
  [[nodiscard]] uint32_t Wrap(uint64_t offset) const;
  // Array bytes from `offset` on, wrapping at the end; the array is not empty.
  void CopyOut(uint32_t offset, std::span<uint8_t> out) const;
  // True when [offset, offset + length) overlaps the range the BP bits protect.
  [[nodiscard]] bool IsProtected(uint32_t offset, uint32_t length) const;
  void Program(uint32_t address, std::span<const uint8_t> data, uint64_t end_ns);
  void Erase(const Decoded& d, uint32_t address, uint64_t end_ns);
  void WriteStatus(std::span<const uint8_t> data, uint64_t end_ns);
  // Counts one command against an ignore fault; true when it is to do nothing.
  static bool ConsumeFault(int& counter);

  ChipInfo info_;
  VirtualClock& clock_;
  std::vector<uint8_t> array_;
  bool untouched_ = true;
  bool handed_out_ = false;
  ChangeObserver before_change_;
  ChangeRecorder change_recorder_;
  uint8_t status_ = 0;  // non-volatile bits (BP, SRWD...)
  bool write_enable_ = false;
  bool ewsr_ = false;  // SST 0x50 latch
  bool four_byte_mode_ = false;
  bool power_on_four_byte_mode_ = false;
  uint64_t busy_until_ns_ = 0;
  uint64_t id_answers_ = 0;  // 0x9F commands answered since power-on
  uint64_t busy_polls_ = 0;  // status polls that found the part busy (status-flicker)
  // The array bytes the last erase or program overwrote and would put back
  // if it were cut short, as at most two runs (a program wraps in its page).
  struct InFlight {
    uint64_t until_ns = 0;                                // end of its internal cycle; 0: none kept
    std::array<std::pair<uint32_t, uint32_t>, 2> runs{};  // offset, length
    std::vector<uint8_t> old;  // the runs' bytes before the command, run after run
  };
  InFlight in_flight_;
  // Keeps the bytes of the runs, before they change, as the cycle in flight.
  void KeepInFlight(std::pair<uint32_t, uint32_t> first, std::pair<uint32_t, uint32_t> second);
  FlashFaults faults_;
  uint32_t random_status_ = 0x2545F491u;  // status=random: a fixed sequence, every run the same
};

}  // namespace sim
