// Four-byte addressing: the opcode substitution for ranges past 16 MiB, and the
// per-maker address-mode query as the part on the bus sees it.
#include <gtest/gtest.h>

#include <cstdio>

#include "AccessFixture.h"
#include "access/Access.h"

namespace access_test {
namespace {

struct SelectCase {
  const char* name;
  uint32_t flash_size;
  uint32_t offset;
  uint32_t length;
  uint32_t kind;
  bool replaced;
  uint8_t opcode;  // after the call; the caller passes 0x5A
};

void PrintTo(const SelectCase& c, std::ostream* os) { *os << c.name; }

class SelectFourByteOpcodeTest : public testing::TestWithParam<SelectCase> {};

TEST_P(SelectFourByteOpcodeTest, SelectFourByteOpcode_Range_MatchesTable) {
  engine::HostBoard board;
  const SelectCase& c = GetParam();
  gFlashSize = c.flash_size;
  uint8_t opcode = 0x5A;
  EXPECT_EQ(SelectFourByteOpcode(c.offset, c.length, c.kind, &opcode) != 0, c.replaced);
  EXPECT_EQ(opcode, c.opcode);
  EXPECT_TRUE(board.wire_log().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Edges, SelectFourByteOpcodeTest,
    testing::Values(
        SelectCase{"EndsAt16MiB", 0x02000000, 0x00FFF000, 0x1000, FLASH_OP_ERASE, false, 0x5A},
        SelectCase{"EndsPast16MiB", 0x02000000, 0x00FFF000, 0x1001, FLASH_OP_ERASE, true, 0x21},
        SelectCase{"Erase64KAt16MiB", 0x02000000, 0x01000000, 0x10000, FLASH_OP_ERASE, true, 0xDC},
        SelectCase{"Erase4KAt16MiB", 0x02000000, 0x01000000, 0x1000, FLASH_OP_ERASE, true, 0x21},
        SelectCase{"Erase128KAt16MiB", 0x02000000, 0x01000000, 0x20000, FLASH_OP_ERASE, true, 0x21},
        SelectCase{"Read", 0x02000000, 0x00FFFFC0, 128, FLASH_OP_READ, true, 0x13},
        SelectCase{"Program", 0x02000000, 0x01000000, 64, FLASH_OP_PROGRAM, true, 0x12},
        SelectCase{"Part16MiB", 0x01000000, 0x00FFFFC0, 128, FLASH_OP_READ, false, 0x5A},
        SelectCase{"Part16MiBFarRange", 0x01000000, 0x7F000000, 0x10000, FLASH_OP_ERASE, false,
                   0x5A},
        SelectCase{"KindThree", 0x02000000, 0x01000000, 64, 3, false, 0x5A},
        // A range whose end would wrap past 4 GiB still reaches past 16 MiB.
        SelectCase{"EndWrapsPast4GiB", 0x02000000, 0xFFFFFFF0, 0x20, FLASH_OP_READ, true, 0x13}),
    [](const testing::TestParamInfo<SelectCase>& info) { return std::string(info.param.name); });

// An erase takes the 4-byte form of the opcode its step sends: a 4 KiB step
// that sends 0xD8 (a part whose smallest erase is a 256 KiB sector) needs
// 0xDC, which such a part has, not the 4 KiB erase 0x21, which it lacks.
TEST(SelectFourByteOpcodeTest, SelectFourByteOpcode_Erase4KStep_FourByteFormOfTheOpcodeSent) {
  engine::HostBoard board;
  gFlashSize = 0x04000000;
  const std::pair<uint8_t, uint8_t> cases[] = {{0xD8, 0xDC}, {0x20, 0x21}, {0xD7, 0x21}};
  for (const auto& [sent, four_byte] : cases) {
    uint8_t opcode = sent;
    EXPECT_TRUE(SelectFourByteOpcode(0x01000000, 0x1000, FLASH_OP_ERASE, &opcode));
    EXPECT_EQ(opcode, four_byte) << "sent " << int{sent};
  }
}

TEST(SelectFourByteOpcodeNullTest, SelectFourByteOpcode_NullOpcode_False) {
  engine::HostBoard board;
  gFlashSize = 0x02000000;
  EXPECT_FALSE(SelectFourByteOpcode(0x01000000, 64, FLASH_OP_READ, nullptr));
}

// The address-mode register read by maker, as data: the identification value,
// then the register opcode and the bit that must show 4-byte mode.
struct QueryCase {
  uint32_t id;
  uint8_t opcode;
  uint8_t mask;
};

void PrintTo(const QueryCase& c, std::ostream* os) {
  char text[48];
  std::snprintf(text, sizeof(text), "Id%04X opcode %02X mask %02X", c.id, c.opcode, c.mask);
  *os << text;
}

class QueryAddressModeTest : public testing::TestWithParam<std::tuple<QueryCase, bool>> {};

// A 32 MiB part whose address-mode register is the one the row names. In
// 4-byte mode it answers with `answer_bits` set, in 3-byte mode with none.
std::unique_ptr<engine::HostBoard> PartWithRegister(const QueryCase& c, uint8_t answer_bits,
                                             bool four_byte) {
  BoardSetup setup;
  setup.chip =
      PartAnswering({static_cast<uint8_t>(c.id), static_cast<uint8_t>(c.id >> 8), 0x19}, 32 * kMiB);
  setup.chip.addr_mode_opcode = c.opcode;
  setup.chip.addr_mode_mask = answer_bits;
  setup.four_byte = four_byte;
  setup.identify = false;
  return Boot(setup);
}

TEST_P(QueryAddressModeTest, QueryAddressMode_Maker_ReadsItsRegisterAndTestsItsBit) {
  const auto& [c, four_byte] = GetParam();
  auto board = PartWithRegister(c, c.mask, four_byte);
  EXPECT_EQ(QueryAddressMode(c.id), four_byte ? 4 : 3);
  char want[8];
  std::snprintf(want, sizeof(want), "%02X<1", c.opcode);
  EXPECT_EQ(Wire(*board), std::vector<std::string>{want});
}

const QueryCase kQueryRows[] = {
    {0x4320, 0x15, 0x01}, {0x6020, 0x16, 0x80}, {0x7020, 0x16, 0x80}, {0xBA20, 0x70, 0x01},
    {0x609D, 0x16, 0x80}, {0x20C2, 0x15, 0x20}, {0x40C8, 0x35, 0x01}, {0x60C8, 0x70, 0x01},
    {0x40EF, 0x15, 0x01}, {0x70EF, 0x15, 0x01},
};

INSTANTIATE_TEST_SUITE_P(Makers, QueryAddressModeTest,
                         testing::Combine(testing::ValuesIn(kQueryRows), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<QueryCase, bool>>& info) {
                           char text[32];
                           std::snprintf(text, sizeof(text), "Id%04X_%s",
                                         std::get<0>(info.param).id,
                                         std::get<1>(info.param) ? "FourByte" : "ThreeByte");
                           return std::string(text);
                         });

class QueryAddressModeMaskTest : public testing::TestWithParam<QueryCase> {};

TEST_P(QueryAddressModeMaskTest, QueryAddressMode_OnlyOtherBitsSet_Three) {
  // A part in 4-byte mode that shows every bit but the one its maker uses.
  auto board = PartWithRegister(GetParam(), static_cast<uint8_t>(~GetParam().mask), true);
  EXPECT_EQ(QueryAddressMode(GetParam().id), 3);
}

INSTANTIATE_TEST_SUITE_P(Makers, QueryAddressModeMaskTest, testing::ValuesIn(kQueryRows),
                         [](const testing::TestParamInfo<QueryCase>& info) {
                           char text[16];
                           std::snprintf(text, sizeof(text), "Id%04X", info.param.id);
                           return std::string(text);
                         });

// No register of the table reads 0xFF: that is the floating bus (a busy part
// answers status reads only), which says nothing about the mode.
TEST(QueryAddressModeTest, QueryAddressMode_FloatingBusOrBusyPart_Unknown) {
  auto floating = PartWithRegister(kQueryRows[8], 0xFF, true);
  EXPECT_EQ(QueryAddressMode(kQueryRows[8].id), ADDRESS_MODE_UNKNOWN);

  auto busy = PartWithRegister(kQueryRows[8], kQueryRows[8].mask, false);
  busy->flash().hold_busy_for(1'000'000);
  EXPECT_EQ(QueryAddressMode(kQueryRows[8].id), ADDRESS_MODE_UNKNOWN);
}

TEST(QueryAddressModeTest, QueryAddressMode_MakerWithoutQuery_ThreeWithoutCommand) {
  for (uint32_t id : {0x00024001u, 0x0018421Fu, 0x004125BFu}) {
    BoardSetup setup;
    setup.four_byte = true;
    setup.identify = false;
    auto board = Boot(setup);
    EXPECT_EQ(QueryAddressMode(id), 3) << std::hex << id;
    EXPECT_TRUE(board->wire_log().empty());
  }
}

TEST(IsFourByteModeActiveTest, IsFourByteModeActive_Part16MiB_FalseWithoutQuery) {
  BoardSetup setup;  // 16 MiB Winbond, identified
  setup.four_byte = true;
  auto board = Boot(setup);
  ASSERT_NE(gDetectedDevice, nullptr);
  EXPECT_FALSE(IsFourByteModeActive());
  EXPECT_TRUE(board->wire_log().empty());
}

TEST(IsFourByteModeActiveTest, IsFourByteModeActive_Winbond32MiB_FollowsThePartsMode) {
  for (bool four_byte : {false, true}) {
    BoardSetup setup;
    setup.chip = Winbond32MiB();
    setup.four_byte = four_byte;
    auto board = Boot(setup);
    ASSERT_NE(gDetectedDevice, nullptr);
    EXPECT_EQ(IsFourByteModeActive() != 0, four_byte);
    EXPECT_EQ(Wire(*board), std::vector<std::string>{"15<1"});
  }
}

TEST(IsFourByteModeActiveTest, IsFourByteModeActive_NothingIdentified_FalseButOpcodesStillSwap) {
  BoardSetup setup;
  setup.chip = Winbond32MiB();
  setup.four_byte = true;
  setup.identify = false;  // gFlashId 0, gFlashSize at its 32 MiB default
  auto board = Boot(setup);
  EXPECT_FALSE(IsFourByteModeActive());
  EXPECT_TRUE(board->wire_log().empty());
  uint8_t opcode = 0x03;
  EXPECT_TRUE(SelectFourByteOpcode(0x01000000, 64, FLASH_OP_READ, &opcode));
  EXPECT_EQ(opcode, 0x13);
}

}  // namespace
}  // namespace access_test
