// The board's fault set: the "NAME[=VALUE]" parser, its errors, and that the
// faults change nothing until the board arms them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim/Board.h"
#include "sim/Faults.h"

namespace sim {
namespace {

struct ParseCase {
  const char* name;
  std::vector<const char*> texts;
  std::vector<std::string> described;  // DescribeFaults of the result
};

void PrintTo(const ParseCase& c, std::ostream* out) { *out << c.name; }

class FaultParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(FaultParseTest, AddFault_ValidText_SetsTheFaultNamed) {
  Faults faults;
  for (const char* text : GetParam().texts) AddFault(text, faults);
  EXPECT_THAT(DescribeFaults(faults), testing::ElementsAreArray(GetParam().described));
  // What DescribeFaults gives parses back to the same set.
  Faults again;
  for (const std::string& text : DescribeFaults(faults)) AddFault(text, again);
  EXPECT_EQ(again, faults);
}

INSTANTIATE_TEST_SUITE_P(
    Names, FaultParseTest,
    testing::Values(
        ParseCase{"BusyAtStart", {"busy-at-start=1500"}, {"busy-at-start=1500"}},
        ParseCase{"StatusForms", {"status=0x00"}, {"status=0x00"}},
        ParseCase{"StatusOnes", {"status=0xff"}, {"status=0xFF"}},
        ParseCase{"StatusRandom", {"status=random"}, {"status=random"}},
        ParseCase{"IgnoreOnceAlways",
                  {"erase-ignored=once", "program-ignored=always"},
                  {"erase-ignored=once", "program-ignored=always"}},
        ParseCase{"StuckBitsRepeat",
                  {"stuck0=0x10:3", "stuck0=16:0", "stuck1=0x20:7"},
                  {"stuck0=0x10:3", "stuck0=0x10:0", "stuck1=0x20:7"}},
        ParseCase{"LaterValueWins", {"line-size=0", "line-size=24"}, {"line-size=24"}},
        ParseCase{"Flags",
                  {"never-ready", "wel-stuck", "partial-erase", "partial-program",
                   "controller-stuck", "controller-never-done", "no-cache-maintenance"},
                  {"never-ready", "wel-stuck", "partial-erase", "partial-program",
                   "controller-stuck", "controller-never-done", "no-cache-maintenance"}},
        ParseCase{"PowerLoss", {"power-loss=12"}, {"power-loss=12"}}),
    [](const testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

TEST(FaultParseErrorTest, AddFault_BadText_ThrowsNamingTheProblem) {
  const std::pair<const char*, const char*> cases[] = {
      {"no-such", "no such fault"},
      {"never-ready=1", "takes no value"},
      {"busy-at-start", "needs a value"},
      {"busy-at-start=", "needs a value"},
      {"busy-at-start=-1", "not a number"},
      {"status=0x01", "0x00, 0xFF or random"},
      {"erase-ignored=twice", "once or always"},
      {"stuck0=0x10", "OFFSET:BIT"},
      {"stuck1=0x10:8", "larger than 7"},
      {"line-size=12", "units of 8"},
      {"line-size=2048", "larger than 2040"},
  };
  for (const auto& [text, why] : cases) {
    Faults faults;
    try {
      AddFault(text, faults);
      ADD_FAILURE() << text << " was accepted";
    } catch (const FaultError& e) {
      EXPECT_THAT(e.what(), testing::HasSubstr(why)) << text;
      EXPECT_THAT(e.what(), testing::HasSubstr(text)) << text;
    }
    EXPECT_TRUE(faults.none()) << text;
  }
}

TEST(FaultCatalogueTest, FaultCatalogue_EveryName_ParsesWithItsValueForm) {
  for (const FaultInfo& f : FaultCatalogue()) {
    std::string text = f.name;
    const std::string form = f.value;
    if (form == "US" || form == "N") text += "=8";
    else if (form == "OFFSET:BIT") text += "=0:0";
    else if (!form.empty()) text += "=" + form.substr(0, form.find('|'));
    Faults faults;
    EXPECT_NO_THROW(AddFault(text, faults)) << text;
    EXPECT_FALSE(faults.none()) << text;
    EXPECT_STRNE(f.description, "");
  }
}

TEST(BoardFaultsTest, ArmFaults_NotCalled_BoardStaysHealthy) {
  BoardConfig config;
  AddFault("never-ready", config.faults);
  AddFault("stuck0=0:0", config.faults);
  Board board(config);
  EXPECT_FALSE(board.flash().busy());
  EXPECT_EQ(board.flash().contents()[0], 0xFF);
  board.ArmFaults();
  EXPECT_TRUE(board.flash().busy());
  EXPECT_EQ(board.flash().contents()[0], 0xFE);
  EXPECT_EQ(board.armed_faults(), config.faults);
}

TEST(BoardFaultsTest, ArmFaults_BusyAtStart_BusyForThatLongFromArming) {
  BoardConfig config;
  AddFault("busy-at-start=250", config.faults);
  Board board(config);
  board.clock().advance(1'000'000);
  board.ArmFaults();
  EXPECT_TRUE(board.flash().busy());
  board.clock().advance(249'999);
  EXPECT_TRUE(board.flash().busy());
  board.clock().advance(1);
  EXPECT_FALSE(board.flash().busy());
}

TEST(BoardFaultsTest, ArmFaults_LineSize_CpuidReportsIt) {
  BoardConfig config;
  AddFault("line-size=24", config.faults);
  Board board(config);
  board.ArmFaults();
  uint32_t ebx = 0;
  uint32_t edx = 0;
  board.Cpuid1(&ebx, &edx);
  EXPECT_EQ((ebx >> 8) & 0xFF, 3u);
  EXPECT_NE(edx & (1u << 19), 0u);  // the flush instruction is still there
}

}  // namespace
}  // namespace sim
