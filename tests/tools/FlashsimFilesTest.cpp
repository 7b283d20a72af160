// The files a run names, from outside: two names for one file, "-" as
// standard input or output, special files as --image, standard output that
// fails, two runs on one --image, and a run ended by a signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "tools/FlashsimProcess.h"

extern char** environ;

namespace {

using Args = std::vector<std::string>;
using flashsim_test::ReadBytes;
using flashsim_test::RunFlashsim;
using flashsim_test::RunFlashsimWith;
using flashsim_test::ScratchDir;
using flashsim_test::WriteBytes;

constexpr uint32_t kPartSize = 65536;
const Args kSmallPart = {"--jedec-id", "EF4010", "--size", "65536"};

Args WithPart(Args args) {
  args.insert(args.end(), kSmallPart.begin(), kSmallPart.end());
  return args;
}

// Names in `dir` starting with "." and holding ".flashsim-": temporary and
// lock files a run leaves behind.
std::vector<std::string> Leftovers(const ScratchDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path("")))
    if (entry.path().filename().string().find(".flashsim-") != std::string::npos)
      names.push_back(entry.path().filename().string());
  return names;
}

// Two options naming one file: refused before anything runs, both named, and
// every file as it was.
struct SameFileCase {
  const char* name;
  Args args;  // IMG is the image, O and W other files, L a symbolic link to IMG
  const char* first;
  const char* second;
};
void PrintTo(const SameFileCase& c, std::ostream* os) { *os << c.name; }

const SameFileCase kSameFileCases[] = {
    {"OutIsImage", {"read", "0", "16", "--image", "IMG", "--out", "IMG"}, "--image", "--out"},
    {"OutIsImageDotSlash",
     {"read", "0", "16", "--image", "IMG", "--out", "./IMG"},
     "--image",
     "--out"},
    {"OutIsLinkToImage", {"read", "0", "16", "--image", "IMG", "--out", "L"}, "--image", "--out"},
    {"VcdIsImage", {"erase", "0", "0x1000", "--image", "IMG", "--vcd", "IMG"}, "--image", "--vcd"},
    {"WireLogIsImage", {"boot", "--image", "IMG", "--wire-log", "IMG"}, "--image", "--wire-log"},
    {"OutIsVcdNew", {"read", "0", "16", "--out", "O", "--vcd", "O"}, "--out", "--vcd"},
    {"WireLogIsVcdNew", {"boot", "--wire-log", "W", "--vcd", "W"}, "--vcd", "--wire-log"},
    {"WriteFileIsImage", {"write", "IMG", "--image", "IMG"}, "--image", "FILE"},
    {"VerifyFileIsLinkToImage", {"verify", "L", "--image", "IMG"}, "--image", "FILE"},
    {"ProgramFileIsVcd", {"program", "0", "O", "--vcd", "O"}, "--vcd", "FILE"},
};

class FlashsimSameFileTest : public testing::TestWithParam<SameFileCase> {};

TEST_P(FlashsimSameFileTest, Run_TwoNamesForOneFile_RefusedNamingBoth) {
  const SameFileCase& c = GetParam();
  ScratchDir dir;
  const std::vector<uint8_t> image = flashsim_test::PatternBytes(kPartSize, 61);
  WriteBytes(dir.path("img.bin"), image);
  std::filesystem::create_symlink("img.bin", dir.path("link"));
  const bool program = c.args.front() == "program";
  if (program) WriteBytes(dir.path("o"), std::vector<uint8_t>(16, 0x00));
  Args args;
  for (const std::string& arg : c.args) {
    if (arg == "IMG")
      args.push_back(dir.path("img.bin"));
    else if (arg == "./IMG")
      args.push_back(dir.path("") + "/./img.bin");
    else if (arg == "L")
      args.push_back(dir.path("link"));
    else if (arg == "O")
      args.push_back(dir.path("o"));
    else if (arg == "W")
      args.push_back(dir.path("w"));
    else
      args.push_back(arg);
  }
  const auto result = RunFlashsim(WithPart(args));
  EXPECT_EQ(result.exit_status, 2) << result.err;
  EXPECT_EQ(result.err_lines(), 1u) << result.err;
  EXPECT_NE(result.err.find(c.first), std::string::npos) << result.err;
  EXPECT_NE(result.err.find(c.second), std::string::npos) << result.err;
  EXPECT_TRUE(result.out.empty());
  EXPECT_TRUE(ReadBytes(dir.path("img.bin")) == image);
  EXPECT_EQ(std::filesystem::exists(dir.path("o")), program);
  EXPECT_FALSE(std::filesystem::exists(dir.path("w")));
}

