// The simulated board as a platform: controller timing and wire log, the ROM
// window behind the data cache, the processor's counter, the CMOS ports and
// which board is current. (The fresh module image is the host engine's:
// tests/engine/.)
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <utility>
#include <vector>

#include "platform/Primitives.h"
#include "sim/Board.h"
#include "sim/DataCache.h"

namespace {

constexpr uint32_t kBase = 0xFEC10000u;

// Starts one transaction the way firmware would, straight at the registers.
void Start(sim::Board& board, uint8_t opcode, uint8_t tx, uint8_t rx) {
  board.MmioWrite8(kBase + 0x45, opcode);
  board.MmioWrite8(kBase + 0x48, tx);
  board.MmioWrite8(kBase + 0x4B, rx);
  board.MmioWrite8(kBase + 0x47, 0x80);
}

// ---- SPI controller ----

struct BusCase {
  const char* name;
  uint8_t tx;
  uint8_t rx;
  uint64_t spi_clock_hz;
  uint64_t bus_ns;  // (1 + tx + rx) bytes x 8 clocks, rounded up
};

void PrintTo(const BusCase& c, std::ostream* os) { *os << c.name; }

class ControllerBusTimeTest : public testing::TestWithParam<BusCase> {};

TEST_P(ControllerBusTimeTest, BusyForTheTransactionsBusTime) {
  const BusCase& c = GetParam();
  sim::BoardConfig config;
  config.spi_clock_hz = c.spi_clock_hz;
  config.costs.mmio_read_ns = 0;
  config.costs.mmio_write_ns = 0;
  sim::Board board(config);

  Start(board, 0x9F, c.tx, c.rx);

  ASSERT_EQ(board.wire_log().size(), 1u);
  EXPECT_EQ(board.wire_log()[0].end_ns - board.wire_log()[0].start_ns, c.bus_ns);
  EXPECT_EQ(board.MmioRead32(kBase + 0x4C) >> 31, 1u);
  EXPECT_EQ(board.MmioRead8(kBase + 0x47) >> 7, 1);
  board.clock().advance(c.bus_ns - 1);
  EXPECT_EQ(board.MmioRead32(kBase + 0x4C) >> 31, 1u);
  board.clock().advance(1);
  EXPECT_EQ(board.MmioRead32(kBase + 0x4C) >> 31, 0u);
  EXPECT_EQ(board.MmioRead8(kBase + 0x47) >> 7, 0);
}

INSTANTIATE_TEST_SUITE_P(Shapes, ControllerBusTimeTest,
                         testing::Values(BusCase{"IdRead33MHz", 0, 3, 33'000'000, 970},
                                         BusCase{"Program68At33MHz", 68, 0, 33'000'000, 16728},
                                         BusCase{"StatusAt50MHz", 0, 1, 50'000'000, 320}),
                         [](const auto& info) { return info.param.name; });

TEST(ControllerTest, Transaction_LogsAddressDataAndReplyAsThePartTookThem) {
  sim::Board board;
  auto& contents = board.flash().contents();
  contents[0x123456] = 0x5A;
  contents[0x123457] = 0xA5;
  board.MmioWrite8(kBase + 0x80, 0x12);
  board.MmioWrite8(kBase + 0x81, 0x34);
  board.MmioWrite8(kBase + 0x82, 0x56);
  Start(board, 0x03, 3, 2);

  ASSERT_EQ(board.wire_log().size(), 1u);
  const sim::SpiTransaction& t = board.wire_log()[0];
  EXPECT_EQ(t.opcode, 0x03);
  EXPECT_EQ(t.address_bytes, 3);
  EXPECT_EQ(t.address, 0x123456u);
  EXPECT_TRUE(t.tx.empty());
  EXPECT_EQ(t.rx, (std::vector<uint8_t>{0x5A, 0xA5}));
  // The reply lands in the FIFO behind the transmitted bytes.
  EXPECT_EQ(board.MmioRead8(kBase + 0x83), 0x5A);
  EXPECT_EQ(board.MmioRead8(kBase + 0x84), 0xA5);
}

TEST(ControllerTest, CommandWithoutAddress_LogsNoAddress) {
  sim::Board board;
  Start(board, 0x9F, 0, 3);
  ASSERT_EQ(board.wire_log().size(), 1u);
  EXPECT_EQ(board.wire_log()[0].address_bytes, 0);
  EXPECT_FALSE(board.wire_log()[0].address.has_value());
}

TEST(ControllerTest, LightWireLog_KeepsOnlyOpcodeCounts) {
  sim::Board board;
  board.set_wire_log_detail(false);
  for (uint8_t op : {0x9F, 0x05, 0x9F}) {
    Start(board, op, 0, 1);
    board.clock().advance(10'000);
  }
  EXPECT_TRUE(board.wire_log().empty());
  EXPECT_EQ(board.opcode_counts(), (std::map<uint8_t, uint64_t>{{0x05, 1}, {0x9F, 2}}));
  EXPECT_EQ(board.transaction_count(), 3u);

  board.set_wire_log_detail(true);
  Start(board, 0x06, 0, 0);
  EXPECT_EQ(board.wire_log().size(), 1u);
  EXPECT_EQ(board.opcode_count(0x06), 1u);
}

// The observer sees each transaction in full as it completes, the same
// record the log keeps, and keeps seeing them while the log keeps none.
TEST(ControllerTest, Observer_SeesEveryTransactionInFullWithOrWithoutTheLog) {
  for (bool detail : {true, false}) {
    SCOPED_TRACE(detail ? "full log" : "light log");
    sim::Board board;
    board.set_wire_log_detail(detail);
    std::vector<sim::SpiTransaction> seen;
    board.set_wire_observer([&](const sim::SpiTransaction& t) { seen.push_back(t); });
    board.flash().contents()[0x000102] = 0x77;
    board.MmioWrite8(kBase + 0x80, 0x00);
    board.MmioWrite8(kBase + 0x81, 0x01);
    board.MmioWrite8(kBase + 0x82, 0x02);
    Start(board, 0x03, 3, 1);
    board.clock().advance(10'000);
    Start(board, 0x9F, 0, 3);

    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].opcode, 0x03);
    EXPECT_EQ(seen[0].address, 0x000102u);
    EXPECT_EQ(seen[0].rx, (std::vector<uint8_t>{0x77}));
    EXPECT_EQ(seen[1].opcode, 0x9F);
    EXPECT_FALSE(seen[1].address.has_value());
    EXPECT_EQ(seen[1].rx.size(), 3u);
    EXPECT_LT(seen[0].end_ns, seen[1].start_ns);
    EXPECT_EQ(board.wire_log().size(), detail ? 2u : 0u);
    if (detail) {
      EXPECT_EQ(board.wire_log()[1].rx, seen[1].rx);
      EXPECT_EQ(board.wire_log()[0].start_ns, seen[0].start_ns);
    }

    board.set_wire_observer({});
    Start(board, 0x05, 0, 1);
    EXPECT_EQ(seen.size(), 2u);
  }
}

// An observer of a few opcodes is handed their transactions in full and no
// other; the log, in detail, still keeps every one.
TEST(ControllerTest, Observer_OfSomeOpcodesSeesOnlyThose) {
  for (bool detail : {true, false}) {
    SCOPED_TRACE(detail ? "full log" : "light log");
    sim::Board board;
    board.set_wire_log_detail(detail);
    std::vector<sim::SpiTransaction> seen;
    board.set_wire_observer([&](const sim::SpiTransaction& t) { seen.push_back(t); }, {},
                            sim::SpiController::OpcodeSet().set(0x9F).set(0x05));
    for (uint8_t op : {0x03, 0x9F, 0x06, 0x05}) {
      Start(board, op, op == 0x03 ? 3 : 0, op == 0x9F ? 3 : 1);
      board.clock().advance(10'000);
    }
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].opcode, 0x9F);
    EXPECT_EQ(seen[0].rx.size(), 3u);
    EXPECT_EQ(seen[1].opcode, 0x05);
    EXPECT_EQ(board.wire_log().size(), detail ? 4u : 0u);
    EXPECT_EQ(board.transaction_count(), 4u);
  }
}

