// Booting the module on the simulated board for one flashsim run.
#include "tools/flashsim/Session.h"

#include <cstring>

#include "pi/PiBase.h"

namespace flashsim {
namespace {

// The constructor builds the board and then the module on top of it; Boot prepares the platform,
// runs the module and copies what it left into boot_. The board's logs and clock are sampled
// around the module's run, so the record leaves out the platform's own setup. Until Boot has
// filled in boot_, device() returns null.
const std::u16string kSetupVariableName = u"Setup";

// The trigger PPI carries no interface: only its installation matters.
uint8_t gTriggerPpiPayload = 0;

}  // namespace

// Only a reference to the options is kept, so the caller's object must outlive the session. The
// board has to exist before module_, which is built on it.
Session::Session(const BoardOptions& options, const sim::ChipInfo& chip,
                 std::optional<std::vector<uint8_t>> setup_variable,
                 std::optional<std::vector<uint8_t>> image)
    : options_(options), setup_variable_(std::move(setup_variable)) {
  sim::BoardConfig config = MakeBoardConfig(options, chip);
  if (image) config.contents = std::move(*image);  // becomes the part's array, uncopied
  board_ = std::make_unique<sim::Board>(std::move(config));
  module_ = std::make_unique<ModuleCalls>(options_, *board_);
  boot_.module = module_->module();
  boot_.image_sha256 = module_->image_sha256();
  boot_.emu_store_path = module_->emu_store_path();
}

const BootRecord& Session::Boot(bool wire_log_detail) {
  sim::Board& board = *board_;
  sim::PeiFoundation& pei = board.pei();

  // The platform's PPIs and variables are in place before this module runs.
  if (options_.variable_ppi) pei.InstallVariablePpi();
  if (options_.pcd_ppi) pei.InstallPcdPpi();
  if (setup_variable_) pei.SetVariable(kSetupVariableName, kSetupVariableGuid, *setup_variable_);

  // Cleared after the installs above, so that their calls are not counted as the module's.
  board.clear_logs();
  pei.clear_logs();
  board.set_wire_log_detail(wire_log_detail);
  const uint64_t start_ns = board.clock().now_ns();
  boot_.cmos_before = board.cmos()[kCmosVendorRegister];

  // A fault thrown from here skips the rest, leaving identified false and device() null.
  boot_.entry_status = module_->Boot();
  if (options_.trigger) {
    pei.InstallPpi(kSetupTriggerGuid, &gTriggerPpiPayload);
    boot_.trigger_installed = true;
  }

  boot_.modeled_ns = board.clock().now_ns() - start_ns;
  boot_.chip_name = board.flash().info().name;
  boot_.chip_size = board.flash().size();
  // When the globals cannot be reached, identified keeps its default of false, so callers see no
  // device whatever the module found.
  boot_.globals_read = module_->reaches_globals();
  if (boot_.globals_read) {
    const engine::ModuleGlobals globals = module_->Globals();
    boot_.rom_base = globals.rom_base;
    boot_.rom_size = globals.rom_size;
    boot_.identified = globals.detected;
    boot_.part_name = globals.part_name;
    boot_.flash_id = globals.flash_id;
    boot_.flash_size = globals.flash_size;
    boot_.program_granule = globals.program_granule;
    boot_.erase_block_size = globals.erase_block_size;
    boot_.active_command_set = globals.active_command_set;
  }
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