INSTANTIATE_TEST_SUITE_P(Pairs, FlashsimSameFileTest, testing::ValuesIn(kSameFileCases),
                         [](const auto& info) { return std::string(info.param.name); });

// "-": standard input for FILE, read whole and size-checked; standard output
// for one output at a time, never beside the JSON unless --quiet; never
// --image.
struct DashCase {
  const char* name;
  Args args;           // IMG the image, NEW a part-sized file, SMALL a 16-byte one
  const char* stdin_;  // "NEW", "SMALL", "" (/dev/null)
  int exit_status;
  const char* err_has;   // in stderr ("" for anything)
  const char* out_has;   // in stdout ("" for anything)
  bool image_holds_new;  // the image then holds NEW
};
void PrintTo(const DashCase& c, std::ostream* os) { *os << c.name; }

const DashCase kDashCases[] = {
    {"WriteFromStdin", {"write", "-", "--image", "IMG"}, "NEW", 0, "", "result: success", true},
    {"VerifyFromStdin",
     {"verify", "-", "--image", "IMG", "--json"},
     "NEW",
     1,
     "differ",
     "\"differences\"",
     false},
    {"ProgramFromStdin",
     {"program", "0", "-", "--image", "IMG"},
     "SMALL",
     0,
     "",
     "16 of 16",
     false},
    {"WriteFromShortStdin",
     {"write", "-", "--image", "IMG"},
     "SMALL",
     2,
     "standard input holds 16",
     "",
     false},
    {"WriteFromEmptyStdin",
     {"write", "-", "--image", "IMG"},
     "",
     2,
     "standard input holds 0",
     "",
     false},
    {"ImageDash", {"boot", "--image", "-"}, "", 2, "--image", "", false},
    {"VcdToStdout", {"boot", "--vcd", "-"}, "", 0, "entry status", "$enddefinitions", false},
    {"WireLogToStdout",
     {"boot", "--wire-log", "-"},
     "",
     0,
     "entry status",
     "\"phase\":\"boot\"",
     false},
    {"VcdToStdoutBesideJson", {"boot", "--vcd", "-", "--json"}, "", 2, "--quiet", "", false},
    {"VcdToStdoutQuietJson",
     {"boot", "--vcd", "-", "--json", "--quiet"},
     "",
     0,
     "",
     "$enddefinitions",
     false},
    {"TwoOutputsOnStdout",
     {"read", "0", "16", "--out", "-", "--vcd", "-"},
     "",
     2,
     "standard output takes one output",
     "",
     false},
    {"QuietPrintsNothing", {"write", "-", "--image", "IMG", "--quiet"}, "NEW", 0, "", "", true},
};

class FlashsimDashTest : public testing::TestWithParam<DashCase> {};

TEST_P(FlashsimDashTest, Run_Dash_StandardInputOrOutput) {
  const DashCase& c = GetParam();
  ScratchDir dir;
  const std::vector<uint8_t> old_image = flashsim_test::PatternBytes(kPartSize, 62);
  const std::vector<uint8_t> new_image = flashsim_test::PatternBytes(kPartSize, 63);
  WriteBytes(dir.path("img.bin"), old_image);
  WriteBytes(dir.path("new.bin"), new_image);
  WriteBytes(dir.path("small.bin"), std::vector<uint8_t>(16, 0x00));
  // A stale file named "-" in the working folder is never read or written.
  Args args;
  for (const std::string& arg : c.args) args.push_back(arg == "IMG" ? dir.path("img.bin") : arg);
  const std::string in = std::string(c.stdin_) == "NEW"     ? dir.path("new.bin")
                         : std::string(c.stdin_) == "SMALL" ? dir.path("small.bin")
                                                            : "";
  const auto result = RunFlashsimWith(WithPart(args), in, "");
  EXPECT_EQ(result.exit_status, c.exit_status) << result.err;
  EXPECT_NE(result.err.find(c.err_has), std::string::npos) << result.err;
  EXPECT_NE(result.out.find(c.out_has), std::string::npos) << result.out.substr(0, 300);
  if (std::string(c.name) == "QuietPrintsNothing") {
    EXPECT_TRUE(result.out.empty()) << result.out;
    EXPECT_TRUE(result.err.empty()) << result.err;
  }
  if (c.exit_status == 2) {
    EXPECT_TRUE(result.out.empty()) << result.out.substr(0, 300);
  }
  const std::vector<uint8_t> after = ReadBytes(dir.path("img.bin"));
  if (c.image_holds_new) {
    EXPECT_TRUE(after == new_image);
  } else if (std::string(c.name) != "ProgramFromStdin") {
    EXPECT_TRUE(after == old_image);
  } else {
    ASSERT_EQ(after.size(), kPartSize);
    for (size_t i = 0; i < 16; ++i) EXPECT_EQ(after[i], 0x00) << i;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path("-")));
}

