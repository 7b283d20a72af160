// The generic JEDEC identification, seen from the board: each key of the
// generic table, the size decisions of keys 0x0201 and 0x2020, the four
// capacity numberings, the CMOS maker bit, and answers no table knows.
#include <gtest/gtest.h>

#include <ostream>

#include "BootProbe.h"

namespace identify_test {
namespace {

enum class Maker { kOther, kGigaDevice, kWinbond };

struct JedecCase {
  std::array<uint8_t, 3> answer;  // to 0x9F, first byte first
  const char* name;
  uint32_t size;
  uint32_t erase_block;
  uint8_t erase;
  uint8_t erase64k;
  Maker maker;
};

void PrintTo(const JedecCase& c, std::ostream* os) { *os << HexName(c.answer) << " " << c.name; }

constexpr Maker O = Maker::kOther;
constexpr Maker G = Maker::kGigaDevice;
constexpr Maker W = Maker::kWinbond;

// Every key of the generic table at least once, with the size its capacity byte
// stands for and the geometry the part gets. For each key some capacity byte is
// one the other three numberings read differently, so a row that decoded with
// the wrong numbering shows in its size.
const JedecCase kJedecCases[] = {
    // Key 0x0201 decides on the decoded size: only 64 MiB is the FS-S part.
    {{0x01, 0x02, 0x20}, "Cypress 25FS-S Series", 64 * kMiB, 0x40000, 0xD8, 0xFF, O},
    {{0x01, 0x02, 0x16}, "Spansion 25FL Series", 8 * kMiB, 0x10000, 0xD8, 0xD8, O},
    {{0x01, 0x02, 0x15}, "Spansion 25FL Series", 4 * kMiB, 0x10000, 0xD8, 0xD8, O},
    {{0x01, 0x02, 0x18}, "Spansion 25FL Series", 32 * kMiB, 0x10000, 0xD8, 0xD8, O},
    {{0x01, 0x20, 0x18}, "Spansion 25FL(P) Series", 16 * kMiB, 0x10000, 0xD8, 0xD8, O},
    {{0x01, 0x20, 0xFF}, "Spansion 25FL(P) Series", 32 * kMiB, 0x10000, 0xD8, 0xD8, O},
    {{0x01, 0x40, 0x18}, "Spansion 25FL(K) Series", 16 * kMiB, 0x1000, 0x20, 0xD8, O},
    {{0x01, 0x60, 0x18}, "Spansion 25FL(L) Series", 16 * kMiB, 0x1000, 0x20, 0xD8, O},
    {{0x0B, 0x40, 0x18}, "XTX 25F Series", 16 * kMiB, 0x1000, 0x20, 0xD8, O},
    {{0x1C, 0x20, 0x14}, "EON 25P Series", 1 * kMiB, 0x10000, 0xD8, 0xD8, O},
    {{0x1C, 0x30, 0x18}, "EON 25F/Q/S/QH Series", 16 * kMiB, 0x1000, 0x20, 0xD8, O},
    {{0x1C, 0x31, 0x14}, "EON 25F/Q/S/QH Series", 1 * kMiB, 0x1000, 0x20, 0xD8, O},
    {{0x1C, 0x38, 0x18}, "EON 25F/Q/S/QH Series", 16 * kMiB, 0x1000, 0x20, 0xD8, O},
    {{0x1C, 0x70, 0x18}, "EON 25F/Q/S/QH Series", 16 * kMiB, 0x1000, 0x20, 0xD8, O},
    // Key 0x2020: the 16 MiB part (either numbering) has 256 KiB sectors.
    {{0x20, 0x20, 0x18}, "STM/Micron/Numonyx 25P Series", 16 * kMiB, 0x40000, 0xD8, 0xD8, O},
    {{0x20, 0x20, 0x38}, "STM/Micron/Numonyx 25P Series", 16 * kMiB, 0x40000, 0xD8, 0xD8, O},
    {{0x20, 0x20, 0x17}, "STM/Micron/Numonyx 25P Series", 8 * kMiB, 0x10000, 0xD8, 0xD8, O},
    {{0x20, 0x20, 0x19}, "STM/Micron/Numonyx 25P Series", 32 * kMiB, 0x10000, 0xD8, 0xD8, O},
    {{0x20, 0x38, 0x18}, "XMC 25QU Series", 16 * kMiB, 0x1000, 0x20, 0xD8, O},
    {{0x20, 0x41, 0x18}, "XMC 25QU Series", 16 * kMiB, 0x1000, 0x20, 0xD8, O},
    {{0x20, 0x50, 0x14}, "XMC 25QU Series", 1 * kMiB, 0x1000, 0x20, 0xD8, O},
    {{0x20, 0x40, 0x18}, "XMC 25QH Series", 16 * kMiB, 0x1000, 0x20, 0xD8, O},
    {{0x20, 0x60, 0x18}, "XMC 25QH Series", 16 * kMiB, 0x1000, 0x20, 0xD8, O},
    {{0x20, 0x43, 0x18}, "XMC 25RH Series", 16 * kMiB, 0x1000, 0x20, 0xD8, O},
    {{0x20, 0x44, 0x18}, "XMC 25RU Series", 16 * kMiB, 0x1000, 0x20, 0xD8, O},
    {{0x20, 0x70, 0x18}, "STM/Micron/Numonyx 25PF/PX Series", 16 * kMiB, 0x1000, 0x20, 0xD8, O},
    {{0x20, 0x71, 0x18}, "STM/Micron/Numonyx 25PF/PX Series", 16 * kMiB, 0x1000, 0x20, 0xD8, O},
    // The 25PE parts erase 256-byte pages with 0xDB.
    {{0x20, 0x80, 0x14}, "STM/Numonyx 25PE Series", 1 * kMiB, 0x100, 0xDB, 0xD8, O},
    {{0x20, 0xBA, 0x19}, "Micron/Numonyx 25Q Series", 32 * kMiB, 0x1000, 0x20, 0xD8, O},
    {{0x20, 0xBA, 0x21}, "Micron/Numonyx 25Q Series", 128 * kMiB, 0x1000, 0x20, 0xD8, O},
    {{0x20, 0xBB, 0x18}, "Micron/Numonyx 25Q Series", 16 * kMiB, 0x1000, 0x20, 0xD8, O},
    {{0x37, 0x30, 0x13}, "AMIC 25L/LQ Series", 512 * 1024, 0x1000, 0x20, 0xD8, O},
    {{0x37, 0x40, 0x18}, "AMIC 25L/LQ Series", 16 * kMiB, 0x1000, 0x20, 0xD8, O},
    // Continuation-code makers: the key is 0x7F and the maker byte after it.
    {{0x7F, 0x37, 0x15}, "AMIC 25L Series", 4 * kMiB, 0x1000, 0x20, 0xD8, O},
    {{0x7F, 0x9D, 0x46}, "PMC 25LV/LQ Series", 4 * kMiB, 0x1000, 0xD7, 0xD8, O},
    {{0x7F, 0x9D, 0x13}, "PMC 25LV/LQ Series", 1 * kMiB, 0x1000, 0xD7, 0xD8, O},
    {{0x89, 0x89, 0x11}, "Intel/Numonyx 25F160/320", 2 * kMiB, 0x10000, 0xD8, 0xD8, O},
    {{0x8C, 0x40, 0x14}, "ESMT 25L QA/PA Series", 1 * kMiB, 0x1000, 0x20, 0xD8, O},
    {{0x8C, 0x41, 0x18}, "ESMT 25L QA/PA Series", 16 * kMiB, 0x1000, 0x20, 0xD8, O},
    {{0x9D, 0x60, 0x18}, "ISSI 25LP Series", 16 * kMiB, 0x1000, 0x20, 0xD8, O},
    {{0x9D, 0x70, 0x18}, "ISSI 25WP Series", 16 * kMiB, 0x1000, 0x20, 0xD8, O},
    {{0xA1, 0x28, 0x18}, "Fudan FM25W Series", 16 * kMiB, 0x1000, 0x20, 0xD8, O},
    {{0xA1, 0x40, 0x18}, "Fudan FM25Q Series", 16 * kMiB, 0x1000, 0x20, 0xD8, O},
    {{0xBF, 0x26, 0x43}, "SST 26VF Series", 8 * kMiB, 0x1000, 0x20, 0xD8, O},
    {{0xBF, 0x26, 0x42}, "SST 26VF Series", 32 * kMiB, 0x1000, 0x20, 0xD8, O},
    {{0xC2, 0x20, 0x18}, "MXIC 25L/U Series", 16 * kMiB, 0x1000, 0x20, 0xD8, O},
    {{0xC2, 0x24, 0x14}, "MXIC 25L/U Series", 1 * kMiB, 0x1000, 0x20, 0xD8, O},
    {{0xC2, 0x25, 0x38}, "MXIC 25L/U Series", 16 * kMiB, 0x1000, 0x20, 0xD8, O},
    {{0xC2, 0x5E, 0x13}, "MXIC 25L/U Series", 512 * 1024, 0x1000, 0x20, 0xD8, O},
    {{0xC2, 0x28, 0x14}, "MXIC 25R Series", 1 * kMiB, 0x1000, 0x20, 0xD8, O},
    {{0xC2, 0x75, 0x18}, "MXIC 77L Series", 16 * kMiB, 0x1000, 0x20, 0xD8, O},
    {{0xC8, 0x40, 0x17}, "GigaDevice 25Q Series", 8 * kMiB, 0x1000, 0x20, 0xD8, G},
    {{0xC8, 0x40, 0x18}, "GigaDevice 25Q Series", 16 * kMiB, 0x1000, 0x20, 0xD8, G},
    {{0xC8, 0x60, 0x18}, "GigaDevice 25Q Series", 16 * kMiB, 0x1000, 0x20, 0xD8, G},
    {{0xC8, 0x67, 0x18}, "GigaDevice 25LB Series", 16 * kMiB, 0x1000, 0x20, 0xD8, G},
    {{0xEF, 0x30, 0x14}, "Winbond 25X/Q Series", 1 * kMiB, 0x1000, 0x20, 0xD8, W},
    {{0xEF, 0x40, 0x18}, "Winbond 25X/Q Series", 16 * kMiB, 0x1000, 0x20, 0xD8, W},
    {{0xEF, 0x40, 0xFF}, "Winbond 25X/Q Series", 32 * kMiB, 0x1000, 0x20, 0xD8, W},
    {{0xEF, 0x50, 0x14}, "Winbond 25X/Q Series", 1 * kMiB, 0x1000, 0x20, 0xD8, W},
    {{0xEF, 0x60, 0x18}, "Winbond 25X/Q Series", 16 * kMiB, 0x1000, 0x20, 0xD8, W},
    {{0xEF, 0x70, 0x18}, "Winbond 25X/Q Series", 16 * kMiB, 0x1000, 0x20, 0xD8, W},
    {{0xEF, 0x71, 0x21}, "Winbond 25X/Q Series", 128 * kMiB, 0x1000, 0x20, 0xD8, W},
    {{0xEF, 0x80, 0x18}, "Winbond 25X/Q Series", 16 * kMiB, 0x1000, 0x20, 0xD8, W},
    {{0xF8, 0x32, 0x14}, "FIDELIX 25Q Series", 1 * kMiB, 0x1000, 0x20, 0xD8, O},
    {{0xF8, 0x43, 0x18}, "FIDELIX 25M Series", 16 * kMiB, 0x1000, 0x20, 0xD8, O},
};

// One byte with bit 3 set and one with it clear, so that a maker bit that is
// wrongly set, cleared or left shows in one of the two.
constexpr uint8_t kCmosValues[] = {0xAA, 0x55};

uint8_t CmosAfter(Maker maker, uint8_t before) {
  switch (maker) {
    case Maker::kGigaDevice:
      return before | 0x08;
    case Maker::kWinbond:
      return before & 0xF7;
    case Maker::kOther:
      break;
  }
  return before;
}

uint32_t IdValue(std::array<uint8_t, 3> a) { return a[0] | (a[1] << 8) | (a[2] << 16); }

class JedecGenericTableTest : public testing::TestWithParam<std::tuple<JedecCase, uint8_t>> {};

TEST_P(JedecGenericTableTest, Identify_ListedKey_PublishesPartAndKeepsCmosBit) {
  const auto& [c, cmos_before] = GetParam();
  const BootOutcome out = Boot(PartAnswering(c.answer), cmos_before);

  ASSERT_TRUE(out.detected);
  EXPECT_EQ(out.part_name, c.name);
  EXPECT_EQ(out.name_buffer, c.name);
  EXPECT_TRUE(out.name_buffer_zero_after_name);
  EXPECT_EQ(out.flash_size, c.size);
  EXPECT_EQ(out.flash_id, IdValue(c.answer));
  EXPECT_EQ(out.program_granule, 0x100u);
  EXPECT_EQ(out.erase_block_size, c.erase_block);
  CommandSetBytes expected = WithByte(kJedecGenericSet, kEraseOpcodeAt, c.erase);
  expected = WithByte(expected, kErase64KOpcodeAt, c.erase64k);
  expected = WithU32(expected, kSectorSizeAt, c.erase_block);
  EXPECT_EQ(out.active, expected);
  // The ESMT/SST routine asked first, then the generic one; nothing after it.
  EXPECT_EQ(out.opcodes, (std::vector<uint8_t>{0x9F, 0x9F}));
  EXPECT_TRUE(out.id_commands_well_formed);
  const uint8_t cmos_after = CmosAfter(c.maker, cmos_before);
  EXPECT_EQ(out.cmos_io, CmosReadThenWrite(cmos_before, cmos_after));
  EXPECT_EQ(out.cmos_after, cmos_after);
}

INSTANTIATE_TEST_SUITE_P(EveryKey, JedecGenericTableTest,
                         testing::Combine(testing::ValuesIn(kJedecCases),
                                          testing::ValuesIn(kCmosValues)),
                         [](const auto& info) {
                           return HexName(std::get<0>(info.param).answer) + "_Cmos" +
                                  HexName({std::get<1>(info.param), 0, 0}).substr(0, 2);
                         });

// Worked CMOS figures, written out in full.
TEST(JedecGenericCmosTest, Identify_WinbondAndGigaDevice_WriteBackMakerBitOnly) {
  EXPECT_EQ(Boot(PartAnswering({0xEF, 0x40, 0x18}), 0xAA).cmos_after, 0xA2);
  EXPECT_EQ(Boot(PartAnswering({0xEF, 0x40, 0x18}), 0x55).cmos_after, 0x55);
  EXPECT_EQ(Boot(PartAnswering({0xC8, 0x40, 0x17}), 0x55).cmos_after, 0x5D);
  EXPECT_EQ(Boot(PartAnswering({0xC2, 0x20, 0x18}), 0xFF).cmos_after, 0xFF);
}

// Each numbering swept over its listed bytes and some it does not list, through
// a key that uses it: the size is all that changes.
struct CapacityCase {
  std::array<uint8_t, 2> key;  // maker byte, then type byte
  uint8_t capacity;
  uint32_t size;
};

void PrintTo(const CapacityCase& c, std::ostream* os) {
  *os << HexName({c.key[0], c.key[1], c.capacity}) << " size " << c.size;
}

constexpr std::array<uint8_t, 2> kJedecNumbering = {0xEF, 0x40};     // Winbond
constexpr std::array<uint8_t, 2> kSpansionNumbering = {0x7F, 0x37};  // AMIC 25L
constexpr std::array<uint8_t, 2> kIntelNumbering = {0x89, 0x89};
constexpr std::array<uint8_t, 2> kSstNumbering = {0xBF, 0x26};

const CapacityCase kCapacityCases[] = {
    {kJedecNumbering, 0x10, 64 * 1024},     {kJedecNumbering, 0x11, 128 * 1024},
    {kJedecNumbering, 0x12, 256 * 1024},    {kJedecNumbering, 0x13, 512 * 1024},
    {kJedecNumbering, 0x14, 1 * kMiB},      {kJedecNumbering, 0x15, 2 * kMiB},
    {kJedecNumbering, 0x16, 4 * kMiB},      {kJedecNumbering, 0x17, 8 * kMiB},
    {kJedecNumbering, 0x18, 16 * kMiB},     {kJedecNumbering, 0x19, 32 * kMiB},
    {kJedecNumbering, 0x1A, 64 * kMiB},     {kJedecNumbering, 0x1B, 128 * kMiB},
    {kJedecNumbering, 0x20, 64 * kMiB},     {kJedecNumbering, 0x21, 128 * kMiB},
    {kJedecNumbering, 0x36, 4 * kMiB},      {kJedecNumbering, 0x37, 8 * kMiB},
    {kJedecNumbering, 0x38, 16 * kMiB},     {kJedecNumbering, 0x39, 32 * kMiB},
    {kJedecNumbering, 0x00, 32 * kMiB},     {kJedecNumbering, 0x0F, 32 * kMiB},
    {kJedecNumbering, 0x1C, 32 * kMiB},     {kJedecNumbering, 0x1F, 32 * kMiB},
    {kJedecNumbering, 0x22, 32 * kMiB},     {kJedecNumbering, 0x35, 32 * kMiB},
    {kJedecNumbering, 0x3A, 32 * kMiB},     {kJedecNumbering, 0xFF, 32 * kMiB},
    {kSpansionNumbering, 0x12, 512 * 1024}, {kSpansionNumbering, 0x13, 1 * kMiB},
    {kSpansionNumbering, 0x14, 2 * kMiB},   {kSpansionNumbering, 0x15, 4 * kMiB},
    {kSpansionNumbering, 0x16, 8 * kMiB},   {kSpansionNumbering, 0x17, 16 * kMiB},
    {kSpansionNumbering, 0x20, 64 * kMiB},  {kSpansionNumbering, 0x46, 4 * kMiB},
    {kSpansionNumbering, 0x11, 32 * kMiB},  {kSpansionNumbering, 0x18, 32 * kMiB},
    {kSpansionNumbering, 0x19, 32 * kMiB},  {kSpansionNumbering, 0x45, 32 * kMiB},
    {kSpansionNumbering, 0xFF, 32 * kMiB},  {kIntelNumbering, 0x11, 2 * kMiB},
    {kIntelNumbering, 0x12, 4 * kMiB},      {kIntelNumbering, 0x13, 8 * kMiB},
    {kIntelNumbering, 0x15, 2 * kMiB},      {kIntelNumbering, 0x16, 4 * kMiB},
    {kIntelNumbering, 0x17, 8 * kMiB},      {kIntelNumbering, 0x14, 32 * kMiB},
    {kIntelNumbering, 0x10, 32 * kMiB},     {kIntelNumbering, 0x18, 32 * kMiB},
    {kSstNumbering, 0x01, 2 * kMiB},        {kSstNumbering, 0x02, 4 * kMiB},
    {kSstNumbering, 0x41, 2 * kMiB},        {kSstNumbering, 0x43, 8 * kMiB},
    {kSstNumbering, 0x4A, 4 * kMiB},        {kSstNumbering, 0x4B, 8 * kMiB},
    {kSstNumbering, 0x8C, 256 * 1024},      {kSstNumbering, 0x8D, 512 * 1024},
    {kSstNumbering, 0x8E, 1 * kMiB},        {kSstNumbering, 0x42, 32 * kMiB},
    {kSstNumbering, 0x03, 32 * kMiB},       {kSstNumbering, 0x8F, 32 * kMiB},
};

class CapacityNumberingTest : public testing::TestWithParam<CapacityCase> {};

TEST_P(CapacityNumberingTest, Identify_CapacityByte_GivesListedSizeOrDefault) {
  const CapacityCase& c = GetParam();
  const BootOutcome out = Boot(PartAnswering({c.key[0], c.key[1], c.capacity}), 0x00);
  ASSERT_TRUE(out.detected);
  EXPECT_EQ(out.flash_size, c.size);
}

INSTANTIATE_TEST_SUITE_P(
    FourNumberings, CapacityNumberingTest, testing::ValuesIn(kCapacityCases), [](const auto& info) {
      return HexName({info.param.key[0], info.param.key[1], info.param.capacity});
    });

// Answers no table lists: every routine asks once, CMOS is read and never
// written, and nothing of the part's state is published.
const std::array<uint8_t, 3> kUnknownAnswers[] = {
    {0xFF, 0xFF, 0xFF},  // nothing on the bus
    {0x00, 0x00, 0x00},  // bus held low
    {0xEF, 0x41, 0x18},  // Winbond maker byte with a type byte no row lists
    {0x40, 0xEF, 0x18},  // a listed key with its bytes swapped
    {0xC8, 0x41, 0x17},
};

class UnknownPartTest : public testing::TestWithParam<std::array<uint8_t, 3>> {};

TEST_P(UnknownPartTest, Identify_UnlistedAnswer_AsksFourTimesAndPublishesNothing) {
  const BootOutcome out = Boot(PartAnswering(GetParam()), 0x5A);

  EXPECT_FALSE(out.detected);
  EXPECT_EQ(out.part_name, std::nullopt);
  EXPECT_EQ(out.name_buffer, "");
  EXPECT_TRUE(out.name_buffer_zero_after_name);
  EXPECT_EQ(out.flash_size, 0x02000000u);
  EXPECT_EQ(out.flash_id, 0u);
  EXPECT_EQ(out.program_granule, 1u);
  EXPECT_EQ(out.erase_block_size, 0x1000u);
  EXPECT_EQ(out.active, CommandSetBytes{});
  EXPECT_EQ(out.opcodes, (std::vector<uint8_t>{0x9F, 0x9F, 0x9F, 0x90}));
  EXPECT_TRUE(out.id_commands_well_formed);
  EXPECT_EQ(out.cmos_io, CmosReadOnly(0x5A));
  EXPECT_EQ(out.cmos_after, 0x5A);
}

INSTANTIATE_TEST_SUITE_P(NoTable, UnknownPartTest, testing::ValuesIn(kUnknownAnswers),
                         [](const auto& info) { return HexName(info.param); });

}  // namespace
}  // namespace identify_test
