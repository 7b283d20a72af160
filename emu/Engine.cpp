// The firmware image's engine behind ModuleEngine.
//
// It reads the image's globals by the layouts of emu/ImageLayout.h, which the
// build takes from an i686 compile of the module's records: the image's own
// offsets, not the host's.
#include "emu/Engine.h"

#include <cstring>

#include "emu/Emulator.h"
#include "emu/ImageLayout.h"
#include "sim/Board.h"

namespace emu {
namespace {

namespace layout = image_layout;

// Pointers and UINTN cells of the image are read as 32-bit words.
static_assert(layout::kPointerSize == 4 && layout::kUintnSize == 4,
              "the image engine reads the image's pointers as 32-bit words");
static_assert(layout::kActiveCommandSetSize == sizeof(engine::ModuleGlobals{}.active_command_set),
              "the command-set record is copied whole into the globals");

// The device record's slots by their offsets, in the order the slots are named.
enum class Slot : uint32_t {
  kReadFlash = layout::kDeviceReadFlash,
  kEraseSector = layout::kDeviceEraseSector,
  kEraseRange = layout::kDeviceEraseRange,
  kProgramFlash = layout::kDeviceProgramFlash,
  kClearBlockProtection = layout::kDeviceClearBlockProtection,
  kNoOperation = layout::kDeviceNoOperation,
  kSetWriteEnabledFlag = layout::kDeviceSetWriteEnabledFlag,
  kClearWriteEnabledFlag = layout::kDeviceClearWriteEnabledFlag,
  kGetEraseBlockSizes = layout::kDeviceGetEraseBlockSizes,
  kConvertPointers = layout::kDeviceConvertPointers,
};

// The engine's edge: whatever stops the emulated module leaves as an
// EngineFault, the board keeping what the module did.
template <typename F>
auto Guard(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const EmulationError& error) {
    throw engine::EngineFault(error.what());
  }
}

// The image in the emulator: slots are read from its device record and
// called with the 32-bit calling convention, buffers in guest memory.
class Pe32Engine final : public engine::ModuleEngine {
 public:
  Pe32Engine(std::shared_ptr<const Pe32Module> module, sim::Board& board, EmulatorOptions options)
      : emu_(std::move(module), board, options),
        device_(emu_.module().has_map() ? emu_.module().Address("gSpiFlashDevice") : 0),
        to_flash_offset_(emu_.module().has_map() ? emu_.module().Address("ToFlashOffset") : 0) {}
  const char* kind() const override { return "pe32"; }
  bool ReachesGlobals() const override { return emu_.module().has_map(); }
  EFI_STATUS Boot() override {
    return Guard([&] { return emu_.RunEntry(); });
  }

  void ReadFlash(uint32_t address, uint8_t* buffer, uint32_t* length, uint8_t mem) override {
    Guard([&] { return CallWithBuffer(Slot::kReadFlash, address, buffer, length, mem); });
  }
  BOOLEAN EraseSector(uint32_t address) override {
    return Guard([&] {
      return static_cast<BOOLEAN>(emu_.Call(SlotAddress(Slot::kEraseSector), {address}));
    });
  }
  EFI_STATUS EraseRange(uint32_t address, uint32_t size, uint8_t mem) override {
    return Guard([&] {
      return emu_.Call(SlotAddress(Slot::kEraseRange), {address, size, mem}, LimitFor(size));
    });
  }
  BOOLEAN ProgramFlash(uint32_t address, uint8_t* buffer, uint32_t* length, uint8_t mem) override {
    return Guard([&] {
      return static_cast<BOOLEAN>(
          CallWithBuffer(Slot::kProgramFlash, address, buffer, length, mem));
    });
  }
  EFI_STATUS ClearBlockProtection() override {
    return Guard([&] { return emu_.Call(SlotAddress(Slot::kClearBlockProtection), {}); });
  }
  void NoOperation() override {
    Guard([&] { return emu_.Call(SlotAddress(Slot::kNoOperation), {}); });
  }
  void SetWriteEnabledFlag() override {
    Guard([&] { return emu_.Call(SlotAddress(Slot::kSetWriteEnabledFlag), {}); });
  }
  void ClearWriteEnabledFlag() override {
    Guard([&] { return emu_.Call(SlotAddress(Slot::kClearWriteEnabledFlag), {}); });
  }
  BOOLEAN GetEraseBlockSizes(std::vector<uint32_t>* sizes) override {
    return Guard([&] { return EraseBlockSizes(sizes); });
  }
  BOOLEAN EraseBlockSizes(std::vector<uint32_t>* sizes) {
    emu_.ResetScratch();
    const uint32_t pointer_at = Cell(0);
    const uint32_t count_at = Cell(0);
    const auto ok = static_cast<BOOLEAN>(
        emu_.Call(SlotAddress(Slot::kGetEraseBlockSizes), {pointer_at, count_at}));
    sizes->clear();
    const uint32_t pointer = emu_.Read32(pointer_at);
    if (ok && pointer != 0) {
      sizes->resize(emu_.Read32(count_at));
      emu_.Read(pointer, sizes->data(), sizes->size() * 4);
    }
    return ok;
  }

