// flashsim's command line: how numbers and IDs are read, and that every bad
// option or value is one line on stderr with exit status 2, before anything
// runs.
#include <gtest/gtest.h>

#include <cctype>
#include <sstream>

#include "sim/Faults.h"
#include "tools/FlashsimProcess.h"
#include "tools/flashsim/BoardOptions.h"
#include "tools/flashsim/Flashsim.h"

namespace {

using flashsim::ParseNumber;

// An empty value means the text must be refused, which differs from a value of 0: "0" expects an
// optional holding 0, while "0x" expects no value.
struct NumberCase {
  const char* text;
  std::optional<uint64_t> value;
};

// Test names take letters, digits and '_' only: the text spelt out.
std::string CaseName(const NumberCase& c) {
  // The fixed prefix keeps a name from starting with '_' or a digit. Spelling out signs and blanks
  // keeps names apart, since gtest wants them unique within a suite: "-1", "+1" and " 1" become
  // Text_Minus_1, Text_Plus_1 and Text_Space_1 rather than three times Text_1.
  std::string name = "Text";
  for (const char* p = c.text; *p != 0; ++p) {
    // The cast matters because isalnum is undefined for negative values other than EOF, and plain
    // char may be signed.
    if (std::isalnum(static_cast<unsigned char>(*p)))
      name += *p;
    else
      name += *p == '-' ? "_Minus_" : *p == '+' ? "_Plus_" : *p == ' ' ? "_Space_" : "_";
  }
  return c.text[0] == 0 ? "Empty" : name;
}
// gtest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// NumberCase. The quotes make an empty text or a leading blank visible in a failure message.
void PrintTo(const NumberCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class ParseNumberTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(ParseNumberTest, ParseNumber_Text_DecimalOrHexOrNothing) {
  EXPECT_EQ(ParseNumber(GetParam().text), GetParam().value) << GetParam().text;
}

// The long numbers sit on the 64-bit limit. 18446744073709551616 is 2^64, one more than fits.
// 18014398509481984 is 2^54, so its K suffix (x 2^10) gives 2^64 again and must be refused, while
// one less gives 2^64 - 1024, which fits. The check therefore has to cover the scaled value as
// well as the digits. In "0x10K" the suffix scales a hexadecimal 16, giving 16384.
INSTANTIATE_TEST_SUITE_P(
    Numbers, ParseNumberTest,
    ::testing::Values(
        NumberCase{"0", 0}, NumberCase{"4096", 4096}, NumberCase{"0x1000", 4096},
        NumberCase{"0X1f", 31}, NumberCase{"0xFFFFFFFF", 0xFFFFFFFFu},
        NumberCase{"010", 10},  // leading zero is still decimal
        NumberCase{"", std::nullopt}, NumberCase{"0x", std::nullopt},
        NumberCase{"-1", std::nullopt}, NumberCase{"+1", std::nullopt},
        NumberCase{" 1", std::nullopt}, NumberCase{"12a", std::nullopt},
        NumberCase{"0x1G", std::nullopt}, NumberCase{"18446744073709551616", std::nullopt},
        // Size suffixes, binary multiples only.
        NumberCase{"16M", 16u << 20}, NumberCase{"64KiB", 65536}, NumberCase{"4K", 4096},
        NumberCase{"1MiB", 1u << 20}, NumberCase{"0x10K", 16384}, NumberCase{"0K", 0},
        NumberCase{"K", std::nullopt}, NumberCase{"KiB", std::nullopt},
        NumberCase{"0xK", std::nullopt}, NumberCase{"4k", std::nullopt},
        NumberCase{"4KB", std::nullopt}, NumberCase{"4G", std::nullopt},
        NumberCase{"4 K", std::nullopt}, NumberCase{"4KK", std::nullopt},
        NumberCase{"4MiBK", std::nullopt}, NumberCase{"18014398509481984K", std::nullopt},
        NumberCase{"18014398509481983K", 18014398509481983ull * 1024}),
    [](const auto& info) { return CaseName(info.param); });

TEST(ParseIdTest, ParseHexBytes_IdText_BytesFirstFirst) {
  // The list in braces holds the byte counts accepted for that option: {3} takes six hex digits,
  // {2, 3} takes four or six. The 0x prefix is optional and does not count as digits.
  EXPECT_EQ(flashsim::ParseHexBytesOrThrow("--jedec-id", "EF4018", {3}),
            (std::vector<uint8_t>{0xEF, 0x40, 0x18}));
  EXPECT_EQ(flashsim::ParseHexBytesOrThrow("--jedec-id", "0xc84017", {3}),
            (std::vector<uint8_t>{0xC8, 0x40, 0x17}));
  EXPECT_EQ(flashsim::ParseHexBytesOrThrow("--id90", "BF43", {2, 3}),
            (std::vector<uint8_t>{0xBF, 0x43}));
  // Both texts have an odd number of digits, five and three, so the last byte is half given. That
  // must throw rather than be padded or cut to a count on the list.
  EXPECT_THROW(flashsim::ParseHexBytesOrThrow("--jedec-id", "EF401", {3}), flashsim::UsageError);
  EXPECT_THROW(flashsim::ParseHexBytesOrThrow("--id90", "BF4", {2, 3}), flashsim::UsageError);
}

TEST(ParseWindowRegsTest, ParseWindowRegs_StartEnd_TwoRegisters) {
  // The registers are read as hexadecimal without a prefix, unlike ParseNumber, where bare digits
  // are decimal. The second case shows that a short value and lower-case digits are accepted.
  EXPECT_EQ(flashsim::ParseWindowRegsOrThrow("FE00:FFFF"),
            std::make_pair(uint16_t{0xFE00}, uint16_t{0xFFFF}));
  EXPECT_EQ(flashsim::ParseWindowRegsOrThrow("0:ff80"),
            std::make_pair(uint16_t{0x0000}, uint16_t{0xFF80}));
}

// Runs flashsim in-process.
struct InProcess {
  // The tests below expect 0 or 2, so -1 cannot pass for a result.
  int status = -1;
  std::string out;
  std::string err;
};

// The string streams stand in for stdout and stderr. They are local to the call, so text from one
// run cannot reach the checks of the next.
InProcess RunInProcess(const std::vector<std::string>& args) {
  std::ostringstream out;
  std::ostringstream err;
  InProcess result;
  result.status = flashsim::RunFlashsim(args, out, err);
  result.out = out.str();
  result.err = err.str();
  return result;
}

class BadUsageTest : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(BadUsageTest, RunFlashsim_BadInput_OneLineOnStderrAndExit2) {
  const InProcess result = RunInProcess(GetParam());
  EXPECT_EQ(result.status, 2);
  // Counting newlines checks two things at once: the message is ended by a newline, and nothing
  // such as a usage text follows it on further lines.
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  EXPECT_TRUE(result.out.empty()) << result.out;
}

using Args = std::vector<std::string>;
// Several ranges miss by little. Two bytes from 0xFFFFFFFF put the second at 0x100000000, the
// first address past 4 GiB. The part ends at 0x1000000, so a length of 0x1000001 is one byte too
// long, 0xFFFFF0 + 0x20 ends 0x10 past it, and an erase at 0x1000000 starts just behind the last
// byte.
INSTANTIATE_TEST_SUITE_P(
    Options, BadUsageTest,
    ::testing::Values(
        Args{}, Args{"frobnicate"}, Args{"boot", "--bogus"}, Args{"boot", "extra"},
        Args{"boot", "--window-regs", "FF00"}, Args{"boot", "--window-regs", "GG00:FFFF"},
        Args{"boot", "--window-regs", "1FF00:FFFF"}, Args{"boot", "--chip", "NO-SUCH-PART"},
        Args{"boot", "--jedec-id", "EF40"}, Args{"boot", "--jedec-id", "EF40ZZ"},
        Args{"boot", "--jedec-id", "EF4018", "--id90", "EF"},
        Args{"boot", "--id90", "EF17"},  // --id90 without a generic part
        Args{"boot", "--jedec-id", "EF4018", "--chip", "W25Q128JV"},
        Args{"boot", "--jedec-id", "EF4018", "--size", "3000"},
        Args{"boot", "--size", "0x100000"},  // --size without a generic part
        Args{"boot", "--cmos", "0x100"}, Args{"boot", "--cmos", "abc"},
        Args{"boot", "--status", "-1"}, Args{"boot", "--setup-byte", "238"},
        Args{"boot", "--setup-byte", "238=256"}, Args{"boot", "--setup-byte", "2000=1"},
        Args{"boot", "--no-setup-variable", "--setup-byte", "238=0"},
        Args{"boot", "--setup-file", "/nonexistent/setup.bin"},
        Args{"read", "0x0", "--memory"},  // a CPU address range is given whole
        Args{"read", "zero", "16"}, Args{"read", "0", "0x100000000"},
        Args{"read", "0xFFFFFFFF", "2", "--memory"},  // beyond 4 GiB
        Args{"read", "0", "0x1000001"},               // longer than the part
        Args{"read", "0xFFFFF0", "0x20"},             // flash offsets past the part's end
        Args{"erase", "0x1000000", "0x1000"}, Args{"erase", "0x10000"},
        Args{"program", "0", "/nonexistent/data.bin"}, Args{"write", "/nonexistent/image.bin"}),
    [](const testing::TestParamInfo<Args>& info) {
      // The arguments with everything but letters and digits as '_'.
      std::string name = "Args";
      // The '_' before each argument marks where it starts, so {"boot", "--bogus"} becomes
      // Args_boot___bogus. Two command lines that differ in punctuation alone would get the same
      // name, which gtest rejects, so a new entry must differ in a letter, a digit or its length.
      for (const std::string& arg : info.param) {
        name += '_';
        for (char ch : arg) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      }
      return info.param.empty() ? std::string("NoArguments") : name;
    });

TEST(BoardOptionPlacementTest, RunFlashsim_OptionsBeforeOrAfterCommand_SameBoard) {
  // The fourth line puts options between the two positional arguments of read. The last gives
  // --window-regs twice and expects the later value to win; FF00 would give base 0xFF000000
  // instead.
  for (const Args& args :
       {Args{"--window-regs", "FE00:FFFF", "--json", "boot"},
        Args{"boot", "--window-regs", "FE00:FFFF", "--json"},
        Args{"--json", "boot", "--window-regs", "FE00:FFFF"},
        Args{"read", "0", "--window-regs", "FE00:FFFF", "4", "--json"},
        Args{"boot", "--window-regs", "FF00:FFFF", "--window-regs", "FE00:FFFF", "--json"}}) {
    std::string joined;
    for (const std::string& arg : args) joined += arg + " ";
    SCOPED_TRACE(joined);
    const InProcess result = RunInProcess(args);
    // This has to be an ASSERT: a refused command line leaves no JSON in result.out, and parsing
    // that would throw and hide the message from stderr.
    ASSERT_EQ(result.status, 0) << result.err;
    const auto j = nlohmann::json::parse(result.out);
    // The registers hold the top 16 bits of the first and last address, with the end included:
    // FE00 gives base 0xFE000000, and (0xFFFF - 0xFE00 + 1) x 0x10000 = 0x02000000 is the size.
    EXPECT_EQ(j["rom_window"]["base"], 0xFE000000u);
    EXPECT_EQ(j["rom_window"]["size"], 0x02000000u);
  }
}

TEST(HelpTest, RunFlashsim_Help_ListsCommandsAndBoardOptionsExit0) {
  const InProcess result = RunInProcess({"--help"});
  EXPECT_EQ(result.status, 0);
  for (const char* word : {"boot",
                           "list-chips",
                           "read",
                           "erase",
                           "program",
                           "unprotect",
                           "write",
                           "--window-regs",
                           "--chip",
                           "--jedec-id",
                           "--id90",
                           "--size",
                           "--cmos",
                           "--no-trigger",
                           "--setup-file",
                           "--setup-byte",
                           "--no-setup-variable",
                           "--no-variable-ppi",
                           "--no-pcd-ppi",
                           "--image",
                           "--status",
                           "--4byte-mode",
                           "--no-clflush",
                           "--json",
                           "--memory",
                           "--out"})
    EXPECT_NE(result.out.find(word), std::string::npos) << word;
}

// Everything a parse gives back, as text, for comparing two parses.
std::string Outcome(bool parsed, int status, const flashsim::CommandLine& line,
                    const std::string& out, const std::string& err) {
  // A field left out of this text is not compared, so a new member of CommandLine or BoardOptions
  // has to be added here for the parser test to notice it leaking. Byte-sized fields go through
  // int{}, as a stream would print them as characters.
  std::ostringstream text;
  const flashsim::BoardOptions& b = line.board;
  text << parsed << ' ' << status << " [" << out << "] [" << err << "] " << line.command << ' '
       << line.address << ' ' << line.length << ' ' << line.file << ' '
       << line.out_file.value_or("-") << ' ' << line.memory << " | " << b.window_start << ':'
       << b.window_end << ' ' << b.chip.value_or("-") << ' ' << b.jedec_id.has_value() << ' '
       << b.id90.has_value() << ' ' << b.size.value_or(0) << ' ' << int{b.cmos_7a} << ' '
       << b.trigger << ' ' << b.setup_file.value_or("-") << ' ' << b.setup_variable << ' '
       << b.variable_ppi << ' ' << b.pcd_ppi << ' ' << b.image.value_or("-") << ' '
       << int{b.power_on_status} << ' ' << b.four_byte_mode << ' ' << b.clflush << ' ' << b.json
       << ' ' << b.wire_log << ' ' << b.wire_log_file.value_or("-") << ' ' << b.vcd.value_or("-");
  // The bytes are printed under the check because reading an empty optional is undefined.
  if (b.jedec_id) text << ' ' << int{(*b.jedec_id)[0]} << int{(*b.jedec_id)[2]};
  for (const auto& [offset, value] : b.setup_bytes) text << " setup " << offset << '=' << int{value};
  for (const std::string& fault : sim::DescribeFaults(b.faults)) text << " fault " << fault;
  return text.str();
}

// One parser used for many command lines (as the fuzz target does) gives for
// each what a parser of its own gives: no option, value, command or error of
// one parse reaches the next. The lines alternate between setting much and
// setting nothing, and between success, refusal part-way and help.
TEST(CommandLineParserTest, Parse_ManyLinesOneParser_EachAsWithAFreshParser) {
  // No expected results are listed, because a fresh parser supplies them. A new line can be added
  // here whether it is accepted or refused.
  const std::vector<Args> lines = {
      {"read", "0x10", "4", "--memory", "--out", "x.bin", "--chip", "W25Q128JV", "--json",
       "--setup-byte", "238=0", "--fault", "wel-stuck", "--no-clflush", "--status", "0x1C"},
      {"boot"},
      {"--jedec-id", "EF4018", "--size", "0x100000", "--id90", "EF17", "erase", "0", "0x1000",
       "--window-regs", "FE00:FFFF", "--no-trigger", "--4byte-mode", "--no-wire-log"},
      {"erase", "0x10000"},
      {"list-chips"},
      {"program", "0", "data.bin", "--setup-byte", "237=1", "--setup-byte", "238=1", "--cmos",
       "0x11", "--fault", "busy-at-start=100", "--fault", "stuck0=0x10:3", "--vcd", "a.vcd"},
      {"unprotect", "--bogus"},
      {"write", "new.bin", "--image", "old.bin", "--no-setup-variable", "--no-pcd-ppi",
       "--no-variable-ppi", "--wire-log", "w.jsonl"},
      {"read", "0", "4", "--out"},
      {"erase", "--help"},
      {"--help"},
      {"--json", "read", "--help", "0"},
      {"verify", "img.bin"},
      {"--version"},
      {"read", "0", "4", "--fault", "no-such-fault"},
      {},
      {"boot", "--window-regs", "GG00:FFFF"},
      {"list-chips", "--json"},
      {"frobnicate"},
      {"list-chips", "--chip", "W25Q128JV"},
      {"boot", "--setup-file", "/nonexistent/setup.bin", "--chip", "W25Q256JV"},
  };
  // It lives outside both loops on purpose: declared inside, it would start clean for each line
  // and the test would prove nothing.
  flashsim::CommandLineParser reused;
  // Forwards, then backwards: each line follows two different ones.
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t n = 0; n < lines.size(); ++n) {
      const Args& args = lines[pass == 0 ? n : lines.size() - 1 - n];
      std::string joined;
      for (const std::string& arg : args) joined += arg + " ";
      SCOPED_TRACE(joined);
      // Both sides get new result objects, streams and a status of -1, so a difference can come
      // from nothing but state kept inside the reused parser. If a parse leaves the status alone,
      // -1 shows up on both sides.
      flashsim::CommandLine fresh_line, reused_line;
      std::ostringstream fresh_out, fresh_err, reused_out, reused_err;
      int fresh_status = -1, reused_status = -1;
      const bool fresh =
          flashsim::ParseCommandLine(args, fresh_line, fresh_out, fresh_err, fresh_status);
      const bool again = reused.Parse(args, reused_line, reused_out, reused_err, reused_status);
      // Comparing one string per side shows the differing field in the failure message, and EXPECT
      // lets the remaining lines run after a mismatch.
      EXPECT_EQ(Outcome(again, reused_status, reused_line, reused_out.str(), reused_err.str()),
                Outcome(fresh, fresh_status, fresh_line, fresh_out.str(), fresh_err.str()));
    }
  }
}

}  // namespace
