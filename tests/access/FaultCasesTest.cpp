// Operations on boards that misbehave in one known way, each case a failure
// once reported as success (or a wait without a useful bound): a busy part, a
// status write that does not take, a hung controller, a strange cache-line
// size, a read that runs past the window, and a window whose base is not
// 16 MiB-aligned.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>

#include "AccessFixture.h"
#include "access/Access.h"

namespace access_test {
namespace {

constexpr uint64_t kOneSecondNs = 1'000'000'000ull;

std::vector<uint8_t> Pattern(uint32_t length, uint8_t seed) {
  std::vector<uint8_t> data(length);
  for (uint32_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>((i * 13u + seed) % 0xFF);
  return data;
}

bool Holds(sim::Board& board, uint32_t offset, const std::vector<uint8_t>& data) {
  const std::vector<uint8_t>& image = board.flash().contents();
  return std::equal(data.begin(), data.end(), image.begin() + offset);
}

BoardSetup Faulty(std::vector<const char*> faults, uint8_t status = 0x00,
                  sim::ChipInfo chip = sim::DefaultChip()) {
  BoardSetup setup;
  setup.faults = std::move(faults);
  setup.status = status;
  setup.chip = std::move(chip);
  return setup;
}

// The address of the first command with this opcode on the wire.
std::optional<uint32_t> CommandAddress(const sim::Board& board, uint8_t opcode) {
  for (const sim::SpiTransaction& t : board.wire_log())
    if (t.opcode == opcode) return t.address;
  return std::nullopt;
}

struct BusyEraseCase {
  const char* name;
  const char* fault;
  uint8_t status;  // 0x1C: the whole part block-protected
  EFI_STATUS expected;
};

void PrintTo(const BusyEraseCase& c, std::ostream* out) { *out << c.name; }

class BusyEraseTest : public testing::TestWithParam<BusyEraseCase> {};

// A busy part reads 0xFF through the window and by SPI: a blank check taken
// then would pass over data.
TEST_P(BusyEraseTest, EraseRange_PartBusyAtStart_WaitsOrFailsNeverSkips) {
  const BusyEraseCase& c = GetParam();
  auto board = Boot(Faulty({c.fault}, c.status));
  FillPattern(*board, 0x10000, 0x10000);
  const std::vector<uint8_t> before = board->flash().contents();
  const uint64_t start = board->clock().now_ns();

  EXPECT_EQ(gDetectedDevice->EraseRange(0x10000, 0x10000, 0), c.expected);

  EXPECT_LT(board->clock().now_ns() - start, 30 * kOneSecondNs);
  if (c.expected == EFI_SUCCESS) {
    EXPECT_TRUE(AllErased(board->flash().contents(), 0x10000, 0x10000));
  } else {
    EXPECT_EQ(board->flash().contents(), before);
  }
  EXPECT_THAT(ChangedOutside(before, board->flash().contents(), 0x10000, 0x10000),
              testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BusyEraseTest,
    testing::Values(BusyEraseCase{"BusyFor100ms", "busy-at-start=100000", 0x00, EFI_SUCCESS},
                    BusyEraseCase{"NeverReady", "never-ready", 0x00, EFI_DEVICE_ERROR},
                    BusyEraseCase{"BusyFor100msProtected", "busy-at-start=100000", 0x1C,
                                  EFI_DEVICE_ERROR},
                    BusyEraseCase{"NeverReadyProtected", "never-ready", 0x1C, EFI_DEVICE_ERROR}),
    [](const testing::TestParamInfo<BusyEraseCase>& info) { return std::string(info.param.name); });

// A read through the window while the part is busy caches its floating 0xFF;
// the erase that follows while the part is still busy must not take those
// lines for blank flash.
TEST(BusyEraseCacheTest, EraseSector_ReadCachedWhileBusy_StillErases) {
  auto board = Boot(Faulty({"busy-at-start=100000"}));
  FillPattern(*board, 0x10000, 0x1000);
  std::vector<uint8_t> buffer(0x1000);
  UINT32 length = 0x1000;
  gDetectedDevice->ReadFlash(0x10000, buffer.data(), &length, 0);
  ASSERT_EQ(buffer, std::vector<uint8_t>(0x1000, 0xFF));  // the floating bus, now cached

  EXPECT_TRUE(gDetectedDevice->EraseSector(gRomWindow.Base + 0x10000));

  EXPECT_TRUE(AllErased(board->flash().contents(), 0x10000, 0x1000));
}

class UnprotectFaultTest : public testing::TestWithParam<const char*> {};

// The status write is checked by reading the register back.
TEST_P(UnprotectFaultTest, ClearBlockProtection_WriteDoesNotTake_Fails) {
  auto board = Boot(Faulty({GetParam()}, 0x1C));
  const uint64_t start = board->clock().now_ns();

  EXPECT_EQ(gDetectedDevice->ClearBlockProtection(), EFI_DEVICE_ERROR);

  EXPECT_EQ(board->flash().status() & 0x1C, 0x1C);
  EXPECT_LT(board->clock().now_ns() - start, kOneSecondNs);
}

INSTANTIATE_TEST_SUITE_P(Faults, UnprotectFaultTest,
                         testing::Values("never-ready", "controller-stuck", "wel-stuck"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           std::string name;
                           for (const char* p = info.param; *p != '\0'; ++p)
                             if (*p != '-') name += *p;
                           return name;
                         });

TEST(UnprotectFaultTest, ClearBlockProtection_Healthy_ReadsTheStatusBackOnce) {
  auto board = Boot(Faulty({}, 0x1C));

  EXPECT_EQ(gDetectedDevice->ClearBlockProtection(), EFI_SUCCESS);

  EXPECT_EQ(board->flash().status(), 0x00);
  const std::vector<sim::SpiTransaction>& log = board->wire_log();
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log.front().opcode, 0x05);
  EXPECT_EQ(log[1].opcode, 0x06);
  EXPECT_EQ(log[2].opcode, 0x01);
  EXPECT_EQ(log.back().opcode, 0x05);  // after the ready wait's last poll
  EXPECT_EQ(log.back().rx, std::vector<uint8_t>{0x00});
}

// A controller that never runs or never finishes a command: each command is a
// failure the callers see, and every wait ends in well under a second.
TEST(HungControllerTest, EraseRange_ControllerStuck_FailsWithinBoundedTime) {
  for (const char* fault : {"controller-stuck", "controller-never-done"}) {
    auto board = Boot(Faulty({fault}));
    FillPattern(*board, 0x10000, 0x1000);
    const uint64_t start = board->clock().now_ns();

    EXPECT_EQ(gDetectedDevice->EraseRange(0x10000, 0x1000, 0), EFI_DEVICE_ERROR) << fault;

    EXPECT_LT(board->clock().now_ns() - start, kOneSecondNs) << fault;
  }
}

// With the controller stuck, a read command is never sent and its "reply" is
// the FIFO as the program command left it: the data just written into it.
TEST(HungControllerTest, ProgramFlash_ControllerStuckAboveWindow_Fails) {
  for (const char* fault : {"controller-stuck", "controller-never-done"}) {
    auto board = Boot(Faulty({fault}, 0x00, Winbond32MiB()));
    std::vector<uint8_t> data = Pattern(64, 3);
    uint32_t length = 64;
    const uint64_t start = board->clock().now_ns();

    EXPECT_FALSE(gDetectedDevice->ProgramFlash(0x1000000, data.data(), &length, 0)) << fault;

    EXPECT_EQ(length, 64u);
    EXPECT_LT(board->clock().now_ns() - start, kOneSecondNs) << fault;
  }
}

class LineSizeTest : public testing::TestWithParam<const char*> {};

// A cached line that outlives a change of the flash makes a verification
// fail and, worse, a later blank check pass over data.
TEST_P(LineSizeTest, ProgramThenErase_OddLineSize_BothVerifyAgainstTheFlash) {
  auto board = Boot(Faulty({GetParam()}));
  std::vector<uint8_t> cached(0x1000);
  uint32_t length = 0x1000;
  gDetectedDevice->ReadFlash(0x10000, cached.data(), &length, 0);  // the block is cached
  std::vector<uint8_t> data = Pattern(64, 9);
  length = 64;
  const uint64_t start = board->clock().now_ns();

  EXPECT_TRUE(gDetectedDevice->ProgramFlash(0x10040, data.data(), &length, 0));
  EXPECT_TRUE(Holds(*board, 0x10040, data));
  EXPECT_EQ(gDetectedDevice->EraseRange(0x10000, 0x1000, 0), EFI_SUCCESS);
  EXPECT_TRUE(AllErased(board->flash().contents(), 0x10000, 0x1000));

  EXPECT_LT(board->clock().now_ns() - start, kOneSecondNs);
  EXPECT_GT(board->cache_stats().whole_flushes, 0u);
}

INSTANTIATE_TEST_SUITE_P(Faults, LineSizeTest, testing::Values("line-size=0", "line-size=24"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param).substr(10) + "Bytes";
                         });

// 32 MiB part, 16 MiB window at 0xFF000000: offset 0xFFFFC0 is in the window,
// the 64 bytes from 0x1000000 on are not.
TEST(ReadPastWindowTest, ReadFlash_RangeRunsPastTheWindow_ReadsTheFlashBytes) {
  auto board = Boot(Faulty({}, 0x00, Winbond32MiB()));
  FillPattern(*board, 0xFFFF00, 0x200, 5);
  std::vector<uint8_t> out(0x80, 0xAA);
  uint32_t length = 0x80;

  gDetectedDevice->ReadFlash(0xFFFFC0, out.data(), &length, 0);

  const std::vector<uint8_t>& image = board->flash().contents();
  EXPECT_TRUE(std::equal(out.begin(), out.end(), image.begin() + 0xFFFFC0));
  EXPECT_EQ(length, 0u);
}

// A window from 0xFE800000 to 4 GiB: Base OR 0x100000 is 0xFE900000, which the
// chipset decodes as flash byte 0x900000, not 0x100000.
class UnalignedWindowTest : public testing::Test {
 protected:
  void SetUp() override {
    BoardSetup setup;
    setup.window_start = 0xFE80;
    board_ = Boot(setup);
    FillPattern(*board_, 0x100000, 0x1000, 1);
    FillPattern(*board_, 0x900000, 0x1000, 2);
    before_ = board_->flash().contents();
  }
  std::unique_ptr<engine::HostBoard> board_;
  std::vector<uint8_t> before_;
};

TEST_F(UnalignedWindowTest, ReadFlash_FlashOffset_ReadsThatOffset) {
  std::vector<uint8_t> out(64);
  uint32_t length = 64;
  gDetectedDevice->ReadFlash(0x100000, out.data(), &length, 0);
  EXPECT_TRUE(Holds(*board_, 0x100000, out));
}

TEST_F(UnalignedWindowTest, EraseRange_FlashOffset_ErasesAndChecksThatOffset) {
  EXPECT_EQ(gDetectedDevice->EraseRange(0x100000, 0x1000, 0), EFI_SUCCESS);
  EXPECT_TRUE(AllErased(board_->flash().contents(), 0x100000, 0x1000));
  EXPECT_THAT(ChangedOutside(before_, board_->flash().contents(), 0x100000, 0x1000),
              testing::IsEmpty());
}

TEST_F(UnalignedWindowTest, ProgramFlash_FlashOffset_ProgramsAndChecksThatOffset) {
  EXPECT_EQ(gDetectedDevice->EraseRange(0x100000, 0x1000, 0), EFI_SUCCESS);
  std::vector<uint8_t> data = Pattern(64, 4);
  uint32_t length = 64;
  EXPECT_TRUE(gDetectedDevice->ProgramFlash(0x100000, data.data(), &length, 0));
  EXPECT_TRUE(Holds(*board_, 0x100000, data));
}

// A CPU address the window does not hold: the commands go to ToFlashOffset of
// it, and the checks read the bytes those commands address.
TEST_F(UnalignedWindowTest, EraseAndProgram_CpuAddressOutsideWindow_CheckTheCommandsBytes) {
  for (uint32_t offset = 0; offset < 0x1000000; offset += 0x100000)
    FillPattern(*board_, offset + 0x40000, 0x1000, 3);
  board_->clear_logs();
  EXPECT_EQ(gDetectedDevice->EraseRange(0x12340000, 0x1000, 1), EFI_SUCCESS);
  const std::optional<uint32_t> erased = CommandAddress(*board_, 0x20);
  ASSERT_TRUE(erased.has_value());
  EXPECT_TRUE(AllErased(board_->flash().contents(), *erased, 0x1000));

  board_->clear_logs();
  std::vector<uint8_t> data = Pattern(64, 6);
  uint32_t length = 64;
  EXPECT_TRUE(gDetectedDevice->ProgramFlash(0x12340000, data.data(), &length, 1));
  const std::optional<uint32_t> programmed = CommandAddress(*board_, 0x02);
  ASSERT_TRUE(programmed.has_value());
  EXPECT_TRUE(Holds(*board_, *programmed, data));
}

}  // namespace
}  // namespace access_test
