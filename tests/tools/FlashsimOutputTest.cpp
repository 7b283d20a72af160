// The files flashsim writes: what each kind of target is after a run (type,
// mode, contents), targets refused before the operation runs, the image a
// failed operation leaves, and a run killed while it writes.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <gtest/gtest.h>
#include <thread>

#include "tools/FlashsimProcess.h"

// Runs the flashsim binary as a child process, then looks at what it left in a scratch folder: the
// kind, mode, bytes and inode of files, alongside exit status and messages. The table in kOutCases
// builds one --out target per case and hands its path to a shared test, which compares it through
// Inspect. FlashsimImageTest does the same for the --image file, with its Run adding the options
// for the small part. The kill test spawns the binary itself, passing on environ, because it needs
// the process id to interrupt a write.
extern char** environ;

namespace {

using flashsim_test::ReadBytes;
using flashsim_test::RunFlashsim;
using flashsim_test::WriteBytes;

// Has to agree with the "--size" text in kSmallPart, since the image files are generated with this
// length.
constexpr uint32_t kPartSize = 65536;
const std::vector<std::string> kSmallPart = {"--jedec-id", "EF4010", "--size", "65536"};

enum class Kind { kRegular, kSymlink, kFifo, kCharDevice, kMissing };

// The defaults describe a path where nothing was found.
struct Target {
  Kind kind = Kind::kMissing;
  mode_t mode = 0;
  std::vector<uint8_t> contents;  // regular files (through links)
};

// Uses lstat, so a link is reported as a link, with the link's own mode, while its contents are
// those of the file it leads to. Whatever is not a link, FIFO or character device ends in the last
// branch, so a folder would count as regular; the Folder case looks at a path inside it instead.
Target Inspect(const std::string& path) {
  Target target;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return target;
  // Drops the file type bits and keeps the permission, setuid, setgid and sticky bits, so a plain
  // 0640 can be compared.
  target.mode = st.st_mode & 07777;
  if (S_ISLNK(st.st_mode)) {
    target.kind = Kind::kSymlink;
    target.contents = ReadBytes(path);
  } else if (S_ISFIFO(st.st_mode)) {
    // The contents are left empty: opening a FIFO to read would wait for a writer.
    target.kind = Kind::kFifo;
  } else if (S_ISCHR(st.st_mode)) {
    target.kind = Kind::kCharDevice;
  } else {
    target.kind = Kind::kRegular;
    target.contents = ReadBytes(path);
  }
  return target;
}

// One --out target and what is expected of it. Exit status 2 also means one line on standard error
// and nothing on standard output. A regular target with holds_data false has to hold kOld still.
struct OutCase {
  const char* name;
  // Makes the target in `dir` and returns the --out argument.
  std::function<std::string(flashsim_test::ScratchDir&)> make;
  int exit_status;
  Kind kind_after;
  mode_t mode_after;  // 0: not checked
  bool holds_data;    // the target (or what it links to) then holds the bytes read
};
// GoogleTest finds this by argument-dependent lookup and shows the case name in failures instead
// of the raw bytes of the struct.
void PrintTo(const OutCase& c, std::ostream* os) { *os << c.name; }

// As long as the 16 bytes each case reads, so only the contents, not the size, tell an untouched
// target from a written one.
const std::vector<uint8_t> kOld(16, 0xA5);

const OutCase kOutCases[] = {
    {"RegularFile",
     [](flashsim_test::ScratchDir& d) {
       // The mode is set by a separate chmod, which the umask does not affect, so exactly 0640 can
       // be expected afterwards.
       WriteBytes(d.path("out"), kOld);
       ::chmod(d.path("out").c_str(), 0640);
       return d.path("out");
     },
     0, Kind::kRegular, 0640, true},
    {"NewFile", [](flashsim_test::ScratchDir& d) { return d.path("out"); }, 0, Kind::kRegular, 0,
     true},
    {"ReadOnlyFile",
     [](flashsim_test::ScratchDir& d) {
       WriteBytes(d.path("out"), kOld);
       ::chmod(d.path("out").c_str(), 0444);
       return d.path("out");
     },
     2, Kind::kRegular, 0444, false},
    {"SymlinkToFile",
     [](flashsim_test::ScratchDir& d) {
       WriteBytes(d.path("real"), kOld);
       ::chmod(d.path("real").c_str(), 0600);
       // The link text is relative and resolves from the link's own folder; the test later checks
       // that this same text is still there.
       std::filesystem::create_symlink("real", d.path("out"));
       return d.path("out");
     },
     0, Kind::kSymlink, 0, true},
    {"MissingFolder", [](flashsim_test::ScratchDir& d) { return d.path("nodir/out"); }, 2,
     Kind::kMissing, 0, false},
    {"Folder",
     [](flashsim_test::ScratchDir& d) {
       // The kMissing expected here is about "x" inside this folder, not the folder itself.
       std::filesystem::create_directory(d.path("out"));
       return d.path("out");
     },
     2, Kind::kMissing, 0, false},
};

class FlashsimOutTargetTest : public testing::TestWithParam<OutCase> {};

TEST_P(FlashsimOutTargetTest, ReadOut_Target_KindModeAndContentsAfter) {
  const OutCase& c = GetParam();
  flashsim_test::ScratchDir dir;
  const std::vector<uint8_t> image = flashsim_test::PatternBytes(kPartSize, 21);
  WriteBytes(dir.path("image.bin"), image);
  const std::string out = c.make(dir);
  std::vector<std::string> args = {"read", "0", "16", "--out", out, "--image", dir.path("image.bin")};
  args.insert(args.end(), kSmallPart.begin(), kSmallPart.end());
  const auto result = RunFlashsim(args);
  EXPECT_EQ(result.exit_status, c.exit_status) << result.err;
  if (c.exit_status == 2) {
    EXPECT_EQ(result.err_lines(), 1u) << result.err;
    EXPECT_TRUE(result.out.empty()) << "the operation ran: " << result.out;
  }
  // For the Folder case this looks for a child the test never made.
  const std::string looked_at = c.kind_after == Kind::kMissing && std::string(c.name) == "Folder"
                                    ? out + "/x"
                                    : out;
  const Target after = Inspect(looked_at);
  EXPECT_EQ(static_cast<int>(after.kind), static_cast<int>(c.kind_after));
  // Cases with 0 are those whose mode depends on the umask, belongs to a link, or has no file to
  // look at.
  if (c.mode_after != 0) {
    EXPECT_EQ(after.mode, c.mode_after) << std::oct << after.mode;
  }
  const std::vector<uint8_t> expected(image.begin(), image.begin() + 16);
  if (c.holds_data) {
    EXPECT_TRUE(after.contents == expected);
  } else if (c.kind_after == Kind::kRegular) {
    EXPECT_TRUE(after.contents == kOld);
  }
  // Inspect gave the link's mode above, so the mode of the file behind it needs its own look.
  if (std::string(c.name) == "SymlinkToFile") {
    EXPECT_EQ(std::filesystem::read_symlink(out), "real");
    EXPECT_EQ(Inspect(dir.path("real")).mode, 0600u);
  }
  // The image is written back only by a run that got to run.
  EXPECT_TRUE(ReadBytes(dir.path("image.bin")) == image);
}

INSTANTIATE_TEST_SUITE_P(Targets, FlashsimOutTargetTest, testing::ValuesIn(kOutCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FlashsimOutNodeTest, ReadOut_FifoAndStdout_WrittenInPlace) {
  flashsim_test::ScratchDir dir;
  const std::vector<uint8_t> image = flashsim_test::PatternBytes(kPartSize, 22);
  WriteBytes(dir.path("image.bin"), image);
  const std::vector<uint8_t> expected(image.begin(), image.begin() + 16);
  std::vector<std::string> args = {"read", "0", "16", "--image", dir.path("image.bin"), "--out"};
  // Inserting before the last element keeps "--out" at the end, so each target pushed later
  // becomes its value.
  args.insert(args.end() - 1, kSmallPart.begin(), kSmallPart.end());

  // A FIFO: the bytes reach its reader and it stays a FIFO.
  const std::string fifo = dir.path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::vector<uint8_t> received;
  // The reader has to be running before flashsim starts, because opening either end of a FIFO
  // normally blocks until the other end is opened too.
  std::thread reader([&] {
    std::ifstream in(fifo, std::ios::binary);
    received.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  });
  std::vector<std::string> fifo_args = args;
  fifo_args.push_back(fifo);
  const auto fifo_result = RunFlashsim(fifo_args);
  // The thread fills received until end of file, so the vector may be compared only after the
  // join.
  reader.join();
  EXPECT_EQ(fifo_result.exit_status, 0) << fifo_result.err;
  EXPECT_TRUE(received == expected);
  EXPECT_EQ(static_cast<int>(Inspect(fifo).kind), static_cast<int>(Kind::kFifo));

  // "-": the bytes alone on standard output, the report on standard error.
  std::vector<std::string> stdout_args = args;
  stdout_args.push_back("-");
  const auto stdout_result = RunFlashsim(stdout_args);
  EXPECT_EQ(stdout_result.exit_status, 0) << stdout_result.err;
  // Equality, not a search: one line of report mixed into the data would fail here.
  EXPECT_EQ(stdout_result.out, std::string(expected.begin(), expected.end()));
  EXPECT_NE(stdout_result.err.find("standard output"), std::string::npos) << stdout_result.err;
  // With the data already on standard output there is no room for a JSON report, so the
  // combination is expected to be refused.
  stdout_args.push_back("--json");
  EXPECT_EQ(RunFlashsim(stdout_args).exit_status, 2);
}

// Device nodes made in the scratch folder (root only): the null device takes
// the bytes and stays a device; the full device refuses them, exit 1, and
// stays a device too.
TEST(FlashsimOutNodeTest, ReadOut_DeviceNode_WrittenInPlaceNeverReplaced) {
  flashsim_test::ScratchDir dir;
  const std::string null_node = dir.path("null");
  const std::string full_node = dir.path("full");
  // On Linux these numbers are the null and full devices. Making nodes needs privilege, so an
  // ordinary user's run is skipped rather than failed.
  if (::mknod(null_node.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0 ||
      ::mknod(full_node.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0)
    GTEST_SKIP() << "cannot make device nodes here";
  for (const auto& [node, exit_status] : {std::pair{null_node, 0}, std::pair{full_node, 1}}) {
    SCOPED_TRACE(node);
    std::vector<std::string> args = {"read", "0", "16", "--out", node};
    args.insert(args.end(), kSmallPart.begin(), kSmallPart.end());
    const auto result = RunFlashsim(args);
    EXPECT_EQ(result.exit_status, exit_status) << result.err;
    struct stat st {};
    // lstat sees the node itself, so a regular file put in its place would show up here.
    ASSERT_EQ(::lstat(node.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
  }
}

class FlashsimImageTest : public testing::Test {
 protected:
  flashsim_test::ScratchDir dir_;
  // Initialised from dir_, so it must stay declared after it.
  std::string image_ = dir_.path("image.bin");
  flashsim_test::ProcessResult Run(std::vector<std::string> args) {
    args.insert(args.end(), kSmallPart.begin(), kSmallPart.end());
    return RunFlashsim(args);
  }
};

TEST_F(FlashsimImageTest, Erase_ImageInMissingFolder_RefusedBeforeTheErase) {
  const auto result = Run({"erase", "0", "0x1000", "--json", "--image", dir_.path("nodir/x.bin")});
  EXPECT_EQ(result.exit_status, 2);
  // With --json a run that got as far as the erase would have reported it, so empty output shows
  // the refusal came first.
  EXPECT_TRUE(result.out.empty()) << result.out.substr(0, 200);
  EXPECT_NE(result.err.find("folder"), std::string::npos) << result.err;
}

TEST_F(FlashsimImageTest, Erase_ReadOnlyImage_RefusedAndLeftAsItWas) {
  const std::vector<uint8_t> image = flashsim_test::PatternBytes(kPartSize, 23);
  WriteBytes(image_, image);
  ::chmod(image_.c_str(), 0444);
  const auto result = Run({"erase", "0", "0x1000", "--image", image_});
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_EQ(Inspect(image_).mode, 0444u);
  EXPECT_TRUE(ReadBytes(image_) == image);
}

TEST_F(FlashsimImageTest, Erase_SymlinkedImageWithMode_TargetUpdatedLinkAndModeKept) {
  const std::vector<uint8_t> image = flashsim_test::PatternBytes(kPartSize, 24);
  WriteBytes(dir_.path("real.bin"), image);
  ::chmod(dir_.path("real.bin").c_str(), 0604);
  std::filesystem::create_symlink("real.bin", image_);
  const auto result = Run({"erase", "0", "0x1000", "--image", image_});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(static_cast<int>(Inspect(image_).kind), static_cast<int>(Kind::kSymlink));
  EXPECT_EQ(Inspect(dir_.path("real.bin")).mode, 0604u);
  std::vector<uint8_t> expected = image;
  // The erase covers 0 to 0xFFF, which become 0xFF; the bytes from 0x1000 on must match the old
  // image.
  std::fill(expected.begin(), expected.begin() + 0x1000, 0xFF);
  EXPECT_TRUE(ReadBytes(dir_.path("real.bin")) == expected);
}

// The inode tells a file left as it was from one replaced by a new file.
ino_t InodeOf(const std::string& path) {
  // Follows links, unlike Inspect. If stat fails, the zeroed struct makes the result 0 and the
  // expectation records the failure.
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// A run in which no program or erase reached the array leaves the image file
// as it was (the file holds the part already); one that changed the array
// replaces it with the part's contents.
TEST_F(FlashsimImageTest, Runs_ArrayUntouchedOrNot_ImageLeftOrReplaced) {
  const std::vector<uint8_t> image = flashsim_test::PatternBytes(kPartSize, 31);
  // Serves both as the input of the changing write and as the result of the erase, since both end
  // with the first 0x1000 bytes at 0xFF.
  std::vector<uint8_t> erased_head = image;
  std::fill(erased_head.begin(), erased_head.begin() + 0x1000, 0xFF);
  WriteBytes(dir_.path("same.bin"), image);
  WriteBytes(dir_.path("other.bin"), erased_head);
  struct RunCase {
    const char* what;
    std::vector<uint8_t> before;
    std::vector<std::string> args;
    bool replaced;
    std::vector<uint8_t> after;
  };
  const std::vector<RunCase> cases = {
      {"read", image, {"read", "0", "0x100"}, false, image},
      {"unchanged write", image, {"write", dir_.path("same.bin")}, false, image},
      {"changing write", image, {"write", dir_.path("other.bin")}, true, erased_head},
      {"erase", image, {"erase", "0", "0x1000"}, true, erased_head},
      {"erase of erased bytes (nothing sent)", erased_head, {"erase", "0", "0x1000"}, false,
       erased_head},
  };
  for (const RunCase& c : cases) {
    // Each case starts from its own contents, and the inode is taken after this write so that only
    // flashsim's run can account for a difference.
    WriteBytes(image_, c.before);
    const ino_t before = InodeOf(image_);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--image", image_});
    const auto result = Run(args);
    EXPECT_EQ(result.exit_status, 0) << c.what << ": " << result.err;
    EXPECT_EQ(InodeOf(image_) != before, c.replaced) << c.what;
    EXPECT_TRUE(ReadBytes(image_) == c.after) << c.what;
  }
}

// A program that fails in its second chunk: the image keeps the first chunk
// and what the failed chunk did, as a real part would.
TEST_F(FlashsimImageTest, Program_FailsInSecondChunk_ImageKeepsWhatWasProgrammed) {
  std::vector<uint8_t> image(kPartSize, 0xFF);
  // Programming only clears bits. Elsewhere 0xFF & 0x0F gives the wanted 0x0F, but here 0x00 &
  // 0x0F stays 0x00, so this byte can never match and the program fails.
  image[0x50] = 0x00;
  WriteBytes(image_, image);
  WriteBytes(dir_.path("data.bin"), std::vector<uint8_t>(0x80, 0x0F));
  const auto result = Run({"program", "0", dir_.path("data.bin"), "--image", image_});
  EXPECT_EQ(result.exit_status, 1);
  const std::vector<uint8_t> after = ReadBytes(image_);
  ASSERT_EQ(after.size(), kPartSize);
  // The bytes after 0x50 are expected to be programmed too: the failing chunk reached the array
  // whole.
  for (size_t i = 0; i < 0x80; ++i) EXPECT_EQ(after[i], i == 0x50 ? 0x00 : 0x0F) << i;
  // The first byte past the data stays erased.
  EXPECT_EQ(after[0x80], 0xFF);
}

// Killed at any moment of a write, the image is the old one or the new one,
// whole: never a mixture, never short. Kills come ever later until a run ends
// on its own.
TEST(FlashsimKillTest, Write_KilledAtAnyMoment_ImageOldOrNewWhole) {
  flashsim_test::ScratchDir dir;
  // 1048576 bytes, the same number as the "--size" text below.
  const uint32_t size = 1u << 20;
  const std::vector<uint8_t> old_image = flashsim_test::PatternBytes(size, 31);
  const std::vector<uint8_t> new_image = flashsim_test::PatternBytes(size, 32);
  const std::string image = dir.path("image.bin");
  WriteBytes(dir.path("new.bin"), new_image);
  const std::string program = FLASHSIM_BINARY;
  std::vector<std::string> args = {program,    "write",  dir.path("new.bin"), "--image", image,
                                   "--jedec-id", "EF4014", "--size",           "1048576"};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not be changed or destroyed while argv is
  // in use; the null pointer ends the list, as posix_spawn requires.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  bool finished = false;
  int kills = 0;
  // Each delay is a quarter longer than the last: 2000, 2500, 3125, 3906 microseconds and so on.
  // The limit of 60 kills ends the loop if no run finishes.
  for (auto delay = std::chrono::microseconds(2000); !finished && kills < 60;
       delay = delay * 5 / 4) {
    // Restored every round, so that finding the new image can only be the work of this round's
    // run.
    WriteBytes(image, old_image);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    std::this_thread::sleep_for(delay);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // True only when the process ended by itself. If it exited during the sleep, the kill changes
    // nothing, and its id cannot be reused before waitpid collects it.
    finished = WIFEXITED(status);
    kills += finished ? 0 : 1;
    const std::vector<uint8_t> after = ReadBytes(image);
    // Comparing vectors compares their lengths as well, so a truncated file fails along with a
    // mixed one.
    EXPECT_TRUE(after == old_image || after == new_image)
        << "after " << delay.count() << " us: " << after.size() << " bytes, neither image";
    if (finished) {
      EXPECT_EQ(WEXITSTATUS(status), 0);
      EXPECT_TRUE(after == new_image);
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_TRUE(finished) << "the write never finished";
  // If the very first run had finished before its kill, no interruption would have been tried at
  // all.
  EXPECT_GT(kills, 0);
}

}  // namespace
