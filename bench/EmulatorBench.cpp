// Speed of the shipped image in the emulator, next to the host build: a boot
// (board, engine, entry and Setup notification), a boot with a 64 KiB erase
// and a 4 KiB program, and a whole 16 MiB part written block by block (erase,
// program 64 KiB) from a random image. Wall time per run, median of several
// for the short ones. Also prints the modelled time, which both engines must
// agree on.
//
// Usage: emulator_bench [IMAGE.efi] [--no-write]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "emu/Emulator.h"
#include "emu/Engine.h"
#include "sim/Board.h"

namespace {

uint8_t gTrigger = 0;
constexpr EFI_GUID kTriggerGuid = {
    0x60DB76A0, 0x5D55, 0x47BB, {0x97, 0x0F, 0x34, 0xD8, 0xD0, 0xBE, 0x36, 0x9E}};

using Clock = std::chrono::steady_clock;

struct Run {
  double seconds;
  uint64_t modeled_ns;
};

Run Once(const std::shared_ptr<const emu::Pe32Module>& image, const sim::BoardConfig& config,
         const std::function<void(engine::ModuleEngine&, sim::Board&)>& work) {
  const auto start = Clock::now();
  sim::Board board(config);
  board.pei().InstallVariablePpi();
  board.pei().InstallPcdPpi();
  auto engine = image ? emu::MakePe32Engine(image, board) : engine::MakeHostEngine(board);
  engine->Boot();
  board.pei().InstallPpi(kTriggerGuid, &gTrigger);
  if (work) work(*engine, board);
  return {std::chrono::duration<double>(Clock::now() - start).count(), board.clock().now_ns()};
}

Run Median(int n, const std::function<Run()>& one) {
  std::vector<Run> runs;
  for (int i = 0; i < n; ++i) runs.push_back(one());
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.seconds < b.seconds; });
  return runs[runs.size() / 2];
}

void Report(const char* what, const Run& host, const Run& pe32, double target) {
  std::printf("%-34s host %9.4f s   pe32 %9.4f s   target %6.3f s  %s   modelled %s\n", what,
              host.seconds, pe32.seconds, target, pe32.seconds <= target ? "met" : "MISSED",
              host.modeled_ns == pe32.modeled_ns ? "equal" : "DIFFERENT");
}

}  // namespace

int main(int argc, char** argv) {
  std::string path;
#ifdef FLASHPEIM_BENCH_IMAGE
  path = FLASHPEIM_BENCH_IMAGE;
#endif
  bool write = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-write") == 0)
      write = false;
    else
      path = argv[i];
  }
  if (path.empty()) {
    std::fprintf(stderr, "emulator_bench: no image given and none built beside this tree\n");
    return 2;
  }
  const auto image = emu::Pe32Module::Load(path);
  const sim::BoardConfig config;

  auto boot = [&](auto img) { return [&, img] { return Once(img, config, nullptr); }; };
  Report("boot", Median(21, boot(nullptr)), Median(21, boot(image)), 0.010);

  auto erase_program = [&](std::shared_ptr<const emu::Pe32Module> img) {
    return [&, img] {
      return Once(img, config, [](engine::ModuleEngine& m, sim::Board& b) {
        std::fill_n(b.flash().contents().begin() + 0x10000, 0x10000, uint8_t{0x5A});
        m.EraseRange(0x10000, 0x10000, 0);
        std::vector<uint8_t> data(4096, 0x3C);
        uint32_t length = 4096;
        m.ProgramFlash(0x10000, data.data(), &length, 0);
      });
    };
  };
  Report("boot + 64 KiB erase + 4 KiB program", Median(5, erase_program(nullptr)),
         Median(5, erase_program(image)), 0.3);

  if (write) {
    std::vector<uint8_t> random(config.chip.size);
    std::mt19937 generator(1);
    for (auto& b : random) b = static_cast<uint8_t>(generator());
    auto whole = [&](std::shared_ptr<const emu::Pe32Module> img) {
      return Once(img, config, [&](engine::ModuleEngine& m, sim::Board& b) {
        b.set_wire_log_detail(false);
        for (uint32_t at = 0; at < random.size(); at += 0x10000) {
          m.EraseRange(at, 0x10000, 0);
          std::vector<uint8_t> block(random.begin() + at, random.begin() + at + 0x10000);
          // Each call handles a part of the range and reduces Length by it.
          uint32_t length = 0x10000;
          while (length != 0) {
            const uint32_t done = 0x10000 - length;
            const uint32_t before = length;
            if (!m.ProgramFlash(at + done, block.data() + done, &length, 0) || length == before)
              break;
          }
        }
      });
    };
    Report("16 MiB write (erase + program)", whole(nullptr), whole(image), 60.0);
  }
  return 0;
}
