// The three family routines seen from the board: which answers each family
// recognises, the size and patched command set each part gets, how many
// identification commands reach the part, and that CMOS is only ever read.
#include <gtest/gtest.h>

#include <ostream>

#include "BootProbe.h"

namespace identify_test {
namespace {

struct FamilyCase {
  std::array<uint8_t, 3> answer9f;
  std::array<uint8_t, 3> answer90;
  const char* name;
  uint32_t size;
  uint32_t granule;
  CommandSetBytes active;        // the family set after its patch
  std::vector<uint8_t> opcodes;  // identification commands, in order
  bool cmos_read;                // the generic routine ran before the match
};

void PrintTo(const FamilyCase& c, std::ostream* os) {
  *os << HexName(c.answer9f) << "/" << HexName(c.answer90) << " " << c.name;
}

constexpr std::array<uint8_t, 3> kFloating = {0xFF, 0xFF, 0xFF};

const std::vector<uint8_t> kFirstRoutine = {0x9F};
const std::vector<uint8_t> kThirdRoutine = {0x9F, 0x9F, 0x9F};
const std::vector<uint8_t> kFourthRoutine = {0x9F, 0x9F, 0x9F, 0x90};

const CommandSetBytes kEsmtBSet = WithByte(kEsmtSst25VfSet, kWriteStatusEnableOpcodeAt, 0x00);
const CommandSetBytes kSstPagedSet = WithU32(kEsmtSst25VfSet, kPageSizeAt, 0x100);
const CommandSetBytes kAtmelNo64KSet = WithByte(kAtmelAdestoSet, kErase64KOpcodeAt, 0xFF);
const CommandSetBytes kAdestoSet = WithByte(kAtmelAdestoSet, kWriteStatusEnableOpcodeAt, 0x00);

const FamilyCase kFamilyCases[] = {
    // ESMT 25L T/B and SST 25VF: asked first, so one command in all.
    {{0x8C, 0x20, 0x16},
     kFloating,
     "ESMT 25L T Series",
     4 * kMiB,
     1,
     kEsmtSst25VfSet,
     kFirstRoutine,
     false},
    {{0x8C, 0x20, 0x14},
     kFloating,
     "ESMT 25L T Series",
     1 * kMiB,
     1,
     kEsmtSst25VfSet,
     kFirstRoutine,
     false},
    {{0x8C, 0x21, 0x17},
     kFloating,
     "ESMT 25L B Series",
     8 * kMiB,
     1,
     kEsmtBSet,
     kFirstRoutine,
     false},
    // A capacity byte the Intel numbering reads as 8 MiB: the JEDEC one applies.
    {{0x8C, 0x21, 0x13},
     kFloating,
     "ESMT 25L B Series",
     512 * 1024,
     1,
     kEsmtBSet,
     kFirstRoutine,
     false},
    // SST 25VF: page programs from 8 MiB up, including the default size.
    {{0xBF, 0x25, 0x4B},
     kFloating,
     "SST 25VF Series",
     8 * kMiB,
     0x100,
     kSstPagedSet,
     kFirstRoutine,
     false},
    {{0xBF, 0x25, 0x43},
     kFloating,
     "SST 25VF Series",
     8 * kMiB,
     0x100,
     kSstPagedSet,
     kFirstRoutine,
     false},
    {{0xBF, 0x25, 0x4A},
     kFloating,
     "SST 25VF Series",
     4 * kMiB,
     1,
     kEsmtSst25VfSet,
     kFirstRoutine,
     false},
    {{0xBF, 0x25, 0x41},
     kFloating,
     "SST 25VF Series",
     2 * kMiB,
     1,
     kEsmtSst25VfSet,
     kFirstRoutine,
     false},
    {{0xBF, 0x25, 0x8E},
     kFloating,
     "SST 25VF Series",
     1 * kMiB,
     1,
     kEsmtSst25VfSet,
     kFirstRoutine,
     false},
    {{0xBF, 0x25, 0x8D},
     kFloating,
     "SST 25VF Series",
     512 * 1024,
     1,
     kEsmtSst25VfSet,
     kFirstRoutine,
     false},
    {{0xBF, 0x25, 0xFF},
     kFloating,
     "SST 25VF Series",
     32 * kMiB,
     0x100,
     kSstPagedSet,
     kFirstRoutine,
     false},
    // Atmel and Adesto: third in line; the size is fixed per key.
    {{0x1F, 0x44, 0x01},
     kFloating,
     "ATMEL 26DF041/25DF041",
     512 * 1024,
     0x100,
     kAtmelNo64KSet,
     kThirdRoutine,
     true},
    {{0x1F, 0x44, 0xFF},
     kFloating,
     "ATMEL 26DF041/25DF041",
     512 * 1024,
     0x100,
     kAtmelNo64KSet,
     kThirdRoutine,
     true},
    {{0x1F, 0x45, 0x01},
     kFloating,
     "ATMEL 26DF081/25DF081",
     1 * kMiB,
     0x100,
     kAtmelAdestoSet,
     kThirdRoutine,
     true},
    {{0x1F, 0x46, 0x01},
     kFloating,
     "ATMEL 26DF161/25DQ161",
     2 * kMiB,
     0x100,
     kAtmelAdestoSet,
     kThirdRoutine,
     true},
    {{0x1F, 0x86, 0x00},
     kFloating,
     "ATMEL 26DF161/25DQ161",
     2 * kMiB,
     0x100,
     kAtmelAdestoSet,
     kThirdRoutine,
     true},
    {{0x1F, 0x47, 0x01},
     kFloating,
     "ATMEL 26DF321/25DF321",
     4 * kMiB,
     0x100,
     kAtmelAdestoSet,
     kThirdRoutine,
     true},
    {{0x1F, 0x48, 0x00},
     kFloating,
     "ATMEL 26DF641/25DF641",
     8 * kMiB,
     0x100,
     kAtmelAdestoSet,
     kThirdRoutine,
     true},
    {{0x1F, 0x32, 0x17},
     kFloating,
     "ADESTO AT25SF641",
     8 * kMiB,
     0x100,
     kAdestoSet,
     kThirdRoutine,
     true},
    {{0x1F, 0x43, 0x17},
     kFloating,
     "ADESTO AT25SL641",
     8 * kMiB,
     0x100,
     kAdestoSet,
     kThirdRoutine,
     true},
    {{0x1F, 0x42, 0x18},
     kFloating,
     "ADESTO AT25SL128A",
     16 * kMiB,
     0x100,
     kAdestoSet,
     kThirdRoutine,
     true},
    // SST 25LF: silent on 0x9F, found by 0x90 after three unanswered 0x9F.
    {kFloating,
     {0xBF, 0x44, 0xBF},
     "SST 25LF040",
     512 * 1024,
     1,
     kSst25LfSet,
     kFourthRoutine,
     true},
    {kFloating, {0xBF, 0x80, 0xBF}, "SST 25LF080", 1 * kMiB, 1, kSst25LfSet, kFourthRoutine, true},
};

uint32_t IdValue(std::array<uint8_t, 3> a) { return a[0] | (a[1] << 8) | (a[2] << 16); }

class FamilyIdentifyTest : public testing::TestWithParam<FamilyCase> {};

TEST_P(FamilyIdentifyTest, Identify_FamilyPart_PublishesPatchedSetAndLeavesCmos) {
  const FamilyCase& c = GetParam();
  constexpr uint8_t kCmosBefore = 0xA5;
  const BootOutcome out = Boot(PartAnswering(c.answer9f, c.answer90), kCmosBefore);

  ASSERT_TRUE(out.detected);
  EXPECT_EQ(out.part_name, c.name);
  EXPECT_EQ(out.name_buffer, c.name);
  EXPECT_TRUE(out.name_buffer_zero_after_name);
  EXPECT_EQ(out.flash_size, c.size);
  EXPECT_EQ(out.flash_id, IdValue(c.opcodes.back() == 0x90 ? c.answer90 : c.answer9f));
  EXPECT_EQ(out.program_granule, c.granule);
  EXPECT_EQ(out.erase_block_size, 0x1000u);
  EXPECT_EQ(out.active, c.active);
  EXPECT_EQ(out.opcodes, c.opcodes);
  EXPECT_TRUE(out.id_commands_well_formed);
  EXPECT_EQ(out.cmos_io, c.cmos_read ? CmosReadOnly(kCmosBefore) : std::vector<CmosAccess>{});
  EXPECT_EQ(out.cmos_after, kCmosBefore);
}

INSTANTIATE_TEST_SUITE_P(ThreeFamilies, FamilyIdentifyTest, testing::ValuesIn(kFamilyCases),
                         [](const auto& info) {
                           return HexName(info.param.answer9f) + "_" + HexName(info.param.answer90);
                         });

}  // namespace
}  // namespace identify_test
