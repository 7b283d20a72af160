// Whole-process benchmark of flashsim next to flashrom's dummy programmer and
// next to the floor of each job.
//
// Four jobs on a 16 MiB part, each run on the same images, whole process,
// paired and repeated (--repeat rounds, 5 by default), by
//   flashsim
//   the floor     bench/UpdateFloor.cpp: only the bytes the job must move
//   flashrom      as users run it: -p dummy:emulate=W25Q128FV,image=PART
//   flashrom=     at equal work: bus=spi, -c W25Q128.V and, for a write, -n,
//                 which leave out its probes of the other buses and chips and
//                 its verification pass with the one-second wait before it
// The jobs:
//   update    random old contents -> random new image
//   erased    erased part -> random new image
//   rewrite   the part already holds the image
//   read      the whole part to a file
// Prints each job's median wall time on each side, flashsim's and flashrom's
// peak memories (maximum resident set of the process), and the ratios of the
// paired runs, flashsim over each other side, min / median / max.
//
// Then the update's modelled device time next to a lower bound made from what
// that update must do: the part's busy time for every erase and program it
// needs, the bus time of those commands (with their Write Enables), and the
// read passes it needs through the ROM window (the tool's look at the old
// contents, the erase verification of the erased blocks, the program
// verification of the programmed pieces), each a 64-byte line fill.
//
// Then growth: the update on 1, 4, 16, 32 and 64 MiB Winbond parts and on the
// 64 MiB part of 256 KiB sectors, with host and modelled time per MiB, host
// time per SPI command and peak memory against twice the part plus 64 MiB.
//
// Usage: flashsim_bench [--repeat N] [--growth-repeat N] [--work DIR]
//                       [--flashsim PATH] [--floor PATH] [--flashrom PATH]
//                       [--no-growth]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "sim/Board.h"
#include "sim/ChipInfo.h"

extern char** environ;

namespace {

constexpr uint32_t kMiB = 1024 * 1024;
constexpr uint32_t kBlock = 0x10000;  // the tool erases 64 KiB regions
constexpr uint32_t kPiece = 64;       // the module's largest program chunk
constexpr uint32_t kLine = 64;        // a data-cache line of the ROM window
const uint64_t kSpiClockHz = sim::BoardConfig{}.spi_clock_hz;  // the default board's SPI clock

struct Settings {
  int repeat = 5;
  int growth_repeat = 3;
  bool growth = true;
  std::filesystem::path work = std::filesystem::temp_directory_path() / "flashsim-bench";
  std::string flashsim = FLASHSIM_BINARY;
  std::string floor = UPDATE_FLOOR_BINARY;
  std::string flashrom = "flashrom";
  std::string chip = "W25Q128JV";  // what flashrom's W25Q128FV emulation stands for here
};

struct Timed {
  int exit_status = -1;
  double seconds = 0;
  double peak_mb = 0;  // maximum resident set
};

std::string g_self;  // this program, for the child runner

// The child runner (--child RSS_FILE -- PROGRAM ARGS...): runs the program,
// writes its peak resident set in kB to RSS_FILE and exits with its status.
// Peaks are measured one process away from the benchmark because Linux keeps,
// across exec, the high-water mark of the memory a process was spawned from:
// a program started straight from this one, which holds several images,
// would report this one's peak.
int RunChild(int argc, char** argv) {
  const std::string rss_file = argv[2];
  std::vector<char*> child(argv + 4, argv + argc);
  child.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, child[0], nullptr, nullptr, child.data(), environ) != 0) return 127;
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  std::ofstream(rss_file) << usage.ru_maxrss << "\n";
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Makes `path`, and the folder it is in, durable (fsync); a file with no
// dirty pages costs a system call.
void SyncFile(const std::string& path) {
  for (const std::string& name : {path, std::filesystem::path(path).parent_path().string()}) {
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    (void)::fsync(fd);
    ::close(fd);
  }
}

