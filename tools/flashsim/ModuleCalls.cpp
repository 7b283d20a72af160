// flashsim's calls into the module under test.
#include "tools/flashsim/ModuleCalls.h"

#include <vector>

#include "access/Access.h"
#ifdef FLASHSIM_WITH_PE32
#include "emu/CodeFreeStores.h"
#include "emu/Emulator.h"
#endif

namespace flashsim {
namespace {

// The device record a caller sees with --pe32: each slot forwards to the
// engine that runs the image (one session, so one engine, at a time).
emu::ModuleEngine* gProxyEngine = nullptr;

VOID ProxyReadFlash(UINT32 Address, UINT8* Buffer, UINT32* Length, UINT8 IsMemory) {
  gProxyEngine->ReadFlash(Address, Buffer, Length, IsMemory);
}
BOOLEAN ProxyEraseSector(UINT32 Address) { return gProxyEngine->EraseSector(Address); }
EFI_STATUS ProxyEraseRange(UINT32 Address, UINT32 Size, UINT8 IsMemory) {
  return gProxyEngine->EraseRange(Address, Size, IsMemory);
}
BOOLEAN ProxyProgramFlash(UINT32 Address, UINT8* Buffer, UINT32* Length, UINT8 IsMemory) {
  return gProxyEngine->ProgramFlash(Address, Buffer, Length, IsMemory);
}
EFI_STATUS ProxyClearBlockProtection() { return gProxyEngine->ClearBlockProtection(); }
VOID ProxyNoOperation() { gProxyEngine->NoOperation(); }
VOID ProxySetWriteEnabledFlag() { gProxyEngine->SetWriteEnabledFlag(); }
VOID ProxyClearWriteEnabledFlag() { gProxyEngine->ClearWriteEnabledFlag(); }
// The sizes live in the image's memory; a host caller gets a copy that lasts
// until the next call.
BOOLEAN ProxyGetEraseBlockSizes(UINT32** Sizes, UINT32* Count) {
  static std::vector<uint32_t> sizes;
  const BOOLEAN ok = gProxyEngine->GetEraseBlockSizes(&sizes);
  if (Sizes != nullptr) *Sizes = sizes.data();
  if (Count != nullptr) *Count = static_cast<UINT32>(sizes.size());
  return ok;
}
// Forwarded like every other slot, so that a caller with runtime services
// sees the image convert its pointer as the host build does.
EFI_STATUS ProxyConvertPointers(EFI_RUNTIME_SERVICES* RuntimeServices) {
  return gProxyEngine->ConvertPointers(RuntimeServices);
}

}  // namespace

ModuleCalls::ModuleCalls(const BoardOptions& options, sim::Board& board) {
  if (!options.pe32) {
    engine_ = emu::MakeHostEngine(board);
    return;
  }
#ifdef FLASHSIM_WITH_PE32
  try {
    auto module = emu::Pe32Module::Load(*options.pe32);
    module_ = "pe32";
    image_sha256_ = module->sha256();
    engine_ = emu::MakePe32Engine(std::move(module), board);
    emu_store_path_ = emu::StorePathInUse();  // the path this engine's emulator took
  } catch (const emu::ImageError& error) {
    throw UsageError("--pe32: " + *options.pe32 + ": " + error.what());
  }
  gProxyEngine = engine_.get();
#else
  throw UsageError("--pe32: this flashsim was built without the x86 emulator");
#endif
}

ModuleCalls::~ModuleCalls() {
  if (gProxyEngine == engine_.get()) gProxyEngine = nullptr;
}

EFI_STATUS ModuleCalls::Boot() { return engine_->Boot(); }

emu::ModuleGlobals ModuleCalls::Globals() const { return engine_->Globals(); }

SPI_FLASH_DEVICE* ModuleCalls::Device() {
  if (module_ == "host") return gDetectedDevice;
  proxy_ = {&ProxyReadFlash,         &ProxyEraseSector,           &ProxyEraseRange,
            &ProxyProgramFlash,      &ProxyClearBlockProtection,  &ProxyNoOperation,
            &ProxySetWriteEnabledFlag, &ProxyClearWriteEnabledFlag, &ProxyGetEraseBlockSizes,
            &ProxyConvertPointers,   0, 0, nullptr};
  const emu::ModuleGlobals globals = engine_->Globals();
  proxy_.ProgramGranule = globals.program_granule;
  proxy_.EraseBlockSize = globals.erase_block_size;
  proxy_name_ = globals.part_name.value_or("");
  proxy_.PartName = globals.part_name ? proxy_name_.c_str() : nullptr;
  return &proxy_;
}

uint32_t ModuleCalls::FlashOffset(uint32_t cpu_address) const { return ToFlashOffset(cpu_address); }

}  // namespace flashsim