// ---- The ROM window and the data cache ----

struct WindowReadCase {
  const char* name;
  uint16_t start_reg;
  uint16_t end_reg;
  uint32_t part_size;
  uint32_t address;
  std::optional<uint32_t> offset;  // flash offset read, none: nothing decodes (0xFF)
};

void PrintTo(const WindowReadCase& c, std::ostream* os) { *os << c.name; }

class WindowReadTest : public testing::TestWithParam<WindowReadCase> {};

TEST_P(WindowReadTest, AddressInWindow_ReadsFlashOffsetThroughLowTwentyFourBits) {
  const WindowReadCase& c = GetParam();
  sim::BoardConfig config;
  config.chip = sim::GenericChip({0xEF, 0x40, 0x18}, {0xEF, 0x17, 0xEF}, 2, c.part_size);
  config.window_start_reg = c.start_reg;
  config.window_end_reg = c.end_reg;
  sim::Board board(config);
  auto& contents = board.flash().contents();
  for (size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<uint8_t>(i * 7 + 3);

  uint8_t byte = 0;
  ReadPhysicalMemory(c.address, &byte, 1);

  EXPECT_EQ(byte, c.offset ? contents[*c.offset] : 0xFF);
}

INSTANTIATE_TEST_SUITE_P(
    Windows, WindowReadTest,
    testing::Values(
        WindowReadCase{"FirstByteOfTopWindow", 0xFF00, 0xFFFF, 16u << 20, 0xFF000000u, 0},
        WindowReadCase{"LastByteOfTopWindow", 0xFF00, 0xFFFF, 16u << 20, 0xFFFFFFFFu, 0xFFFFFF},
        WindowReadCase{"BelowWindow", 0xFF00, 0xFFFF, 16u << 20, 0xFEFFFFFFu, std::nullopt},
        WindowReadCase{"SmallPartMirrors", 0xFF00, 0xFFFF, 8u << 20, 0xFF800010u, 0x10},
        WindowReadCase{"WrappedWindowLowPart", 0xFF00, 0x0000, 16u << 20, 0x00001234u, 0x1234},
        WindowReadCase{"WrappedWindowEnd", 0xFF00, 0x0000, 16u << 20, 0x00010000u, std::nullopt},
        WindowReadCase{"WholeSpaceDecodes", 0x0000, 0xFFFF, 16u << 20, 0x12345678u, 0x345678}),
    [](const auto& info) { return info.param.name; });

TEST(DataCacheTest, FlashChange_StaysHiddenUntilTheLineIsFlushed) {
  sim::Board board;
  auto& contents = board.flash().contents();
  contents[0x100] = 0x11;
  uint8_t byte = 0;
  ReadPhysicalMemory(0xFF000100u, &byte, 1);
  ASSERT_EQ(byte, 0x11);

  contents[0x100] = 0x22;
  ReadPhysicalMemory(0xFF000100u, &byte, 1);
  EXPECT_EQ(byte, 0x11) << "a cached line does not see the flash change";

  CpuFlushCacheLine(0xFF00013Fu);  // any byte of the line
  ReadPhysicalMemory(0xFF000100u, &byte, 1);
  EXPECT_EQ(byte, 0x22);
}

// A change the part itself makes (program, erase, a stuck bit forced in)
// stays hidden from every line read before it, including a second window line
// over the same bytes, until that line is flushed; lines around it keep theirs.
struct PartChangeCase {
  const char* name;
  void (*change)(sim::Board&);
  uint8_t after;  // the byte at offset 0x1100 once changed
};

void PrintTo(const PartChangeCase& c, std::ostream* os) { *os << c.name; }

void SendAddressed(sim::Board& board, uint8_t opcode, uint32_t address, std::vector<uint8_t> data) {
  Start(board, 0x06, 0, 0);  // write enable
  board.clock().advance(1'000'000);
  for (uint32_t i = 0; i < 3; ++i)
    board.MmioWrite8(kBase + 0x80 + i, static_cast<uint8_t>(address >> (8 * (2 - i))));
  for (uint32_t i = 0; i < data.size(); ++i) board.MmioWrite8(kBase + 0x83 + i, data[i]);
  Start(board, opcode, static_cast<uint8_t>(3 + data.size()), 0);
  board.clock().advance(1'000'000'000);  // past any busy time
}

class PartChangeTest : public testing::TestWithParam<PartChangeCase> {};

TEST_P(PartChangeTest, LinesReadBeforeKeepTheOldBytesUntilFlushed) {
  sim::BoardConfig config;
  config.chip = sim::GenericChip({0xEF, 0x40, 0x14}, {0xEF, 0x13, 0}, 2, 1u << 20);
  config.contents.assign(config.chip.size, 0x5A);
  sim::Board board(config);
  const uint32_t first = 0xFF001100u;
  const uint32_t alias = first + config.chip.size;  // the window repeats the part
  uint8_t byte = 0;
  std::vector<uint8_t> around(256);
  ReadPhysicalMemory(first - 128, around.data(), 256);
  ReadPhysicalMemory(alias, &byte, 1);
  ASSERT_EQ(byte, 0x5A);

  GetParam().change(board);
  ASSERT_EQ(std::as_const(board.flash()).contents()[0x1100], GetParam().after);
  ReadPhysicalMemory(first, &byte, 1);
  EXPECT_EQ(byte, 0x5A);
  ReadPhysicalMemory(alias, &byte, 1);
  EXPECT_EQ(byte, 0x5A);
  std::vector<uint8_t> before_flush(256);
  ReadPhysicalMemory(first - 128, before_flush.data(), 256);
  EXPECT_EQ(before_flush, std::vector<uint8_t>(256, 0x5A)) << "in one read with the lines around it";

  CpuFlushCacheLine(first);
  ReadPhysicalMemory(first, &byte, 1);
  EXPECT_EQ(byte, GetParam().after);
  ReadPhysicalMemory(alias, &byte, 1);
  EXPECT_EQ(byte, 0x5A) << "the second line over the bytes is still cached";
  std::vector<uint8_t> again(256);
  ReadPhysicalMemory(first - 128, again.data(), 256);
  for (size_t i = 0; i < 256; ++i) {
    if (i < 128 || i >= 192) {
      EXPECT_EQ(again[i], 0x5A) << i;
    }
  }

  WriteBackInvalidateCache();
  ReadPhysicalMemory(alias, &byte, 1);
  EXPECT_EQ(byte, GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(
    DataCacheTest, PartChangeTest,
    testing::Values(
        PartChangeCase{"PageProgram",
                       [](sim::Board& board) { SendAddressed(board, 0x02, 0x1100, {0x0F}); }, 0x0A},
        // From 0x11F0 to the page's end, then on from its first byte, 0x1100.
        PartChangeCase{"PageProgramWrapping",
                       [](sim::Board& board) {
                         SendAddressed(board, 0x02, 0x11F0, std::vector<uint8_t>(0x20, 0x0F));
                       },
                       0x0A},
        PartChangeCase{"SectorErase", [](sim::Board& board) { SendAddressed(board, 0x20, 0x1000, {}); },
                       0xFF},
        PartChangeCase{"StuckBit",
                       [](sim::Board& board) {
                         sim::Faults faults;
                         faults.stuck1.push_back({0x1100, 7});
                         board.ArmFaults(faults);
                       },
                       0xDA}),
    [](const auto& info) { return info.param.name; });

TEST(DataCacheTest, LineFlush_EvictsTheWholeLineCpuidReports) {
  sim::Board board;
  uint8_t buffer[256];
  ReadPhysicalMemory(0xFF000000u, buffer, sizeof buffer);  // four 64-byte lines
  board.set_cpuid1(16u << 8, 1u << 19);                    // 128-byte lines

  CpuFlushCacheLine(0xFF0000C0u);

  EXPECT_TRUE(board.cache().Cached(0xFF000000u));
  EXPECT_TRUE(board.cache().Cached(0xFF000040u));
  EXPECT_FALSE(board.cache().Cached(0xFF000080u));
  EXPECT_FALSE(board.cache().Cached(0xFF0000C0u));
  EXPECT_EQ(board.cache_stats().line_flushes, 1u);
}

TEST(DataCacheTest, LinesAnywhereInTheAddressSpace_AreKeptAndEvictedOneByOne) {
  // Lines whose addresses differ only in low, middle or top bits, from the
  // bottom of the 4 GiB space to its top: each keeps its own bytes, a flush
  // evicts only its own line, and a whole write-back leaves none.
  sim::DataCache cache;
  const std::vector<uint32_t> lines = {0x00000000u, 0x00000040u, 0x0000FFC0u,
                                       0x00010000u, 0x00FF0000u, 0x01000000u,
                                       0x7FFFFFC0u, 0xFF000000u, 0xFFFFFFC0u};
  for (size_t i = 0; i < lines.size(); ++i) cache.Fill(lines[i]).fill(static_cast<uint8_t>(i));
  EXPECT_EQ(cache.line_count(), lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    ASSERT_NE(cache.Find(lines[i]), nullptr) << std::hex << lines[i];
    EXPECT_EQ((*cache.Find(lines[i]))[63], i) << std::hex << lines[i];
  }
  for (uint32_t absent : {0x00000080u, 0x00020000u, 0x02000000u, 0xFE000000u})
    EXPECT_FALSE(cache.Cached(absent)) << std::hex << absent;

  cache.FlushLine(0x00010005u);
  EXPECT_FALSE(cache.Cached(0x00010000u));
  EXPECT_TRUE(cache.Cached(0x0000FFC0u));
  EXPECT_TRUE(cache.Cached(0x00FF0000u));
  EXPECT_EQ(cache.line_count(), lines.size() - 1);

  cache.FlushAll();
  EXPECT_EQ(cache.line_count(), 0u);
  for (uint32_t line : lines) EXPECT_FALSE(cache.Cached(line)) << std::hex << line;
  cache.Fill(0xFFFFFFC0u);
  EXPECT_TRUE(cache.Cached(0xFFFFFFFFu));
  EXPECT_EQ(cache.line_count(), 1u);
  EXPECT_EQ(cache.stats().line_fills, lines.size() + 1);
}

// Lines that hold their own bytes share storage that evicted lines hand
// back: a line filled or copied out after others were evicted, or after a
// whole write-back, keeps its bytes, and so does every line still cached.
TEST(DataCacheTest, LinesTakingStorageOthersGaveBack_KeepTheirOwnBytes) {
  sim::DataCache cache;
  std::map<uint32_t, uint8_t> expected;
  auto fill = [&](uint32_t line, uint8_t value) {
    cache.Fill(line).fill(value);
    expected[line] = value;
  };
  auto check = [&] {
    for (const auto& [line, value] : expected) {
      ASSERT_NE(cache.Find(line), nullptr) << std::hex << line;
      EXPECT_EQ((*cache.Find(line))[0], value) << std::hex << line;
      EXPECT_EQ((*cache.Find(line))[63], value) << std::hex << line;
    }
  };
  for (uint32_t i = 0; i < 2048; ++i) fill(i * 64, static_cast<uint8_t>(i));  // two chunks' worth
  for (uint32_t i = 0; i < 2048; i += 3) {
    cache.FlushLine(i * 64);
    expected.erase(i * 64);
  }
  std::array<uint8_t, 64> source;
  source.fill(0xA5);
  cache.FillMirror(0x10000000u);
  cache.Materialise(0x10000000u, source.data());
  expected[0x10000000u] = 0xA5;
  for (uint32_t i = 0; i < 700; ++i) fill(0x20000000u + i * 64, static_cast<uint8_t>(i ^ 0x5A));
  fill(64, 0x77);  // a line refilled over its own bytes
  check();
  EXPECT_EQ(cache.line_count(), expected.size());
  cache.FillMirror(0x10000040u);  // a mirror evicted has no storage to give back
  cache.FlushLine(0x10000040u);
  for (uint32_t i = 1; i < 2048; i += 3) cache.FlushLine(i * 64);

  cache.FlushAll();
  expected.clear();
  for (uint32_t i = 0; i < 1500; ++i) fill(0x30000000u + i * 64, static_cast<uint8_t>(i * 7));
  cache.FillMirror(0xC0);
  cache.Materialise(0xC0, source.data());
  expected[0xC0] = 0xA5;
  check();
  EXPECT_EQ(cache.line_count(), 1501u);
}

TEST(DataCacheTest, MaintenanceIgnored_CountsButKeepsStaleLines) {
  sim::Board board;
  board.set_cache_maintenance_ignored(true);
  auto& contents = board.flash().contents();
  contents[0x40] = 0x11;
  uint8_t byte = 0;
  ReadPhysicalMemory(0xFF000040u, &byte, 1);
  contents[0x40] = 0x22;

  CpuFlushCacheLine(0xFF000040u);
  WriteBackInvalidateCache();
  ReadPhysicalMemory(0xFF000040u, &byte, 1);

  EXPECT_EQ(byte, 0x11);
  EXPECT_EQ(board.cache_stats().line_flushes, 1u);
  EXPECT_EQ(board.cache_stats().whole_flushes, 1u);
}

TEST(DataCacheTest, WholeWriteBack_EvictsEveryLine) {
  sim::Board board;
  uint8_t buffer[256];
  ReadPhysicalMemory(0xFF001000u, buffer, sizeof buffer);
  EXPECT_EQ(board.cache().line_count(), 4u);
  WriteBackInvalidateCache();
  EXPECT_EQ(board.cache().line_count(), 0u);
}

TEST(DataCacheTest, LineFill_CostsOneSpiReadThenCachedBytesAreCheap) {
  sim::BoardConfig config;
  config.costs.cached_read_ns = 1;
  sim::Board board(config);
  uint8_t buffer[64];

  ReadPhysicalMemory(0xFF002000u, buffer, 16);
  // A 64-byte read with a 3-byte address: 68 bytes x 8 clocks at 33 MHz.
  EXPECT_EQ(board.clock().now_ns(), 16485u + 16u);
  EXPECT_EQ(board.cache_stats().line_fills, 1u);

  const uint64_t before = board.clock().now_ns();
  ReadPhysicalMemory(0xFF002010u, buffer, 48);
  EXPECT_EQ(board.clock().now_ns() - before, 48u);
  EXPECT_EQ(board.cache_stats().line_fills, 1u);
}

TEST(DataCacheTest, ReadAcrossLines_FillsEachLineOnce) {
  sim::Board board;
  auto& contents = board.flash().contents();
  for (size_t i = 0; i < 0x200; ++i) contents[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> buffer(0x100);
  ReadPhysicalMemory(0xFF000020u, buffer.data(), 0x100);
  EXPECT_EQ(buffer, std::vector<uint8_t>(contents.begin() + 0x20, contents.begin() + 0x120));
  EXPECT_EQ(board.cache_stats().line_fills, 5u);
}

// A range read costs what its bytes cost, however it is split: one call (the
// host primitive) and one call a byte (the image's loop) read the same bytes
// in the same modelled time, in the window, outside it and across its edge,
// with part of the range already cached.
TEST(DataCacheTest, RangeReadOrByteLoop_SameBytesFillsAndTime) {
  const struct {
    const char* name;
    uint32_t address;
    uint32_t length;
  } cases[] = {{"InWindow", 0xFF000013u, 333},
               {"OutsideWindow", 0x80000007u, 333},
               {"AcrossWindowStart", 0xFEFFFFC0u, 0x90}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct Run {
      std::vector<uint8_t> bytes;
      uint64_t ns;
      size_t fills;
    };
    auto run = [&](bool byte_loop) {
      sim::Board board;
      auto& contents = board.flash().contents();
      for (size_t i = 0; i < 0x1000; ++i) contents[i] = static_cast<uint8_t>(i * 7 + 1);
      uint8_t warm;
      ReadPhysicalMemory(c.address + 100, &warm, 1);  // one line of the range cached
      const uint64_t start = board.clock().now_ns();
      Run r{std::vector<uint8_t>(c.length), 0, 0};
      if (byte_loop) {
        for (uint32_t i = 0; i < c.length; ++i) ReadPhysicalMemory(c.address + i, &r.bytes[i], 1);
      } else {
        ReadPhysicalMemory(c.address, r.bytes.data(), c.length);
      }
      r.ns = board.clock().now_ns() - start;
      r.fills = board.cache_stats().line_fills;
      return r;
    };
    const Run range = run(false);
    const Run loop = run(true);
    EXPECT_EQ(range.bytes, loop.bytes);
    EXPECT_EQ(range.ns, loop.ns);
    EXPECT_EQ(range.fills, loop.fills);
  }
}

// ---- Processor ----

TEST(ProcessorTest, CounterRunsAtThePStateFrequencyAndStaysMonotonic) {
  sim::BoardConfig config;
  config.costs.tsc_read_ns = 0;
  sim::Board board(config);
  EXPECT_EQ(board.tsc_hz(), 2'500'000'000ull);
  board.clock().advance(1000);
  EXPECT_EQ(board.ReadTsc(), 2500u);

  board.set_msr(0xC0010064u, (1ull << 63) | (10ull << 8) | 120);  // 2.4 GHz
  EXPECT_EQ(board.tsc_hz(), 2'400'000'000ull);
  board.clock().advance(1000);
  EXPECT_EQ(board.ReadTsc(), 4900u);
}

TEST(ProcessorTest, NoUsableFrequency_CounterRunsAtOneTickPerNanosecond) {
  // D 0 gives 0 Hz and a table without an enabled state names no frequency at
  // all; a real counter neither stops nor crawls then, and one that stood
  // still would hang every wait.
  const std::array<uint64_t, 8> tables[] = {{(1ull << 63) | 100}, {100, (8ull << 8) | 100}};
  for (const auto& pstates : tables) {
    sim::BoardConfig config;
    config.pstate_msrs = pstates;
    config.costs.tsc_read_ns = 0;
    sim::Board board(config);
    board.clock().advance(10);
    EXPECT_EQ(board.ReadTsc(), 10u);
  }
}

// The one-step spin against the loop it stands for, run on a twin board with
// the same rate, costs and start: same reads, pauses and end time.
struct SpinCase {
  const char* name;
  uint64_t pstate0;     // 0: no enabled state (the board's counter runs at 1 GHz)
  uint64_t read_ns;
  uint64_t pause_ns;
  uint64_t start_ns;    // clock time before the spin
  int64_t target_delta; // target = first value read + delta (wrapping)
};

class SpinUntilTscAfterTest : public testing::TestWithParam<SpinCase> {};

sim::BoardConfig SpinBoard(const SpinCase& c) {
  sim::BoardConfig config;
  config.pstate_msrs = {c.pstate0};
  config.costs.tsc_read_ns = c.read_ns;
  config.costs.pause_ns = c.pause_ns;
  return config;
}

TEST_P(SpinUntilTscAfterTest, SpinUntilTscAfter_RateCostsAndTarget_SameAsTheLoop) {
  const SpinCase& c = GetParam();
  uint64_t loop_reads = 0;
  uint64_t loop_pauses = 0;
  uint64_t loop_end = 0;
  uint64_t target = 0;
  {
    sim::Board loop(SpinBoard(c));
    loop.clock().advance(c.start_ns);
    {
      sim::Board probe(SpinBoard(c));
      probe.clock().advance(c.start_ns);
      target = probe.ReadTsc() + static_cast<uint64_t>(c.target_delta);
    }
    const uint64_t reads_before = loop.tsc_reads();
    while (loop.ReadTsc() <= target) loop.Pause();
    loop_reads = loop.tsc_reads() - reads_before;
    loop_pauses = loop.pauses();
    loop_end = loop.clock().now_ns();
  }
  sim::Board board(SpinBoard(c));
  board.clock().advance(c.start_ns);
  board.SpinUntilTscAfter(target);
  EXPECT_EQ(board.tsc_reads(), loop_reads);
  EXPECT_EQ(board.pauses(), loop_pauses);
  EXPECT_EQ(board.clock().now_ns(), loop_end);
}

constexpr uint64_t kP2500 = (1ull << 63) | (8ull << 8) | 100;
constexpr uint64_t kP2400 = (1ull << 63) | (10ull << 8) | 120;
constexpr uint64_t kP333 = (1ull << 63) | (60ull << 8) | 100;
constexpr uint64_t kP6375 = (1ull << 63) | (8ull << 8) | 255;
// 2.5 GHz: the counter passes 2^64 at 7,378,697,629,483,820,646.4 ns.
constexpr uint64_t kNearWrapNs = 7'378'697'629'483'810'000ull;

INSTANTIATE_TEST_SUITE_P(
    Cases, SpinUntilTscAfterTest,
    testing::Values(
        SpinCase{"AlreadyPast", kP2500, 12, 40, 1000, -1},
        SpinCase{"TargetFarBehind", kP2500, 12, 40, 5000, -4000},
        SpinCase{"ZeroTicks", kP2500, 12, 40, 0, 0},
        SpinCase{"OneMicrosecond", kP2500, 12, 40, 777, 2500},
        SpinCase{"ExactPassBoundary", kP2500, 12, 40, 0, 130 - 1},
        SpinCase{"JustPastPassBoundary", kP2500, 12, 40, 0, 130},
        SpinCase{"At2400MHz", kP2400, 12, 40, 123456789, 2400},
        SpinCase{"At333MHz", kP333, 12, 40, 999, 333},
        SpinCase{"At333MHzLong", kP333, 7, 3, 31, 1'000'003},
        SpinCase{"At6375MHz", kP6375, 12, 40, 1, 6375},
        SpinCase{"NoEnabledStateCounterAt1GHz", 0, 12, 40, 0, 1000},
        SpinCase{"FreeReads", kP2500, 0, 1, 0, 2500},
        SpinCase{"FreePauses", kP2500, 5, 0, 3, 2500},
        SpinCase{"LongWait", kP2500, 12, 40, 42, 25'000'000'000},
        // Ends just below 2^64; and a target past 2^64 wraps below the first
        // value read, so the first read ends the spin.
        SpinCase{"EndsBeforeTheCounterWraps", kP2500, 12, 40, kNearWrapNs, 10'000},
        SpinCase{"TargetWrapsAroundZero", kP2500, 12, 40, kNearWrapNs, 100'000}),
    [](const auto& info) { return info.param.name; });

// Stalls one after another, as the module's polls make them, at every start
// phase: the spins the board answers from what it solved before match the loop.
TEST(SpinUntilTscAfterTest, SpinUntilTscAfter_RepeatedStalls_SameAsTheLoop) {
  for (const uint64_t pstate : {kP2500, kP333, kP2400, uint64_t{0}}) {
    SCOPED_TRACE(pstate);
    sim::BoardConfig config;
    config.pstate_msrs = {pstate};
    sim::Board loop(config);
    sim::Board board(config);  // current: the one the module would reach
    for (uint64_t i = 0; i < 2000; ++i) {
      const uint64_t extra_ns = (i * 7) % 13;  // other work between the stalls
      const uint64_t ticks = i % 3 == 0 ? 2500 : (i % 3 == 1 ? 333 : 0);
      loop.clock().advance(extra_ns);
      board.clock().advance(extra_ns);
      const uint64_t loop_target = loop.ReadTsc() + ticks;
      while (loop.ReadTsc() <= loop_target) loop.Pause();
      board.SpinUntilTscAfter(board.ReadTsc() + ticks);
      ASSERT_EQ(board.clock().now_ns(), loop.clock().now_ns()) << "stall " << i;
    }
    EXPECT_EQ(board.pauses(), loop.pauses());
    EXPECT_EQ(board.tsc_reads(), loop.tsc_reads());
  }
}

TEST(SpinUntilTscAfterDeathTest, SpinUntilTscAfter_NoTimePasses_StopsWithDiagnostic) {
  sim::BoardConfig config;
  config.costs.tsc_read_ns = 0;
  config.costs.pause_ns = 0;
  sim::Board board(config);
  EXPECT_DEATH(board.SpinUntilTscAfter(10), "never ends");
}

TEST(SpinUntilTscAfterDeathTest, SpinUntilTscAfter_TargetAtTheTop_StopsWithDiagnostic) {
  sim::Board board;
  EXPECT_DEATH(board.SpinUntilTscAfter(~0ull), "never ends");
}

TEST(ProcessorTest, OtherMsrsReadZeroUnlessSet) {
  sim::Board board;
  EXPECT_EQ(board.ReadMsr(0x1B), 0u);
  board.set_msr(0x1B, 0xFEE00900);
  EXPECT_EQ(board.ReadMsr(0x1B), 0xFEE00900u);
  EXPECT_EQ(board.msr_reads(), (std::vector<uint32_t>{0x1B, 0x1B}));
}

// ---- CMOS ports ----

TEST(CmosTest, IndexThenData_ReadsAndWritesTheBankAndLogsEveryAccess) {
  sim::BoardConfig config;
  config.cmos[0x7A] = 0x41;
  sim::Board board(config);

  IoWrite8(0x70, 0xFA);  // bit 7 is the NMI gate, not part of the index
  EXPECT_EQ(IoRead8(0x71), 0x41);
  IoWrite8(0x71, 0x49);
  EXPECT_EQ(board.cmos()[0x7A], 0x49);

  const std::vector<sim::PortAccess>& log = board.io_log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ((std::tuple{log[0].port, log[0].write, log[0].value}), (std::tuple{0x70, true, 0xFA}));
  EXPECT_EQ((std::tuple{log[1].port, log[1].write, log[1].value}), (std::tuple{0x71, false, 0x41}));
  EXPECT_EQ((std::tuple{log[2].port, log[2].write, log[2].value}), (std::tuple{0x71, true, 0x49}));
  EXPECT_LT(log[0].time_ns, log[1].time_ns);
}

// ---- Configuration space ----

TEST(ConfigSpaceTest, WindowRegistersFromConfigOthersAllOnes) {
  sim::BoardConfig config;
  config.window_start_reg = 0xFE00;
  sim::Board board(config);
  EXPECT_EQ(board.MmioRead16(0xE00A306Cu), 0xFE00);
  EXPECT_EQ(board.MmioRead16(0xE00A306Eu), 0xFFFF);
  EXPECT_EQ(board.MmioRead16(0xE00A3000u), 0xFFFF);
  EXPECT_EQ(board.window_base(), 0xFE000000u);
  EXPECT_EQ(board.window_size(), 0x02000000u);
}

// ---- The current board ----

TEST(BoardTest, NestedBoards_InnermostIsCurrentUntilItGoes) {
  sim::Board outer;
  {
    sim::Board inner;
    EXPECT_EQ(&sim::Board::Current(), &inner);
  }
  EXPECT_EQ(&sim::Board::Current(), &outer);
}

}  // namespace
