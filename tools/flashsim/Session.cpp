// Booting the module on the simulated board for one flashsim run.
#include "tools/flashsim/Session.h"

#include <cstring>

#include "FlashPeim.h"
#ifdef FLASHSIM_WITH_PE32
#include "emu/Emulator.h"
#endif

namespace flashsim {
namespace {

const std::u16string kSetupVariableName = u"Setup";

// The trigger PPI carries no interface: only its installation matters.
uint8_t gTriggerPpiPayload = 0;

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

Session::Session(const BoardOptions& options, const sim::ChipInfo& chip,
                 std::optional<std::vector<uint8_t>> setup_variable,
                 std::optional<std::vector<uint8_t>> image)
    : options_(options), setup_variable_(std::move(setup_variable)) {
  sim::BoardConfig config = MakeBoardConfig(options, chip);
  if (image) config.contents = std::move(*image);  // becomes the part's array, uncopied
  board_ = std::make_unique<sim::Board>(std::move(config));
  if (!options_.pe32) {
    engine_ = emu::MakeHostEngine(*board_);
    return;
  }
#ifdef FLASHSIM_WITH_PE32
  try {
    auto module = emu::Pe32Module::Load(*options_.pe32);
    boot_.module = "pe32";
    boot_.image_sha256 = module->sha256();
    engine_ = emu::MakePe32Engine(std::move(module), *board_);
    boot_.emu_store_path = emu::StorePathInUse();  // the path this engine's emulator took
  } catch (const emu::ImageError& error) {
    throw UsageError("--pe32: " + *options_.pe32 + ": " + error.what());
  }
  gProxyEngine = engine_.get();
#else
  throw UsageError("--pe32: this flashsim was built without the x86 emulator");
#endif
}

Session::~Session() {
  if (gProxyEngine == engine_.get()) gProxyEngine = nullptr;
}

SPI_FLASH_DEVICE* Session::device() {
  if (!boot_.identified) return nullptr;
  if (boot_.module == "host") return gDetectedDevice;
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

const BootRecord& Session::Boot(bool wire_log_detail) {
  sim::Board& board = *board_;
  sim::PeiFoundation& pei = board.pei();

  // The platform's PPIs and variables are in place before this module runs.
  if (options_.variable_ppi) pei.InstallVariablePpi();
  if (options_.pcd_ppi) pei.InstallPcdPpi();
  if (setup_variable_) pei.SetVariable(kSetupVariableName, kSetupVariableGuid, *setup_variable_);

  board.clear_logs();
  pei.clear_logs();
  board.set_wire_log_detail(wire_log_detail);
  const uint64_t start_ns = board.clock().now_ns();
  boot_.cmos_before = board.cmos()[kCmosVendorRegister];

  boot_.entry_status = engine_->Boot();
  if (options_.trigger) {
    pei.InstallPpi(kSetupTriggerGuid, &gTriggerPpiPayload);
    boot_.trigger_installed = true;
  }

  boot_.modeled_ns = board.clock().now_ns() - start_ns;
  boot_.chip_name = board.flash().info().name;
  boot_.chip_size = board.flash().size();
  const emu::ModuleGlobals globals = engine_->Globals();
  boot_.rom_base = globals.rom_base;
  boot_.rom_size = globals.rom_size;
  boot_.identified = globals.detected;
  boot_.part_name = globals.part_name;
  boot_.flash_id = globals.flash_id;
  boot_.flash_size = globals.flash_size;
  boot_.program_granule = globals.program_granule;
  boot_.erase_block_size = globals.erase_block_size;
  boot_.active_command_set = globals.active_command_set;
  boot_.cmos_after = board.cmos()[kCmosVendorRegister];
  boot_.pcd = pei.pcd();
  boot_.get_variable = pei.get_variable_calls();
  boot_.spi = board.wire_log();
  boot_.io = board.io_log();
  boot_.opcode_counts = board.opcode_counts();
  board.set_wire_log_detail(true);
  return boot_;
}

}  // namespace flashsim
