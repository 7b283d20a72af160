// The two commands sent straight from a command set: the identification read
// (the value it packs, and its bare shape on the wire) and Write Enable (from
// the active set, before and after identification).
#include <gtest/gtest.h>

#include "BootProbe.h"
#include "identify/Identify.h"

namespace identify_test {
namespace {

struct ReadIdCase {
  const char* label;
  const FLASH_COMMAND_SET* set;
  std::array<uint8_t, 3> answer9f;
  std::array<uint8_t, 3> answer90;
  uint8_t opcode;
  uint32_t value;
};

// Without this, GoogleTest would print the case as raw bytes, pointers included.
void PrintTo(const ReadIdCase& c, std::ostream* os) { *os << c.label; }

// The first reply byte lands lowest: 0xEF, 0x40, 0x18 become 0xEF + 0x4000 + 0x180000 =
// 0x001840EF. The Sst25Lf row gives 0x9F a valid but different answer, so a read with the wrong
// opcode would return that value instead of 0x00BF44BF.
const ReadIdCase kReadIdCases[] = {
    {"Winbond", &gJedecGenericCommandSet, {0xEF, 0x40, 0x18}, {0xFF, 0xFF, 0xFF}, 0x9F, 0x001840EF},
    {"Floating",
     &gJedecGenericCommandSet,
     {0xFF, 0xFF, 0xFF},
     {0xFF, 0xFF, 0xFF},
     0x9F,
     0x00FFFFFF},
    {"Low", &gAtmelAdestoCommandSet, {0x00, 0x00, 0x00}, {0xFF, 0xFF, 0xFF}, 0x9F, 0},
    {"Esmt", &gEsmtSst25VfCommandSet, {0x8C, 0x21, 0x17}, {0xFF, 0xFF, 0xFF}, 0x9F, 0x0017218C},
    {"Sst25Lf", &gSst25LfCommandSet, {0xEF, 0x40, 0x18}, {0xBF, 0x44, 0xBF}, 0x90, 0x00BF44BF},
};

class SpiReadIdTest : public testing::TestWithParam<ReadIdCase> {};

// The module entry is not run, so the opcode can only come from the set passed in.
TEST_P(SpiReadIdTest, SpiReadId_ThreeReplyBytes_PackedFirstLowestTopByteZero) {
  const ReadIdCase& c = GetParam();
  sim::BoardConfig config;
  config.chip = PartAnswering(c.answer9f, c.answer90);
  engine::HostBoard board(config);

  // All four bytes start non-zero, so a top byte left unwritten would show as 0xA5, and the
  // all-zero answer cannot pass by accident.
  UINT32 id = 0xA5A5A5A5;
  // Success is expected for the all-0xFF and all-zero answers too, so the return value does not
  // tell whether a part is present.
  EXPECT_TRUE(SpiReadId(c.set, &id));
  EXPECT_EQ(id, c.value);

  // Stops the test here when the log is empty, because the next line takes its first entry.
  ASSERT_EQ(board.wire_log().size(), 1u);
  const sim::SpiTransaction& t = board.wire_log()[0];
  EXPECT_EQ(t.opcode, c.opcode);
  EXPECT_EQ(t.address_bytes, 0);  // no address or dummy byte, 0x90 included
  EXPECT_FALSE(t.address.has_value());
  EXPECT_TRUE(t.tx.empty());
  EXPECT_EQ(t.rx.size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Answers, SpiReadIdTest, testing::ValuesIn(kReadIdCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(SpiWriteEnableTest, SpiWriteEnable_BeforeIdentification_SendsZeroOpcode) {
  engine::HostBoard board(sim::BoardConfig{});
  SpiWriteEnable();
  ASSERT_EQ(board.wire_log().size(), 1u);
  EXPECT_EQ(board.wire_log()[0].opcode, 0x00);
  EXPECT_TRUE(board.wire_log()[0].rx.empty());
  EXPECT_EQ(board.flash().status() & 0x02, 0);  // the latch stays clear
}

struct FamilyPart {
  const char* family;
  std::array<uint8_t, 3> answer9f;
  std::array<uint8_t, 3> answer90;
};

void PrintTo(const FamilyPart& c, std::ostream* os) { *os << c.family; }

// Each row leads identification to a different family set. The last is silent on 0x9F, so only its
// 0x90 answer can match.
const FamilyPart kOnePartPerFamily[] = {
    {"EsmtSst25Vf", {0xBF, 0x25, 0x4B}, {0xFF, 0xFF, 0xFF}},
    {"JedecGeneric", {0xEF, 0x40, 0x18}, {0xFF, 0xFF, 0xFF}},
    {"AtmelAdesto", {0x1F, 0x47, 0x01}, {0xFF, 0xFF, 0xFF}},
    {"Sst25Lf", {0xFF, 0xFF, 0xFF}, {0xBF, 0x44, 0xBF}},
};

class SpiWriteEnableAfterIdTest : public testing::TestWithParam<FamilyPart> {};

TEST_P(SpiWriteEnableAfterIdTest, SpiWriteEnable_AfterIdentification_SetsPartLatchWith06) {
  const FamilyPart& p = GetParam();
  sim::BoardConfig config;
  config.chip = PartAnswering(p.answer9f, p.answer90);
  engine::HostBoard board(config);
  board.RunModuleEntry();
  // Without a match no family set would be active, and the opcode check below would fail for an
  // unrelated reason.
  ASSERT_NE(gDetectedDevice, nullptr);
  // Drops the identification commands, so the count below covers Write Enable alone.
  board.clear_logs();

  SpiWriteEnable();
  ASSERT_EQ(board.wire_log().size(), 1u);  // no ready poll follows
  const sim::SpiTransaction& t = board.wire_log()[0];
  EXPECT_EQ(t.opcode, 0x06);
  EXPECT_EQ(t.address_bytes, 0);
  EXPECT_TRUE(t.tx.empty());
  EXPECT_TRUE(t.rx.empty());
  // Read from the simulated part itself, which shows that it accepted the command and adds nothing
  // to the wire log.
  EXPECT_EQ(board.flash().status() & 0x02, 0x02);
}

INSTANTIATE_TEST_SUITE_P(EveryFamily, SpiWriteEnableAfterIdTest,
                         testing::ValuesIn(kOnePartPerFamily),
                         [](const auto& info) { return std::string(info.param.family); });

}  // namespace
}  // namespace identify_test
