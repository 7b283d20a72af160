// Modelled time of each operation of the device record under each fault of
// the simulated board: how long the module's bounded waits make a call last
// on a part that stays busy, a hung controller or a lying status register.
// The figures are modelled time, the same on every run; they are printed, not
// checked (the fault matrix test checks the bound).
//
// Usage: fault_times_bench
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine/Engine.h"
#include "sim/Board.h"

namespace {

struct Outcome {
  const char* result;
  uint64_t ns;
};

// Boots a default board with `fault`, arms it and times one operation.
Outcome Time(const std::string& fault, int operation) {
  sim::BoardConfig config;
  config.power_on_status = operation == 2 ? 0x1C : 0x00;
  if (!fault.empty()) sim::AddFault(fault, config.faults);
  sim::Board board(config);
  const std::unique_ptr<engine::ModuleEngine> module = engine::MakeHostEngine(board);
  module->Boot();
  if (!module->Globals().detected) return {"no part", 0};
  std::vector<uint8_t>& image = board.flash().contents();
  for (uint32_t i = 0; i < 0x10000; ++i) image[0x10000 + i] = static_cast<uint8_t>(i % 0xFF);
  board.ArmFaults();
  const uint64_t start = board.clock().now_ns();
  const char* result = "failed";
  try {
    if (operation == 0) {
      if (module->EraseRange(0x10000, 0x10000, 0) == EFI_SUCCESS) result = "success";
    } else if (operation == 1) {
      std::vector<uint8_t> data(64, 0x5A);
      uint32_t length = 64;
      if (module->ProgramFlash(0x20000, data.data(), &length, 0)) result = "success";
    } else if (module->ClearBlockProtection() == EFI_SUCCESS) {
      result = "success";
    }
  } catch (const sim::PowerLoss&) {
    result = "power lost";
  }
  return {result, board.clock().now_ns() - start};
}

}  // namespace

int main() {
  const char* operations[] = {"EraseRange 64 KiB", "ProgramFlash 64 B", "ClearBlockProtection"};
  std::vector<std::string> faults{""};
  for (const sim::FaultInfo& f : sim::FaultCatalogue()) {
    std::string value = f.value;
    if (std::string(f.name) == "torn") continue;  // it needs power-loss, which times alone
    if (value == "US") value = "50000";
    else if (value == "XXYYZZ") value = "C22018";
    else if (value == "FACTOR") value = "10";
    else if (value == "HZ") value = "1000000000";
    else if (value == "START:END") value = "FE00:FFFF";
    else if (value == "N") value = std::string(f.name) == "line-size" ? "24" : "5";
    else if (value == "OFFSET:BIT") value = "0x20000:0";
    else if (!value.empty()) value = value.substr(0, value.find('|'));
    faults.push_back(value.empty() ? f.name : std::string(f.name) + "=" + value);
  }
  std::printf("%-26s %-22s %-10s %14s\n", "fault", "operation", "result", "modelled ms");
  for (const std::string& fault : faults)
    for (int op = 0; op < 3; ++op) {
      const Outcome o = Time(fault, op);
      std::printf("%-26s %-22s %-10s %14.3f\n", fault.empty() ? "(none)" : fault.c_str(),
                  operations[op], o.result, static_cast<double>(o.ns) / 1e6);
    }
  return 0;
}