  EFI_STATUS ConvertPointers(EFI_RUNTIME_SERVICES* runtime_services) override {
    return Guard([&] {
      return emu_.Call(SlotAddress(Slot::kConvertPointers),
                       {emu_.GuestRuntimeServices(runtime_services)});
    });
  }

  // The image's own resolution, over the window the image captured.
  uint32_t ToFlashOffset(uint32_t address) override {
    return Guard([&] { return emu_.Call(Reached(to_flash_offset_), {address}); });
  }

  engine::ModuleGlobals Globals() const override {
    return Guard([&] { return ReadGlobals(); });
  }
  engine::ModuleGlobals ReadGlobals() const {
    const Pe32Module& m = emu_.module();
    engine::ModuleGlobals g;
    if (!m.has_map()) return g;
    const uint32_t window = m.Address("gRomWindow");
    g.rom_base = emu_.Read32(window + layout::kRomWindowBase);
    g.rom_size = emu_.Read32(window + layout::kRomWindowSize);
    g.detected = emu_.Read32(m.Address("gDetectedDevice")) == device_;
    const uint32_t active = m.Address("gActiveState");
    emu_.Read(active + layout::kActiveCommandSet, g.active_command_set.data(),
              g.active_command_set.size());
    g.flash_size = emu_.Read32(active + layout::kActiveFlashSize);
    g.flash_id = emu_.Read32(active + layout::kActiveFlashId);
    g.program_granule = emu_.Read32(device_ + layout::kDeviceProgramGranule);
    g.erase_block_size = emu_.Read32(device_ + layout::kDeviceEraseBlockSize);
    if (const uint32_t name = emu_.Read32(device_ + layout::kDevicePartName); name != 0) {
      std::string text;
      for (uint32_t at = name; text.size() < 256; ++at) {
        char c = 0;
        emu_.Read(at, &c, 1);
        if (c == 0) break;
        // A damaged image's name may be any bytes: what is no printable
        // ASCII is shown as '?', so every report can carry it.
        text.push_back(c >= 0x20 && c < 0x7F ? c : '?');
      }
      g.part_name = text;
    }
    emu_.Read(m.Address("gErase64kAllowed"), &g.erase_64k_allowed, 1);
    emu_.Read(m.Address("gWriteEnabledFlag"), &g.write_enabled_flag, 1);
    g.erase_block_size_cell = emu_.Read32(m.Address("gEraseBlockSizeCell"));
    g.spi_controller_base = emu_.Read32(m.Address("gSpiControllerBase"));
    return g;
  }

 private:
  Emulator emu_;

  // A call over a range may wait out the module's bounds once for each
  // 64-byte transfer of it (about 0.3 s each): its bound grows with it.
  static uint64_t LimitFor(uint32_t length) {
    return Emulator::kCallLimitNs + uint64_t{length / 64 + 1} * 1'000'000'000ull;
  }
  uint32_t device_;
  uint32_t to_flash_offset_;

  // An address found through the map; without one, the map's own refusal.
  uint32_t Reached(uint32_t address) const {
    if (!emu_.module().has_map()) (void)emu_.module().map();  // throws ImageError
    return address;
  }
  uint32_t SlotAddress(Slot slot) const {
    return emu_.Read32(Reached(device_) + static_cast<uint32_t>(slot));
  }
  uint32_t Cell(uint32_t value) {
    const uint32_t at = emu_.AllocateScratch(4);
    emu_.Write(at, &value, 4);
    return at;
  }
  // A slot taking (address, buffer, length in and out, address-is-memory):
  // the buffer and its length are copied to guest memory and back.
  uint32_t CallWithBuffer(Slot slot, uint32_t address, uint8_t* buffer, uint32_t* length,
                          uint8_t mem) {
    emu_.ResetScratch();
    const uint32_t n = *length;
    const uint32_t data = emu_.AllocateScratch(n);
    const uint32_t length_at = Cell(n);
    emu_.Write(data, buffer, n);  // the slot may leave bytes it does not read
    const uint32_t result =
        emu_.Call(SlotAddress(slot), {address, data, length_at, mem}, LimitFor(n));
    emu_.Read(data, buffer, n);
    *length = emu_.Read32(length_at);
    return result;
  }
};

}  // namespace

std::unique_ptr<engine::ModuleEngine> MakePe32Engine(std::shared_ptr<const Pe32Module> module,
                                                     sim::Board& board, EmulatorOptions options) {
  return std::make_unique<Pe32Engine>(std::move(module), board, options);
}

}  // namespace emu
