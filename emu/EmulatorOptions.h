// How an emulator runs the image, where a choice changes only its speed.
#pragma once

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
};

}  // namespace emu
