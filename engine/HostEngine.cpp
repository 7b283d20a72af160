// The host build's engine behind ModuleEngine: the module linked into this
// process, booted with the board's PEI services. Apart from the emulator so
// that builds without unicorn (32-bit hosts) still drive the module through it.
#include <cstring>

#include "FlashPeim.h"
#include "access/Access.h"
#include "engine/Engine.h"
#include "engine/ModuleImage.h"
#include "module/Module.h"
#include "sim/Board.h"

namespace engine {
namespace {

// The module linked into this process: its slots are called directly.
class HostEngine final : public ModuleEngine {
 public:
  explicit HostEngine(sim::Board& board) : board_(board) { ResetModuleImage(); }
  const char* kind() const override { return "host"; }
  // Calls the entry as the PEI dispatcher does, then reaches the dispatcher's
  // next dispatch point: notifications the entry registered for PPIs that
  // were already installed run there, never inside the entry.
  EFI_STATUS Boot() override {
    const EFI_STATUS status = FlashPeimEntry(nullptr, board_.pei().services());
    board_.pei().Dispatch();
    return status;
  }
  void ReadFlash(uint32_t address, uint8_t* buffer, uint32_t* length, uint8_t mem) override {
    gSpiFlashDevice.ReadFlash(address, buffer, length, mem);
  }
  BOOLEAN EraseSector(uint32_t address) override { return gSpiFlashDevice.EraseSector(address); }
  EFI_STATUS EraseRange(uint32_t address, uint32_t size, uint8_t mem) override {
    return gSpiFlashDevice.EraseRange(address, size, mem);
  }
  BOOLEAN ProgramFlash(uint32_t address, uint8_t* buffer, uint32_t* length, uint8_t mem) override {
    return gSpiFlashDevice.ProgramFlash(address, buffer, length, mem);
  }
  EFI_STATUS ClearBlockProtection() override { return gSpiFlashDevice.ClearBlockProtection(); }
  void NoOperation() override { gSpiFlashDevice.NoOperation(); }
  void SetWriteEnabledFlag() override { gSpiFlashDevice.SetWriteEnabledFlag(); }
  void ClearWriteEnabledFlag() override { gSpiFlashDevice.ClearWriteEnabledFlag(); }
  BOOLEAN GetEraseBlockSizes(std::vector<uint32_t>* sizes) override {
    UINT32* pointer = nullptr;
    UINT32 count = 0;
    const BOOLEAN ok = gSpiFlashDevice.GetEraseBlockSizes(&pointer, &count);
    sizes->clear();
    if (ok && pointer != nullptr) sizes->assign(pointer, pointer + count);
    return ok;
  }
  EFI_STATUS ConvertPointers(EFI_RUNTIME_SERVICES* runtime_services) override {
    return gSpiFlashDevice.ConvertPointers(runtime_services);
  }
  uint32_t ToFlashOffset(uint32_t address) override { return ::ToFlashOffset(address); }
  ModuleGlobals Globals() const override {
    ModuleGlobals g;
    g.rom_base = gRomWindow.Base;
    g.rom_size = gRomWindow.Size;
    g.detected = gDetectedDevice == &gSpiFlashDevice;
    g.flash_id = gFlashId;
    g.flash_size = gFlashSize;
    g.program_granule = gSpiFlashDevice.ProgramGranule;
    g.erase_block_size = gSpiFlashDevice.EraseBlockSize;
    if (gSpiFlashDevice.PartName != nullptr) g.part_name = gSpiFlashDevice.PartName;
    std::memcpy(g.active_command_set.data(), &gActiveCommandSet, sizeof(gActiveCommandSet));
    g.erase_64k_allowed = gErase64kAllowed;
    g.write_enabled_flag = gWriteEnabledFlag;
    g.erase_block_size_cell = gEraseBlockSizeCell;
    g.spi_controller_base = static_cast<uint32_t>(gSpiControllerBase);
    return g;
  }

 private:
  sim::Board& board_;
};

}  // namespace

std::unique_ptr<ModuleEngine> MakeHostEngine(sim::Board& board) {
  return std::make_unique<HostEngine>(board);
}

}  // namespace engine
