// Whole-part update benchmark.
//
// Writes one random image onto an erased part twice, each time as a whole
// process: with `flashsim write` (the module's device record on the simulated
// board) and with flashrom's dummy programmer emulating a W25Q128FV. Prints the
// wall time of each and their ratio, then the modelled device time of the
// flashsim write next to its lower bound from the part's typical times (every
// 64 KiB block erased once with 0xD8, every 256-byte page programmed once).
//
// Usage: flashsim_bench [--size BYTES] [--repeat N] [--work DIR]
//                       [--flashsim PATH] [--flashrom PATH]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "sim/ChipInfo.h"

extern char** environ;

namespace {

struct Settings {
  uint32_t size = 16u * 1024 * 1024;
  int repeat = 1;
  std::filesystem::path work = std::filesystem::temp_directory_path() / "flashsim-bench";
  std::string flashsim = FLASHSIM_BINARY;
  std::string flashrom = "flashrom";
  std::string chip = "W25Q128JV";  // what flashrom's W25Q128FV emulation stands for here
};

struct Timed {
  int exit_status = -1;
  double seconds = 0;
};

// Runs a program to completion with stdout and stderr in files; times it
// from spawn to exit.
Timed RunTimed(const std::vector<std::string>& args, const std::string& out_path,
               const std::string& err_path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> copies = args;
  std::vector<char*> argv;
  for (std::string& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  Timed timed;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return timed;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  timed.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  timed.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  posix_spawn_file_actions_destroy(&actions);
  return timed;
}

std::vector<uint8_t> ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteAll(const std::filesystem::path& path, const std::vector<uint8_t>& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

bool ParseArgs(int argc, char** argv, Settings& s) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "flashsim_bench: " << arg << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--size")
      s.size = static_cast<uint32_t>(std::stoul(value(), nullptr, 0));
    else if (arg == "--repeat")
      s.repeat = std::max(1, std::stoi(value()));
    else if (arg == "--work")
      s.work = value();
    else if (arg == "--flashsim")
      s.flashsim = value();
    else if (arg == "--flashrom")
      s.flashrom = value();
    else {
      std::cerr << "usage: flashsim_bench [--size BYTES] [--repeat N] [--work DIR] "
                   "[--flashsim PATH] [--flashrom PATH]\n";
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  if (!ParseArgs(argc, argv, s)) return 2;
  const sim::ChipInfo* chip = sim::FindChip(s.chip);
  if (chip == nullptr) {
    std::cerr << "flashsim_bench: the catalogue has no " << s.chip << "\n";
    return 1;
  }
  if (s.size != chip->size) {
    std::cerr << "flashsim_bench: --size must be the part's size (" << chip->size << ")\n";
    return 2;
  }
  std::filesystem::create_directories(s.work);
  const auto random_image = s.work / "random.bin";
  const auto ours = s.work / "flashsim-part.bin";
  const auto theirs = s.work / "flashrom-part.bin";
  const auto log = (s.work / "log.txt").string();

  std::vector<uint8_t> image(s.size);
  std::mt19937_64 generator(20240501);
  for (size_t i = 0; i < image.size(); i += 8) {
    const uint64_t word = generator();
    std::memcpy(image.data() + i, &word, std::min<size_t>(8, image.size() - i));
  }
  WriteAll(random_image, image);
  const std::vector<uint8_t> erased(s.size, 0xFF);

  double ours_best = 0;
  double theirs_best = 0;
  uint64_t modeled_ns = 0;
  for (int round = 0; round < s.repeat; ++round) {
    WriteAll(ours, erased);
    const std::string out = (s.work / "flashsim.json").string();
    const Timed a = RunTimed({s.flashsim, "write", random_image.string(), "--image", ours.string(),
                              "--chip", s.chip, "--json", "--no-wire-log"},
                             out, log);
    if (a.exit_status != 0) {
      std::cerr << "flashsim_bench: flashsim exited " << a.exit_status << " (see " << log << ")\n";
      return 1;
    }
    std::ifstream json_in(out);
    const nlohmann::json report = nlohmann::json::parse(json_in, nullptr, false);
    if (!report.is_object() || report["result"] != true || ReadAll(ours) != image) {
      std::cerr << "flashsim_bench: flashsim did not write the image\n";
      return 1;
    }
    modeled_ns = report["modeled_ns"].get<uint64_t>();

    WriteAll(theirs, erased);
    const Timed b =
        RunTimed({s.flashrom, "-p", "dummy:emulate=W25Q128FV,image=" + theirs.string(), "-w",
                  random_image.string()},
                 (s.work / "flashrom.txt").string(), (s.work / "flashrom.err").string());
    if (b.exit_status != 0 || ReadAll(theirs) != image) {
      std::cerr << "flashsim_bench: flashrom failed (exit " << b.exit_status << ", see "
                << (s.work / "flashrom.txt").string() << ")\n";
      return 1;
    }
    ours_best = round == 0 ? a.seconds : std::min(ours_best, a.seconds);
    theirs_best = round == 0 ? b.seconds : std::min(theirs_best, b.seconds);
  }

  const uint64_t blocks = s.size / 0x10000;
  const uint64_t pages = s.size / 256;
  const uint64_t lower_ns = blocks * chip->t_erase_64k_ns + pages * chip->t_page_program_ns;

  std::printf("random %u-byte image onto an erased part, whole process (best of %d)\n", s.size,
              s.repeat);
  std::printf("  flashsim write (%s)             %8.3f s wall\n", s.chip.c_str(), ours_best);
  std::printf("  flashrom dummy (W25Q128FV)          %8.3f s wall\n", theirs_best);
  std::printf("  wall ratio flashsim / flashrom      %8.3f\n", ours_best / theirs_best);
  std::printf("modelled device time of the flashsim write\n");
  std::printf("  modelled                            %8.3f s\n", modeled_ns / 1e9);
  std::printf("  lower bound (%llu x 64 KiB erase at %.1f ms, %llu pages at %.3f ms)\n",
              static_cast<unsigned long long>(blocks), chip->t_erase_64k_ns / 1e6,
              static_cast<unsigned long long>(pages), chip->t_page_program_ns / 1e6);
  std::printf("                                      %8.3f s\n", lower_ns / 1e9);
  std::printf("  modelled ratio modelled / bound     %8.3f\n",
              static_cast<double>(modeled_ns) / static_cast<double>(lower_ns));
  return 0;
}
