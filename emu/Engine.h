// The image engine: the shipped firmware image, run in the x86 emulator on a
// simulated board, behind the engine interface of engine/Engine.h.
#pragma once

#include <memory>

#include "emu/EmulatorOptions.h"
#include "engine/Engine.h"

namespace sim {
class Board;
}

namespace emu {

class Pe32Module;

// The image on `board`, in a fresh emulator.
std::unique_ptr<engine::ModuleEngine> MakePe32Engine(std::shared_ptr<const Pe32Module> module,
                                                     sim::Board& board,
                                                     EmulatorOptions options = {});

}  // namespace emu
