// Where flashsim calls the module under test, and nowhere else: the engine
// that runs it (the host build, or with --pe32 the firmware image in the x86
// emulator), the device record a caller of the module holds, and the module's
// own address resolution.
//
// Kept to this one room so that the way flashsim reaches the module can change
// in one place.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "FlashPeim.h"
#include "emu/Engine.h"
#include "sim/Board.h"
#include "tools/flashsim/BoardOptions.h"

namespace flashsim {

class ModuleCalls {
 public:
  // The module the options name, on `board` (which outlives this object).
  // Throws UsageError for a --pe32 image that cannot be loaded, or where the
  // build has no emulator.
  ModuleCalls(const BoardOptions& options, sim::Board& board);
  ~ModuleCalls();
  ModuleCalls(const ModuleCalls&) = delete;
  ModuleCalls& operator=(const ModuleCalls&) = delete;

  // "host", or "pe32" for the firmware image.
  [[nodiscard]] const std::string& module() const { return module_; }
  // Of the firmware image with --pe32.
  [[nodiscard]] const std::optional<std::string>& image_sha256() const { return image_sha256_; }
  // With --pe32: the store path the emulator took (emu::StorePathInUse()).
  [[nodiscard]] const std::optional<std::string>& emu_store_path() const { return emu_store_path_; }

  // The module entry, as the PEI Foundation runs it.
  EFI_STATUS Boot();
  // The module's globals as a debugger would read them.
  [[nodiscard]] emu::ModuleGlobals Globals() const;
  // The device record as a caller in firmware reaches it, after a boot that
  // identified a part. With --pe32 its slots forward to the image.
  SPI_FLASH_DEVICE* Device();
  // The flash offset the module's SPI commands carry for a CPU address: its
  // address resolution is a pure computation over its window record.
  [[nodiscard]] uint32_t FlashOffset(uint32_t cpu_address) const;

 private:
  std::unique_ptr<emu::ModuleEngine> engine_;
  std::string module_ = "host";
  std::optional<std::string> image_sha256_;
  std::optional<std::string> emu_store_path_;
  SPI_FLASH_DEVICE proxy_{};
  std::string proxy_name_;
};

}  // namespace flashsim
