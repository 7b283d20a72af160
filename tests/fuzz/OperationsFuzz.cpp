// Fuzz target: the device record's flash operations on a simulated part, with
// any set of board faults, checked for three properties after every call:
//   (a) a reported success means the flash holds what was asked: an erased
//       range reads 0xFF, a programmed chunk reads the data, cleared
//       protection leaves no protection bit set. Checked only where the module
//       can know: not while the status register lies, cache maintenance is
//       ignored, the controller aborts commands (the module does not read its
//       error bit) or the window moved after the boot (the module keeps the
//       one it captured); and only where the asked flash bytes are plain (see
//       PlainRange: flash offsets inside the part, CPU ranges inside the
//       captured window that does not wrap past 4 GiB);
//   (b) no flash byte outside the asked range changes (same ranges as (a));
//   (c) every call returns within a bounded modelled time, at the counter's
//       true rate.
//
// Input: the part, the window registers, the part's contents and power-on
// status, a second 0x9F answer, the faults, then up to kMaxCalls operations
// with their arguments, so that a call may follow one that failed, timed out
// or left the part busy. The parts are small (64 KiB to 256 KiB) or, on a few
// inputs, 32 MiB, addressed below and above 16 MiB in either power-on address
// mode. A power loss may tear the erase or program in flight (torn), busy
// times may be several times as long, the status may flicker, the controller
// may abort a command, the part may reset, the counter may run at another
// rate than the P-states say, the window may move, and the boot may hear a
// second 0x9F answer that disagrees. The busy times are short, so one input
// runs in microseconds; the module's own wait limits are left as they are.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "FlashPeim.h"
#include "FuzzInput.h"
#include "engine/HostBoard.h"
#include "sim/ChipInfo.h"
#include "sim/Faults.h"

