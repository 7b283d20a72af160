// Peak memory of flashsim on the largest part of the catalogue.
//
// Runs, as whole processes, a whole-part `erase --json` (over random
// contents, so that every block is erased), a whole-part `write --json` of a
// random image onto an erased part, each with its full wire log, a
// whole-part `read --json` (its hex data), and erase and write in text. Prints each run's peak resident memory (the
// kernel's maximum RSS of the process), the bytes it printed, and the bound
// it must stay under: twice the part's size plus 64 MiB. The exit status is
// shown as it is: what the module does on the part is not measured here.
//
// Usage: flashsim_memory_bench [--work DIR] [--flashsim PATH] [--chip NAME]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "sim/ChipInfo.h"

extern char** environ;

namespace {

struct Measured {
  int exit_status = -1;
  uint64_t peak_bytes = 0;
  uint64_t printed = 0;
  double seconds = 0;
};

// Runs to completion, counting what it prints on standard output.
Measured Measure(const std::vector<std::string>& args) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> copies = args;
  std::vector<char*> argv;
  for (std::string& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  Measured measured;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return measured;
  }
  std::vector<char> buffer(1 << 20);
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer.data(), buffer.size())) > 0;)
    measured.printed += static_cast<uint64_t>(n);
  ::close(pipe_fds[0]);
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  measured.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  measured.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  measured.peak_bytes = static_cast<uint64_t>(usage.ru_maxrss) * 1024;  // KiB on Linux
  return measured;
}

void WriteRandom(const std::filesystem::path& path, uint32_t size, uint32_t seed) {
  std::vector<uint8_t> data(size);
  std::mt19937 random(seed);
  for (uint8_t& b : data) b = static_cast<uint8_t>(random());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

std::string MiB(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path work = std::filesystem::temp_directory_path() / "flashsim-memory-bench";
  std::string flashsim = FLASHSIM_BINARY;
  const sim::ChipInfo* largest = nullptr;
  for (const sim::ChipInfo& chip : sim::Catalogue())
    if (largest == nullptr || chip.size > largest->size) largest = &chip;
  std::string chip = largest->name;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--work") work = argv[i + 1];
    else if (arg == "--flashsim") flashsim = argv[i + 1];
    else if (arg == "--chip") chip = argv[i + 1];
    else {
      std::cerr << "usage: flashsim_memory_bench [--work DIR] [--flashsim PATH] [--chip NAME]\n";
      return 2;
    }
  }
  const sim::ChipInfo* part = sim::FindChip(chip);
  if (part == nullptr) {
    std::cerr << "flashsim_memory_bench: unknown part " << chip << "\n";
    return 2;
  }
  std::filesystem::create_directories(work);
  const uint32_t size = part->size;
  const uint64_t bound = 2ull * size + (64ull << 20);
  const std::string image = (work / "part.bin").string();
  const std::string update = (work / "new.bin").string();
  WriteRandom(update, size, 2);
  std::cout << "part " << chip << " (" << MiB(size) << "), bound 2 x size + 64 MiB = " << MiB(bound)
            << "\n";

  enum class Command { kErase, kWrite, kRead };
  struct Run {
    const char* label;
    Command command;
    bool json;
  };
  const Run runs[] = {{"erase --json (whole part)", Command::kErase, true},
                      {"write --json (whole part)", Command::kWrite, true},
                      {"read --json (whole part)", Command::kRead, true},
                      {"erase (text)", Command::kErase, false},
                      {"write (text)", Command::kWrite, false}};
  bool all_within = true;
  for (const Run& run : runs) {
    std::vector<std::string> args{flashsim};
    if (run.command == Command::kErase) {
      WriteRandom(image, size, 1);
      args.insert(args.end(), {"erase", "0", std::to_string(size)});
    } else if (run.command == Command::kRead) {
      WriteRandom(image, size, 1);
      args.insert(args.end(), {"read", "0", std::to_string(size)});
    } else {
      std::filesystem::remove(image);  // the part starts erased
      args.insert(args.end(), {"write", update});
    }
    args.insert(args.end(), {"--chip", chip, "--image", image});
    if (run.json) args.push_back("--json");
    const Measured m = Measure(args);
    // The bound holds for failed runs too: a failed erase still streamed its log.
    const bool within = m.exit_status >= 0 && m.exit_status <= 1 && m.peak_bytes < bound;
    all_within = all_within && within;
    std::printf("%-28s exit %d  peak %10s  printed %10s  %6.1f s  %s\n", run.label, m.exit_status,
                MiB(m.peak_bytes).c_str(), MiB(m.printed).c_str(), m.seconds,
                within ? "within the bound" : "OVER THE BOUND");
  }
  std::filesystem::remove_all(work);
  return all_within ? 0 : 1;
}
