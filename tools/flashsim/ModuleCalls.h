// Where flashsim reaches the module under test, and nowhere else: the one
// engine that runs it (the host build, or with --pe32 the firmware image in
// the x86 emulator). Everything flashsim knows of the module it asks the
// engine: the device record's slots, the globals, the address resolution.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/Engine.h"
#include "sim/Board.h"
#include "tools/flashsim/BoardOptions.h"

namespace flashsim {

// For a command that calls the device record: throws UsageError (one line)
// when the --pe32 image has no link map beside it, through which the record
// is found. Does nothing for the host build.
void RequireDeviceRecord(const BoardOptions& options, const char* command);

class ModuleCalls {
 public:
  // The module the options name, on `board` (which outlives this object).
  // Throws UsageError for a --pe32 image that cannot be loaded, or where the
  // build has no emulator.
  ModuleCalls(const BoardOptions& options, sim::Board& board);

  // "host", or "pe32" for the firmware image.
  [[nodiscard]] std::string module() const { return engine_->kind(); }
  // Of the firmware image with --pe32.
  [[nodiscard]] const std::optional<std::string>& image_sha256() const { return image_sha256_; }
  // With --pe32: the store path the emulator took (emu::StorePathInUse()).
  [[nodiscard]] const std::optional<std::string>& emu_store_path() const { return emu_store_path_; }

  // The module entry, as the PEI Foundation runs it.
  EFI_STATUS Boot() { return engine_->Boot(); }
  // Whether the globals and the device record can be reached: not for a
  // --pe32 image run without its link map.
  [[nodiscard]] bool reaches_globals() const { return engine_->ReachesGlobals(); }
  // The module's globals as a debugger would read them.
  [[nodiscard]] engine::ModuleGlobals Globals() const { return engine_->Globals(); }
  // The engine through which a caller reaches the device record's slots.
  engine::ModuleEngine& Engine() { return *engine_; }
  // The flash offset the module's SPI commands carry for a CPU address, as
  // the module under test resolves it (the image's own code with --pe32).
  [[nodiscard]] uint32_t FlashOffset(uint32_t cpu_address) {
    return engine_->ToFlashOffset(cpu_address);
  }

 private:
  std::unique_ptr<engine::ModuleEngine> engine_;
  std::optional<std::string> image_sha256_;
  std::optional<std::string> emu_store_path_;
};

}  // namespace flashsim
