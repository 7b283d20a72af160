// Running one scenario on the simulated board with either engine, and what a
// run leaves that the two must agree on: the wire log with its timestamps,
// the port log, the PEI calls, the PCD values, the results of the calls, the
// modelled time, the part's contents and the module's globals.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "emu/Emulator.h"
#include "emu/Engine.h"
#include "sim/Board.h"

namespace emu_test {

// The shipped image the tests run (built beside this tree), or null with the
// reason in `why` when there is none.
std::shared_ptr<const emu::Pe32Module> ShippedImage(std::string* why = nullptr);
std::string ShippedImagePath();

struct Scenario {
  std::string name;
  sim::BoardConfig config;
  std::optional<std::vector<uint8_t>> setup = std::vector<uint8_t>(1134, 1);
  bool variable_ppi = true;
  bool pcd_ppi = true;
  bool trigger = true;
  std::function<void(sim::Board&)> prepare;  // before the entry runs
  // After the boot: calls of the slots, each result written to `results`.
  std::function<void(engine::ModuleEngine&, sim::Board&, std::vector<std::string>& results)> run;
};

inline void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

struct Observation {
  EFI_STATUS entry_status = 0;
  std::vector<std::string> results;
  engine::ModuleGlobals globals;
  std::vector<sim::SpiTransaction> wire;
  std::vector<sim::PortAccess> io;
  std::vector<sim::LocatePpiCall> locate;
  std::vector<sim::GetVariableCall> get_variable;
  std::vector<sim::SetBoolCall> set_bool;
  std::map<uint32_t, uint8_t> pcd;
  int notifications_run = 0;
  std::vector<EFI_STATUS> notification_results;
  uint64_t modeled_ns = 0;
  uint64_t pauses = 0;
  uint64_t msr_reads = 0;
  uint64_t cpuids = 0;
  sim::CacheStats cache;
  std::vector<uint8_t> flash;
};

enum class Engine { kHost, kPe32 };

Observation Observe(const Scenario& scenario, Engine engine,
                    std::shared_ptr<const emu::Pe32Module> image,
                    emu::EmulatorOptions options = {});

// What differs between two observations, one line each; empty when nothing does.
std::vector<std::string> Differences(const Observation& a, const Observation& b);

// A pattern that is never 0xFF.
std::vector<uint8_t> Pattern(uint32_t length, uint8_t seed);

}  // namespace emu_test
