// Hardware services observed on the simulated board: the configuration read,
// the frequency and stall arithmetic, the cache-range flush and the byte helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "engine/HostBoard.h"
#include "platform/Platform.h"
#include "sim/DataCache.h"

namespace {

constexpr uint32_t kPState0 = 0xC0010064u;
constexpr uint64_t kEnabled = 1ull << 63;

constexpr uint64_t PState(uint64_t fid, uint64_t did, bool enabled = true) {
  return (enabled ? kEnabled : 0) | (did << 8) | fid;
}

// ---- PcieConfigRead16 ----

TEST(PcieConfigRead16Test, InsideSpace_ReadsSixteenBitsAtConfigBasePlusAddress) {
  engine::HostBoard board;
  board.set_config16(0xA306C, 0x1234);
  board.set_mmio_log(true);

  EXPECT_EQ(PcieConfigRead16(0xA306C), 0x1234);

  ASSERT_EQ(board.mmio_log().size(), 1u);
  EXPECT_EQ(board.mmio_log()[0].address, 0xE00A306Cu);
  EXPECT_EQ(board.mmio_log()[0].width, 2);
  EXPECT_FALSE(board.mmio_log()[0].write);
}

TEST(PcieConfigRead16Test, AddressesAtOrBeyondSpaceSize_ReturnAllOnesWithoutAccess) {
  for (uint32_t address : {0x10000000u, 0x10000002u, 0xFFFFFFFEu}) {
    engine::HostBoard board;
    board.set_mmio_log(true);
    EXPECT_EQ(PcieConfigRead16(address), 0xFFFF) << std::hex << address;
    EXPECT_TRUE(board.mmio_log().empty()) << std::hex << address;
  }
}

TEST(PcieConfigRead16Test, LastRegisterOfSpace_IsStillRead) {
  engine::HostBoard board;
  board.set_config16(0x0FFFFFFE, 0xBEEF);
  board.set_mmio_log(true);
  EXPECT_EQ(PcieConfigRead16(0x0FFFFFFE), 0xBEEF);
  ASSERT_EQ(board.mmio_log().size(), 1u);
  EXPECT_EQ(board.mmio_log()[0].address, 0xEFFFFFFEu);
}

// ---- GetCoreFrequencyHz ----

struct FrequencyCase {
  const char* name;
  std::array<uint64_t, 8> pstates;
  uint64_t hz;
  size_t registers_read;  // P-state registers read, from the first on
  uint64_t stall_ticks;   // counter ticks one stall waits for at that frequency
};

void PrintTo(const FrequencyCase& c, std::ostream* os) { *os << c.name; }

class GetCoreFrequencyHzTest : public testing::TestWithParam<FrequencyCase> {};

// The frequency, and what a stall makes of it on the board's counter. The
// counter runs at 1 GHz whatever the P-states say, and reads cost nothing, so
// a wait for N ticks pauses N + 1 times (one pause is 1 ns, one tick): the
// number of pauses shows the ticks the stall computed.
TEST_P(GetCoreFrequencyHzTest, FirstEnabledPState_GivesFrequencyStopsReadingAndSetsTheStall) {
  const FrequencyCase& c = GetParam();
  sim::BoardConfig config;
  config.pstate_msrs = c.pstates;
  config.faults.tsc_hz = 1'000'000'000;
  config.costs.pause_ns = 1;
  config.costs.tsc_read_ns = 0;
  config.costs.msr_read_ns = 0;
  engine::HostBoard board(config);

  EXPECT_EQ(GetCoreFrequencyHz(), c.hz);

  std::vector<uint32_t> expected_reads(c.registers_read);
  std::iota(expected_reads.begin(), expected_reads.end(), kPState0);
  EXPECT_EQ(board.msr_reads(), expected_reads);

  board.clear_logs();
  StallOneMicrosecond();
  EXPECT_EQ(board.pauses(), c.stall_ticks + 1);
  EXPECT_EQ(board.msr_reads(), expected_reads) << "the stall reads the P-states afresh";
}

// Every bit of a register but the enable bit, F and D set: none of them counts.
constexpr uint64_t kReservedBits = ~(kEnabled | 0x3FFFull);

INSTANTIATE_TEST_SUITE_P(
    PStateTables, GetCoreFrequencyHzTest,
    testing::Values(
        FrequencyCase{"ThirdEnabled",
                      {PState(1, 1, false), PState(2, 2, false), PState(100, 8)},
                      2'500'000'000ull,
                      3,
                      2500},
        // P0 holds values but is not enabled: P1 is used.
        FrequencyCase{"P0DisabledP1Enabled",
                      {PState(255, 8, false), PState(120, 10)},
                      2'400'000'000ull,
                      2,
                      2400},
        FrequencyCase{"F120D10", {PState(120, 10)}, 2'400'000'000ull, 1, 2400},
        FrequencyCase{"F100D60RoundsDown", {PState(100, 60)}, 333'000'000ull, 1, 333},
        FrequencyCase{"F255D60", {PState(255, 60)}, 850'000'000ull, 1, 850},
        FrequencyCase{"D7UsesF25", {PState(100, 7)}, 2'500'000'000ull, 1, 2500},
        FrequencyCase{"D61UsesF25", {PState(100, 61)}, 2'500'000'000ull, 1, 2500},
        FrequencyCase{"D63UsesF25", {PState(100, 63)}, 2'500'000'000ull, 1, 2500},
        FrequencyCase{"F255D7", {PState(255, 7)}, 6'375'000'000ull, 1, 6375},
        FrequencyCase{"F255D61", {PState(255, 61)}, 6'375'000'000ull, 1, 6375},
        FrequencyCase{"D0IsZero", {PState(100, 0)}, 0, 1, 0},
        FrequencyCase{"F0D8IsZero", {PState(0, 8)}, 0, 1, 0},
        FrequencyCase{"F0D63IsZero", {PState(0, 63)}, 0, 1, 0},
        // 255 x 200 / 8 = 6375 MHz: the hertz value does not fit 32 bits.
        FrequencyCase{"F255D8Beyond32Bits", {PState(255, 8)}, 6'375'000'000ull, 1, 6375},
        // D is six bits: bit 14 and above belong to no field (read as a
        // seven-bit D, 10 would become 74 and give F x 25).
        FrequencyCase{
            "ReservedBitsIgnored", {kReservedBits | PState(120, 10)}, 2'400'000'000ull, 1, 2400},
        FrequencyCase{
            "LaterEnabledIgnored", {PState(120, 10), PState(100, 8)}, 2'400'000'000ull, 1, 2400},
        FrequencyCase{"NoneEnabledIs256Hz", {}, 256, 8, 0},
        // Values in every register, none enabled: still 256 Hz, not a
        // frequency taken from a disabled state.
        FrequencyCase{"NoneEnabledWithValuesIs256Hz",
                      {PState(100, 8, false), PState(120, 10, false), PState(255, 8, false),
                       PState(1, 1, false), PState(100, 8, false), PState(100, 8, false),
                       PState(100, 8, false), kReservedBits | PState(100, 8, false)},
                      256,
                      8,
                      0}),
    [](const auto& info) { return info.param.name; });

// ---- StallOneMicrosecond and WaitTscTicks ----

struct StallCase {
  const char* name;
  uint64_t pstate0;
  uint64_t pause_ns;
  // Modelled end of the stall: with free counter and MSR reads, the wait ends
  // at the first pause boundary where the counter exceeds start + ticks.
  uint64_t end_ns;
};

void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

class StallOneMicrosecondTest : public testing::TestWithParam<StallCase> {};

TEST_P(StallOneMicrosecondTest, WaitsOneMicrosecondOfCounterTicks) {
  const StallCase& c = GetParam();
  sim::BoardConfig config;
  config.pstate_msrs = {c.pstate0};
  config.costs.tsc_read_ns = 0;
  config.costs.msr_read_ns = 0;
  config.costs.pause_ns = c.pause_ns;
  engine::HostBoard board(config);

  StallOneMicrosecond();

  EXPECT_EQ(board.clock().now_ns(), c.end_ns);
  EXPECT_EQ(board.pauses(), c.end_ns / c.pause_ns);
}

INSTANTIATE_TEST_SUITE_P(Frequencies, StallOneMicrosecondTest,
                         testing::Values(
                             // 2500 ticks at 2.5 per ns: the counter first exceeds 2500 at 1001 ns.
                             StallCase{"At2500MHzWaits2500Ticks", PState(100, 8), 1, 1001},
                             // 333 ticks at 0.333 per ns: first exceeds 333 at 1004 ns.
                             StallCase{"At333MHzWaits333Ticks", PState(100, 60), 1, 1004},
                             // 6.375 GHz, a frequency beyond 32 bits: 6375 ticks, first
                             // exceeded at 1001 ns.
                             StallCase{"At6375MHzWaits6375Ticks", PState(255, 8), 1, 1001},
                             // No enabled P-state (256 Hz) and divisor 0 (0 Hz) both compute
                             // 0 ticks: the wait ends at the first counter value above the
                             // start, one pause later on the board's 1 GHz counter.
                             StallCase{"NoEnabledPStateWaitsZeroTicks", 0, 1, 1},
                             StallCase{"DivisorZeroWaitsZeroTicks", PState(100, 0), 1, 1}),
                         [](const auto& info) { return info.param.name; });

TEST(StallOneMicrosecondTest, EveryStall_ReadsThePStatesAgain) {
  engine::HostBoard board;
  StallOneMicrosecond();
  StallOneMicrosecond();
  EXPECT_EQ(board.msr_reads(), (std::vector<uint32_t>{kPState0, kPState0}));
}

TEST(WaitTscTicksTest, ZeroTicks_ReturnsAtFirstReadAboveStartWithoutPause) {
  engine::HostBoard board;  // 12 ns per counter read at 2.5 GHz: the second read is 30 ticks on
  WaitTscTicks(0);
  EXPECT_EQ(board.pauses(), 0u);
  EXPECT_EQ(board.clock().now_ns(), 2 * board.config().costs.tsc_read_ns);
}

// ---- FlushCacheRange and FlushCacheLine ----

// Whole 4 GiB decoded as flash, so any address can sit in the data cache.
sim::BoardConfig EverythingCachedBoard() {
  sim::BoardConfig config;
  config.window_start_reg = 0x0000;
  config.window_end_reg = 0xFFFF;
  return config;
}

std::vector<uint32_t> CachedLines(sim::Board& board, uint32_t first, uint32_t count) {
  std::vector<uint32_t> lines;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t line = first + i * 64;
    if (board.cache().Cached(line)) lines.push_back(line);
  }
  return lines;
}

void FillLines(uint32_t first, uint32_t count) {
  uint8_t byte;
  for (uint32_t i = 0; i < count; ++i) ReadPhysicalMemory(first + i * 64, &byte, 1);
}

struct FlushCase {
  const char* name;
  uint32_t address;
  uint32_t length;
  uint32_t first_line;  // lines prepared around the range
  uint32_t line_count;
  std::vector<uint32_t> evicted;
};

void PrintTo(const FlushCase& c, std::ostream* os) { *os << c.name; }

class FlushCacheRangeTest : public testing::TestWithParam<FlushCase> {};

TEST_P(FlushCacheRangeTest, FlushesExactlyTheLinesOfTheRange) {
  const FlushCase& c = GetParam();
  engine::HostBoard board(EverythingCachedBoard());
  FillLines(c.first_line, c.line_count);
  board.clear_logs();

  EXPECT_EQ(FlushCacheRange(c.address, c.length), c.address);

  std::vector<uint32_t> kept;
  for (uint32_t i = 0; i < c.line_count; ++i) {
    const uint32_t line = c.first_line + i * 64;
    if (std::find(c.evicted.begin(), c.evicted.end(), line) == c.evicted.end())
      kept.push_back(line);
  }
  EXPECT_EQ(CachedLines(board, c.first_line, c.line_count), kept);
  EXPECT_EQ(board.cache_stats().line_flushes, c.evicted.size());
  EXPECT_EQ(board.cache_stats().whole_flushes, 0u);
  // CPUID once for the range, once more for every line.
  EXPECT_EQ(board.cpuid_count(), 1 + c.evicted.size());
}

std::vector<uint32_t> LineRun(uint32_t first, uint32_t count) {
  std::vector<uint32_t> lines;
  for (uint32_t i = 0; i < count; ++i) lines.push_back(first + i * 64);
  return lines;
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, FlushCacheRangeTest,
    testing::Values(
        FlushCase{"TwoBytesAcrossALineBoundary", 0x1003F, 2, 0xFFC0, 4, {0x10000, 0x10040}},
        FlushCase{"LastLineOfAddressSpace", 0xFFFFFFC0, 64, 0xFFFFFF40, 3, {0xFFFFFFC0}},
        FlushCase{"FourKiBAligned", 0x1000, 0x1000, 0xFC0, 66, LineRun(0x1000, 64)},
        FlushCase{"OneByte", 0x2345, 1, 0x2300, 3, {0x2340}}),
    [](const auto& info) { return info.param.name; });

TEST(FlushCacheRangeTest, ZeroLength_DoesNothingNotEvenCpuid) {
  engine::HostBoard board(EverythingCachedBoard());
  FillLines(0x1000, 1);
  board.clear_logs();
  EXPECT_EQ(FlushCacheRange(0x1000, 0), 0x1000u);
  EXPECT_EQ(board.cpuid_count(), 0u);
  EXPECT_EQ(board.cache_stats().line_flushes + board.cache_stats().whole_flushes, 0u);
  EXPECT_TRUE(board.cache().Cached(0x1000));
}

TEST(FlushCacheRangeTest, NoLineFlushInstruction_OneWholeWriteBackWhateverTheLength) {
  for (uint32_t length : {1u, 64u, 0x10000u}) {
    engine::HostBoard board(EverythingCachedBoard());
    board.set_cpuid1(8u << 8, 0);  // line size reported, CLFLUSH bit clear
    FillLines(0x4000, 4);
    board.clear_logs();

    EXPECT_EQ(FlushCacheRange(0x4000, length), 0x4000u);

    EXPECT_EQ(board.cache_stats().whole_flushes, 1u) << length;
    EXPECT_EQ(board.cache_stats().line_flushes, 0u) << length;
    EXPECT_EQ(board.cpuid_count(), 1u) << length;
    EXPECT_EQ(board.cache().line_count(), 0u) << length;
  }
}

TEST(FlushCacheLineTest, WithAndWithoutLineFlush_EvictsLineOrWholeCache) {
  engine::HostBoard board(EverythingCachedBoard());
  FillLines(0x8000, 2);
  EXPECT_EQ(FlushCacheLine(0x8010), 0x8010u);
  EXPECT_FALSE(board.cache().Cached(0x8000));
  EXPECT_TRUE(board.cache().Cached(0x8040));
  EXPECT_EQ(board.cache_stats().line_flushes, 1u);

  board.set_cpuid1(8u << 8, 0);
  EXPECT_EQ(FlushCacheLine(0x8010), 0x8010u);
  EXPECT_EQ(board.cache_stats().whole_flushes, 1u);
  EXPECT_EQ(board.cache().line_count(), 0u);
}

TEST(FlushCacheRangeTest, LineSizeFromCpuid_SetsTheStride) {
  engine::HostBoard board(EverythingCachedBoard());
  board.set_cpuid1(16u << 8, 1u << 19);  // 128-byte lines
  FillLines(0xFFC0, 19);                 // 0xFFC0 to 0x1047F
  board.clear_logs();
  FlushCacheRange(0x10000, 0x400);
  EXPECT_EQ(board.cache_stats().line_flushes, 8u);
  // Every byte of the range is evicted; the lines on either side stay.
  EXPECT_EQ(CachedLines(board, 0xFFC0, 19), (std::vector<uint32_t>{0xFFC0, 0x10400, 0x10440}));
}

// ---- CopyMemory and SetMemory ----

struct CopyCase {
  const char* name;
  size_t destination;
  size_t source;
  uint32_t length;
};

void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }

class CopyMemoryTest : public testing::TestWithParam<CopyCase> {};

TEST_P(CopyMemoryTest, OverlappingOrNot_MovesBytesAsIfThroughATemporary) {
  const CopyCase& c = GetParam();
  std::vector<uint8_t> buffer(64);
  std::iota(buffer.begin(), buffer.end(), uint8_t{1});
  std::vector<uint8_t> expected = buffer;
  std::vector<uint8_t> source(expected.begin() + c.source, expected.begin() + c.source + c.length);
  std::copy(source.begin(), source.end(), expected.begin() + c.destination);

  EXPECT_EQ(CopyMemory(buffer.data() + c.destination, buffer.data() + c.source, c.length),
            buffer.data() + c.destination);
  EXPECT_EQ(buffer, expected);
}

INSTANTIATE_TEST_SUITE_P(Ranges, CopyMemoryTest,
                         testing::Values(CopyCase{"Disjoint", 40, 0, 16},
                                         CopyCase{"SourceBelowOverlapping", 5, 0, 20},
                                         CopyCase{"SourceAboveOverlapping", 0, 5, 20},
                                         CopyCase{"SourceJustBelowAdjacent", 16, 0, 16},
                                         CopyCase{"SameRange", 8, 8, 16},
                                         CopyCase{"ZeroLength", 0, 5, 0}),
                         [](const auto& info) { return info.param.name; });

TEST(SetMemoryTest, FillsExactlyLengthBytes) {
  std::vector<uint8_t> buffer(8, 0x11);
  EXPECT_EQ(SetMemory(buffer.data() + 2, 4, 0xA5), buffer.data() + 2);
  EXPECT_EQ(buffer, (std::vector<uint8_t>{0x11, 0x11, 0xA5, 0xA5, 0xA5, 0xA5, 0x11, 0x11}));
  SetMemory(buffer.data(), 0, 0);
  EXPECT_EQ(buffer[0], 0x11);
}

TEST(DivU64x32Test, QuotientAndRemainder_MatchNativeDivision) {
  const std::pair<uint64_t, uint32_t> cases[] = {{2'500'000'000ull, 1'000'000u},
                                                 {6'375'000'000ull, 1'000'000u},
                                                 {255, 1'000'000u},
                                                 {0xFFFFFFFFFFFFFFFFull, 1u},
                                                 {0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFu},
                                                 {0x123456789ABCDEF0ull, 7u},
                                                 {0xFFFFFFFFull, 1'000'000u},
                                                 {0x100000000ull, 1'000'000u},
                                                 {0, 3u}};
  for (const auto& [dividend, divisor] : cases) {
    UINT32 remainder = 0;
    EXPECT_EQ(DivU64x32(dividend, divisor, &remainder), dividend / divisor) << dividend;
    EXPECT_EQ(remainder, dividend % divisor) << dividend;
  }
}

}  // namespace