// Runs a program to completion with stdout and stderr in files, through the
// child runner; times it from spawn to exit, and to the end of the fsync of
// each of `synced` after it, and takes its peak memory.
Timed RunTimed(const std::vector<std::string>& program_args, const std::string& out_path,
               const std::string& err_path, const std::vector<std::string>& synced = {}) {
  const std::string rss_file = out_path + ".rss";
  std::vector<std::string> args = {g_self, "--child", rss_file, "--"};
  args.insert(args.end(), program_args.begin(), program_args.end());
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
  // The inputs this benchmark has just written (the part image for the run)
  // go to disk first: a program that syncs its output (flashsim does) would
  // otherwise also wait for them, and a program that does not would leave its
  // writes to the next one's sync. Each timed run starts with none pending.
  ::sync();
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return timed;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  for (const std::string& path : synced) SyncFile(path);
  timed.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  timed.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  long rss_kb = 0;
  std::ifstream(rss_file) >> rss_kb;
  timed.peak_mb = static_cast<double>(rss_kb) / 1024.0;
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

std::vector<uint8_t> RandomImage(uint32_t size, uint64_t seed) {
  std::vector<uint8_t> image(size);
  std::mt19937_64 generator(seed);
  for (size_t i = 0; i < image.size(); i += 8) {
    const uint64_t word = generator();
    std::memcpy(image.data() + i, &word, std::min<size_t>(8, image.size() - i));
  }
  return image;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

[[noreturn]] void Fail(const std::string& what) {
  std::cerr << "flashsim_bench: " << what << "\n";
  std::exit(1);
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
    if (arg == "--repeat")
      s.repeat = std::max(1, std::stoi(value()));
    else if (arg == "--growth-repeat")
      s.growth_repeat = std::max(1, std::stoi(value()));
    else if (arg == "--no-growth")
      s.growth = false;
    else if (arg == "--work")
      s.work = value();
    else if (arg == "--flashsim")
      s.flashsim = value();
    else if (arg == "--floor")
      s.floor = value();
    else if (arg == "--flashrom")
      s.flashrom = value();
    else {
      std::cerr << "usage: flashsim_bench [--repeat N] [--growth-repeat N] [--no-growth] "
                   "[--work DIR] [--flashsim PATH] [--floor PATH] [--flashrom PATH]\n";
      return false;
    }
  }
  return true;
}

// Bus time of one transaction of `bytes` bytes, 8 clocks each, rounded up as
// the board rounds it.
uint64_t BusNs(uint64_t bytes) {
  return (bytes * 8 * 1'000'000'000ull + kSpiClockHz - 1) / kSpiClockHz;
}

// What an update from `old_image` to `new_image` must do on `chip`, in
// modelled nanoseconds, and the pieces of the sum.
struct Bound {
  uint64_t blocks_erased = 0;
  uint64_t pieces_programmed = 0;
  uint64_t lines_read = 0;
  uint64_t erase_ns = 0;
  uint64_t program_ns = 0;
  uint64_t bus_ns = 0;
  uint64_t read_ns = 0;
  [[nodiscard]] uint64_t total() const { return erase_ns + program_ns + bus_ns + read_ns; }
};

Bound UpdateBound(const sim::ChipInfo& chip, const std::vector<uint8_t>& old_image,
                  const std::vector<uint8_t>& new_image) {
  Bound b;
  const uint64_t line_fill_ns = BusNs(1 + 3 + kLine);
  const uint64_t lines_per_block = kBlock / kLine;
  b.lines_read += old_image.size() / kLine;  // the tool's look at the old contents
  for (size_t block = 0; block < old_image.size(); block += kBlock) {
    bool erase = false;
    bool changed = false;
    for (size_t i = block; i < block + kBlock; ++i) {
      changed |= old_image[i] != new_image[i];
      erase |= (old_image[i] & new_image[i]) != new_image[i];  // a 0 bit must become 1
    }
    if (!changed) continue;
    if (erase) {
      ++b.blocks_erased;
      b.erase_ns += chip.t_erase_64k_ns;
      b.bus_ns += BusNs(1) + BusNs(1 + 3);  // Write Enable, erase
      b.lines_read += lines_per_block;      // erase verification
    }
    for (size_t piece = block; piece < block + kBlock; piece += kPiece) {
      // Bytes the piece must program: from the first to the last byte that
      // differs from what the block holds by then.
      size_t first = kPiece;
      size_t last = 0;
      for (size_t i = 0; i < kPiece; ++i) {
        const uint8_t now = erase ? 0xFF : old_image[piece + i];
        if (new_image[piece + i] != now && new_image[piece + i] != 0xFF) {
          first = std::min(first, i);
          last = i;
        }
      }
      if (first == kPiece) continue;
      const uint64_t n = last - first + 1;
      ++b.pieces_programmed;
      b.program_ns += chip.byte_program_only
                          ? chip.t_byte_program_ns
                          : std::min<uint64_t>(chip.t_page_program_ns,
                                               chip.t_byte_first_ns + n * chip.t_byte_next_ns);
      b.bus_ns += BusNs(1) + BusNs(1 + 3 + n);  // Write Enable, program
      b.lines_read += (n + kLine - 1) / kLine;  // program verification
    }
  }
  b.read_ns = b.lines_read * line_fill_ns;
  return b;
}

// The sides of a job, in the order of their columns.
enum Side : uint8_t { kFlashsim, kFloor, kFlashromAsRun, kFlashromEqual, kSides };
const char* const kSideNames[kSides] = {"flashsim", "floor", "flashrom", "flashrom="};

struct Job {
  std::string name;
  std::string title;
  std::function<std::vector<uint8_t>()> before;  // the part's contents before the job
  bool read = false;                             // read the part out instead of writing
};

struct JobResult {
  std::vector<double> seconds[kSides];  // one per round; empty for a side the job has not
  double peak_mb[kSides] = {};
  nlohmann::json report;  // flashsim's JSON of the last run
};

uint64_t Transactions(const nlohmann::json& report) {
  uint64_t total = 0;
  for (const auto& [opcode, count] : report["opcode_counts"].items())
    total += count.get<uint64_t>();
  return total;
}

uint64_t OpcodeCount(const nlohmann::json& report, const std::string& opcode) {
  const auto& counts = report["opcode_counts"];
  return counts.contains(opcode) ? counts[opcode].get<uint64_t>() : 0;
}

// Paired ratios a[i] / b[i] over the rounds, as "min / median / max".
std::string RatioSpread(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.empty() || a.size() != b.size()) return "-";
  std::vector<double> ratios;
  for (size_t i = 0; i < a.size(); ++i) ratios.push_back(a[i] / b[i]);
  char text[64];
  std::snprintf(text, sizeof text, "%.3f / %.3f / %.3f",
                *std::min_element(ratios.begin(), ratios.end()), Median(ratios),
                *std::max_element(ratios.begin(), ratios.end()));
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::string(argv[1]) == "--child" && std::string(argv[3]) == "--")
    return RunChild(argc, argv);
  g_self = std::filesystem::canonical("/proc/self/exe").string();
  Settings s;
  if (!ParseArgs(argc, argv, s)) return 2;
  const sim::ChipInfo* chip = sim::FindChip(s.chip);
  if (chip == nullptr) Fail("the catalogue has no " + s.chip);
  std::filesystem::create_directories(s.work);
  const auto image_path = s.work / "new.bin";
  const auto ours = s.work / "flashsim-part.bin";
  const auto floor_part = s.work / "floor-part.bin";
  const auto theirs = s.work / "flashrom-part.bin";
  const auto ours_out = s.work / "flashsim-read.bin";
  const auto theirs_out = s.work / "flashrom-read.bin";
  const auto floor_out = s.work / "floor-read.bin";
  const std::string log = (s.work / "log.txt").string();

  const std::vector<uint8_t> image = RandomImage(chip->size, 20240501);
  const std::vector<uint8_t> old_image = RandomImage(chip->size, 20240502);
  const std::vector<uint8_t> erased(chip->size, 0xFF);
  WriteAll(image_path, image);

  const std::vector<Job> jobs = {
      {"update", "random old contents -> random new", [&] { return old_image; }},
      {"erased", "erased part -> random new", [&] { return erased; }},
      {"rewrite", "unchanged re-write", [&] { return image; }},
      {"read", "full read to a file", [&] { return image; }, true},
  };
  std::vector<JobResult> results(jobs.size());

  // flashrom's dummy programmer writes its image and a read's output in
  // place, with no sync (and leaves an image it did not change alone).
  // flashsim and the floor write a temporary file, fsync it, rename it and
  // fsync the folder. To compare equal work, flashrom's files and their
  // folder are fsynced after it ends, inside its time; a file it did not
  // change has nothing to sync, as flashsim has nothing to write.
  auto run_flashrom = [&](const Job& job, bool equal_work) {
    // At equal work: no probes of the other buses the dummy emulates
    // (bus=spi), none of the other chip definitions (-c) and, for a write, no
    // verification pass and so no wait before it (-n).
    const std::string image_option = "emulate=W25Q128FV,image=" + theirs.string();
    std::vector<std::string> args = {s.flashrom, "-p",
                                     (equal_work ? "dummy:bus=spi," : "dummy:") + image_option};
    if (equal_work) args.insert(args.end(), {"-c", "W25Q128.V"});
    if (equal_work && !job.read) args.push_back("-n");
    if (job.read)
      args.insert(args.end(), {"-r", theirs_out.string()});
    else
      args.insert(args.end(), {"-w", image_path.string()});
    std::vector<std::string> synced = {theirs.string()};
    if (job.read) synced.push_back(theirs_out.string());
    return RunTimed(args, (s.work / "flashrom.txt").string(), (s.work / "flashrom.err").string(),
                    synced);
  };

  for (int round = 0; round < s.repeat; ++round) {
    for (size_t j = 0; j < jobs.size(); ++j) {
      const Job& job = jobs[j];
      JobResult& r = results[j];
      const std::vector<uint8_t> before = job.before();
      // The sides take turns at going first, so that a drift of the machine
      // within a round does not always fall on the same one.
      for (int turn = 0; turn < kSides; ++turn) {
        const Side side = static_cast<Side>((turn + round) % kSides);
        Timed t;
        switch (side) {
          case kFlashsim: {
            WriteAll(ours, before);
            const std::string json_path = (s.work / "flashsim.json").string();
            std::vector<std::string> args = {s.flashsim};
            if (job.read)
              args.insert(args.end(),
                          {"read", "0", std::to_string(chip->size), "--out", ours_out.string()});
            else
              args.insert(args.end(), {"write", image_path.string()});
            args.insert(args.end(),
                        {"--image", ours.string(), "--chip", s.chip, "--json", "--no-wire-log"});
            t = RunTimed(args, json_path, log);
            if (t.exit_status != 0)
              Fail(job.name + ": flashsim exited " + std::to_string(t.exit_status) + " (see " +
                   log + ")");
            std::ifstream json_in(json_path);
            r.report = nlohmann::json::parse(json_in, nullptr, false);
            const bool done = job.read ? ReadAll(ours_out) == image : ReadAll(ours) == image;
            if (!r.report.is_object() || !done) Fail(job.name + ": flashsim did not do the job");
            break;
          }
          case kFloor: {
            WriteAll(floor_part, before);
            std::vector<std::string> args = {s.floor, floor_part.string(), image_path.string()};
            if (job.read) args = {s.floor, "--read", floor_part.string(), floor_out.string()};
            t = RunTimed(args, (s.work / "floor.txt").string(), (s.work / "floor.err").string());
            const bool done = job.read ? ReadAll(floor_out) == image : ReadAll(floor_part) == image;
            if (t.exit_status != 0 || !done)
              Fail(job.name + ": the floor failed (see " + (s.work / "floor.err").string() + ")");
            break;
          }
          case kFlashromAsRun:
          case kFlashromEqual: {
            WriteAll(theirs, before);
            t = run_flashrom(job, side == kFlashromEqual);
            const bool done = job.read ? ReadAll(theirs_out) == image : ReadAll(theirs) == image;
            if (t.exit_status != 0 || !done)
              Fail(job.name + ": flashrom failed (exit " + std::to_string(t.exit_status) +
                   ", see " + (s.work / "flashrom.txt").string() + ")");
            break;
          }
          default:
            break;
        }
        r.seconds[side].push_back(t.seconds);
        r.peak_mb[side] = std::max(r.peak_mb[side], t.peak_mb);
      }
    }
  }

  std::printf("%s (%u bytes) against flashrom's dummy W25Q128FV, whole process,\n", s.chip.c_str(),
              chip->size);
  std::printf("medians of %d paired runs (a shared machine is noisy: compare ratios)\n", s.repeat);
  std::printf(
      "  flashrom   as users run it: -p dummy:emulate=W25Q128FV,image=PART -w NEW | -r OUT\n"
      "  flashrom=  at equal work:   -p dummy:bus=spi,emulate=W25Q128FV,image=PART -c W25Q128.V\n"
      "             -n -w NEW | -r OUT; it leaves out flashrom's fixed waits: the one-second\n"
      "             wait before its verification and that read (-n; flashsim still verifies),\n"
      "             the probes of the parallel, LPC and FWH buses (bus=spi) and of the other\n"
      "             chip definitions (-c)\n"
      "  floor      only the bytes the job must move (bench/UpdateFloor.cpp)\n"
      "  syncing    flashsim and the floor fsync a temporary file, rename it and fsync the\n"
      "             folder; flashrom writes in place with no sync, so its files and their\n"
      "             folder are fsynced after it ends, inside its time\n");
  std::printf("  %-36s %10s %10s %10s %10s %12s %12s\n", "job", "flashsim", "floor", "flashrom",
              "flashrom=", "flashsim MB", "flashrom MB");
  for (size_t j = 0; j < jobs.size(); ++j) {
    const JobResult& r = results[j];
    char floor_s[16] = "-";
    if (!r.seconds[kFloor].empty())
      std::snprintf(floor_s, sizeof floor_s, "%.3fs", Median(r.seconds[kFloor]));
    std::printf("  %-36s %9.3fs %10s %9.3fs %9.3fs %12.1f %12.1f\n", jobs[j].title.c_str(),
                Median(r.seconds[kFlashsim]), floor_s, Median(r.seconds[kFlashromAsRun]),
                Median(r.seconds[kFlashromEqual]), r.peak_mb[kFlashsim],
                std::max(r.peak_mb[kFlashromAsRun], r.peak_mb[kFlashromEqual]));
  }
  std::printf("ratios of the paired runs, min / median / max over %d rounds\n", s.repeat);
  std::printf("  %-10s %-24s %-24s %-24s %s\n", "job", "flashsim / flashrom",
              "flashsim / flashrom=", "flashsim / floor", "floor / flashrom=");
  for (size_t j = 0; j < jobs.size(); ++j) {
    const JobResult& r = results[j];
    std::printf("  %-10s %-24s %-24s %-24s %s\n", jobs[j].name.c_str(),
                RatioSpread(r.seconds[kFlashsim], r.seconds[kFlashromAsRun]).c_str(),
                RatioSpread(r.seconds[kFlashsim], r.seconds[kFlashromEqual]).c_str(),
                RatioSpread(r.seconds[kFlashsim], r.seconds[kFloor]).c_str(),
                RatioSpread(r.seconds[kFloor], r.seconds[kFlashromEqual]).c_str());
  }
  std::printf(
      "  floor / flashrom= is the lowest flashsim / flashrom= the file work alone allows here\n");

  const nlohmann::json& update = results[0].report;
  const uint64_t modeled_ns = update["modeled_ns"].get<uint64_t>();
  const Bound bound = UpdateBound(*chip, old_image, image);
  std::printf("modelled device time of the update\n");
  std::printf("  modelled                               %9.3f s\n", modeled_ns / 1e9);
  std::printf("  lower bound                            %9.3f s\n", bound.total() / 1e9);
  std::printf("    %llu x 64 KiB erase at %.1f ms          %9.3f s\n",
              static_cast<unsigned long long>(bound.blocks_erased), chip->t_erase_64k_ns / 1e6,
              bound.erase_ns / 1e9);
  std::printf("    %llu program commands (busy)          %9.3f s\n",
              static_cast<unsigned long long>(bound.pieces_programmed), bound.program_ns / 1e9);
  std::printf("    bus time of those commands             %9.3f s\n", bound.bus_ns / 1e9);
  std::printf("    %llu line fills (look, verifications)  %9.3f s\n",
              static_cast<unsigned long long>(bound.lines_read), bound.read_ns / 1e9);
  std::printf("  modelled ratio modelled / bound        %9.3f\n",
              static_cast<double>(modeled_ns) / static_cast<double>(bound.total()));

  if (!s.growth) return 0;
  struct Part {
    std::string label;
    std::vector<std::string> options;
    uint32_t size;
  };
  // Winbond 25Q parts throughout: generic ones of the generic table's Winbond
  // row for the sizes the catalogue lacks. Last, the catalogue's 64 MiB part
  // of 256 KiB sectors, which the update erases one command a sector.
  const std::vector<Part> parts = {
      {"1 MiB (EF4014)", {"--jedec-id", "EF4014", "--size", std::to_string(1 * kMiB)}, 1 * kMiB},
      {"4 MiB (EF4016)", {"--jedec-id", "EF4016", "--size", std::to_string(4 * kMiB)}, 4 * kMiB},
      {"16 MiB (W25Q128JV)", {"--chip", "W25Q128JV"}, 16 * kMiB},
      {"32 MiB (W25Q256JV)", {"--chip", "W25Q256JV"}, 32 * kMiB},
      {"64 MiB (EF4020)", {"--jedec-id", "EF4020", "--size", std::to_string(64 * kMiB)}, 64 * kMiB},
      {"64 MiB (S25FS512S)", {"--chip", "S25FS512S"}, 64 * kMiB},
  };
  std::printf("growth: the update, random -> random, medians of %d runs; peak memory against\n",
              s.growth_repeat);
  std::printf("the bound of twice the part plus 64 MiB\n");
  std::printf("  %-20s %8s %9s %10s %11s %10s %11s %8s %7s\n", "part", "host s", "model s",
              "host s/MiB", "model s/MiB", "commands", "host ns/cmd", "peak MB", "/bound");
  struct Row {
    double host_s = 0;
    double model_s = 0;
    double per_command = 0;
  };
  Row row_16;
  Row row_32;
  for (const Part& part : parts) {
    const std::vector<uint8_t> next = RandomImage(part.size, 7 + part.size);
    const std::vector<uint8_t> old_contents = RandomImage(part.size, 9 + part.size);
    const auto next_path = s.work / "growth-new.bin";
    WriteAll(next_path, next);
    std::vector<double> host;
    double peak_mb = 0;
    nlohmann::json report;
    for (int round = 0; round < s.growth_repeat; ++round) {
      WriteAll(ours, old_contents);
      std::vector<std::string> args = {s.flashsim,    "write",  next_path.string(), "--image",
                                       ours.string(), "--json", "--no-wire-log"};
      args.insert(args.end(), part.options.begin(), part.options.end());
      const std::string json_path = (s.work / "growth.json").string();
      const Timed t = RunTimed(args, json_path, log);
      if (t.exit_status != 0 || ReadAll(ours) != next) Fail(part.label + ": flashsim write failed");
      std::ifstream json_in(json_path);
      report = nlohmann::json::parse(json_in, nullptr, false);
      host.push_back(t.seconds);
      peak_mb = std::max(peak_mb, t.peak_mb);
    }
    Row row;
    row.host_s = Median(host);
    row.model_s = report["modeled_ns"].get<uint64_t>() / 1e9;
    const uint64_t commands = Transactions(report);
    const double mib = static_cast<double>(part.size) / kMiB;
    row.per_command = row.host_s * 1e9 / static_cast<double>(commands);
    const double bound_mb = 2.0 * mib + 64.0;
    std::printf("  %-20s %8.3f %9.3f %10.4f %11.4f %10llu %11.1f %8.1f %7.2f\n", part.label.c_str(),
                row.host_s, row.model_s, row.host_s / mib, row.model_s / mib,
                static_cast<unsigned long long>(commands), row.per_command, peak_mb,
                peak_mb / bound_mb);
    if (part.label.find("S25FS512S") != std::string::npos) {
      std::printf("    its erases: %llu x 0xD8 and %llu x 0xDC, %llu blocks of %llu KiB erased\n",
                  static_cast<unsigned long long>(OpcodeCount(report, "0xD8")),
                  static_cast<unsigned long long>(OpcodeCount(report, "0xDC")),
                  static_cast<unsigned long long>(report["blocks"]["erased"].get<uint64_t>()),
                  static_cast<unsigned long long>(report["blocks"]["size"].get<uint64_t>() / 1024));
    } else if (part.size == 16 * kMiB) {
      row_16 = row;
    } else if (part.size == 32 * kMiB) {
      row_32 = row;
      std::printf("  32 MiB over 16 MiB: host %.2fx, modelled %.2fx, host per command %.2fx\n",
                  row.host_s / row_16.host_s, row.model_s / row_16.model_s,
                  row.per_command / row_16.per_command);
    } else if (part.size == 64 * kMiB) {
      std::printf("  64 MiB over 32 MiB: host %.2fx, modelled %.2fx, host per command %.2fx\n",
                  row.host_s / row_32.host_s, row.model_s / row_32.model_s,
                  row.per_command / row_32.per_command);
    }
  }
  return 0;
}
