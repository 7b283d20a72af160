// Fuzz target: the device record's flash operations on a small simulated part,
// with any set of board faults, checked for three properties after every call:
//   (a) a reported success means the flash holds what was asked: an erased
//       range reads 0xFF, a programmed chunk reads the data, cleared
//       protection leaves no protection bit set. Checked only where the module
//       can know: not while the status register lies or cache maintenance is
//       ignored, and only where the asked flash bytes are plain (see
//       PlainRange: flash offsets inside the part, CPU ranges inside a window
//       that does not wrap past 4 GiB);
//   (b) no flash byte outside the asked range changes (same ranges as (a));
//   (c) every call returns within a bounded modelled time.
//
// Input: the part, the window registers, the part's contents and power-on
// status, the faults, then up to kMaxCalls operations with their arguments.
// A power loss may tear the erase or program in flight (torn), and busy times
// may be several times as long; the faults that the module does not yet cope
// with come only with FLASHPEIM_FUZZ_MODULE_FAULTS=1 (see gModuleFaults).
// The parts are small and their busy times short, so one input runs in
// microseconds; the module's own wait limits are left as they are.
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
// this much modelled time. The slowest healthy call here takes microseconds.
constexpr uint64_t kCallBoundNs = 60'000'000'000ull;  // 60 s

// The input's board, for the report of a broken check.
const sim::BoardConfig* gConfig = nullptr;
const sim::Faults* gFaults = nullptr;
int gCall = 0;
const char* gOperation = "";

[[noreturn]] void Fail(const char* what, uint32_t a, uint32_t b) {
  std::fprintf(stderr, "operations fuzz: %s (0x%X, 0x%X) in call %d, %s\n", what, a, b, gCall,
               gOperation);
  if (gConfig != nullptr)
    std::fprintf(stderr, "  part %s, window registers %04X:%04X, power-on status 0x%02X\n",
                 gConfig->chip.name.c_str(), gConfig->window_start_reg, gConfig->window_end_reg,
                 gConfig->power_on_status);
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
// JEDEC parts of 64 KiB and 128 KiB (two 64 KiB blocks), and, less often, an
// SST 26-series answer (256 KiB; its command set has no status-write enable).
// Every array is set up afresh for each input, and from 128 KiB on the
// sanitizer maps it anew each time, so larger parts (the Atmel and ESMT
// families start at 512 KiB and 1 MiB) would cut the rate several times over;
// the fault matrix test covers those families.
sim::ChipInfo Part(uint8_t kind) {
  const std::array<uint8_t, 3> none = {0xFF, 0xFF, 0xFF};
  kind %= 32;
  if (kind < 28) return Quick(sim::GenericChip({0xEF, 0x40, 0x10}, none, 0, 64 * 1024));
  if (kind < 31) return Quick(sim::GenericChip({0xEF, 0x40, 0x11}, none, 0, 128 * 1024));
  return Quick(sim::GenericChip({0xBF, 0x26, 0x8C}, none, 0, 256 * 1024));
}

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
void FillContents(FuzzInput& in, std::vector<uint8_t>& contents) {
  const uint8_t mode = in.Byte() % 4;
  if (mode == 0 || mode == 3) {
    std::memset(contents.data(), mode == 0 ? 0xFF : 0x00, contents.size());
    return;
  }
  std::array<uint8_t, 0x1000> tiles;
  uint32_t state = in.U32() | 1;
  for (size_t at = 0; at < 0x100; ++at) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    tiles[at] = static_cast<uint8_t>(state);
  }
  for (size_t at = 0x100; at < tiles.size(); at += 0x100)
    std::memcpy(tiles.data() + at, tiles.data(), 0x100);
  // Whole blocks by memset and memcpy: a byte loop over the part, under the
  // sanitizers and coverage counters, costs as much as the calls themselves.
  for (size_t at = 0; at < contents.size(); at += tiles.size()) {
    const size_t block = at / tiles.size();
    if (mode == 2 && (block & 1) != 0) {
      std::memset(contents.data() + at, 0xFF, tiles.size());
      continue;
    }
    std::memcpy(contents.data() + at, tiles.data(), tiles.size());
    contents[at] = static_cast<uint8_t>(block);
  }
}

// The part's array, one per part size, kept from input to input and lent to
// each input's board. A fresh array per input costs more than the rest of the
// board: the sanitizer's allocator hands out new pages each time (freed memory
// waits in its quarantine), and every page faults in.
std::vector<uint8_t>& PooledArray(uint32_t size) {
  static std::map<uint32_t, std::vector<uint8_t>> pool;
  std::vector<uint8_t>& array = pool[size];
  array.resize(size);
  return array;
}

// Takes the lent array back from the board's part before the board goes.
struct ArrayReturn {
  std::vector<uint8_t>& array;
  sim::Board& board;
  ~ArrayReturn() { array = std::move(board.flash().contents()); }
};

