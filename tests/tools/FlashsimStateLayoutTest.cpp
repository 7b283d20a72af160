// The part's state kept between runs (--state), write --unprotect, and the
// regions of a layout (--layout, --include), from outside: exit status, the
// files, and the wire log.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "tools/FlashsimProcess.h"

namespace {

using Args = std::vector<std::string>;
using flashsim_test::ReadBytes;
using flashsim_test::ReadText;
using flashsim_test::RunFlashsim;
using flashsim_test::ScratchDir;
using flashsim_test::WriteBytes;
using nlohmann::json;

// Drives flashsim on a 64 KiB part and checks from outside what it keeps, changes and refuses.
// Tests write their inputs to a ScratchDir, add the part's options with OnSmallPart, run the
// program, and compare exit status, output and files. The refusal tables expect exit status 2, a
// single line on stderr and untouched files. The success tests also look at the commands sent,
// through the JSON output or the wire log, to check their order or the addresses they reach.
constexpr uint32_t kPartSize = 65536;

// Takes the list by value, so a caller's own list is not changed. 64K is 64 * 1024 = 65536, which
// must stay equal to kPartSize.
Args OnSmallPart(Args args) {
  args.insert(args.end(), {"--jedec-id", "EF4010", "--size", "64K"});
  return args;
}

void WriteText(const std::string& path, const std::string& text) {
  // The unnamed stream is closed at the end of this statement, so the text is in the file before a
  // program is started on it.
  std::ofstream(path, std::ios::binary) << text;
}

// The addressed commands of the operation in a --wire-log file: opcode and
// address.
std::vector<std::pair<int, uint32_t>> OperationCommands(const std::string& wire_log) {
  std::vector<std::pair<int, uint32_t>> commands;
  std::ifstream in(wire_log);
  for (std::string line; std::getline(in, line);) {
    // The log holds one JSON value on each line. A line that does not parse throws and fails the
    // test that called this.
    const json entry = json::parse(line);
    // Skips other phases, and commands that carry no address. Opcodes are not filtered, so reads
    // count as well as erases and programs.
    if (entry["phase"] == "operation" && entry["address"].is_number())
      commands.emplace_back(entry["opcode"].get<int>(), entry["address"].get<uint32_t>());
  }
  return commands;
}

// The sequence: the protection unprotect clears stays cleared for the
// next run through the state file, and a protected part's write fails until
// then. Quiet runs print nothing, the state file included.
TEST(FlashsimStateTest, UnprotectThenWrite_StateFileCarriesTheStatusRegister) {
  ScratchDir dir;
  const std::string state = dir.path("s.json");
  const std::string image = dir.path("img.bin");
  const std::vector<uint8_t> file = flashsim_test::PatternBytes(kPartSize, 5);
  WriteBytes(dir.path("f.bin"), file);
  // Neither the state file nor the image exists yet. The list names no status, so later runs with
  // it depend on the state file for that.
  const Args write = OnSmallPart({"write", dir.path("f.bin"), "--state", state, "--image", image});

  Args protected_write = write;
  // Only this first write is told the status. The failed run must still leave it in the state file
  // for the next one.
  protected_write.insert(protected_write.end(), {"--status", "0x1C"});
  EXPECT_EQ(RunFlashsim(protected_write).exit_status, 1);
  // Compares the whole object, so an extra key in the file would fail as well.
  EXPECT_EQ(json::parse(ReadText(state)), json({{"status_register", 0x1C}}));

  // No --status and no --image here: the state file alone tells this run that the part is
  // protected and carries the result on.
  Args unprotect = OnSmallPart({"unprotect", "--state", state, "--quiet"});
  const auto cleared = RunFlashsim(unprotect);
  EXPECT_EQ(cleared.exit_status, 0) << cleared.err;
  EXPECT_EQ(cleared.out + cleared.err, "");
  EXPECT_EQ(json::parse(ReadText(state))["status_register"], 0);

  // The same arguments as the refused write, less --status. It succeeds because the state file now
  // holds 0.
  const auto written = RunFlashsim(write);
  EXPECT_EQ(written.exit_status, 0) << written.err;
  EXPECT_TRUE(ReadBytes(image) == file);

  // A new state file starts from the options: --status 0x1C protects again.
  std::filesystem::remove(state);
  // The variable is reused for a boot run. With the state file gone, --status 0x1C has nothing to
  // disagree with, so the run is not refused as StatusDisagrees is below.
  unprotect = OnSmallPart({"boot", "--state", state, "--status", "0x1C"});
  EXPECT_EQ(RunFlashsim(unprotect).exit_status, 0);
  EXPECT_FALSE(std::filesystem::exists(state)) << "boot only looks: no file is made";
}

// --state refusals: before anything runs, one line, exit 2, the files as
// they were.
struct StateRefusal {
  const char* name;
  const char* state_text;  // null: no file written by the test
  // LINK and FIFO are replaced too, by a symbolic link to the image and a named pipe.
  Args extra;              // STATE and IMG stand for the files
  // A phrase that the single line on stderr must contain.
  const char* says;
};
void PrintTo(const StateRefusal& c, std::ostream* os) { *os << c.name; }

// NotJson lacks its closing brace. 256 and -1 are the first values outside one byte, 0 to 255. In
// ModeDisagrees the file does not mention power_on_4byte, and --4byte-mode must still be refused,
// so a missing key has to count as off.
const StateRefusal kStateRefusals[] = {
    {"SameFileAsImage", nullptr, {"--image", "STATE"}, "--image"},
    {"LinkToImage", nullptr, {"--image", "IMG", "--state", "LINK"}, "--state"},
    {"Fifo", nullptr, {"--state", "FIFO"}, "FIFO"},
    {"NotJson", "{\"status_register\": 28", {}, "not JSON"},
    {"NotAnObject", "[28]", {}, "not a JSON object"},
    {"StatusMissing", "{}", {}, "status_register"},
    {"StatusTooLarge", "{\"status_register\": 256}", {}, "status_register"},
    {"StatusNegative", "{\"status_register\": -1}", {}, "status_register"},
    {"StatusText", "{\"status_register\": \"0x1C\"}", {}, "status_register"},
    {"ModeNotBoolean", "{\"status_register\": 0, \"power_on_4byte\": 1}", {}, "power_on_4byte"},
    {"StatusDisagrees", "{\"status_register\": 0}", {"--status", "0x1C"}, "disagrees"},
    {"ModeDisagrees", "{\"status_register\": 0}", {"--4byte-mode"}, "disagrees"},
};

class FlashsimStateRefusalTest : public testing::TestWithParam<StateRefusal> {};

TEST_P(FlashsimStateRefusalTest, Run_BadStateFile_RefusedExit2) {
  const StateRefusal& c = GetParam();
  ScratchDir dir;
  const std::string state = dir.path("s.json");
  const std::vector<uint8_t> image = flashsim_test::PatternBytes(kPartSize, 9);
  WriteBytes(dir.path("img.bin"), image);
  // The target is relative to the link's own folder, so it resolves to the img.bin written above.
  std::filesystem::create_symlink("img.bin", dir.path("link"));
  // Nothing ever writes to this pipe. A plain open for reading would wait forever, so the refusal
  // has to come before one.
  ASSERT_EQ(::mkfifo(dir.path("fifo").c_str(), 0600), 0);
  if (c.state_text != nullptr) WriteText(state, c.state_text);
  Args args = {"erase", "0", "0x1000"};
  // Cases that bring their own --state, such as LinkToImage and Fifo, must not get a second one.
  if (std::find(c.extra.begin(), c.extra.end(), "--state") == c.extra.end())
    args.insert(args.end(), {"--state", state});
  for (const std::string& arg : c.extra)
    args.push_back(arg == "STATE"  ? state
                   : arg == "IMG"  ? dir.path("img.bin")
                   : arg == "LINK" ? dir.path("link")
                   : arg == "FIFO" ? dir.path("fifo")
                                   : arg);
  const auto result = RunFlashsim(OnSmallPart(args));
  EXPECT_EQ(result.exit_status, 2) << result.err;
  // One newline in all: a second message or a usage text after the error would fail.
  EXPECT_EQ(result.err_lines(), 1u) << result.err;
  EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
  EXPECT_TRUE(ReadBytes(dir.path("img.bin")) == image);
  if (c.state_text != nullptr) {
    // Compared as text, so even a rewrite with the same meaning would be noticed.
    EXPECT_EQ(ReadText(state), c.state_text);
  }
}

INSTANTIATE_TEST_SUITE_P(Refusals, FlashsimStateRefusalTest, testing::ValuesIn(kStateRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// write --unprotect clears protection through the device record before the
// first erase, as flashrom's write does; without it the write still fails on
// the protection and says so.
TEST(FlashsimUnprotectWriteTest, Write_ProtectedPart_ClearedOnlyWithUnprotect) {
  ScratchDir dir;
  const std::vector<uint8_t> file = flashsim_test::PatternBytes(kPartSize, 11);
  WriteBytes(dir.path("f.bin"), file);
  // There is no state file here, so both runs below start from status 0x1C given on the command
  // line.
  const Args write =
      OnSmallPart({"write", dir.path("f.bin"), "--status", "0x1C", "--image", dir.path("img.bin"),
                   "--wire-log", dir.path("w.jsonl"), "--json"});

  const auto refused = RunFlashsim(write);
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_NE(refused.json()["reason"].get<std::string>().find("block protection"),
            std::string::npos);

  Args unprotect = write;
  // The added flag is the one difference between the two runs, so the change in outcome comes from
  // it.
  unprotect.push_back("--unprotect");
  const auto result = RunFlashsim(unprotect);
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.json()["unprotect"], json({{"status_before", 0x1C}, {"status_after", 0}}));
  EXPECT_TRUE(ReadBytes(dir.path("img.bin")) == file);
  const std::vector<int> opcodes = flashsim_test::Opcodes(result.json()["spi"]);
  const auto status_write = std::find(opcodes.begin(), opcodes.end(), 0x01);
  // Finds the first command that changes the array: a page program (0x02) or an erase (0x20 or
  // 0xD8).
  const auto first_change = std::find_if(opcodes.begin(), opcodes.end(), [](int op) {
    return op == 0x02 || op == 0x20 || op == 0xD8;
  });
  // Also proves that a status write was sent: if 0x01 were missing, status_write would be the end
  // of the list and could not come before anything.
  EXPECT_LT(status_write, first_change);

  // On an unprotected part --unprotect sends no status write.
  const auto plain =
      RunFlashsim(OnSmallPart({"write", dir.path("f.bin"), "--unprotect", "--json"}));
  ASSERT_EQ(plain.exit_status, 0) << plain.err;
  EXPECT_TRUE(plain.json()["unprotect"].is_null());
  const std::vector<int> plain_opcodes = flashsim_test::Opcodes(plain.json()["spi"]);
  EXPECT_EQ(std::count(plain_opcodes.begin(), plain_opcodes.end(), 0x01), 0);
}

// Layout: three regions, two included. The write changes only them, and no
// command of the operation addresses a byte outside them, though FILE
// differs everywhere.
constexpr const char* kLayout =
    "00000000:00000fff fd\n"
    "0x1000:0x7FFF bios\n"
    "8000:bfff me\n"
    "c000:ffff data\n";

// The layout's ends are inclusive and its numbers are hex with or without 0x: bios is 0x1000 to
// 0x7FFF and data 0xC000 to 0xFFFF. The regions fd and me are left out and must keep their old
// bytes.
TEST(FlashsimLayoutTest, Write_IncludedRegions_OnlyTheyAreTouched) {
  ScratchDir dir;
  const std::vector<uint8_t> old_image = flashsim_test::PatternBytes(kPartSize, 21);
  const std::vector<uint8_t> file = flashsim_test::PatternBytes(kPartSize, 22);
  WriteBytes(dir.path("img.bin"), old_image);
  WriteBytes(dir.path("f.bin"), file);
  WriteText(dir.path("l.txt"), kLayout);
  const auto result = RunFlashsim(OnSmallPart(
      {"write", dir.path("f.bin"), "--image", dir.path("img.bin"), "--layout", dir.path("l.txt"),
       "--include", "bios", "--include", "data", "--wire-log", dir.path("w.jsonl")}));
  ASSERT_EQ(result.exit_status, 0) << result.err;

  // The two included regions written as half-open ranges. data runs to the end of the part, so it
  // needs no upper bound.
  auto inside = [](uint32_t at) { return (at >= 0x1000 && at < 0x8000) || at >= 0xC000; };
  const std::vector<uint8_t> image = ReadBytes(dir.path("img.bin"));
  // The loop below indexes up to kPartSize, so a shorter file must stop the test here.
  ASSERT_EQ(image.size(), kPartSize);
  for (uint32_t at = 0; at < kPartSize; ++at)
    ASSERT_EQ(image[at], inside(at) ? file[at] : old_image[at]) << "offset " << at;
  const auto commands = OperationCommands(dir.path("w.jsonl"));
  // A missing log gives an empty list, and the loop below would then pass without checking
  // anything.
  EXPECT_FALSE(commands.empty());
  for (const auto& [opcode, address] : commands)
    EXPECT_TRUE(inside(address)) << "opcode " << opcode << " at " << address;

  // verify compares the included regions only: the rest differs from FILE.
  const auto verified = RunFlashsim(
      OnSmallPart({"verify", dir.path("f.bin"), "--image", dir.path("img.bin"), "--layout",
                   dir.path("l.txt"), "--include", "bios", "--include", "data", "--json"}));
  EXPECT_EQ(verified.exit_status, 0) << verified.err;
  // bios has 0x7000 bytes and data 0x4000, together 0xB000 or 45056.
  EXPECT_EQ(verified.json()["length"], 0x7000 + 0x4000);
  // The counterpart without a layout compares the whole part and fails, which shows that the
  // regions left out do differ from the file.
  EXPECT_EQ(RunFlashsim(OnSmallPart({"verify", dir.path("f.bin"), "--image", dir.path("img.bin")}))
                .exit_status,
            1);

  // read writes a part-sized file: the region's bytes, 0xFF elsewhere.
  const auto read =
      RunFlashsim(OnSmallPart({"read", "--image", dir.path("img.bin"), "--layout",
                               dir.path("l.txt"), "--include", "me", "--out", dir.path("r.bin")}));
  ASSERT_EQ(read.exit_status, 0) << read.err;
  const std::vector<uint8_t> bytes = ReadBytes(dir.path("r.bin"));
  ASSERT_EQ(bytes.size(), kPartSize);
  // me is 0x8000 to 0xBFFF. The write above left it alone, so it still holds the old image's
  // bytes.
  for (uint32_t at = 0; at < kPartSize; ++at)
    ASSERT_EQ(bytes[at], at >= 0x8000 && at < 0xC000 ? old_image[at] : 0xFF) << "offset " << at;
}

// A layout is hostile input: each mistake is one line, exit 2, before the
// board is built, and the image is as it was.
struct LayoutRefusal {
  const char* name;
  std::string layout;
  // Region names, each passed with its own --include.
  Args includes;
  const char* command;  // write, read or verify
  const char* says;
};
void PrintTo(const LayoutRefusal& c, std::ostream* os) { *os << c.name; }

// In Overlap both regions claim 0x1000 to 0x1FFF. PastThePart ends at 0x10000, one past the last
// byte, 0xFFFF. HugeNumber needs more than 64 bits. WriteNotOnBlocks covers 0x800 bytes, half of a
// 0x1000 block; its lines are well formed, so the refusal comes from the command being a write.
const LayoutRefusal kLayoutRefusals[] = {
    {"Overlap", "0:1fff a\n1000:2fff b\n", {"a"}, "write", "overlaps"},
    {"StartAfterEnd", "2000:1fff a\n", {"a"}, "write", "after END"},
    {"PastThePart", "0:10000 a\n", {"a"}, "read", "past the part"},
    {"UnknownInclude", "0:fff a\n", {"b"}, "verify", "no region 'b'"},
    {"DuplicateName", "0:fff a\n1000:1fff a\n", {"a"}, "write", "named twice"},
    {"LongLine", "0:fff " + std::string(300, 'n') + "\n", {"a"}, "write", "longer than"},
    {"NoColon", "0 fff a\n", {"a"}, "write", "START:END NAME"},
    {"NoName", "0:fff\n", {"a"}, "write", "START:END NAME"},
    {"TwoNames", "0:fff a b\n", {"a"}, "write", "START:END NAME"},
    {"NotHex", "0:0xfffg a\n", {"a"}, "write", "START:END NAME"},
    {"ControlInName", "0:fff a\x01\n", {"a"}, "write", "START:END NAME"},
    {"HugeNumber", "0:100000000000000000 a\n", {"a"}, "write", "START:END NAME"},
    {"IncludeWithoutLayout", "", {"a"}, "write", "needs --layout"},
    {"LayoutWithoutInclude", "0:fff a\n", {}, "write", "needs --include"},
    {"WriteNotOnBlocks", "0:7ff a\n", {"a"}, "write", "whole erase blocks"},
};

class FlashsimLayoutRefusalTest : public testing::TestWithParam<LayoutRefusal> {};

TEST_P(FlashsimLayoutRefusalTest, Run_BadLayout_RefusedExit2) {
  const LayoutRefusal& c = GetParam();
  ScratchDir dir;
  const std::vector<uint8_t> image = flashsim_test::PatternBytes(kPartSize, 31);
  WriteBytes(dir.path("img.bin"), image);
  WriteBytes(dir.path("f.bin"), flashsim_test::PatternBytes(kPartSize, 32));
  WriteText(dir.path("l.txt"), c.layout);
  Args args = {c.command};
  // write and verify take a file to work from; read does not.
  if (std::string(c.command) != "read") args.push_back(dir.path("f.bin"));
  args.insert(args.end(), {"--image", dir.path("img.bin")});
  // An empty layout stands for no --layout option at all, which IncludeWithoutLayout needs.
  if (!c.layout.empty()) args.insert(args.end(), {"--layout", dir.path("l.txt")});
  for (const std::string& name : c.includes) args.insert(args.end(), {"--include", name});
  const auto result = RunFlashsim(OnSmallPart(args));
  EXPECT_EQ(result.exit_status, 2) << result.err;
  EXPECT_EQ(result.err_lines(), 1u) << result.err;
  EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
  // Most of these cases are writes, so an unchanged image shows that the refusal came before any
  // of the new file was stored.
  EXPECT_TRUE(ReadBytes(dir.path("img.bin")) == image);
}

INSTANTIATE_TEST_SUITE_P(Refusals, FlashsimLayoutRefusalTest, testing::ValuesIn(kLayoutRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// read without LENGTH reads to the end of the part, without ADDRESS the whole
// part; numbers take size suffixes.
TEST(FlashsimReadDefaultsTest, Read_LeftOutArguments_ToTheEndOfThePart) {
  ScratchDir dir;
  const std::vector<uint8_t> image = flashsim_test::PatternBytes(kPartSize, 41);
  WriteBytes(dir.path("img.bin"), image);
  struct Case {
    Args arguments;
    uint32_t from;
    uint32_t length;
  };
  // 60K is 60 * 1024 = 0xF000, so it must read the same last 0x1000 bytes as the case before it.
  // 4KiB is 0x1000 and 1K is 0x400.
  for (const Case& c : {Case{{}, 0, kPartSize}, Case{{"0xF000"}, 0xF000, 0x1000},
                        Case{{"60K"}, 0xF000, 0x1000}, Case{{"4KiB", "1K"}, 0x1000, 0x400}}) {
    Args args = {"read"};
    args.insert(args.end(), c.arguments.begin(), c.arguments.end());
    // The cases share one output file, and the first read is the longest. The exact comparison
    // below therefore also fails if a shorter read leaves older bytes behind.
    args.insert(args.end(), {"--image", dir.path("img.bin"), "--out", dir.path("r.bin")});
    const auto result = RunFlashsim(OnSmallPart(args));
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_TRUE(ReadBytes(dir.path("r.bin")) ==
                std::vector<uint8_t>(image.begin() + c.from, image.begin() + c.from + c.length))
        << testing::PrintToString(c.arguments);
  }
  // 64K is a valid number but lies one past the last byte, so nothing is left to read. The second
  // case gives an address without a length, which is accepted above but must be refused with
  // --memory.
  for (const Args& refused : {Args{"read", "64K"}, Args{"read", "0x100", "--memory"}}) {
    const auto result = RunFlashsim(OnSmallPart(refused));
    EXPECT_EQ(result.exit_status, 2) << testing::PrintToString(refused);
    EXPECT_EQ(result.err_lines(), 1u) << result.err;
  }
}

}  // namespace
