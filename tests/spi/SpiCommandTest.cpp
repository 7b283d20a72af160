// The SPI command engine seen from the controller's register block and the
// bus: register order, FIFO layout, reply positions and every bounded wait.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "engine/HostBoard.h"
#include "spi/SpiCommand.h"

namespace {

constexpr uint32_t kBase = 0xFEC10000u;
constexpr uint32_t kOpcodeReg = kBase + 0x45;
constexpr uint32_t kExecuteReg = kBase + 0x47;
constexpr uint32_t kTxReg = kBase + 0x48;
constexpr uint32_t kRxReg = kBase + 0x4B;
constexpr uint32_t kStatusReg = kBase + 0x4C;
constexpr uint32_t kFifo = kBase + 0x80;

struct Access {
  uint32_t address;
  bool write;
  uint32_t value;
  bool operator==(const Access&) const = default;
};

std::vector<Access> Accesses(const sim::Board& board) {
  std::vector<Access> out;
  for (const auto& a : board.mmio_log()) out.push_back({a.address, a.write, a.value});
  return out;
}

// FIFO bytes written by the engine, as (index, value).
std::vector<std::pair<uint32_t, uint8_t>> FifoWrites(const sim::Board& board) {
  std::vector<std::pair<uint32_t, uint8_t>> out;
  for (const auto& a : board.mmio_log())
    if (a.write && a.address >= kFifo) out.emplace_back(a.address - kFifo, a.value);
  return out;
}

std::vector<uint32_t> FifoReads(const sim::Board& board) {
  std::vector<uint32_t> out;
  for (const auto& a : board.mmio_log())
    if (!a.write && a.address >= kFifo) out.push_back(a.address - kFifo);
  return out;
}

std::vector<uint32_t> Range(uint32_t first, uint32_t count) {
  std::vector<uint32_t> v(count);
  std::iota(v.begin(), v.end(), first);
  return v;
}

// A controller faster than a register write, so that no completion wait
// stalls and the only stalls are the ones a test is about.
sim::BoardConfig FastBusBoard() {
  sim::BoardConfig config;
  config.spi_clock_hz = 100'000'000'000ull;
  return config;
}

// A 32 MiB part, which takes the 4-byte-address opcodes.
sim::BoardConfig FourByteBoard() {
  sim::BoardConfig config = FastBusBoard();
  config.chip = sim::GenericChip({0xEF, 0x40, 0x19}, {0xEF, 0x18, 0xEF}, 2, 32u << 20);
  return config;
}

TEST(SpiCommandTest, LoadsRegistersThenFifoThenChecksIdleThenStarts) {
  engine::HostBoard board(FourByteBoard());
  board.set_mmio_log(true);
  uint8_t data[2] = {0xA1, 0xA2};

  EXPECT_EQ(SpiCommand(0x12, 6, 0, 4, 0x01234567, data, 0), EFI_SUCCESS);

  const std::vector<Access> expected = {
      {kOpcodeReg, true, 0x12},  {kTxReg, true, 6},          {kRxReg, true, 0},
      {kFifo + 0, true, 0x01},   {kFifo + 1, true, 0x23},    {kFifo + 2, true, 0x45},
      {kFifo + 3, true, 0x67},   {kFifo + 4, true, 0xA1},    {kFifo + 5, true, 0xA2},
      {kStatusReg, false, 0},    {kExecuteReg, false, 0x00}, {kExecuteReg, true, 0x80},
      {kExecuteReg, false, 0x00}};
  EXPECT_EQ(Accesses(board), expected);
  EXPECT_EQ(board.mmio_log()[9].width, 4);  // the status register is read 32 bits wide

  ASSERT_EQ(board.wire_log().size(), 1u);
  const sim::SpiTransaction& t = board.wire_log()[0];
  EXPECT_EQ(t.opcode, 0x12);
  EXPECT_EQ(t.tx, (std::vector<uint8_t>{0xA1, 0xA2}));
}

TEST(SpiCommandTest, ExecuteStart_KeepsTheOtherBitsAsRead) {
  engine::HostBoard board(FastBusBoard());
  board.MmioWrite8(kExecuteReg, 0x15);  // other control bits set by firmware before
  board.set_mmio_log(true);
  SpiCommand(0x06, 0, 0, 0, 0, nullptr, 0);
  const auto log = Accesses(board);
  EXPECT_NE(std::find(log.begin(), log.end(), Access{kExecuteReg, true, 0x95}), log.end());
}

struct LayoutCase {
  const char* name;
  uint8_t tx_count;
  uint8_t rx_count;
  uint8_t address_bytes;
  uint32_t address;
  bool with_buffer;
  std::vector<std::pair<uint32_t, uint8_t>> fifo_writes;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class SpiCommandLayoutTest : public testing::TestWithParam<LayoutCase> {};

TEST_P(SpiCommandLayoutTest, WritesAddressThenDataIntoFifo) {
  const LayoutCase& c = GetParam();
  engine::HostBoard board(FastBusBoard());
  board.set_mmio_log(true);
  std::vector<uint8_t> buffer(80);
  std::iota(buffer.begin(), buffer.end(), uint8_t{0xB0});

  SpiCommand(0x02, c.tx_count, c.rx_count, c.address_bytes, c.address,
             c.with_buffer ? buffer.data() : nullptr, 0);

  EXPECT_EQ(FifoWrites(board), c.fifo_writes);
  // The reply, if any, comes from behind the transmitted bytes; none of these
  // shapes asks for one, so nothing is copied back.
  EXPECT_EQ(FifoReads(board), c.with_buffer ? Range(c.tx_count, c.rx_count) : Range(0, 0));
  const auto log = Accesses(board);
  EXPECT_NE(std::find(log.begin(), log.end(), Access{kTxReg, true, c.tx_count}), log.end());
}

std::vector<std::pair<uint32_t, uint8_t>> AddressThenData(std::vector<uint8_t> address,
                                                          uint32_t data_bytes) {
  std::vector<std::pair<uint32_t, uint8_t>> out;
  for (uint32_t i = 0; i < address.size(); ++i) out.emplace_back(i, address[i]);
  for (uint32_t j = 0; j < data_bytes; ++j)
    out.emplace_back(address.size() + j, static_cast<uint8_t>(0xB0 + j));
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, SpiCommandLayoutTest,
    testing::Values(LayoutCase{"WriteEnableNoBytes", 0, 0, 0, 0, false, {}},
                    LayoutCase{"TxEqualsAddressWithBuffer", 3, 0, 3, 0x123456, true,
                               AddressThenData({0x12, 0x34, 0x56}, 0)},
                    LayoutCase{"TxAboveAddressNullBuffer", 8, 0, 3, 0x123456, false,
                               AddressThenData({0x12, 0x34, 0x56}, 0)},
                    LayoutCase{"TxBelowAddressStillAllAddressBytes", 1, 0, 3, 0xABCDEF, true,
                               AddressThenData({0xAB, 0xCD, 0xEF}, 0)},
                    LayoutCase{"SixteenMiBFourAddressBytes", 4, 0, 4, 0x1000000, false,
                               AddressThenData({0x01, 0x00, 0x00, 0x00}, 0)},
                    LayoutCase{"SixteenMiBThreeAddressBytesDropsTopByte", 3, 0, 3, 0x1000000, false,
                               AddressThenData({0x00, 0x00, 0x00}, 0)},
                    LayoutCase{"ProgramFourAddressSixtyFourData", 68, 0, 4, 0x01020304, true,
                               AddressThenData({0x01, 0x02, 0x03, 0x04}, 64)},
                    LayoutCase{"OneStatusByte", 1, 0, 0, 0, true, AddressThenData({}, 1)}),
    [](const auto& info) { return info.param.name; });

TEST(SpiCommandTest, ProgramWithFourAddressBytes_PartSeesAddressAndSixtyFourDataBytes) {
  engine::HostBoard board(FourByteBoard());
  std::vector<uint8_t> data(64);
  std::iota(data.begin(), data.end(), uint8_t{0x40});
  SpiCommand(0x12, 68, 0, 4, 0x00ABCDEF, data.data(), 0);

  ASSERT_EQ(board.wire_log().size(), 1u);
  const sim::SpiTransaction& t = board.wire_log()[0];
  EXPECT_EQ(t.opcode, 0x12);
  EXPECT_EQ(t.address_bytes, 4);
  EXPECT_EQ(t.address, 0x00ABCDEFu);
  EXPECT_EQ(t.tx, data);
  EXPECT_TRUE(t.rx.empty());
}

struct ReplyCase {
  const char* name;
  uint8_t opcode;
  uint8_t address_bytes;
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class SpiCommandReplyTest : public testing::TestWithParam<ReplyCase> {};

TEST_P(SpiCommandReplyTest, ReadReply_TakenFromFifoBehindTheAddress) {
  const ReplyCase& c = GetParam();
  engine::HostBoard board(FourByteBoard());
  auto& contents = board.flash().contents();
  for (size_t i = 0; i < 64; ++i) contents[0x1000 + i] = static_cast<uint8_t>(i * 3 + 1);
  board.set_mmio_log(true);

  std::vector<uint8_t> buffer(64, 0);
  SpiCommand(c.opcode, c.address_bytes, 64, c.address_bytes, 0x1000, buffer.data(), 0);

  EXPECT_EQ(FifoReads(board), Range(c.address_bytes, 64));
  EXPECT_EQ(buffer, std::vector<uint8_t>(contents.begin() + 0x1000, contents.begin() + 0x1040));
}

INSTANTIATE_TEST_SUITE_P(AddressWidths, SpiCommandReplyTest,
                         testing::Values(ReplyCase{"ThreeAddressBytes", 0x03, 3},
                                         ReplyCase{"FourAddressBytes", 0x13, 4}),
                         [](const auto& info) { return info.param.name; });

TEST(SpiCommandTest, ReplyWantedWithNullBuffer_CopiesNothing) {
  engine::HostBoard board(FastBusBoard());
  board.set_mmio_log(true);
  SpiCommand(0x9F, 0, 3, 0, 0, nullptr, 0);
  EXPECT_TRUE(FifoReads(board).empty());
  ASSERT_EQ(board.wire_log().size(), 1u);
  EXPECT_EQ(board.wire_log()[0].rx.size(), 3u);  // the part still answered
}

TEST(SpiCommandTest, IdentificationRead_ReturnsThePartsThreeBytes) {
  engine::HostBoard board;
  uint8_t id[3] = {};
  SpiCommand(0x9F, 0, 3, 0, 0, id, 0);
  const auto& jedec = board.flash().info().jedec;
  EXPECT_EQ(std::vector<uint8_t>(id, id + 3), std::vector<uint8_t>(jedec.begin(), jedec.end()));
}

// ---- The ready wait ----

struct ReadyCase {
  const char* name;
  uint8_t wait_ready;
  bool polls;
};

void PrintTo(const ReadyCase& c, std::ostream* os) { *os << c.name; }

class SpiCommandReadyTest : public testing::TestWithParam<ReadyCase> {};

TEST_P(SpiCommandReadyTest, OnlyWaitReadyOne_PollsStatusUntilThePartIsReady) {
  const ReadyCase& c = GetParam();
  engine::HostBoard board;
  board.flash().hold_busy_for(20'000);  // 20 us of internal cycle

  SpiCommand(0x06, 0, 0, 0, 0, nullptr, c.wait_ready);

  const auto& log = board.wire_log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0].opcode, 0x06);
  if (!c.polls) {
    EXPECT_EQ(log.size(), 1u);
    return;
  }
  ASSERT_GE(log.size(), 3u);
  for (size_t i = 1; i < log.size(); ++i) {
    EXPECT_EQ(log[i].opcode, 0x05);
    EXPECT_EQ(log[i].address_bytes, 0);
    EXPECT_TRUE(log[i].tx.empty());
    ASSERT_EQ(log[i].rx.size(), 1u);
    // Every poll but the last saw the busy bit; the last saw it clear.
    EXPECT_EQ(log[i].rx[0] & 1, i + 1 < log.size() ? 1 : 0) << i;
  }
  EXPECT_FALSE(board.flash().busy());
}

INSTANTIATE_TEST_SUITE_P(WaitReadyValues, SpiCommandReadyTest,
                         testing::Values(ReadyCase{"One", 1, true}, ReadyCase{"Zero", 0, false},
                                         ReadyCase{"Two", 2, false},
                                         ReadyCase{"AllBits", 0xFF, false}),
                         [](const auto& info) { return info.param.name; });

TEST(SpiCommandTest, PartNeverReady_ExactlyReadyLimitPollsAndStallsThenReturns) {
  engine::HostBoard board(FastBusBoard());
  board.flash().faults().stuck_busy = true;
  board.set_wire_log_detail(false);

  uint8_t reply = 0xEE;
  EXPECT_EQ(SpiCommand(0x9F, 0, 1, 0, 0, &reply, 1), EFI_SUCCESS);

  EXPECT_EQ(board.opcode_count(0x05), 65535u);
  EXPECT_EQ(board.transaction_count(), 65536u);
  // One stall per poll (each stall reads the enabled P-state once); the fast
  // bus leaves the controller waits without a stall.
  EXPECT_EQ(board.msr_read_count(), 65535u);
  // The reply step still runs after the wait, and copies what the FIFO holds:
  // the last status byte, busy.
  EXPECT_EQ(reply & 1, 1);
}

TEST(SpiCommandTest, PartNeverReady_TakesTheSameModelledTimeEveryRun) {
  uint64_t end_ns[2];
  for (uint64_t& end : end_ns) {
    engine::HostBoard board;
    board.flash().faults().stuck_busy = true;
    board.set_wire_log_detail(false);
    SpiCommand(0xD8, 3, 0, 3, 0, nullptr, 1);
    end = board.clock().now_ns();
  }
  EXPECT_EQ(end_ns[0], end_ns[1]);
  // 65535 polls, each at least a microsecond stall plus its bus transaction.
  EXPECT_GT(end_ns[0], 65535ull * 1000);
}

// ---- The controller waits ----

TEST(SpiCommandTest, ControllerNeverIdle_CommandNotStartedAfter255StallsAndFails) {
  engine::HostBoard board;
  board.set_controller_stuck_busy(true);
  board.set_mmio_log(true);

  uint8_t reply[3] = {0xEE, 0xEE, 0xEE};
  EXPECT_EQ(SpiCommand(0x9F, 0, 3, 0, 0, reply, 0), EFI_DEVICE_ERROR);

  EXPECT_TRUE(board.wire_log().empty());
  size_t status_reads = 0;
  size_t execute_writes = 0;
  size_t execute_reads = 0;
  for (const auto& a : board.mmio_log()) {
    status_reads += !a.write && a.address == kStatusReg;
    execute_writes += a.write && a.address == kExecuteReg;
    execute_reads += !a.write && a.address == kExecuteReg;
  }
  EXPECT_EQ(status_reads, 255u);
  EXPECT_EQ(execute_writes, 0u);
  EXPECT_EQ(execute_reads, 1u);  // the completion wait ends at once: bit 7 reads clear
  EXPECT_EQ(board.msr_read_count(), 255u);
  // The FIFO holds no reply to this command: nothing is copied from it.
  EXPECT_TRUE(FifoReads(board).empty());
  EXPECT_THAT(reply, testing::Each(0xEE));
}

TEST(SpiCommandTest, ControllerNeverCompletes_GivesUpAfter255StallsAndFails) {
  engine::HostBoard board;
  board.set_controller_never_completes(true);
  board.set_mmio_log(true);

  EXPECT_EQ(SpiCommand(0x06, 0, 0, 0, 0, nullptr, 0), EFI_DEVICE_ERROR);

  EXPECT_EQ(board.wire_log().size(), 1u);
  size_t execute_reads_after_start = 0;
  bool started = false;
  for (const auto& a : board.mmio_log()) {
    if (a.address != kExecuteReg) continue;
    if (a.write) started = true;
    if (started && !a.write) ++execute_reads_after_start;
  }
  // One read before the first stall and one after each of the 255 stalls.
  EXPECT_EQ(execute_reads_after_start, 256u);
  EXPECT_EQ(board.msr_read_count(), 255u);
  // The wait ended on its count: the last thing it did was read the register.
  EXPECT_EQ(board.mmio_log().back().address, kExecuteReg);
  EXPECT_FALSE(board.mmio_log().back().write);
}

TEST(SpiCommandTest, BusyController_CommandStartsOnceItGoesIdle) {
  engine::HostBoard board;
  // A first command occupies the controller for its bus time; a second one
  // issued at once waits on the status bit rather than overrunning it.
  board.MmioWrite8(kOpcodeReg, 0x9F);
  board.MmioWrite8(kRxReg, 60);
  board.MmioWrite8(kExecuteReg, 0x80);
  SpiCommand(0x06, 0, 0, 0, 0, nullptr, 0);

  ASSERT_EQ(board.wire_log().size(), 2u);
  EXPECT_GE(board.wire_log()[1].start_ns, board.wire_log()[0].end_ns);
}

}  // namespace
