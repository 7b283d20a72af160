// flashsim's command-line conventions: --version, help per command, unknown
// commands and options a command does not use.
#include <gtest/gtest.h>

#include "tools/FlashsimProcess.h"

namespace {

using flashsim_test::RunFlashsim;

// Runs flashsim on fixed command lines and looks for phrases in its two output streams, then
// checks verify against real files. The usage table covers help, version and refused options; each
// row goes through one test body, which also holds every exit status 2 to a single line on stderr.
// The verify test makes its own part image and compares it first with an equal file, then with a
// changed one.
struct UsageCase {
  // Used unchanged as the test's name, so it must be unique and free of spaces and punctuation.
  const char* name;
  std::vector<std::string> args;
  // A 2 also switches on the one-line check on stderr.
  int exit_status;
  // Searched in stdout only, err_has in stderr only; an empty list checks nothing.
  std::vector<std::string> out_has;
  std::vector<std::string> err_has;
  // Keeps a command's help to its own options: erase --help must not list --out, which erase
  // refuses.
  std::vector<std::string> out_lacks;
};
void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

// The x.bin named in two rows is never created, as the option itself is refused. The two
// list-chips rows show that it takes --json but no board option.
const UsageCase kUsageCases[] = {
    {"Version", {"--version"}, 0, {"flashsim 1.", "schema_version 1"}, {}, {}},
    {"UnknownCommand", {"--chip", "W25Q128JV", "reed", "0", "16"}, 2, {}, {"unknown command 'reed'"}, {}},
    {"NoCommand", {"--json"}, 2, {}, {"subcommand is required"}, {}},
    {"MainHelp", {"--help"}, 0, {"--window-regs", "--wire-log", "verify FILE"}, {}, {}},
    {"CommandHelp",
     {"erase", "--help"},
     0,
     {"ADDRESS", "SIZE", "--memory", "flashsim --help"},
     {},
     {"--window-regs", "--setup-byte", "--out"}},
    {"VerifyHelp", {"verify", "--help"}, 0, {"FILE", "flashsim --help"}, {}, {"--memory"}},
    {"OutForErase", {"erase", "0", "0x1000", "--out", "x.bin"}, 2, {}, {"--out is not used by erase"}, {}},
    {"MemoryForUnprotect", {"unprotect", "--memory"}, 2, {}, {"--memory is not used by unprotect"}, {}},
    {"BoardOptionForListChips",
     {"--image", "x.bin", "list-chips"},
     2,
     {},
     {"--image is not used by list-chips"},
     {}},
    {"JsonForListChips", {"list-chips", "--json"}, 0, {"\"jedec_id\""}, {}, {}},
};

class FlashsimUsageTest : public testing::TestWithParam<UsageCase> {};

TEST_P(FlashsimUsageTest, CommandLine_ExitStatusAndMessages) {
  const UsageCase& c = GetParam();
  const auto result = RunFlashsim(c.args);
  EXPECT_EQ(result.exit_status, c.exit_status) << result.out << result.err;
  for (const std::string& part : c.out_has)
    EXPECT_NE(result.out.find(part), std::string::npos) << part << " in\n" << result.out;
  for (const std::string& part : c.err_has)
    EXPECT_NE(result.err.find(part), std::string::npos) << part << " in\n" << result.err;
  for (const std::string& part : c.out_lacks)
    EXPECT_EQ(result.out.find(part), std::string::npos) << part << " in\n" << result.out;
  // A refusal has to be one line, without the help text after it.
  if (c.exit_status == 2) {
    EXPECT_EQ(result.err_lines(), 1u) << result.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Usage, FlashsimUsageTest, testing::ValuesIn(kUsageCases),
                         [](const auto& info) { return std::string(info.param.name); });

// verify: identical part, exit 0; one changed byte, exit 1 with its offset
// and the count.
TEST(FlashsimVerifyTest, Verify_OneByteChanged_FirstOffsetCountExit1) {
  flashsim_test::ScratchDir dir;
  const std::vector<uint8_t> image = flashsim_test::PatternBytes(65536, 51);
  flashsim_test::WriteBytes(dir.path("image.bin"), image);
  // A separate file, as verify refuses its own image as FILE.
  flashsim_test::WriteBytes(dir.path("same.bin"), image);
  std::vector<uint8_t> other = image;
  // Flipping a bit with XOR changes the byte whatever the pattern holds there. Two bytes change,
  // so the count must be 2 and the first offset the lower one, 0x1234.
  other[0x1234] ^= 0x01;
  other[0x8000] ^= 0x80;
  flashsim_test::WriteBytes(dir.path("other.bin"), other);
  // Shared by both runs, so they differ in FILE alone.
  const std::vector<std::string> board = {"--jedec-id", "EF4010", "--size", "65536", "--json",
                                          "--image", dir.path("image.bin")};
  std::vector<std::string> same = {"verify", dir.path("same.bin")};
  same.insert(same.end(), board.begin(), board.end());
  const auto ok = RunFlashsim(same);
  EXPECT_EQ(ok.exit_status, 0) << ok.err;
  EXPECT_EQ(ok.json()["differences"], 0);
  // Null rather than 0, which would be a valid offset.
  EXPECT_TRUE(ok.json()["first_difference"].is_null());

  std::vector<std::string> differ = {"verify", dir.path("other.bin")};
  differ.insert(differ.end(), board.begin(), board.end());
  const auto bad = RunFlashsim(differ);
  // A difference is a result, so it exits with 1; 2 is for refused command lines.
  EXPECT_EQ(bad.exit_status, 1);
  EXPECT_EQ(bad.json()["differences"], 2);
  EXPECT_EQ(bad.json()["first_difference"], 0x1234);
  EXPECT_EQ(bad.json()["result"], false);
  // The JSON holds the offset as a number, while stderr must show it in hexadecimal.
  EXPECT_NE(bad.err.find("0x1234"), std::string::npos) << bad.err;
  // Neither run may have changed the image.
  EXPECT_TRUE(flashsim_test::ReadBytes(dir.path("image.bin")) == image);
}

}  // namespace