INSTANTIATE_TEST_SUITE_P(Dash, FlashsimDashTest, testing::ValuesIn(kDashCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An --image that is no regular file is refused at once, never opened: a
// FIFO would block the run for ever.
TEST(FlashsimSpecialImageTest, Run_ImageNotARegularFile_RefusedExit2) {
  ScratchDir dir;
  ASSERT_EQ(::mkfifo(dir.path("fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir.path("folder"));
  std::filesystem::create_symlink("fifo", dir.path("link-to-fifo"));
  for (const std::string& image :
       {dir.path("fifo"), dir.path("link-to-fifo"), std::string("/dev/null"), dir.path("folder")}) {
    for (const Args& command : {Args{"boot"}, Args{"erase", "0", "0x1000"}}) {
      SCOPED_TRACE(image + " " + command.front());
      Args args = command;
      args.insert(args.end(), {"--image", image});
      const auto result = RunFlashsim(WithPart(args));
      EXPECT_EQ(result.exit_status, 2) << result.err;
      EXPECT_EQ(result.err_lines(), 1u) << result.err;
      EXPECT_TRUE(result.out.empty());
    }
  }
  struct stat st {};
  ASSERT_EQ(::lstat(dir.path("fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// Standard output that takes nothing (a full disk): the run fails with one
// line, for the JSON, the text report and the listing alike.
TEST(FlashsimStdoutTest, Run_StdoutFull_Exit1OneLine) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  ScratchDir dir;
  WriteBytes(dir.path("img.bin"), std::vector<uint8_t>(kPartSize, 0xFF));
  const std::string image = dir.path("img.bin");
  for (const Args& args : {Args{"boot", "--json"}, Args{"list-chips"}, Args{"read", "0", "0x1000"},
                           Args{"erase", "0", "0x1000", "--json", "--image", image},
                           Args{"verify", image, "--image", dir.path("img2.bin")},
                           Args{"read", "0", "16", "--out", "-"}, Args{"boot", "--help"}}) {
    SCOPED_TRACE(args.front() + " " + args.back());
    const Args full = args.front() == "list-chips" ? args : WithPart(args);
    const auto result = RunFlashsimWith(full, "", "/dev/full");
    EXPECT_EQ(result.exit_status, 1) << result.err;
    EXPECT_NE(result.err.find("standard output"), std::string::npos) << result.err;
    const std::string message = "cannot write to standard output";
    const size_t at = result.err.find(message);
    EXPECT_EQ(result.err.find(message, at + 1), std::string::npos) << "said twice: " << result.err;
    // Besides it, stderr holds only the missing --image's warning (verify)
    // and the report, which steps aside for --out -.
    if (args.back() != "-") {
      EXPECT_EQ(result.err_lines(), args.front() == "verify" ? 2u : 1u) << result.err;
    }
  }
}

// posix_spawn's arguments for the flashsim binary, with the signals the tests
// send at their defaults whatever the test runner ignores.
struct Spawned {
  pid_t pid = 0;
  int Wait() const {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};
Spawned SpawnFlashsim(const Args& args) {
  std::vector<std::string> copies = {FLASHSIM_BINARY};
  copies.insert(copies.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, s);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  Spawned spawned;
  EXPECT_EQ(posix_spawn(&spawned.pid, argv[0], &actions, &attr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return spawned;
}

// A run that holds --image's lock until the test reads its --vcd FIFO: it
// opens the FIFO after taking the lock and blocks there.
class HeldRun {
 public:
  HeldRun(const ScratchDir& dir, const Args& args) : fifo_(dir.path("vcd.fifo")) {
    EXPECT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    Args held = args;
    held.insert(held.end(), {"--vcd", fifo_, "--wire-log", dir.path("wire.jsonl")});
    run_ = SpawnFlashsim(WithPart(held));
  }
  // Lets the run go on: reads the FIFO to its end. Returns the exit status.
  int Release() {
    std::ifstream in(fifo_, std::ios::binary);
    std::string ignored{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return run_.Wait();
  }
  const Spawned& run() const { return run_; }

 private:
  std::string fifo_;
  Spawned run_;
};

// True once some file of `dir` holds ".flashsim-" in its name (the held run's
// temporary file of --wire-log, opened just before --vcd): the held run has
// got to the FIFO. Waits as long as a loaded machine needs.
bool WaitForLeftover(const ScratchDir& dir, size_t count) {
  for (int i = 0; i < 6000; ++i) {
    if (Leftovers(dir).size() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// A second run on an --image another run holds waits for it, and with
// --lock-timeout 0 fails at once naming the file; the holder's change and the
// later runs' all survive.
TEST(FlashsimLockTest, Run_ImageHeldByAnotherRun_WaitsOrFailsNamingIt) {
  ScratchDir dir;
  const std::string image = dir.path("img.bin");
  WriteBytes(image, flashsim_test::PatternBytes(kPartSize, 64));
  HeldRun holder(dir, {"erase", "0", "0x1000", "--image", image});
  ASSERT_TRUE(WaitForLeftover(dir, 2)) << "the held run never got to its --vcd";
  const auto refused =
      RunFlashsim(WithPart({"erase", "0x1000", "0x1000", "--image", image, "--lock-timeout", "0"}));
  EXPECT_EQ(refused.exit_status, 2) << refused.err;
  EXPECT_NE(refused.err.find(image), std::string::npos) << refused.err;
  const Spawned waiting = SpawnFlashsim(WithPart({"erase", "0x2000", "0x1000", "--image", image}));
  EXPECT_EQ(holder.Release(), 0);
  EXPECT_EQ(waiting.Wait(), 0);
  const std::vector<uint8_t> after = ReadBytes(image);
  ASSERT_EQ(after.size(), kPartSize);
  const std::vector<uint8_t> pattern = flashsim_test::PatternBytes(kPartSize, 64);
  for (uint32_t block = 0; block < 4; ++block) {
    const bool erased = block == 0 || block == 2;
    for (uint32_t i = block * 0x1000; i < (block + 1) * 0x1000; ++i)
      ASSERT_EQ(after[i], erased ? 0xFF : pattern[i]) << "block " << block << " byte " << i;
  }
  EXPECT_TRUE(Leftovers(dir).empty());
}

// Eight concurrent erases of different blocks of one image: every one lands.
TEST(FlashsimLockTest, Erase_EightAtOnce_EveryBlockErased) {
  ScratchDir dir;
  const std::string image = dir.path("img.bin");
  WriteBytes(image, std::vector<uint8_t>(kPartSize, 0x00));
  std::vector<Spawned> runs;
  for (uint32_t block = 0; block < 8; ++block)
    runs.push_back(SpawnFlashsim(
        WithPart({"erase", std::to_string(block * 0x2000), "0x1000", "--image", image})));
  for (const Spawned& run : runs) EXPECT_EQ(run.Wait(), 0);
  const std::vector<uint8_t> after = ReadBytes(image);
  ASSERT_EQ(after.size(), kPartSize);
  for (uint32_t block = 0; block < 16; ++block)
    EXPECT_EQ(after[block * 0x1000 + 0x800], block % 2 == 0 ? 0xFF : 0x00) << block;
  EXPECT_TRUE(Leftovers(dir).empty());
}

// Ended by SIGINT, SIGTERM or SIGHUP while its temporary file and lock file
// exist, a run removes both and exits with 128 + the signal; the image is as
// it was.
TEST(FlashsimSignalTest, Run_Signalled_TemporaryAndLockFilesGoneExit128PlusN) {
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    ScratchDir dir;
    const std::string image = dir.path("img.bin");
    const std::vector<uint8_t> before = flashsim_test::PatternBytes(kPartSize, 65);
    WriteBytes(image, before);
    HeldRun run(dir, {"erase", "0", "0x1000", "--image", image});
    ASSERT_TRUE(WaitForLeftover(dir, 2)) << "the run never got to its --vcd";
    ::kill(run.run().pid, signal_number);
    EXPECT_EQ(run.run().Wait(), 128 + signal_number);
    EXPECT_TRUE(Leftovers(dir).empty()) << Leftovers(dir).front();
    EXPECT_TRUE(ReadBytes(image) == before);
  }
}

}  // namespace
