// One module, two engines: the module under test is either the host build
// linked into this process or the shipped image in the emulator. Both are
// driven through this interface, the way firmware drives the module: run the
// entry, call the device record's slots, ask what the module resolves, read
// the globals a debugger would. Callers (flashsim, the fixtures, the
// benchmarks) hold one engine and never reach around it into the module's
// headers. The board never knows which engine runs; it sees bus cycles and
// processor actions only.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "pi/PiBase.h"
#include "pi/PiRuntimeServices.h"

namespace sim {
class Board;
}

namespace engine {

// The module's globals after a call, in host form.
struct ModuleGlobals {
  uint32_t rom_base = 0;
  uint32_t rom_size = 0;
  bool detected = false;  // gDetectedDevice points at gSpiFlashDevice
  uint32_t flash_id = 0;
  uint32_t flash_size = 0;
  uint32_t program_granule = 0;
  uint32_t erase_block_size = 0;
  std::optional<std::string> part_name;
  std::array<uint8_t, 26> active_command_set{};
  uint8_t erase_64k_allowed = 0;
  uint8_t write_enabled_flag = 0;
  uint32_t erase_block_size_cell = 0;
  uint32_t spi_controller_base = 0;
  bool operator==(const ModuleGlobals&) const = default;
};

// A call into the module the engine had to stop: the module faulted (code
// fetched where none may run, a processor exception, an instruction or an
// access the board has no model for) or ran past its call's bound. what() is
// one line naming the fault and the module's address. The board keeps what
// the module did up to there.
class EngineFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ModuleEngine {
 public:
  virtual ~ModuleEngine() = default;
  // "host" or "pe32".
  [[nodiscard]] virtual const char* kind() const = 0;
  // Runs FlashPeimEntry with the board's PEI services, then a dispatch point.
  // Every call into the module throws EngineFault where the engine stops it.
  virtual EFI_STATUS Boot() = 0;

  // The device record's slots, with host buffers (copied to and from the
  // module's memory where it is not this process's).
  virtual void ReadFlash(uint32_t address, uint8_t* buffer, uint32_t* length,
                         uint8_t address_is_memory) = 0;
  virtual BOOLEAN EraseSector(uint32_t address) = 0;
  virtual EFI_STATUS EraseRange(uint32_t address, uint32_t size, uint8_t address_is_memory) = 0;
  virtual BOOLEAN ProgramFlash(uint32_t address, uint8_t* buffer, uint32_t* length,
                               uint8_t address_is_memory) = 0;
  virtual EFI_STATUS ClearBlockProtection() = 0;
  virtual void NoOperation() = 0;
  virtual void SetWriteEnabledFlag() = 0;
  virtual void ClearWriteEnabledFlag() = 0;
  // The sizes the slot points at (Count of them); empty when it fails.
  virtual BOOLEAN GetEraseBlockSizes(std::vector<uint32_t>* sizes) = 0;
  // The runtime's ConvertPointer is called as the module calls it, with a
  // pointer to a host copy of the converted cell where the module's memory
  // is not this process's.
  virtual EFI_STATUS ConvertPointers(EFI_RUNTIME_SERVICES* runtime_services) = 0;

  // The flash offset the module's commands carry for a CPU address, as its
  // address resolution computes it from the window it captured at boot.
  virtual uint32_t ToFlashOffset(uint32_t address) = 0;

  [[nodiscard]] virtual ModuleGlobals Globals() const = 0;
  // Whether Globals(), the device record's slots and ToFlashOffset can be
  // reached: false for the image loaded without its link map, which runs its
  // entry and notification only (Globals() then gives the defaults).
  [[nodiscard]] virtual bool ReachesGlobals() const { return true; }
};

// The host build on `board` (which must be the current board), with a fresh
// module image: every module global back to its value in the image. One host
// engine at a time: the module's globals are this process's.
std::unique_ptr<ModuleEngine> MakeHostEngine(sim::Board& board);

}  // namespace engine
