// The updater's plan: which blocks to skip, erase and program, and the byte
// ranges handed to ProgramFlash.
#include <gtest/gtest.h>

#include <vector>

#include "tools/flashsim/WritePlan.h"

namespace {

using flashsim::BlockAction;
using flashsim::ByteSpan;
using flashsim::ClassifyBlock;
using flashsim::PlanRegion;

struct ClassifyCase {
  uint8_t current;
  uint8_t desired;
  BlockAction action;
};

std::string CaseName(const ClassifyCase& c) {
  char text[32];
  std::snprintf(text, sizeof(text), "From%02X_To%02X", c.current, c.desired);
  return text;
}
void PrintTo(const ClassifyCase& c, std::ostream* os) { *os << CaseName(c); }

class ClassifyBlockTest : public ::testing::TestWithParam<ClassifyCase> {};

// One byte of a 16-byte block differs from the rest, which already match.
TEST_P(ClassifyBlockTest, ClassifyBlock_OneByteChange_EraseOnlyWhenABitRises) {
  std::vector<uint8_t> current(16, 0x5A);
  std::vector<uint8_t> desired = current;
  current[7] = GetParam().current;
  desired[7] = GetParam().desired;
  EXPECT_EQ(ClassifyBlock(current, desired), GetParam().action);
}

INSTANTIATE_TEST_SUITE_P(Bits, ClassifyBlockTest,
                         ::testing::Values(ClassifyCase{0x33, 0x33, BlockAction::kUnchanged},
                                           ClassifyCase{0xFF, 0x00, BlockAction::kProgram},
                                           ClassifyCase{0xF0, 0x30, BlockAction::kProgram},
                                           ClassifyCase{0x00, 0xFF, BlockAction::kErase},
                                           ClassifyCase{0x00, 0x01, BlockAction::kErase},
                                           ClassifyCase{0xF0, 0x0F, BlockAction::kErase}),
                         [](const auto& info) { return CaseName(info.param); });

// The change sits anywhere in a block whose length is no multiple of the
// word or the run the classification takes at once: a rising bit is found,
// and a byte that only loses bits is not taken for one, at every place.
TEST(ClassifyBlockPlacesTest, ClassifyBlock_ChangeAnywhere_SeenWhereItIs) {
  for (const size_t at : {0u, 7u, 8u, 31u, 32u, 63u, 64u, 95u, 96u, 99u}) {
    SCOPED_TRACE(at);
    std::vector<uint8_t> current(100, 0x5A);
    std::vector<uint8_t> desired = current;
    current[at] = 0x00;
    desired[at] = 0x01;
    EXPECT_EQ(ClassifyBlock(current, desired), BlockAction::kErase);
    current[at] = 0xFF;
    EXPECT_EQ(ClassifyBlock(current, desired), BlockAction::kProgram);
  }
}

constexpr uint32_t k4K = 0x1000;
constexpr uint32_t k64K = 0x10000;

TEST(PlanRegionTest, PlanRegion_Identical_NothingToDo) {
  std::vector<uint8_t> data(k64K, 0x12);
  const auto plan = PlanRegion(data, data, k4K, 64, true);
  EXPECT_TRUE(plan.erases.empty());
  EXPECT_TRUE(plan.programs.empty());
  EXPECT_EQ(plan.blocks_unchanged, 16u);
  EXPECT_EQ(plan.blocks_erased + plan.blocks_programmed, 0u);
}

TEST(PlanRegionTest, PlanRegion_EveryBlockNeedsErase_OneEraseOverTheRegion) {
  std::vector<uint8_t> current(k64K, 0x00);
  std::vector<uint8_t> desired(k64K, 0xA5);
  const auto grouped = PlanRegion(current, desired, k4K, 64, true);
  EXPECT_EQ(grouped.erases, (std::vector<ByteSpan>{{0, k64K}}));
  EXPECT_EQ(grouped.programs, (std::vector<ByteSpan>{{0, k64K}}));
  EXPECT_EQ(grouped.blocks_erased, 16u);
  EXPECT_EQ(grouped.blocks_programmed, 16u);

  const auto single = PlanRegion(current, desired, k4K, 64, false);
  ASSERT_EQ(single.erases.size(), 16u);
  EXPECT_EQ(single.erases[15], (ByteSpan{15 * k4K, k4K}));
}

TEST(PlanRegionTest, PlanRegion_SomeBlocksNeedErase_OnlyThoseAreErased) {
  std::vector<uint8_t> current(k64K, 0x00);
  std::vector<uint8_t> desired = current;
  desired[3 * k4K + 5] = 0x80;  // block 3: a bit rises
  desired[9 * k4K] = 0xFF;      // block 9: a whole byte rises
  const auto plan = PlanRegion(current, desired, k4K, 64, true);
  EXPECT_EQ(plan.erases, (std::vector<ByteSpan>{{3 * k4K, k4K}, {9 * k4K, k4K}}));
  // After its erase block 3 needs everything that is not 0xFF, which is all of
  // it; block 9 the same except its first byte, which stays erased.
  EXPECT_EQ(plan.programs, (std::vector<ByteSpan>{{3 * k4K, k4K}, {9 * k4K + 1, k4K - 1}}));
  EXPECT_EQ(plan.blocks_unchanged, 14u);
  EXPECT_EQ(plan.blocks_erased, 2u);
  EXPECT_EQ(plan.blocks_programmed, 2u);
}

TEST(PlanRegionTest, PlanRegion_ProgramOnlyChanges_RangesCoverChangedBytesPerPiece) {
  std::vector<uint8_t> current(k4K, 0xFF);
  std::vector<uint8_t> desired = current;
  desired[10] = 0x00;
  desired[20] = 0x7F;  // same 64-byte piece as byte 10
  desired[100] = 0x01;
  desired[127] = 0x01;  // piece 64..127: bytes 100 to 127
  desired[128] = 0x01;  // next piece touches: merged with the previous range
  const auto plan = PlanRegion(current, desired, k4K, 64, false);
  EXPECT_TRUE(plan.erases.empty());
  EXPECT_EQ(plan.programs, (std::vector<ByteSpan>{{10, 11}, {100, 29}}));
  EXPECT_EQ(plan.blocks_programmed, 1u);
}

TEST(PlanRegionTest, PlanRegion_BytePrograms_OnlyTheChangedBytes) {
  std::vector<uint8_t> current(k4K, 0xFF);
  std::vector<uint8_t> desired = current;
  desired[10] = 0x00;
  desired[12] = 0x00;
  desired[13] = 0x00;
  const auto plan = PlanRegion(current, desired, k4K, 1, false);
  EXPECT_EQ(plan.programs, (std::vector<ByteSpan>{{10, 1}, {12, 2}}));
}

TEST(PlanRegionTest, PlanRegion_EraseToAllFF_ErasedNotProgrammed) {
  std::vector<uint8_t> current(k4K, 0x00);
  std::vector<uint8_t> desired(k4K, 0xFF);
  const auto plan = PlanRegion(current, desired, k4K, 64, false);
  EXPECT_EQ(plan.erases, (std::vector<ByteSpan>{{0, k4K}}));
  EXPECT_TRUE(plan.programs.empty());
  EXPECT_EQ(plan.blocks_erased, 1u);
  EXPECT_EQ(plan.blocks_programmed, 0u);
}

}  // namespace
