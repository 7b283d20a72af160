// How an emulator runs the image: choices that change only its speed, and a
// cap on its calls for fuzzing.
#pragma once

#include <cstdint>

namespace emu {

// The environment variable that, set to "0", makes every primitive the
// emulator would serve at its entry run as the image's own code instead.
inline constexpr const char kEntryHooksSwitch[] = "FLASHPEIM_EMU_ENTRY_HOOKS";

// Whether the switch leaves the entry hooks on (read at each call).
bool EntryHooksEnabled();

struct EmulatorOptions {
  // Serve the counter spin, the ready wait and the plain-memory read at their
  // entries by the board's own models. Only a speed-up: off, the image's own loops give the
  // same results and modelled time.
  bool entry_hooks = EntryHooksEnabled();
  // A cap on every call's bound of modelled time (Emulator::Call), 0 for
  // none. Unlike the switch above it changes what a runaway reports, not
  // only how fast: for a fuzz target, whose damaged images must end their
  // runaways in milliseconds where the default bounds take host seconds.
  uint64_t call_limit_cap_ns = 0;
  // The same for the count of blocks without reaching the board
  // (Emulator::kBlocksWithoutBoard), 0 for none.
  uint64_t blocks_without_board_cap = 0;
};

}  // namespace emu