namespace {

using fuzz::FuzzInput;

constexpr int kMaxCalls = 4;
// (c): a call that waits out every bound the module has still comes back within
// this much modelled time, on a counter that runs at the rate the P-states
// say. The slowest healthy call here takes microseconds.
constexpr uint64_t kCallBoundNs = 60'000'000'000ull;  // 60 s
// The module times its waits in stalls of counter ticks, converted at the
// P-state frequency: on a slower counter each stall, and so each bound, lasts
// that many times longer (tsc-hz). Set per input.
uint64_t gCallBoundNs = kCallBoundNs;

constexpr uint32_t k16MiB = 16u * 1024 * 1024;
constexpr uint32_t kLargePart = 32u * 1024 * 1024;

// The input's board, for the report of a broken check.
const sim::BoardConfig* gConfig = nullptr;
const sim::Faults* gFaults = nullptr;
int gCall = 0;
const char* gOperation = "";

[[noreturn]] void Fail(const char* what, uint32_t a, uint32_t b) {
  std::fprintf(stderr, "operations fuzz: %s (0x%X, 0x%X) in call %d, %s\n", what, a, b, gCall,
               gOperation);
  if (gConfig != nullptr)
    std::fprintf(stderr, "  part %s, window registers %04X:%04X, power-on status 0x%02X%s\n",
                 gConfig->chip.name.c_str(), gConfig->window_start_reg, gConfig->window_end_reg,
                 gConfig->power_on_status,
                 gConfig->power_on_4byte ? (*gConfig->power_on_4byte ? ", 4-byte mode" : ", 3-byte mode")
                                         : "");
  if (gFaults != nullptr)
    for (const std::string& fault : sim::DescribeFaults(*gFaults))
      std::fprintf(stderr, "  fault %s\n", fault.c_str());
  std::abort();
}

// Busy times in microseconds, not milliseconds: the module polls the status
// register until the part is ready, and every poll is host work.
sim::ChipInfo Quick(sim::ChipInfo chip) {
  chip.t_page_program_ns = 20'000;
  chip.t_byte_program_ns = 2'000;
  chip.t_byte_first_ns = 3'000;
  chip.t_byte_next_ns = 100;
  chip.t_erase_4k_ns = 50'000;
  chip.t_erase_64k_ns = 120'000;
  chip.t_erase_other_ns = 120'000;
  chip.t_status_write_ns = 20'000;
  chip.t_chip_erase_ns = 500'000;
  return chip;
}

// The part kinds, each the size its answer says (a smaller array would alias
// addresses the module keeps apart, and their cache lines with them): generic
// JEDEC parts of 64 KiB and 128 KiB (two 64 KiB blocks), less often an SST
// 26-series answer (256 KiB; its command set has no status-write enable), and
// on one input in sixteen a 32 MiB part with the 4-byte opcodes and a status
// register 3 that reports the address mode. A small part's array is filled
// whole for each input; the 32 MiB one only in a few regions (see
// LargeRegions), and its changes are followed through the part's change
// recorder, not by copying it. Other mid-sized parts (the Atmel and ESMT
// families start at 512 KiB and 1 MiB) are the fault matrix test's.
sim::ChipInfo Part(uint8_t kind) {
  const std::array<uint8_t, 3> none = {0xFF, 0xFF, 0xFF};
  kind %= 32;
  if (kind < 26) return Quick(sim::GenericChip({0xEF, 0x40, 0x10}, none, 0, 64 * 1024));
  if (kind < 29) return Quick(sim::GenericChip({0xEF, 0x40, 0x11}, none, 0, 128 * 1024));
  if (kind < 30) return Quick(sim::GenericChip({0xBF, 0x26, 0x8C}, none, 0, 256 * 1024));
  return Quick(sim::GenericChip({0xEF, 0x40, 0x19}, none, 0, kLargePart));
}

// The regions of the 32 MiB part that may hold data: block 0, the two blocks
// around 16 MiB, the top block. Everything else is erased at the start of
// every input; after it, these regions and whatever the input changed are
// erased again (RestoreLarge).
constexpr std::array<std::pair<uint32_t, uint32_t>, 3> kLargeRegions = {{
    {0, 0x10000},
    {k16MiB - 0x10000, 0x20000},
    {kLargePart - 0x10000, 0x10000},
}};

// Window registers: the usual 16 MiB window, one of 32 MiB, one whose base is
// not a multiple of 16 MiB, a small one, an empty one, or any pair.
std::pair<uint16_t, uint16_t> WindowRegs(FuzzInput& in) {
  switch (in.Byte() % 6) {
    case 0: return {0xFF00, 0xFFFF};
    case 1: return {0xFE00, 0xFFFF};
    case 2: return {0xFE80, 0xFFFF};
    case 3: return {0xFFF0, 0xFFFF};
    case 4: return {0xFF00, 0x0000};
    default: return {in.U16(), in.U16()};
  }
}

// Erased, random data, data with every other 4 KiB block blank, or all zero.
// 256 random bytes are tiled over the part, each 4 KiB block marked with its
// number: cheap, and every block differs. Every byte is written: the array is
// the one the input before used.
void FillRange(uint8_t mode, const std::array<uint8_t, 0x1000>& tiles, std::vector<uint8_t>& contents,
               uint32_t first, uint32_t length) {
  if (mode == 0 || mode == 3) {
    std::memset(contents.data() + first, mode == 0 ? 0xFF : 0x00, length);
    return;
  }
  // Whole blocks by memset and memcpy: a byte loop over the part, under the
  // sanitizers and coverage counters, costs as much as the calls themselves.
  for (size_t at = first; at < size_t{first} + length; at += tiles.size()) {
    const size_t block = at / tiles.size();
    if (mode == 2 && (block & 1) != 0) {
      std::memset(contents.data() + at, 0xFF, tiles.size());
      continue;
    }
    std::memcpy(contents.data() + at, tiles.data(), tiles.size());
    contents[at] = static_cast<uint8_t>(block);
    // On the 32 MiB part the high bits too: block 0 and the block at 16 MiB
    // would read alike otherwise.
    if (contents.size() > k16MiB) contents[at + 1] = static_cast<uint8_t>(block >> 8);
  }
}

void FillContents(FuzzInput& in, std::vector<uint8_t>& contents) {
  const uint8_t mode = in.Byte() % 4;
  std::array<uint8_t, 0x1000> tiles;
  const bool large = contents.size() > k16MiB;
  if (mode == 0 || mode == 3) {
    if (large)
      for (const auto& [first, length] : kLargeRegions) FillRange(mode, tiles, contents, first, length);
    else
      FillRange(mode, tiles, contents, 0, static_cast<uint32_t>(contents.size()));
    return;
  }
  uint32_t state = in.U32() | 1;
  for (size_t at = 0; at < 0x100; ++at) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    tiles[at] = static_cast<uint8_t>(state);
  }
  for (size_t at = 0x100; at < tiles.size(); at += 0x100)
    std::memcpy(tiles.data() + at, tiles.data(), 0x100);
  if (large)
    for (const auto& [first, length] : kLargeRegions) FillRange(mode, tiles, contents, first, length);
  else
    FillRange(mode, tiles, contents, 0, static_cast<uint32_t>(contents.size()));
}

