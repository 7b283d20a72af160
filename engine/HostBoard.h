// A simulated board with the host build of the module on it, for the tests and
// benchmarks that examine the module's own routines and globals on the host.
//
// Building one builds the board (which becomes current) and puts the host
// engine on it, so the module starts from a fresh image; the module entry runs
// through that engine. Code that must not know which engine runs (flashsim,
// the differential tests) holds a ModuleEngine instead.
#pragma once

#include <memory>
#include <utility>

#include "engine/Engine.h"
#include "sim/Board.h"

namespace engine {

class HostBoard : public sim::Board {
 public:
  explicit HostBoard(sim::BoardConfig config = {})
      : sim::Board(std::move(config)), module_(MakeHostEngine(*this)) {}

  // Runs the module entry with this board's PEI services, then a dispatch
  // point (as the PEI dispatcher does after a PEIM returns); returns the
  // entry's status.
  EFI_STATUS RunModuleEntry() { return module_->Boot(); }
  ModuleEngine& module() { return *module_; }

 private:
  std::unique_ptr<ModuleEngine> module_;
};

}  // namespace engine
