// Block-protection clearing by maker, and the housekeeping slots of the device
// record: no-op, the write-enabled flag, the erase block sizes and the pointer
// conversion.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "AccessFixture.h"
#include "access/Access.h"

namespace access_test {
namespace {

using testing::ElementsAre;

sim::ChipInfo AdestoPart() { return Catalogued("AT25SL128A"); }

sim::ChipInfo Sst25VfPart() { return Catalogued("SST25VF016B"); }

// Identified through the generic table, whose status-write enable opcode is 0x00.
sim::ChipInfo Sst26VfPart() { return Catalogued("SST26VF064B"); }

sim::ChipInfo WinbondPart() { return sim::DefaultChip(); }

struct ProtectionCase {
  const char* name;
  sim::ChipInfo (*chip)();
  uint8_t status;
  std::vector<std::string> wire;  // "05" is the status read, and the ready wait after a write
                                  // with the read back behind it
  uint8_t status_after;
  EFI_STATUS result;  // a failure where the bits read back still set
};

void PrintTo(const ProtectionCase& c, std::ostream* os) { *os << c.name; }

class ClearBlockProtectionTest : public testing::TestWithParam<ProtectionCase> {};

TEST_P(ClearBlockProtectionTest, ClearBlockProtection_MakerAndStatus_WritesZeroOnlyWhenMasked) {
  const ProtectionCase& c = GetParam();
  BoardSetup setup;
  setup.chip = c.chip();
  setup.status = c.status;
  auto board = Boot(setup);
  ASSERT_NE(gDetectedDevice, nullptr);

  EXPECT_EQ(gDetectedDevice->ClearBlockProtection(), c.result);

  EXPECT_EQ(Wire(*board), c.wire);
  ASSERT_FALSE(board->wire_log().empty());
  EXPECT_EQ(board->wire_log()[0].rx.size(), 1u);  // the status read takes one byte
  EXPECT_EQ(board->flash().status() & 0xFC, c.status_after);
}

INSTANTIATE_TEST_SUITE_P(
    Makers, ClearBlockProtectionTest,
    testing::Values(
        // Atmel/Adesto count only bits 2 and 3.
        ProtectionCase{"Adesto_Bit4Only", AdestoPart, 0x10, {"05"}, 0x10, EFI_SUCCESS},
        ProtectionCase{"Adesto_Bit2", AdestoPart, 0x04, {"05", "06", "01:00", "05"}, 0x00, EFI_SUCCESS},
        // SST enables the status write with its own command instead of 0x06.
        ProtectionCase{"Sst25Vf_Bits2To4", Sst25VfPart, 0x1C, {"05", "50", "01:00", "05"}, 0x00, EFI_SUCCESS},
        // SST counts bit 4 (BP2) as protection too.
        ProtectionCase{"Sst25Vf_Bit4Only", Sst25VfPart, 0x10, {"05", "50", "01:00", "05"}, 0x00, EFI_SUCCESS},
        // An SST part whose command set has 0x00 there gets 0x00 as the enable
        // command; the part takes no status write without its latch, and the
        // read back shows it.
        ProtectionCase{"Sst26Vf_EnableOpcodeZero", Sst26VfPart, 0x1C,
                       {"05", "00", "01:00", "05"}, 0x1C, EFI_DEVICE_ERROR},
        ProtectionCase{"Winbond_Bit7Only", WinbondPart, 0x80, {"05"}, 0x80, EFI_SUCCESS},
        ProtectionCase{"Winbond_Bit7AndBp", WinbondPart, 0x9C, {"05", "06", "01:00", "05"}, 0x00, EFI_SUCCESS},
        ProtectionCase{"Winbond_Clear", WinbondPart, 0x00, {"05"}, 0x00, EFI_SUCCESS}),
    [](const testing::TestParamInfo<ProtectionCase>& info) {
      return std::string(info.param.name);
    });

// With protection cleared the part takes an erase it refused before.
TEST(ClearBlockProtectionTest, ClearBlockProtection_ProtectedTop_EraseThenSucceeds) {
  BoardSetup setup;
  setup.status = 0x1C;  // every BP bit: the whole array protected
  auto board = Boot(setup);
  ASSERT_NE(gDetectedDevice, nullptr);
  FillPattern(*board, 0xFF0000, 0x1000);
  EXPECT_EQ(gDetectedDevice->EraseRange(0xFF0000, 0x1000, 0), EFI_DEVICE_ERROR);
  EXPECT_EQ(gDetectedDevice->ClearBlockProtection(), EFI_SUCCESS);
  EXPECT_EQ(gDetectedDevice->EraseRange(0xFF0000, 0x1000, 0), EFI_SUCCESS);
  EXPECT_TRUE(AllErased(board->flash().contents(), 0xFF0000, 0x1000));
}

TEST(HousekeepingTest, WriteEnabledFlag_SetSetClear_EndsClearWithoutCommand) {
  auto board = Boot({});
  ASSERT_NE(gDetectedDevice, nullptr);
  gDetectedDevice->NoOperation();
  gDetectedDevice->SetWriteEnabledFlag();
  EXPECT_EQ(gWriteEnabledFlag, 1);
  gDetectedDevice->SetWriteEnabledFlag();
  EXPECT_EQ(gWriteEnabledFlag, 1);
  gDetectedDevice->ClearWriteEnabledFlag();
  EXPECT_EQ(gWriteEnabledFlag, 0);
  EXPECT_TRUE(board->wire_log().empty());
}

// The flag gates nothing: the same erase goes out the same way with it set.
TEST(HousekeepingTest, WriteEnabledFlag_Set_EraseUnchanged) {
  std::vector<std::vector<std::string>> wires;
  for (bool flag : {false, true}) {
    auto board = Boot({});
    ASSERT_NE(gDetectedDevice, nullptr);
    if (flag) gDetectedDevice->SetWriteEnabledFlag();
    FillPattern(*board, 0x8000, 0x1000);
    EXPECT_EQ(gDetectedDevice->EraseRange(0x8000, 0x1000, 0), EFI_SUCCESS);
    wires.push_back(Wire(*board));
  }
  EXPECT_EQ(wires[0], wires[1]);
}

TEST(HousekeepingTest, GetEraseBlockSizes_TwoCalls_SameCellAndCountOne) {
  BoardSetup setup;
  setup.chip = Catalogued("S25FL128P");  // 64 KiB erase blocks
  auto board = Boot(setup);
  ASSERT_NE(gDetectedDevice, nullptr);
  UINT32* first = nullptr;
  UINT32* second = nullptr;
  UINT32 count = 0;
  ASSERT_TRUE(gDetectedDevice->GetEraseBlockSizes(&first, &count));
  EXPECT_EQ(count, 1u);
  ASSERT_TRUE(gDetectedDevice->GetEraseBlockSizes(&second, &count));
  EXPECT_EQ(first, second);
  EXPECT_EQ(*first, 0x10000u);
  EXPECT_EQ(count, 1u);
}

TEST(HousekeepingTest, GetEraseBlockSizes_NullPointer_FalseAndNothingWritten) {
  BoardSetup setup;
  setup.identify = false;
  auto board = Boot(setup);
  UINT32* sizes = nullptr;
  UINT32 count = 7;
  EXPECT_FALSE(GetEraseBlockSizes(nullptr, &count));
  EXPECT_EQ(count, 7u);
  EXPECT_FALSE(GetEraseBlockSizes(&sizes, nullptr));
  EXPECT_EQ(sizes, nullptr);
  EXPECT_EQ(gEraseBlockSizeCell, 0u);
  // Before identification the record's initial block size is reported.
  ASSERT_TRUE(GetEraseBlockSizes(&sizes, &count));
  EXPECT_EQ(*sizes, 0x1000u);
}

struct ConvertRecord {
  int calls = 0;
  UINTN disposition = 99;
  VOID** address = nullptr;
};
ConvertRecord gConvert;

EFI_STATUS EFIAPI FakeConvertPointer(UINTN DebugDisposition, VOID** Address) {
  ++gConvert.calls;
  gConvert.disposition = DebugDisposition;
  gConvert.address = Address;
  *reinterpret_cast<UINTN*>(Address) = 0xC0010000u;  // a virtual mapping of the controller
  return EFI_UNSUPPORTED;
}

TEST(HousekeepingTest,
     ConvertPointers_Runtime_ConvertsStoredBaseOnlyAndCommandsStillReachController) {
  BoardSetup setup;
  setup.window_start = 0xFF80;  // reads below go by SPI
  auto board = Boot(setup);
  ASSERT_NE(gDetectedDevice, nullptr);
  EFI_RUNTIME_SERVICES services{};
  services.ConvertPointer = FakeConvertPointer;
  gConvert = {};

  EXPECT_EQ(gDetectedDevice->ConvertPointers(&services), EFI_UNSUPPORTED);
  EXPECT_EQ(gConvert.calls, 1);
  EXPECT_EQ(gConvert.disposition, 0u);
  EXPECT_EQ(gConvert.address, reinterpret_cast<VOID**>(&gSpiControllerBase));
  EXPECT_EQ(gSpiControllerBase, 0xC0010000u);

  board->clear_logs();
  uint8_t byte = 0;
  uint32_t length = 1;
  gDetectedDevice->ReadFlash(0x1234, &byte, &length, 0);
  EXPECT_THAT(Wire(*board), ElementsAre("03@001234<1"));
}

}  // namespace
}  // namespace access_test