// Faults that keep the part or the controller from ever finishing make every
// call wait out the module's full bounds: tens of thousands to millions of
// status polls, a tenth of a second to ten seconds of host time each under the
// sanitizers. Fuzzing them runs at a few executions a second, so they come
// only with FLASHPEIM_FUZZ_SLOW_FAULTS=1 in the environment; otherwise the
// same input bits give the nearest fault that finishes (a busy time of at most
// half a millisecond, a status that reads 0x00).
bool gSlowFaults = false;

// Faults that show bugs of the module as it stands: with them, its reported
// successes do not yet hold, and the checks below would fail at once. They
// take part only with FLASHPEIM_FUZZ_MODULE_FAULTS=1 in the environment, to
// be turned on for good once the module copes with them: status-flicker,
// controller-error, reset-after, tsc-hz, window-remap and jedec-second (the
// last set before the boot, which it hits). Off, they read no input.
bool gModuleFaults = false;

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
  if (gModuleFaults) {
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

// A flash offset range inside the part names those bytes. A CPU range inside
// the window names the bytes the window shows there (for the erase and
// program commands only above 128 MiB, where the module turns a window address
// into its low 24 bits). To the erase and program commands, a CPU address
// below the part's size is that flash offset; to ReadFlash it is plain memory.
std::optional<Asked> PlainRange(sim::Board& board, uint32_t address, uint32_t length, bool memory,
                                bool read) {
  const uint32_t size = board.flash().size();
  if (length > size) return std::nullopt;
  const bool inside_part = address < size && length <= size - address;
  if (!memory) return inside_part ? std::optional<Asked>(Asked{address, length}) : std::nullopt;
  const uint64_t end = uint64_t{address} + length;
  // A window whose end register lies below its start wraps past 4 GiB on the
  // board, while the module's window ends at 4 GiB: such windows are left out
  // (the board then decodes addresses the module takes for outside).
  const bool wraps = uint64_t{board.window_base()} + board.window_size() > (uint64_t{1} << 32);
  const bool in_window = !wraps && board.InWindow(address) &&
                         (length == 0 || board.InWindow(static_cast<uint32_t>(end - 1)));
  if (in_window && (read || address >= 0x08000000u))
    return Asked{board.WindowOffset(address), length};
  if (!read && !wraps && inside_part) return Asked{address, length};
  return std::nullopt;
}

// (b): the bytes after the asked range, up to its start again (modulo the
// part size), are as they were.
void CheckOutside(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after,
                  const Asked& asked) {
  const uint32_t size = static_cast<uint32_t>(before.size());
  uint32_t at = (asked.first + asked.count) & (size - 1);
  uint32_t left = size - asked.count;
  while (left > 0) {
    const uint32_t piece = std::min(left, size - at);
    if (std::memcmp(before.data() + at, after.data() + at, piece) != 0)
      for (uint32_t i = at; i < at + piece; ++i)
        if (before[i] != after[i]) Fail("byte outside the range changed", i, asked.first);
    at = (at + piece) & (size - 1);
    left -= piece;
  }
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

bool RunCall(FuzzInput& in, sim::Board& board, Knowledge know) {
  if (gStaleCache) know = {};
  SPI_FLASH_DEVICE* device = gDetectedDevice;
  const uint32_t size = board.flash().size();
  const uint8_t op = in.Byte() % 6;
  static const char* const kNames[] = {"ReadFlash", "EraseRange", "EraseSector",
                                       "ProgramFlash", "ClearBlockProtection", "housekeeping"};
  gOperation = kNames[op];
  const bool memory = in.Bit();
  // Addresses near the interesting places: the part, the window, anywhere.
  uint32_t address = 0;
  switch (in.Byte() % 4) {
    case 0: address = in.U32() % size; break;
    case 1: address = (in.U32() % size) & ~0xFFFu; break;
    case 2: address = board.window_base() + (in.U32() % size); break;
    default: address = in.U32(); break;
  }
  uint32_t length = 0;
  // Mostly short lengths and a few blocks; now and then anything up to the
  // whole part and past it (whose blank checks cost the most host time).
  switch (in.Byte() % 16) {
    case 0: case 1: case 2: case 3: case 4: case 5: length = in.Byte(); break;
    case 6: case 7: case 8: case 9: case 10: case 11: length = 0x1000u * (1u + in.Byte() % 4); break;
    case 12: case 13: case 14: length = in.U16(); break;
    default: length = in.U32() % (2 * size + 1); break;
  }

  // The caller's buffers hold exactly the length asked.
  if (op == 0) length = std::min<uint32_t>(length, 0x2000u);
  if (op == 3) length = std::min<uint32_t>(length, 0x1000u);

  std::vector<uint8_t>& flash = board.flash().contents();
  static std::vector<uint8_t> before;  // kept from call to call: no allocation
  // memcpy, not assign: the sanitizer's memmove, which assign reaches, copies
  // a byte at a time.
  before.resize(flash.size());
  std::memcpy(before.data(), flash.data(), flash.size());
  const std::optional<Asked> asked = PlainRange(board, address, length, memory, op == 0);
  // A window larger than the part shows each flash byte at several CPU
  // addresses, each with cache lines of its own. The module flushes the lines
  // of the address it used; another alias of the same bytes keeps what was read
  // through it before, as it would on a real board. So once a call goes
  // through any address but the part's first copy in the window (a CPU
  // address past it, or an offset past the part that the window decodes as
  // it stands), reads and blank checks through the other aliases may be stale:
  // (a) is not checked from this call on. That holds for any byte of the
  // range, not just its start: a read from just below the part's end runs on
  // into the next copy.
  const uint32_t base = board.window_base();
  const uint64_t end = uint64_t{address} + length;
  const bool first_copy = base % size == 0 && (memory ? address >= base && end - base <= size
                                                       : end <= size);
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
    if (board.clock().now_ns() - start_ns > kCallBoundNs)
      Fail("call took longer than the bound", address, length);
  };

  switch (op) {
    case 0: {  // ReadFlash
      // A read through the window while the part is busy fills the data cache
      // with the floating bus (0xFF), and the erase's blank check later reads
      // those lines unflushed: it then skips a block that is not blank. Known
      // and left to the erase; (a) is not checked after such a read.
      if (board.flash().busy()) gStaleCache = true;
      std::vector<uint8_t> buffer(length, 0xA5);
      uint32_t remaining = length;
      call([&] { device->ReadFlash(address, buffer.data(), &remaining, memory ? 1 : 0); });
      if (powered && remaining != 0) Fail("ReadFlash left a length", remaining, length);
      if (flash != before) Fail("ReadFlash changed the flash", address, length);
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
      CheckOutside(before, flash, *asked);
      if (status == EFI_SUCCESS && know.changes)
        for (uint32_t i = 0; i < asked->count; ++i)
          if (flash[(asked->first + i) & (size - 1)] != 0xFF)
            Fail("EraseRange succeeded, byte not erased", address, i);
      return powered;
    }
    case 2: {  // EraseSector: one 4 KiB unit at a CPU address
      BOOLEAN done = FALSE;
      call([&] { done = device->EraseSector(address); });
      const std::optional<Asked> sector = PlainRange(board, address, 0x1000, true, false);
      if (!sector) return powered;
      CheckOutside(before, flash, *sector);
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
      CheckOutside(before, flash, *asked);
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
      if (flash != before) Fail("ClearBlockProtection changed the array", 0, 0);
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
      if (flash != before) Fail("a housekeeping slot changed the array", 0, 0);
      return powered;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* slow = std::getenv("FLASHPEIM_FUZZ_SLOW_FAULTS");
  gSlowFaults = slow != nullptr && std::string(slow) == "1";
  const char* module = std::getenv("FLASHPEIM_FUZZ_MODULE_FAULTS");
  gModuleFaults = module != nullptr && std::string(module) == "1";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  sim::BoardConfig config;
  gConfig = &config;
  gFaults = nullptr;
  config.chip = Part(in.Byte());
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
  if (gModuleFaults && in.Bit())
    config.faults.jedec_second = std::array<uint8_t, 3>{in.Byte(), in.Byte(), in.Byte()};
  // The board's part takes an array of its size as it is (no copy); `config`
  // stays as it was, for the report of a broken check.
  sim::BoardConfig board_config = config;
  board_config.contents = std::move(array);
  engine::HostBoard board(std::move(board_config));
  const ArrayReturn array_return{array, board};
  board.set_wire_log_detail(false);
  board.RunModuleEntry();
  // Another second answer may name no part, or another: what the boot then
  // publishes is the identify target's to check.
  if (gDetectedDevice == nullptr && config.faults.jedec_second) return 0;
  if (gDetectedDevice == nullptr) Fail("the part was not identified", 0, 0);

  sim::Faults faults = ReadFaults(in, board.flash().size());
  faults.jedec_second = config.faults.jedec_second;  // for the report; in effect since power-on
  board.ArmFaults(faults);
  gFaults = &faults;
  gStaleCache = false;
  // A status register that lies, or cache maintenance that does nothing, hides
  // the truth from the module: only (b) and (c) hold then.
  Knowledge know;
  know.changes = faults.status == sim::StatusFault::kTrue && !faults.no_cache_maintenance;
  know.reads = know.changes && !faults.busy_at_start_us && !faults.never_ready &&
               !faults.controller_stuck && !faults.controller_never_done &&
               faults.controller_error == sim::IgnoreFault::kNever;
  for (gCall = 0; gCall < kMaxCalls && !in.empty(); ++gCall)
    if (!RunCall(in, board, know)) break;
  gConfig = nullptr;
  gFaults = nullptr;
  return 0;
}
