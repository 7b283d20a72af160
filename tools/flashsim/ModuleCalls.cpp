// flashsim's engine: the host build, or the firmware image in the emulator.
#include "tools/flashsim/ModuleCalls.h"

#include <fstream>

#ifdef FLASHSIM_WITH_PE32
#include "emu/CodeFreeStores.h"
#include "emu/Emulator.h"
#include "emu/Engine.h"
#endif

namespace flashsim {

void RequireDeviceRecord(const BoardOptions& options, const char* command) {
#ifdef FLASHSIM_WITH_PE32
  // A missing image is the loader's to report.
  if (!options.pe32 || !std::ifstream(*options.pe32)) return;
  const std::string map = emu::Pe32Module::MapPathBeside(*options.pe32);
  if (!std::ifstream(map))
    throw UsageError("--pe32: " + std::string(command) +
                     " calls the module's device record, which is found through the link map: " +
                     map + " is missing (boot runs without it)");
#else
  (void)options;
  (void)command;
#endif
}

ModuleCalls::ModuleCalls(const BoardOptions& options, sim::Board& board) {
  if (!options.pe32) {
    engine_ = engine::MakeHostEngine(board);
    return;
  }
#ifdef FLASHSIM_WITH_PE32
  try {
    auto module = emu::Pe32Module::Load(*options.pe32);
    image_sha256_ = module->sha256();
    engine_ = emu::MakePe32Engine(std::move(module), board);
    emu_store_path_ = emu::StorePathInUse();  // the path this engine's emulator took
  } catch (const emu::ImageError& error) {
    throw UsageError("--pe32: " + *options.pe32 + ": " + error.what());
  }
#else
  throw UsageError("--pe32: this flashsim was built without the x86 emulator");
#endif
}

}  // namespace flashsim
