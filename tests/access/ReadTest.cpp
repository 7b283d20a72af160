// Reads through the window and by SPI, and the compare the erase and program
// operations verify with.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "AccessFixture.h"
#include "access/Access.h"

namespace access_test {
namespace {

using testing::ElementsAre;

std::vector<uint8_t> Read(uint32_t address, uint32_t length, uint8_t address_is_memory) {
  std::vector<uint8_t> out(length + 2, 0xEE);  // guard bytes after the asked length
  uint32_t remaining = length;
  gDetectedDevice->ReadFlash(address, out.data(), &remaining, address_is_memory);
  EXPECT_EQ(remaining, 0u);
  EXPECT_EQ(out[length], 0xEE);
  EXPECT_EQ(out[length + 1], 0xEE);
  out.resize(length);
  return out;
}

std::vector<uint8_t> Slice(sim::Board& board, uint32_t offset, uint32_t length) {
  const auto& image = board.flash().contents();
  return {image.begin() + offset, image.begin() + offset + length};
}

TEST(ReadFlashTest, ReadFlash_OffsetInWindow_CopiesFromWindowWithoutSpi) {
  auto board = Boot({});
  ASSERT_NE(gDetectedDevice, nullptr);
  FillPattern(*board, 0x1000, 200, 3);
  EXPECT_EQ(Read(0x1010, 100, 0), Slice(*board, 0x1010, 100));
  EXPECT_EQ(Read(0xFF001010, 100, 1), Slice(*board, 0x1010, 100));
  EXPECT_TRUE(board->wire_log().empty());
  EXPECT_GT(board->cache_stats().line_fills, 0u);
}

// With an 8 MiB window no flash offset resolves: reads go by SPI, 64 bytes a
// command, the last one shorter.
TEST(ReadFlashTest, ReadFlash_65BytesBySpi_TwoCommands) {
  BoardSetup setup;
  setup.window_start = 0xFF80;
  auto board = Boot(setup);
  ASSERT_NE(gDetectedDevice, nullptr);
  FillPattern(*board, 0x100000, 65, 9);
  EXPECT_EQ(Read(0x100000, 65, 0), Slice(*board, 0x100000, 65));
  EXPECT_THAT(Wire(*board), ElementsAre("03@100000<64", "03@100040<1"));
}

// A 32 MiB part in 3-byte mode: the whole read reaches past 16 MiB, so both of
// its commands go out with the 4-byte read opcode, the first one too although
// its bytes lie below 16 MiB.
TEST(ReadFlashTest, ReadFlash_128BytesAcross16MiB_BothCommandsFourByte) {
  BoardSetup setup;
  setup.chip = Winbond32MiB();
  setup.window_start = 0xFF80;
  auto board = Boot(setup);
  ASSERT_NE(gDetectedDevice, nullptr);
  FillPattern(*board, 0xFFFFC0, 128, 1);
  EXPECT_EQ(Read(0xFFFFC0, 128, 0), Slice(*board, 0xFFFFC0, 128));
  EXPECT_THAT(Wire(*board), ElementsAre("15<1", "13@00FFFFC0<64", "13@01000000<64"));
}

TEST(ReadFlashTest, ReadFlash_PartInFourByteMode_ReadOpcodeWithFourAddressBytes) {
  BoardSetup setup;
  setup.chip = Winbond32MiB();
  setup.window_start = 0xFF80;
  setup.four_byte = true;
  auto board = Boot(setup);
  ASSERT_NE(gDetectedDevice, nullptr);
  FillPattern(*board, 0x200000, 16, 5);
  EXPECT_EQ(Read(0x200000, 16, 0), Slice(*board, 0x200000, 16));
  EXPECT_THAT(Wire(*board), ElementsAre("15<1", "03@00200000<16"));
}

// Which address a read goes to, by the kind of address and whether it
// resolves. A 32 MiB part in 4-byte mode shows the full SPI address.
struct RouteCase {
  const char* name;
  uint16_t window_start;
  uint32_t address;
  uint8_t address_is_memory;
  std::vector<std::string> wire;
  uint16_t window_end = 0xFFFF;
};

void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

class ReadRouteTest : public testing::TestWithParam<RouteCase> {};

TEST_P(ReadRouteTest, ReadFlash_Address_GoesWhereTheTableSays) {
  const RouteCase& c = GetParam();
  BoardSetup setup;
  setup.chip = Winbond32MiB();
  setup.window_start = c.window_start;
  setup.window_end = c.window_end;
  setup.four_byte = true;
  auto board = Boot(setup);
  ASSERT_NE(gDetectedDevice, nullptr);
  Read(c.address, 4, c.address_is_memory);
  EXPECT_EQ(Wire(*board), c.wire);
}

INSTANTIATE_TEST_SUITE_P(
    Routes, ReadRouteTest,
    testing::Values(
        // Not resolvable, CPU address: SPI at ToFlashOffset (0xFE123456 - 0xFF000000).
        RouteCase{"CpuAddressBySpi", 0xFF80, 0xFE123456, 1, {"15<1", "13@FF123456<4"}},
        // Not resolvable, flash offset: SPI at the address unchanged.
        RouteCase{"OffsetBySpi", 0xFF80, 0xFE123456, 0, {"15<1", "13@FE123456<4"}},
        // Past 16 MiB on a 32 MiB part: never through the window.
        RouteCase{"OffsetPast16MiB", 0xFF00, 0x01123456, 0, {"15<1", "13@01123456<4"}},
        RouteCase{"OffsetInWindow", 0xFF00, 0x00123456, 0, {}},
        // A window from address 0 (registers 0000:02F6) decodes 24 bits:
        // 0x010000FF there is byte 0xFF, so the offset 0x010000FF goes by
        // SPI; the CPU address is read where the caller put it.
        RouteCase{"OffsetPast16MiBWindowFrom0", 0x0000, 0x010000FF, 0, {"15<1", "13@010000FF<4"}, 0x02F6},
        RouteCase{"CpuAddressPast16MiBWindowFrom0", 0x0000, 0x010000FF, 1, {}, 0x02F6},
        // A number past the part folds to its offset: 0x030000FF is 0x010000FF.
        RouteCase{"FoldedOffsetPast16MiBWindowFrom0", 0x0000, 0x030000FF, 0, {"15<1", "13@030000FF<4"},
                  0x02F6},
        RouteCase{"OffsetBelow16MiBWindowFrom0", 0x0000, 0x00FFFF00, 0, {}, 0x02F6}),
    [](const testing::TestParamInfo<RouteCase>& info) { return std::string(info.param.name); });

// 0xFE123456 resolves only by folding into the 32 MiB size, to 0xFF123456. As
// a CPU address it is read where it stands (nothing decodes there, so the bus
// floats); as a flash offset it is read at the resolved window address.
TEST(ReadFlashTest, ReadFlash_FoldedAddress_CpuAddressReadInPlaceOffsetThroughWindow) {
  BoardSetup setup;
  setup.chip = Winbond32MiB();
  auto board = Boot(setup);
  ASSERT_NE(gDetectedDevice, nullptr);
  FillPattern(*board, 0x123456, 8, 40);
  EXPECT_EQ(ToFlashOffset(0xFE123456), 0x123456u);
  EXPECT_EQ(Read(0xFE123456, 8, 1), std::vector<uint8_t>(8, 0xFF));
  EXPECT_EQ(Read(0xFE123456, 8, 0), Slice(*board, 0x123456, 8));
  EXPECT_TRUE(board->wire_log().empty());
}

TEST(ReadFlashTest, ReadFlash_LengthZero_NothingCopiedNoReadCommand) {
  BoardSetup setup;
  setup.chip = Winbond32MiB();
  setup.window_start = 0xFF80;
  auto board = Boot(setup);
  ASSERT_NE(gDetectedDevice, nullptr);
  for (uint32_t address : {0x00100000u, 0xFF900000u}) {  // SPI path, window path
    uint8_t byte = 0xEE;
    uint32_t length = 0;
    gDetectedDevice->ReadFlash(address, &byte, &length, 0);
    EXPECT_EQ(byte, 0xEE);
    EXPECT_EQ(length, 0u);
  }
  // Only the address-mode query of the SPI path may go out.
  EXPECT_THAT(Wire(*board), ElementsAre("15<1"));
}

// CompareFlash, fetching through ReadFlash by SPI so that each fetched piece
// shows on the wire.
class CompareFlashTest : public testing::Test {
 protected:
  void SetUp() override {
    BoardSetup setup;
    setup.window_start = 0xFF80;
    board_ = Boot(setup);
    ASSERT_NE(gDetectedDevice, nullptr);
    FillPattern(*board_, kAt, 200, 11);
    expected_ = Slice(*board_, kAt, 200);
  }
  static constexpr uint32_t kAt = 0x40000;
  std::unique_ptr<engine::HostBoard> board_;
  std::vector<uint8_t> expected_;
};

TEST_F(CompareFlashTest, CompareFlash_Equal_TrueAfterFetchingEveryPiece) {
  EXPECT_TRUE(CompareFlash(FlashCompareSource(kAt, 0), expected_.data(), 200));
  EXPECT_THAT(Wire(*board_),
              ElementsAre("03@040000<64", "03@040040<64", "03@040080<64", "03@0400C0<8"));
}

TEST_F(CompareFlashTest, CompareFlash_Byte69Differs_FalseAfterTwoPieces) {
  expected_[69] ^= 0x01;
  EXPECT_FALSE(CompareFlash(FlashCompareSource(kAt, 0), expected_.data(), 200));
  EXPECT_THAT(Wire(*board_), ElementsAre("03@040000<64", "03@040040<64"));
}

TEST_F(CompareFlashTest, CompareFlash_LengthZero_TrueWithoutFetching) {
  EXPECT_TRUE(CompareFlash(FlashCompareSource(kAt, 0), nullptr, 0));
  EXPECT_TRUE(board_->wire_log().empty());
}

TEST_F(CompareFlashTest, CompareFlash_NoExpectedBytes_TrueExactlyWhenAllErased) {
  EXPECT_FALSE(CompareFlash(FlashCompareSource(kAt, 0), nullptr, 64));
  std::fill_n(board_->flash().contents().begin() + kAt, 200, 0xFF);
  EXPECT_TRUE(CompareFlash(FlashCompareSource(kAt, 0), nullptr, 200));
  board_->flash().contents()[kAt + 199] = 0xFE;
  EXPECT_FALSE(CompareFlash(FlashCompareSource(kAt, 0), nullptr, 200));
}

TEST_F(CompareFlashTest, CompareFlash_HostSource_ReadsCallerMemoryOnly) {
  std::vector<uint8_t> host(130, 0xFF);
  EXPECT_TRUE(CompareFlash(HostCompareSource(host.data()), nullptr, 130));
  host[129] = 0x7F;
  EXPECT_FALSE(CompareFlash(HostCompareSource(host.data()), nullptr, 130));
  EXPECT_TRUE(CompareFlash(HostCompareSource(host.data()), host.data(), 130));
  EXPECT_TRUE(board_->wire_log().empty());
  EXPECT_EQ(board_->cache_stats().line_fills, 0u);
}

TEST(CopyBytesTest, CopyBytes_OverlappingRanges_MoveCorrectly) {
  std::vector<uint8_t> bytes = {1, 2, 3, 4, 5, 6, 7, 8};
  CopyBytes(bytes.data() + 2, bytes.data(), 5);
  EXPECT_THAT(bytes, ElementsAre(1, 2, 1, 2, 3, 4, 5, 8));
  CopyBytes(bytes.data(), bytes.data() + 3, 5);
  EXPECT_THAT(bytes, ElementsAre(2, 3, 4, 5, 8, 4, 5, 8));
  CopyBytes(bytes.data(), bytes.data(), 8);
  EXPECT_THAT(bytes, ElementsAre(2, 3, 4, 5, 8, 4, 5, 8));
}

}  // namespace
}  // namespace access_test
