// Range erase, seen on the wire and in the part's contents: the steps and
// opcodes by erase block size, blank skipping, the retry limits, the 64 KiB to
// 4 KiB fallback, cache maintenance before verification, and that nothing
// outside the asked range changes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <tuple>
#include <utility>

#include "AccessFixture.h"
#include "access/Access.h"

namespace access_test {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;

// A 16 MiB part with 64 KiB sectors (identified with block size 0x10000).
sim::ChipInfo Part64KiBBlocks() { return Catalogued("S25FL128P"); }

// A 16 MiB part with 256 KiB sectors that 0xD8 clears whole (block size 0x40000).
sim::ChipInfo Part256KiBSectors() { return Catalogued("M25P128"); }

// A 1 MiB part that erases 256-byte pages with 0xDB (block size 0x100).
sim::ChipInfo PartWithPageErase() { return Catalogued("M25PE80"); }

// A 512 KiB part whose command set has no 64 KiB erase (block size 0x1000).
sim::ChipInfo PartWithout64KErase() { return Catalogued("AT25DF041A"); }

// A 64 MiB part with uniform 256 KiB sectors and no 64 KiB erase in its command
// set (block size 0x40000, Erase 0xD8).
sim::ChipInfo Part256KiBSectorsWithout64KErase() { return Catalogued("S25FS512S"); }

TEST(EraseRangeTest, EraseRange_WorkedExample_WriteEnableErase64KAndReadyPoll) {
  auto board = Boot({});  // 16 MiB part, 4 KiB blocks, 16 MiB window
  ASSERT_NE(gDetectedDevice, nullptr);
  ASSERT_EQ(gDetectedDevice->EraseBlockSize, 0x1000u);
  FillPattern(*board, 0x10000, 0x1000);  // one 4 KiB block holds data
  const std::vector<uint8_t> before = board->flash().contents();

  EXPECT_EQ(gDetectedDevice->EraseRange(0x10000, 0x10000, 0), EFI_SUCCESS);

  // The status reads first make sure no earlier command still runs.
  EXPECT_THAT(Wire(*board), ElementsAre("05", "06", "D8@010000", "05"));
  EXPECT_TRUE(AllErased(board->flash().contents(), 0x10000, 0x10000));
  EXPECT_THAT(ChangedOutside(before, board->flash().contents(), 0x10000, 0x10000),
              testing::IsEmpty());
  // The block is flushed before its blank check and again after the erase.
  EXPECT_EQ(board->cache_stats().line_flushes, 2 * 0x10000u / 64);
  EXPECT_EQ(board->cache_stats().fences, 2u);
}

struct StepCase {
  const char* name;
  sim::ChipInfo (*chip)();
  uint32_t block_size;  // what identification must have given
  uint32_t address;
  uint32_t size;
  std::vector<std::pair<uint32_t, uint32_t>> data;  // ranges holding data
  std::vector<std::string> changes;
};

void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

class EraseStepTest : public testing::TestWithParam<StepCase> {};

TEST_P(EraseStepTest, EraseRange_BlockSize_StepsAndOpcodesAsExpected) {
  const StepCase& c = GetParam();
  BoardSetup setup;
  setup.chip = c.chip();
  auto board = Boot(setup);
  ASSERT_NE(gDetectedDevice, nullptr);
  ASSERT_EQ(gDetectedDevice->EraseBlockSize, c.block_size);
  for (const auto& [from, length] : c.data) FillPattern(*board, from, length, 17);
  const std::vector<uint8_t> before = board->flash().contents();

  EXPECT_EQ(gDetectedDevice->EraseRange(c.address, c.size, 0), EFI_SUCCESS);

  EXPECT_THAT(Changes(*board), ElementsAreArray(c.changes));
  EXPECT_TRUE(AllErased(board->flash().contents(), c.address, c.size));
  EXPECT_THAT(ChangedOutside(before, board->flash().contents(), c.address, c.size),
              testing::IsEmpty());
}

sim::ChipInfo DefaultPart() { return sim::DefaultChip(); }

INSTANTIATE_TEST_SUITE_P(
    Steps, EraseStepTest,
    testing::Values(StepCase{"Block4K_128KAligned",
                             DefaultPart,
                             0x1000,
                             0x20000,
                             0x20000,
                             {{0x1F000, 0x22000}},
                             {"06", "D8@020000", "06", "D8@030000"}},
                    StepCase{"Block4K_68KAt64K",
                             DefaultPart,
                             0x1000,
                             0x10000,
                             0x11000,
                             {{0xF000, 0x13000}},
                             {"06", "D8@010000", "06", "20@020000"}},
                    StepCase{"Block4K_68KAt60K",
                             DefaultPart,
                             0x1000,
                             0xF000,
                             0x11000,
                             {{0xE000, 0x13000}},
                             {"06", "20@00F000", "06", "D8@010000"}},
                    StepCase{"Block4K_BlankStepSkipped",
                             DefaultPart,
                             0x1000,
                             0x10000,
                             0x12000,
                             {{0x20000, 0x1000}},
                             {"06", "20@020000"}},
                    StepCase{"Block64K_TwoBlocks",
                             Part64KiBBlocks,
                             0x10000,
                             0x10000,
                             0x20000,
                             {{0x0, 0x40000}},
                             {"06", "D8@010000", "06", "D8@020000"}},
                    // One 0xD8 clears the whole 256 KiB sector; the other three 64 KiB
                    // steps then read blank.
                    StepCase{"Block256K_OneSector",
                             Part256KiBSectors,
                             0x40000,
                             0x40000,
                             0x40000,
                             {{0x0, 0xC0000}},
                             {"06", "D8@040000"}},
                    // No 64 KiB erase in the command set: 4 KiB steps from the first
                    // call on, also at a 64 KiB-aligned address.
                    StepCase{"Block4K_No64KErase",
                             PartWithout64KErase,
                             0x1000,
                             0x10000,
                             0x10000,
                             {{0x10000, 0x2000}},
                             {"06", "20@010000", "06", "20@011000"}},
                    // The same on a 256 KiB-sector part: 4 KiB steps with the Erase
                    // opcode; the one sent clears the sector, the rest read blank.
                    StepCase{"Block256K_No64KErase",
                             Part256KiBSectorsWithout64KErase,
                             0x40000,
                             0x40000,
                             0x40000,
                             {{0x41000, 0x1000}},
                             {"06", "D8@041000"}},
                    // A 256-byte range: one 4 KiB step at the range start, whose page
                    // erase clears the range; the rest of the step already reads blank.
                    StepCase{"Block256_OnePage",
                             PartWithPageErase,
                             0x100,
                             0x1100,
                             0x100,
                             {{0x0, 0x1200}, {0x2100, 0x1000}},
                             {"06", "DB@001100"}}),
    [](const testing::TestParamInfo<StepCase>& info) { return std::string(info.param.name); });

TEST(EraseRangeTest, EraseRange_AlreadyBlank_OnlyTheReadyCheck) {
  auto board = Boot({});
  ASSERT_NE(gDetectedDevice, nullptr);
  EXPECT_EQ(gDetectedDevice->EraseRange(0x30000, 0x21000, 0), EFI_SUCCESS);
  EXPECT_THAT(Opcodes(*board), ElementsAre(0x05, 0x05));
}

struct AlignmentCase {
  uint32_t address;
  uint32_t size;
  EFI_STATUS status;
};

std::string CaseName(const AlignmentCase& c) {
  char text[48];
  std::snprintf(text, sizeof(text), "At%05X_Size%04X", c.address, c.size);
  return text;
}
void PrintTo(const AlignmentCase& c, std::ostream* os) { *os << CaseName(c); }

class EraseAlignmentTest : public testing::TestWithParam<AlignmentCase> {};

TEST_P(EraseAlignmentTest, EraseRange_Alignment_StatusWithoutAnyCommand) {
  auto board = Boot({});  // 4 KiB blocks
  ASSERT_NE(gDetectedDevice, nullptr);
  FillPattern(*board, 0x10000, 0x2000);
  const std::vector<uint8_t> before = board->flash().contents();
  EXPECT_EQ(gDetectedDevice->EraseRange(GetParam().address, GetParam().size, 0), GetParam().status);
  EXPECT_TRUE(board->wire_log().empty());
  EXPECT_EQ(board->flash().contents(), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, EraseAlignmentTest,
                         testing::Values(AlignmentCase{0x10000, 0x800, EFI_INVALID_PARAMETER},
                                         AlignmentCase{0x10800, 0x1000, EFI_INVALID_PARAMETER},
                                         AlignmentCase{0x10800, 0, EFI_INVALID_PARAMETER},
                                         AlignmentCase{0x10000, 0, EFI_SUCCESS}),
                         [](const auto& info) { return CaseName(info.param); });

// The missing 64 KiB erase is noted once a call's arguments pass their checks,
// also when there is nothing to erase; a refused call leaves the flag alone.
TEST(EraseRangeTest, EraseRange_No64KErase_FlagDroppedOnlyByAcceptedCall) {
  BoardSetup setup;
  setup.chip = PartWithout64KErase();
  auto board = Boot(setup);
  ASSERT_NE(gDetectedDevice, nullptr);
  ASSERT_EQ(gErase64kAllowed, 1);
  EXPECT_EQ(gDetectedDevice->EraseRange(0x10000, 0x800, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gErase64kAllowed, 1);
  EXPECT_EQ(gDetectedDevice->EraseRange(0x10000, 0, 0), EFI_SUCCESS);
  EXPECT_EQ(gErase64kAllowed, 0);
  EXPECT_TRUE(board->wire_log().empty());
}

// Block size 0x100: a 4 KiB step sends one page erase at its start. The other
// pages of the step still hold data, so the step never verifies; only the first
// page is cleared and nothing else is lost.
TEST(EraseRangeTest, EraseRange_PageEraseUnderFullStep_DeviceErrorOnlyFirstPageCleared) {
  BoardSetup setup;
  setup.chip = PartWithPageErase();
  auto board = Boot(setup);
  ASSERT_NE(gDetectedDevice, nullptr);
  ASSERT_EQ(gDetectedDevice->EraseBlockSize, 0x100u);
  FillPattern(*board, 0x1000, 0x1000);
  const std::vector<uint8_t> before = board->flash().contents();

  EXPECT_EQ(gDetectedDevice->EraseRange(0x1000, 0x1000, 0), EFI_DEVICE_ERROR);

  EXPECT_THAT(Changes(*board), ElementsAre("06", "DB@001000", "DB@001000", "DB@001000"));
  EXPECT_TRUE(AllErased(board->flash().contents(), 0x1000, 0x100));
  EXPECT_THAT(ChangedOutside(before, board->flash().contents(), 0x1000, 0x100), testing::IsEmpty());
}

// A 64 KiB erase that never takes effect: one Write Enable and three 0xD8, then
// the same block in sixteen 4 KiB steps, each with its own Write Enable.
TEST(EraseRangeTest, EraseRange_64KNeverVerifies_FallsBackTo4KForGood) {
  auto board = Boot({});
  ASSERT_NE(gDetectedDevice, nullptr);
  FillPattern(*board, 0x10000, 0x10000);
  FillPattern(*board, 0x30000, 0x10000);
  board->flash().faults().ignore_erases = 1;

  EXPECT_EQ(gDetectedDevice->EraseRange(0x10000, 0x10000, 0), EFI_SUCCESS);
  std::vector<std::string> want = {"06", "D8@010000", "D8@010000", "D8@010000"};
  for (uint32_t at = 0x10000; at < 0x20000; at += 0x1000) {
    char step[16];
    std::snprintf(step, sizeof(step), "20@%06X", at);
    want.insert(want.end(), {"06", step});
  }
  EXPECT_THAT(Changes(*board), ElementsAreArray(want));
  EXPECT_TRUE(AllErased(board->flash().contents(), 0x10000, 0x10000));

  // A later 64 KiB-aligned range uses 4 KiB steps only.
  board->clear_logs();
  EXPECT_EQ(gDetectedDevice->EraseRange(0x30000, 0x10000, 0), EFI_SUCCESS);
  const std::vector<std::string> later = Changes(*board);
  EXPECT_EQ(later.size(), 32u);
  EXPECT_EQ(later[1], "20@030000");
  EXPECT_EQ(std::count(later.begin(), later.end(), "06"), 16);
}

// On a part with 64 KiB blocks the 4 KiB steps after the fallback still send
// 0xD8; the first clears the whole block and the other fifteen read blank.
TEST(EraseRangeTest, EraseRange_64KBlockFallback_OneMoreErase64K) {
  BoardSetup setup;
  setup.chip = Part64KiBBlocks();
  auto board = Boot(setup);
  ASSERT_NE(gDetectedDevice, nullptr);
  ASSERT_EQ(gDetectedDevice->EraseBlockSize, 0x10000u);
  FillPattern(*board, 0x10000, 0x10000);
  board->flash().faults().ignore_erases = 1;

  EXPECT_EQ(gDetectedDevice->EraseRange(0x10000, 0x10000, 0), EFI_SUCCESS);
  EXPECT_THAT(Changes(*board),
              ElementsAre("06", "D8@010000", "D8@010000", "D8@010000", "06", "D8@010000"));
  EXPECT_TRUE(AllErased(board->flash().contents(), 0x10000, 0x10000));
}

// A 4 KiB step that never verifies ends the call; the next step is not touched.
TEST(EraseRangeTest, EraseRange_4KNeverVerifies_DeviceErrorAfterThreeCommands) {
  auto board = Boot({});
  ASSERT_NE(gDetectedDevice, nullptr);
  FillPattern(*board, 0x1000, 0x2000);
  const std::vector<uint8_t> before = board->flash().contents();
  board->flash().faults().ignore_erases = -1;

  EXPECT_EQ(gDetectedDevice->EraseRange(0x1000, 0x2000, 0), EFI_DEVICE_ERROR);
  EXPECT_THAT(Changes(*board), ElementsAre("06", "20@001000", "20@001000", "20@001000"));
  EXPECT_EQ(board->flash().contents(), before);
}

// Without the cache flush, the verification reads the lines that the blank
// check left in the cache and sees the old data: the same erase then fails.
TEST(EraseRangeTest, EraseRange_CacheMaintenanceIgnored_VerificationFails) {
  for (bool ignored : {false, true}) {
    SCOPED_TRACE(ignored ? "maintenance ignored" : "maintenance works");
    auto board = Boot({});
    ASSERT_NE(gDetectedDevice, nullptr);
    FillPattern(*board, 0x20000, 0x1000);
    board->set_cache_maintenance_ignored(ignored);
    const EFI_STATUS status = gDetectedDevice->EraseRange(0x20000, 0x1000, 0);
    EXPECT_EQ(status, ignored ? EFI_DEVICE_ERROR : EFI_SUCCESS);
    EXPECT_TRUE(AllErased(board->flash().contents(), 0x20000, 0x1000));  // the part did erase
  }
}

// An erase that outlasts the command engine's ready wait (some 0.3 s here):
// the part must have finished before the step is verified and before the next
// step's blank check, or both would read the floating bus of a busy part as
// erased flash and the second step would never be erased.
TEST(EraseRangeTest, EraseRange_EraseOutlastsEngineWait_EveryStepErased) {
  BoardSetup setup;
  setup.chip.t_erase_4k_ns = 800'000'000;
  auto board = Boot(setup);
  ASSERT_NE(gDetectedDevice, nullptr);
  FillPattern(*board, 0x1000, 0x2000);

  EXPECT_EQ(gDetectedDevice->EraseRange(0x1000, 0x2000, 0), EFI_SUCCESS);

  EXPECT_THAT(Changes(*board), ElementsAre("06", "20@001000", "06", "20@002000"));
  EXPECT_FALSE(board->flash().busy());
  EXPECT_TRUE(AllErased(board->flash().contents(), 0x1000, 0x2000));
}

// A part already ready when the engine first polls costs a single status read
// more: the erase's own check that the part has finished (after the two that
// open the call).
TEST(EraseRangeTest, EraseRange_PartReadyAtFirstPoll_OneMoreStatusRead) {
  BoardSetup setup;
  setup.chip.t_erase_4k_ns = 1;
  auto board = Boot(setup);
  ASSERT_NE(gDetectedDevice, nullptr);
  FillPattern(*board, 0x1000, 0x1000);
  EXPECT_EQ(gDetectedDevice->EraseRange(0x1000, 0x1000, 0), EFI_SUCCESS);
  EXPECT_THAT(Opcodes(*board), ElementsAre(0x05, 0x05, 0x06, 0x20, 0x05, 0x05));
  EXPECT_TRUE(AllErased(board->flash().contents(), 0x1000, 0x1000));
}

// A flash offset outside the window: no flush and no fence, and the checks
// read by SPI (one piece for the failing blank check, the whole step after).
TEST(EraseRangeTest, EraseRange_OffsetOutsideWindow_NoCacheMaintenanceChecksBySpi) {
  BoardSetup setup;
  setup.window_start = 0xFF80;  // 8 MiB window: no flash offset resolves
  auto board = Boot(setup);
  ASSERT_NE(gDetectedDevice, nullptr);
  FillPattern(*board, 0x100000, 0x1000);

  EXPECT_EQ(gDetectedDevice->EraseRange(0x100000, 0x1000, 0), EFI_SUCCESS);
  EXPECT_THAT(Changes(*board), ElementsAre("06", "20@100000"));
  const std::vector<uint8_t> opcodes = Opcodes(*board);
  EXPECT_EQ(std::count(opcodes.begin(), opcodes.end(), 0x03), 1 + 0x1000 / 64);
  EXPECT_EQ(board->cache_stats().line_flushes, 0u);
  EXPECT_EQ(board->cache_stats().whole_flushes, 0u);
  EXPECT_EQ(board->cache_stats().fences, 0u);
  EXPECT_TRUE(AllErased(board->flash().contents(), 0x100000, 0x1000));
}

// On a 32 MiB part in 3-byte mode, steps past 16 MiB take the 4-byte erase
// opcodes; in 4-byte mode, the ordinary opcode goes out with 4 address bytes.
TEST(EraseRangeTest, EraseRange_Past16MiB_FourByteOpcodes) {
  BoardSetup setup;
  setup.chip = Winbond32MiB();
  auto board = Boot(setup);
  ASSERT_NE(gDetectedDevice, nullptr);
  FillPattern(*board, 0x1000000, 0x11000);
  const std::vector<uint8_t> before = board->flash().contents();

  EXPECT_EQ(gDetectedDevice->EraseRange(0x1000000, 0x11000, 0), EFI_SUCCESS);
  EXPECT_THAT(Changes(*board), ElementsAre("06", "DC@01000000", "06", "21@01010000"));
  EXPECT_EQ(Wire(*board).front(), "15<1");
  EXPECT_TRUE(AllErased(board->flash().contents(), 0x1000000, 0x11000));
  EXPECT_THAT(ChangedOutside(before, board->flash().contents(), 0x1000000, 0x11000),
              testing::IsEmpty());
}

// Each step size around and above 16 MiB on a 32 MiB part, in either address
// mode at power-on. A step that reaches past 16 MiB goes out with 0xDC (64 KiB)
// or 0x21 (4 KiB) and 4 address bytes in both modes; a step that ends at or
// below 16 MiB keeps 0xD8 / 0x20, with 3 address bytes in 3-byte mode and 4 in
// 4-byte mode. Data lie in the range and 64 KiB on either side of it.
struct HighEraseCase {
  const char* name;
  uint32_t address;
  uint32_t size;
  std::vector<std::string> three_byte;  // changes with the part in 3-byte mode
  std::vector<std::string> four_byte;   // and in 4-byte mode
};

void PrintTo(const HighEraseCase& c, std::ostream* os) { *os << c.name; }

class EraseAbove16MiBTest : public testing::TestWithParam<std::tuple<HighEraseCase, bool>> {};

TEST_P(EraseAbove16MiBTest, EraseRange_Part32MiB_OpcodesAddressesAndContents) {
  const auto& [c, four_byte] = GetParam();
  BoardSetup setup;
  setup.chip = Winbond32MiB();
  setup.four_byte = four_byte;
  auto board = Boot(setup);
  ASSERT_NE(gDetectedDevice, nullptr);
  ASSERT_EQ(gDetectedDevice->EraseBlockSize, 0x1000u);
  const uint32_t from = c.address - 0x10000;
  const uint32_t to = std::min<uint32_t>(c.address + c.size + 0x10000, 32 * kMiB);
  FillPattern(*board, from, to - from, 23);
  const std::vector<uint8_t> before = board->flash().contents();

  EXPECT_EQ(gDetectedDevice->EraseRange(c.address, c.size, 0), EFI_SUCCESS);

  EXPECT_EQ(Wire(*board).front(), "15<1");
  EXPECT_THAT(Changes(*board), ElementsAreArray(four_byte ? c.four_byte : c.three_byte));
  EXPECT_TRUE(AllErased(board->flash().contents(), c.address, c.size));
  EXPECT_THAT(ChangedOutside(before, board->flash().contents(), c.address, c.size),
              testing::IsEmpty());
}

const HighEraseCase kHighErases[] = {
    {"One4K", 0x1FE3000, 0x1000, {"06", "21@01FE3000"}, {"06", "21@01FE3000"}},
    {"Last64KOfPart", 0x1FF0000, 0x10000, {"06", "DC@01FF0000"}, {"06", "DC@01FF0000"}},
    // 8 KiB across a 64 KiB boundary: two 4 KiB steps.
    {"Two4KAcross64KBoundary",
     0x1FEF000,
     0x2000,
     {"06", "21@01FEF000", "06", "21@01FF0000"},
     {"06", "21@01FEF000", "06", "21@01FF0000"}},
    {"Mixed4K64K4K",
     0x100F000,
     0x12000,
     {"06", "21@0100F000", "06", "DC@01010000", "06", "21@01020000"},
     {"06", "21@0100F000", "06", "DC@01010000", "06", "21@01020000"}},
    // Steps on either side of 16 MiB: the two below it end at or before it.
    {"MixedAcross16MiB",
     0xFEF000,
     0x22000,
     {"06", "20@FEF000", "06", "D8@FF0000", "06", "DC@01000000", "06", "21@01010000"},
     {"06", "20@00FEF000", "06", "D8@00FF0000", "06", "DC@01000000", "06", "21@01010000"}},
};

INSTANTIATE_TEST_SUITE_P(Ranges, EraseAbove16MiBTest,
                         testing::Combine(testing::ValuesIn(kHighErases), testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_FourByteMode" : "_ThreeByteMode");
                         });

TEST(EraseRangeTest, EraseRange_PartInFourByteMode_OrdinaryOpcodeFourAddressBytes) {
  BoardSetup setup;
  setup.chip = Winbond32MiB();
  setup.four_byte = true;
  auto board = Boot(setup);
  ASSERT_NE(gDetectedDevice, nullptr);
  FillPattern(*board, 0x10000, 0x10000);
  EXPECT_EQ(gDetectedDevice->EraseRange(0x10000, 0x10000, 0), EFI_SUCCESS);
  EXPECT_THAT(Changes(*board), ElementsAre("06", "D8@00010000"));
  EXPECT_TRUE(AllErased(board->flash().contents(), 0x10000, 0x10000));
}

// Called before any part is identified, the erase refuses without a command.
TEST(EraseRangeTest, EraseRange_BeforeIdentification_NotReadyWithoutCommand) {
  BoardSetup setup;
  setup.identify = false;
  auto board = Boot(setup);
  FillPattern(*board, 0x10000, 0x1000);
  const std::vector<uint8_t> before = board->flash().contents();
  EXPECT_EQ(EraseRange(0x10000, 0x10000, 0), EFI_NOT_READY);
  EXPECT_FALSE(EraseSector(0xFF010000));
  EXPECT_TRUE(board->wire_log().empty());
  EXPECT_EQ(board->flash().contents(), before);
}

TEST(EraseSectorTest, EraseSector_CpuAddress_One4KStepFlushedAtThatAddress) {
  auto board = Boot({});
  ASSERT_NE(gDetectedDevice, nullptr);
  FillPattern(*board, 0x11000, 0x3000);
  const std::vector<uint8_t> before = board->flash().contents();
  EXPECT_TRUE(gDetectedDevice->EraseSector(0xFF012000));
  EXPECT_THAT(Changes(*board), ElementsAre("06", "20@012000"));
  EXPECT_EQ(board->cache_stats().line_flushes, 2 * 0x1000u / 64);
  EXPECT_TRUE(AllErased(board->flash().contents(), 0x12000, 0x1000));
  EXPECT_THAT(ChangedOutside(before, board->flash().contents(), 0x12000, 0x1000),
              testing::IsEmpty());
}

TEST(EraseSectorTest, EraseSector_LargerEraseBlocks_FalseWithoutErase) {
  for (sim::ChipInfo (*chip)() : {Part64KiBBlocks, Part256KiBSectors}) {
    BoardSetup setup;
    setup.chip = chip();
    auto board = Boot(setup);
    ASSERT_NE(gDetectedDevice, nullptr);
    FillPattern(*board, 0x10000, 0x1000);
    EXPECT_FALSE(gDetectedDevice->EraseSector(0xFF010000));
    EXPECT_TRUE(board->wire_log().empty());
  }
}

}  // namespace

}  // namespace access_test