// The part's array, one per part size, kept from input to input and lent to
// each input's board. A fresh array per input costs more than the rest of the
// board: the sanitizer's allocator hands out new pages each time (freed memory
// waits in its quarantine), and every page faults in.
// The 32 MiB array is erased when it is made and after every input.
std::vector<uint8_t>& PooledArray(uint32_t size) {
  static std::map<uint32_t, std::vector<uint8_t>> pool;
  std::vector<uint8_t>& array = pool[size];
  if (array.size() != size) array.assign(size, 0xFF);
  return array;
}

// The bytes the part's erase and program commands are about to write, each
// with the value it had before the call: a journal of disjoint ranges, filled
// by the part's change recorder and emptied before each call. Every byte that
// a call changed lies in it, so (b) compares the journal's ranges, not the
// array. The ranges of the whole input are kept too, to erase them again
// afterwards (the 32 MiB part).
//
// A power loss or reset that cuts short a cycle started by an earlier call
// (one that returned while its part was still busy: a lying or flickering
// status, a wait that ran out) puts back bytes of that call's command, which
// (b) held to that call's range when it returned. Those bytes are kept as
// `earlier`: they count for the journal's completeness, not against the call
// in which the cycle happened to end.
struct Journal {
  struct Entry {
    uint32_t offset;
    uint32_t length;
    size_t at;  // in old
    bool earlier;
  };
  std::vector<Entry> entries;
  std::vector<uint8_t> old;
  std::vector<std::pair<uint32_t, uint32_t>> input_ranges;
  const std::vector<uint8_t>* array = nullptr;

  void Clear() {
    entries.clear();
    old.clear();
  }
  void Record(uint32_t offset, uint32_t length, bool cut_short) {
    input_ranges.emplace_back(offset, length);
    Keep(offset, offset + length, 0, cut_short);
  }
  // Keeps the bytes of [from, to) that no entry from `first` on holds yet. A
  // cut-short cycle's bytes that this call did not write are an earlier
  // call's.
  void Keep(uint32_t from, uint32_t to, size_t first, bool earlier) {
    for (size_t i = first; i < entries.size(); ++i) {
      const uint32_t start = entries[i].offset;
      const uint32_t end = start + entries[i].length;
      if (to <= start || from >= end) continue;
      if (from < start) Keep(from, start, i + 1, earlier);
      if (to > end) Keep(end, to, i + 1, earlier);
      return;
    }
    entries.push_back({from, to - from, old.size(), earlier});
    old.insert(old.end(), array->begin() + from, array->begin() + to);
  }
};
Journal gJournal;

// Takes the lent array back from the board's part before the board goes. The
// observers go first: taking the array is no change for the board to mirror.
struct ArrayReturn {
  std::vector<uint8_t>& array;
  sim::Board& board;
  ~ArrayReturn() {
    board.flash().set_before_change({});
    board.flash().set_change_recorder({});
    array = std::move(board.flash().contents());
  }
};

// Erases again what an input on the 32 MiB part filled or changed: its
// regions, the ranges its commands wrote and its stuck bits.
void RestoreLarge(std::vector<uint8_t>& array, const sim::Faults* faults) {
  for (const auto& [first, length] : kLargeRegions) std::memset(array.data() + first, 0xFF, length);
  for (const auto& [first, length] : gJournal.input_ranges)
    std::memset(array.data() + first, 0xFF, length);
  if (faults != nullptr) {  // every stuck bit, as the board applied them all
    for (const sim::StuckBit& bit : faults->stuck0) array[bit.offset % array.size()] = 0xFF;
    for (const sim::StuckBit& bit : faults->stuck1) array[bit.offset % array.size()] = 0xFF;
  }
  gJournal.input_ranges.clear();
}

// Faults that keep the part or the controller from ever finishing make every
// call wait out the module's full bounds: tens of thousands to millions of
// status polls, a tenth of a second to ten seconds of host time each under the
// sanitizers. Fuzzing them runs at a few executions a second, so they come
// only with FLASHPEIM_FUZZ_SLOW_FAULTS=1 in the environment; otherwise the
// same input bits give the nearest fault that finishes (a busy time of at most
// half a millisecond, a status that reads 0x00).
bool gSlowFaults = false;

