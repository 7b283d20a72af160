// One run of the simulated board: the board built from the options, the image
// file loaded into its part, the module booted as the PEI Foundation would run
// it, and what the boot left behind.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pi/PiBase.h"
#include "sim/Board.h"
#include "tools/flashsim/BoardOptions.h"
#include "tools/flashsim/ModuleCalls.h"

namespace flashsim {

// What the module's boot did and what state it left, read the way a debugger
// would read the module's globals after the entry and the notification.
struct BootRecord {
  std::string chip_name;  // the simulated part on the board
  uint32_t chip_size = 0;
  EFI_STATUS entry_status = 0;
  uint32_t rom_base = 0;
  uint32_t rom_size = 0;
  bool identified = false;
  std::optional<std::string> part_name;
  uint32_t flash_id = 0;
  uint32_t flash_size = 0;
  uint32_t program_granule = 0;
  uint32_t erase_block_size = 0;
  std::array<uint8_t, 26> active_command_set{};
  uint8_t cmos_before = 0;
  uint8_t cmos_after = 0;
  bool trigger_installed = false;
  std::map<uint32_t, uint8_t> pcd;
  std::vector<sim::GetVariableCall> get_variable;
  std::vector<sim::SpiTransaction> spi;
  std::vector<sim::PortAccess> io;
  std::map<uint8_t, uint64_t> opcode_counts;
  uint64_t modeled_ns = 0;
  std::string module = "host";              // "host", or "pe32" for the firmware image
  std::optional<std::string> image_sha256;  // of the firmware image with --pe32
  std::optional<std::string> emu_store_path;  // with --pe32: emu::StorePathInUse()
  // False for a --pe32 image run without its link map: the fields above that
  // come from the module's globals (the ROM window to the command set) were
  // not read and are reported as null.
  bool globals_read = true;
};

class Session {
 public:
  // Builds the board. `image`, when given, becomes the part's contents (its
  // size has been checked against the part); it is moved in, not copied, so
  // a run holds one copy of the part.
  Session(const BoardOptions& options, const sim::ChipInfo& chip,
          std::optional<std::vector<uint8_t>> setup_variable,
          std::optional<std::vector<uint8_t>> image);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs the module entry, then (unless told not to) installs the trigger PPI
  // so that the Setup notification runs as the dispatcher would run it.
  // `wire_log_detail` false keeps per-opcode counts only.
  const BootRecord& Boot(bool wire_log_detail = true);

  [[nodiscard]] const BootRecord& boot() const { return boot_; }
  sim::Board& board() { return *board_; }
  // The engine through which a caller reaches the identified part's device
  // record; null when no part was identified.
  engine::ModuleEngine* device() { return boot_.identified ? &module_->Engine() : nullptr; }
  // Every call into the module goes through here.
  ModuleCalls& module() { return *module_; }

 private:
  const BoardOptions& options_;
  std::optional<std::vector<uint8_t>> setup_variable_;
  std::unique_ptr<sim::Board> board_;
  std::unique_ptr<ModuleCalls> module_;
  BootRecord boot_;
};

}  // namespace flashsim