sim::Faults ReadFaults(FuzzInput& in, uint32_t part_size) {
  sim::Faults faults;
  const uint32_t set = in.U32();
  auto on = [&](int bit) { return (set >> bit) & 1; };
  if (on(0)) faults.busy_at_start_us = in.U32() % (gSlowFaults ? 5'000'000u : 500u);
  if (on(1) && on(2) && gSlowFaults) faults.never_ready = true;
  if (on(3)) {
    const sim::StatusFault kinds[] = {sim::StatusFault::kZero, sim::StatusFault::kRandom,
                                      gSlowFaults ? sim::StatusFault::kOnes
                                                  : sim::StatusFault::kZero};
    faults.status = kinds[in.Byte() % 3];
  }
  if (on(4)) faults.wel_stuck = true;
  if (on(5)) faults.erase_ignored = in.Bit() ? sim::IgnoreFault::kOnce : sim::IgnoreFault::kAlways;
  if (on(6))
    faults.program_ignored = in.Bit() ? sim::IgnoreFault::kOnce : sim::IgnoreFault::kAlways;
  if (on(7)) faults.partial_erase = true;
  if (on(8)) faults.partial_program = true;
  if (on(9)) faults.stuck0.push_back({in.U32() % part_size, static_cast<uint8_t>(in.Byte() % 8)});
  if (on(10)) faults.stuck1.push_back({in.U32() % part_size, static_cast<uint8_t>(in.Byte() % 8)});
  if (on(11) && on(12) && gSlowFaults) faults.controller_stuck = true;
  if (on(13) && on(14) && gSlowFaults) faults.controller_never_done = true;
  if (on(15)) {
    const uint32_t sizes[] = {0, 8, 24, 32, 64, 128, 2040};
    faults.line_size = sizes[in.Byte() % 7];
  }
  if (on(16)) faults.no_cache_maintenance = true;
  if (on(17)) faults.power_loss_after = in.Byte();
  // Taken from the set itself, so that no input byte moves: a power loss cuts
  // the erase or program in flight short, busy times grow up to eightfold.
  faults.torn = on(17) && on(18);
  if (on(19)) faults.slow_erase = 1 + ((set >> 20) & 7);
  if (on(23)) faults.slow_program = 1 + ((set >> 24) & 7);
  const uint32_t more = in.U32();
  auto more_on = [&](int bit) { return (more >> bit) & 1; };
  if (more_on(0)) faults.status_flicker = true;
  // Every command aborted waits out the module's completion bound.
  if (more_on(1))
    faults.controller_error =
        more_on(2) && gSlowFaults ? sim::IgnoreFault::kAlways : sim::IgnoreFault::kOnce;
  if (more_on(3)) faults.reset_after = in.Byte();
  if (more_on(4)) {
    // A counter far slower or faster than the P-states say, or a little off.
    const uint64_t rates[] = {1'000'000ull, 100'000'000ull, 2'400'000'000ull, 10'000'000'000ull,
                              100'000'000'000ull};
    faults.tsc_hz = rates[in.Byte() % 5];
  }
  if (more_on(5)) {
    const auto [start, end] = WindowRegs(in);
    faults.window_remap = std::make_pair(start, end);
  }
  return faults;
}

// The flash bytes a call names, when they are plain: `count` bytes from
// `first`, modulo the part size.
struct Asked {
  uint32_t first = 0;
  uint32_t count = 0;
  [[nodiscard]] bool Holds(uint32_t offset, uint32_t size) const {
    return ((offset - first) & (size - 1)) < count;
  }
};

// The ROM window as the window registers set it at the boot, which is the one
// the module captured (window-remap moves the board's later).
struct Window {
  uint32_t base = 0;
  uint64_t size = 0;
  explicit Window(const sim::BoardConfig& config)
      : base(uint32_t{config.window_start_reg} << 16),
        size(uint64_t{((uint32_t{config.window_end_reg} << 16) | 0xFFFFu) - base} + 1) {}
  [[nodiscard]] bool Holds(uint32_t address) const { return uint64_t{address - base} < size; }
};

// A flash offset range inside the part names those bytes. A CPU range inside
// the window names the bytes the window shows there (for the erase and
// program commands only above 128 MiB, where the module turns a window address
// into its low 24 bits). To the erase and program commands, a CPU address
// below the part's size is that flash offset; to ReadFlash it is plain memory.
//
// The window is the one of the boot. After a window-remap the board decodes
// another, but a CPU address still names what the window the firmware was
// given (and the module captured) showed there: the caller's addresses were
// made for that map, and the module can know no other. The bytes the module
// then changes are those it was asked for in that map, and (b) holds them to
// exactly that; taking the moved window instead would blame the module for a
// move it cannot see, and dropping (b) would let a write anywhere pass. A
// flash offset names the same bytes either way.
std::optional<Asked> PlainRange(sim::Board& board, const Window& window, uint32_t address,
                                uint32_t length, bool memory, bool read) {
  const uint32_t size = board.flash().size();
  if (length > size) return std::nullopt;
  const bool inside_part = address < size && length <= size - address;
  if (!memory) return inside_part ? std::optional<Asked>(Asked{address, length}) : std::nullopt;
  const uint64_t end = uint64_t{address} + length;
  // A window whose end register lies below its start wraps past 4 GiB on the
  // board, while the module's window ends at 4 GiB: such windows are left out
  // (the board then decodes addresses the module takes for outside). So is the
  // whole 4 GiB (registers 0000:FFFF), whose size the module's 32 bits hold
  // as 0: to the module no address is inside it.
  const bool wraps = uint64_t{window.base} + window.size > (uint64_t{1} << 32) ||
                     window.size >= (uint64_t{1} << 32);
  const bool in_window = !wraps && window.Holds(address) &&
                         (length == 0 || window.Holds(static_cast<uint32_t>(end - 1)));
  // The window decodes the low 24 address bits: over a part larger than
  // 16 MiB a CPU range across a 16 MiB line shows two pieces of the part, not
  // one range, and the module takes the range for one. Left out.
  const bool one_piece = size <= k16MiB || (address & (k16MiB - 1)) + uint64_t{length} <= k16MiB;
  if (in_window && (read || address >= 0x08000000u))
    return one_piece ? std::optional<Asked>(Asked{board.WindowOffset(address), length})
                     : std::nullopt;
  if (!read && !wraps && inside_part) return Asked{address, length};
  return std::nullopt;
}

// (b) from the journal: each byte the part's commands wrote in this call, but
// outside `asked` (none: nothing was asked), holds what it held before.
void CheckJournal(const std::vector<uint8_t>& after, const std::optional<Asked>& asked,
                  const char* what = "byte outside the range changed") {
  const uint32_t size = static_cast<uint32_t>(after.size());
  for (const Journal::Entry& entry : gJournal.entries) {
    if (entry.earlier) continue;
    const uint8_t* old = gJournal.old.data() + entry.at;
    if (std::memcmp(old, after.data() + entry.offset, entry.length) == 0) continue;
    for (uint32_t i = 0; i < entry.length; ++i)
      if (old[i] != after[entry.offset + i] && !(asked && asked->Holds(entry.offset + i, size)))
        Fail(what, entry.offset + i, asked ? asked->first : 0);
  }
}

// The journal against a whole copy (small parts): the array with the
// journal's old bytes put back is the copy, so the recorder missed no change.
void CheckJournalComplete(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after) {
  static std::vector<uint8_t> undone;
  undone.resize(after.size());
  std::memcpy(undone.data(), after.data(), after.size());
  for (const Journal::Entry& entry : gJournal.entries)
    std::memcpy(undone.data() + entry.offset, gJournal.old.data() + entry.at, entry.length);
  if (std::memcmp(undone.data(), before.data(), before.size()) != 0)
    for (uint32_t i = 0; i < before.size(); ++i)
      if (undone[i] != before[i]) Fail("a change the part's recorder did not see", i, 0);
}

// What the module can know through the faults set: whether its changes
// verify truly, and whether a read can be true at all (a busy part, a hung
// controller or a lying status leave ReadFlash, which reports nothing, no way
// to be right).
struct Knowledge {
  bool changes = false;
  bool reads = false;
};

// Runs one call; false when the board lost power during it (the call never
// returned: what it had done stays, and only (b) is checked).
bool gStaleCache = false;

// An address near the places of a part over 16 MiB where the addressing
// changes: block 0, just below and above 16 MiB, the top.
uint32_t NearLargeEdges(FuzzInput& in, uint32_t size, bool aligned) {
  const uint8_t pick = in.Byte();
  uint32_t delta = in.U16();
  if (aligned) delta &= ~0xFFFu;
  switch (pick % 4) {
    case 0: return delta;
    case 1: return k16MiB - delta;
    case 2: return k16MiB + delta;
    default: return size - (delta == 0 ? 0x1000u : delta);
  }
}

bool RunCall(FuzzInput& in, sim::Board& board, const Window& window, Knowledge know) {
  if (gStaleCache) know = {};
  SPI_FLASH_DEVICE* device = gDetectedDevice;
  const uint32_t size = board.flash().size();
  const bool large = size > k16MiB;
  const uint8_t op = in.Byte() % 6;
  static const char* const kNames[] = {"ReadFlash", "EraseRange", "EraseSector",
                                       "ProgramFlash", "ClearBlockProtection", "housekeeping"};
  gOperation = kNames[op];
  const bool memory = in.Bit();
  // Addresses near the interesting places: the part, the window, anywhere;
  // on the 32 MiB part mostly around its edges.
  uint32_t address = 0;
  switch (in.Byte() % 4) {
    case 0: address = large ? NearLargeEdges(in, size, false) : in.U32() % size; break;
    case 1: address = large ? NearLargeEdges(in, size, true) : (in.U32() % size) & ~0xFFFu; break;
    case 2: address = window.base + (in.U32() % size); break;
    default: address = in.U32(); break;
  }
  uint32_t length = 0;
  // Mostly short lengths and a few blocks; now and then anything up to the
  // whole part and past it (whose blank checks cost the most host time). On
  // the 32 MiB part at most 512 KiB: a whole-part erase there would blank
  // check 32 MiB, and the range past 16 MiB is reached from the edges.
  switch (in.Byte() % 16) {
    case 0: case 1: case 2: case 3: case 4: case 5: length = in.Byte(); break;
    case 6: case 7: case 8: case 9: case 10: case 11: length = 0x1000u * (1u + in.Byte() % 4); break;
    case 12: case 13: case 14: length = in.U16(); break;
    default: length = in.U32() % ((large ? 0x40000u : size) * 2 + 1); break;
  }

  // The caller's buffers hold exactly the length asked.
  if (op == 0) length = std::min<uint32_t>(length, 0x2000u);
  if (op == 3) length = std::min<uint32_t>(length, 0x1000u);

  const std::vector<uint8_t>& flash = std::as_const(board.flash()).contents();
  static std::vector<uint8_t> before;  // kept from call to call: no allocation
  // A small part is also copied whole before the call, to show after it that
  // the journal holds every change; the 32 MiB part is trusted to the journal.
  // memcpy, not assign: the sanitizer's memmove, which assign reaches, copies
  // a byte at a time.
  if (!large) {
    before.resize(flash.size());
    std::memcpy(before.data(), flash.data(), flash.size());
  }
  gJournal.Clear();
  // (b) after a call that is to change nothing: no byte changed at all.
  auto check_unchanged = [&](const char* what) {
    if (!large) CheckJournalComplete(before, flash);
    CheckJournal(flash, std::nullopt, what);
  };
  const std::optional<Asked> asked = PlainRange(board, window, address, length, memory, op == 0);
  // A window larger than the part (than 16 MiB, for the 32 MiB one, as the
  // window decodes 24 address bits) shows each flash byte at several CPU
  // addresses, each with cache lines of its own. The module flushes the lines
  // of the address it used; another alias of the same bytes keeps what was
  // read through it before, as it would on a real board. So once a call goes
  // through any address but the part's first copy in the window (a CPU
  // address past it, or an offset past the part that the window decodes as
  // it stands), reads and blank checks through the other aliases may be stale:
  // (a) is not checked from this call on. That holds for any byte of the
  // range, not just its start: a read from just below the part's end runs on
  // into the next copy.
  // EraseSector takes a CPU address and a 4 KiB unit, whatever the input's
  // address kind and length say.
  const bool cpu_range = memory || op == 2;
  const uint64_t end = uint64_t{address} + (op == 2 ? 0x1000u : length);
  const uint32_t shown = std::min(size, k16MiB);
  const bool first_copy =
      window.base % shown == 0 &&
      (cpu_range ? address >= window.base && end - window.base <= shown : end <= size);
  if (!first_copy) {
    gStaleCache = true;
    know = {};
  }
  const uint64_t start_ns = board.clock().now_ns();
  bool powered = true;
  // Makes the call; (c) when it returns.
  auto call = [&](auto&& make_call) {
    try {
      make_call();
    } catch (const sim::PowerLoss&) {
      powered = false;
      know = {};
      return;
    }
    if (board.clock().now_ns() - start_ns > gCallBoundNs)
      Fail("call took longer than the bound", address, length);
  };
  // (b) after a call that changes the asked range.
  auto check_outside = [&](const Asked& range) {
    if (!large) CheckJournalComplete(before, flash);
    CheckJournal(flash, range);
  };

  switch (op) {
    case 0: {  // ReadFlash
      std::vector<uint8_t> buffer(length, 0xA5);
      uint32_t remaining = length;
      call([&] { device->ReadFlash(address, buffer.data(), &remaining, memory ? 1 : 0); });
      if (powered && remaining != 0) Fail("ReadFlash left a length", remaining, length);
      check_unchanged("ReadFlash changed the flash");
      if (asked && know.reads)
        for (uint32_t i = 0; i < length; ++i)
          if (buffer[i] != flash[(asked->first + i) & (size - 1)])
            Fail("ReadFlash returned other bytes", address, i);
      return powered;
    }
    case 1: {  // EraseRange
      EFI_STATUS status = EFI_DEVICE_ERROR;
      call([&] { status = device->EraseRange(address, length, memory ? 1 : 0); });
      if (!asked) return powered;
      check_outside(*asked);
      if (status == EFI_SUCCESS && know.changes)
        for (uint32_t i = 0; i < asked->count; ++i)
          if (flash[(asked->first + i) & (size - 1)] != 0xFF)
            Fail("EraseRange succeeded, byte not erased", address, i);
      return powered;
    }
    case 2: {  // EraseSector: one 4 KiB unit at a CPU address
      BOOLEAN done = FALSE;
      call([&] { done = device->EraseSector(address); });
      const std::optional<Asked> sector = PlainRange(board, window, address, 0x1000, true, false);
      if (!sector) return powered;
      check_outside(*sector);
      if (done && know.changes)
        for (uint32_t i = 0; i < sector->count; ++i)
          if (flash[(sector->first + i) & (size - 1)] != 0xFF)
            Fail("EraseSector succeeded, byte not erased", address, i);
      return powered;
    }
    case 3: {  // ProgramFlash: one chunk of the buffer per call
      std::vector<uint8_t> data(length);
      const uint8_t style = in.Byte();
      for (uint32_t i = 0; i < length; ++i)
        data[i] = style & 1 ? static_cast<uint8_t>(style + i * 37) : static_cast<uint8_t>(style);
      uint32_t remaining = length;
      BOOLEAN done = FALSE;
      call([&] { done = device->ProgramFlash(address, data.data(), &remaining, memory ? 1 : 0); });
      if (remaining > length) Fail("ProgramFlash raised the length", remaining, length);
      if (!asked) return powered;
      check_outside(*asked);
      const uint32_t chunk = length - remaining;
      const bool all_ones = std::all_of(data.begin(), data.begin() + chunk,
                                        [](uint8_t b) { return b == 0xFF; });
      if (done && know.changes && !all_ones)
        for (uint32_t i = 0; i < chunk; ++i)
          if (flash[(asked->first + i) & (size - 1)] != data[i])
            Fail("ProgramFlash succeeded, byte differs", address, i);
      return powered;
    }
    case 4: {  // ClearBlockProtection: the array never changes
      EFI_STATUS status = EFI_DEVICE_ERROR;
      call([&] { status = device->ClearBlockProtection(); });
      check_unchanged("ClearBlockProtection changed the array");
      if (status == EFI_SUCCESS && know.changes &&
          (board.flash().status() & board.flash().info().bp_mask) != 0)
        Fail("ClearBlockProtection succeeded, protection still set", board.flash().status(), 0);
      return powered;
    }
    default: {  // the housekeeping slots
      call([&] {
        device->NoOperation();
        device->SetWriteEnabledFlag();
        device->ClearWriteEnabledFlag();
        UINT32* sizes = nullptr;
        UINT32 count = 0;
        device->GetEraseBlockSizes(&sizes, &count);
      });
      check_unchanged("a housekeeping slot changed the array");
      return powered;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* slow = std::getenv("FLASHPEIM_FUZZ_SLOW_FAULTS");
  gSlowFaults = slow != nullptr && std::string(slow) == "1";
  return 0;
}

namespace {

// One input on a board whose part has the lent `array`.
void RunInput(FuzzInput& in, sim::BoardConfig& config, std::vector<uint8_t>& array,
              sim::Faults& faults) {
  // The board's part takes an array of its size as it is (no copy); `config`
  // stays as it was, for the report of a broken check.
  sim::BoardConfig board_config = config;
  board_config.contents = std::move(array);
  engine::HostBoard board(std::move(board_config));
  const ArrayReturn array_return{array, board};
  board.set_wire_log_detail(false);
  gJournal.array = &std::as_const(board.flash()).contents();
  board.flash().set_change_recorder(
      [](uint32_t offset, uint32_t length, bool cut_short) {
        gJournal.Record(offset, length, cut_short);
      });
  board.RunModuleEntry();
  // Another second answer may name no part, or another: what the boot then
  // publishes is the identify target's to check.
  if (gDetectedDevice == nullptr && config.faults.jedec_second) return;
  if (gDetectedDevice == nullptr) Fail("the part was not identified", 0, 0);

  // The rate the module takes the counter to run at, before tsc-hz sets the
  // one it does run at.
  const uint64_t pstate_hz = board.tsc_hz();
  faults = ReadFaults(in, board.flash().size());
  faults.jedec_second = config.faults.jedec_second;  // for the report; in effect since power-on
  board.ArmFaults(faults);
  gFaults = &faults;
  gCallBoundNs = kCallBoundNs;
  if (board.tsc_hz() < pstate_hz)
    gCallBoundNs = static_cast<uint64_t>(static_cast<double>(kCallBoundNs) *
                                         static_cast<double>(pstate_hz) /
                                         static_cast<double>(board.tsc_hz())) + 1;
  gStaleCache = false;
  // A status register that lies, cache maintenance that does nothing, a
  // controller that aborts commands (the module never reads its error bit) or
  // a window that moved after the boot hide the truth from the module: only
  // (b) and (c) hold then.
  Knowledge know;
  know.changes = faults.status == sim::StatusFault::kTrue && !faults.no_cache_maintenance &&
                 faults.controller_error == sim::IgnoreFault::kNever && !faults.window_remap;
  // ReadFlash never waits for the part. A read can be right only when no
  // call can have left the part busy: not while it starts busy or never gets
  // ready, nor with a flickering status, whose early "ready" ends the
  // command engine's wait behind a program that then fails (the program
  // reports that; the read after it sees the busy part's floating bus).
  know.reads = know.changes && !faults.busy_at_start_us && !faults.never_ready &&
               !faults.controller_stuck && !faults.controller_never_done &&
               !faults.status_flicker;
  const Window window(config);
  for (gCall = 0; gCall < kMaxCalls && !in.empty(); ++gCall)
    if (!RunCall(in, board, window, know)) break;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  sim::BoardConfig config;
  gConfig = &config;
  gFaults = nullptr;
  config.chip = Part(in.Byte());
  const bool large = config.chip.size > k16MiB;
  if (large) config.power_on_4byte = in.Bit();
  const auto [start, end] = WindowRegs(in);
  config.window_start_reg = start;
  config.window_end_reg = end;
  config.power_on_status = in.Byte() & 0xFC;  // busy and latch bits are the part's own
  // A pause of half a microsecond and a 400 MHz SPI clock: a stall is then
  // one or two counter reads, not twenty, and a 64-byte read is on the bus for
  // 1.3 us, not 16: fewer completion polls. Only the modelled times change.
  config.costs.pause_ns = 500;
  config.spi_clock_hz = 400'000'000;
  std::vector<uint8_t>& array = PooledArray(config.chip.size);
  FillContents(in, array);
  // Now and then a second 0x9F answer of the boot's (mostly one that names no
  // part or another, which leaves the part unidentified and the input done).
  if (in.Byte() % 8 == 1)
    config.faults.jedec_second = std::array<uint8_t, 3>{in.Byte(), in.Byte(), in.Byte()};
  sim::Faults faults;
  gJournal.input_ranges.clear();
  RunInput(in, config, array, faults);
  if (large) RestoreLarge(array, gFaults);
  gConfig = nullptr;
  gFaults = nullptr;
  return 0;
}
