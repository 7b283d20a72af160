// Program, one chunk per call: the chunk rules, the all-0xFF skip, the three
// attempts each with its own Write Enable, cache maintenance before the
// verification, 4-byte addressing, and the bytes outside the chunk untouched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "AccessFixture.h"
#include "access/Access.h"

namespace access_test {
namespace {

using testing::ElementsAre;

std::vector<uint8_t> Data(size_t length, uint8_t seed = 0x30) {
  std::vector<uint8_t> data(length);
  for (size_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>((seed + i * 5) % 0xFF);
  return data;
}

// A 2 MiB SST 25VF part, programmed one byte per command (granule 1).
sim::ChipInfo BytePart() { return Catalogued("SST25VF016B"); }

struct ChunkCase {
  const char* name;
  uint32_t offset;
  uint32_t length;
  uint32_t chunk;
};

void PrintTo(const ChunkCase& c, std::ostream* os) { *os << c.name; }

class ProgramChunkTest : public testing::TestWithParam<ChunkCase> {};

TEST_P(ProgramChunkTest, ProgramFlash_PagedPart_OneChunkWithinPageAnd64Bytes) {
  const ChunkCase& c = GetParam();
  auto board = Boot({});
  ASSERT_NE(gDetectedDevice, nullptr);
  ASSERT_NE(gDetectedDevice->ProgramGranule, 1u);
  const std::vector<uint8_t> data = Data(c.length);
  const std::vector<uint8_t> before = board->flash().contents();
  uint32_t length = c.length;

  EXPECT_TRUE(
      gDetectedDevice->ProgramFlash(c.offset, const_cast<uint8_t*>(data.data()), &length, 0));

  EXPECT_EQ(length, c.length - c.chunk);
  char program[32];
  if (c.chunk <= 4) {  // short data shows on the wire byte by byte
    std::snprintf(program, sizeof(program), "02@%06X:%02X", c.offset, data[0]);
    ASSERT_EQ(c.chunk, 1u);
  } else {
    std::snprintf(program, sizeof(program), "02@%06X+%u", c.offset, c.chunk);
  }
  EXPECT_THAT(Changes(*board), ElementsAre("06", program));
  const auto& image = board->flash().contents();
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + c.chunk, image.begin() + c.offset));
  EXPECT_THAT(ChangedOutside(before, image, c.offset, c.chunk), testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Chunks, ProgramChunkTest,
                         testing::Values(ChunkCase{"At64Limit", 0x1000, 100, 64},
                                         ChunkCase{"ToPageEnd", 0x10F0, 100, 16},
                                         ChunkCase{"ShortLength", 0x1000, 10, 10},
                                         ChunkCase{"LastByteOfPage", 0x10FF, 100, 1},
                                         ChunkCase{"MidPageFullChunk", 0x1080, 200, 64}),
                         [](const testing::TestParamInfo<ChunkCase>& info) {
                           return std::string(info.param.name);
                         });

// Granule 1: each call programs exactly one byte, wherever it starts.
TEST(ProgramFlashTest, ProgramFlash_BytePart_OneBytePerCall) {
  BoardSetup setup;
  setup.chip = BytePart();
  auto board = Boot(setup);
  ASSERT_NE(gDetectedDevice, nullptr);
  ASSERT_EQ(gDetectedDevice->ProgramGranule, 1u);
  std::vector<uint8_t> data = Data(3);
  uint32_t address = 0x10FE;
  uint32_t length = 3;
  while (length > 0) {
    const uint32_t done = 3 - length;
    ASSERT_TRUE(gDetectedDevice->ProgramFlash(address + done, data.data() + done, &length, 0));
    EXPECT_EQ(length, 2 - done);
  }
  std::vector<std::string> want;
  for (uint32_t i = 0; i < 3; ++i) {
    char program[32];
    std::snprintf(program, sizeof(program), "02@%06X:%02X", address + i, data[i]);
    want.insert(want.end(), {"06", program});
  }
  EXPECT_EQ(Changes(*board), want);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), board->flash().contents().begin() + 0x10FE));
}

// All-0xFF data needs nothing: no command, and the flash is not even looked at
// (here it holds zeros).
TEST(ProgramFlashTest, ProgramFlash_AllFF_TrueWithoutCommandOrRead) {
  auto board = Boot({});
  ASSERT_NE(gDetectedDevice, nullptr);
  std::fill_n(board->flash().contents().begin() + 0x2000, 0x100, 0x00);
  std::vector<uint8_t> data(100, 0xFF);
  uint32_t length = 100;
  EXPECT_TRUE(gDetectedDevice->ProgramFlash(0x2000, data.data(), &length, 0));
  EXPECT_EQ(length, 36u);
  EXPECT_TRUE(board->wire_log().empty());
  EXPECT_EQ(board->cache_stats().line_fills, 0u);
  EXPECT_EQ(board->cache_stats().line_flushes, 0u);
}

sim::ChipInfo PagedPart() { return sim::DefaultChip(); }

// Data with all-0xFF chunks among others, programmed the way a caller does it
// (call after call until nothing is left). An all-0xFF chunk is done without a
// command and without a look at the flash: here the flash under it holds data,
// which stays. The other chunks, 0xFF bytes among them, go out whole over
// erased flash. Chunks are 64 bytes on a paged part and one byte on a part
// programmed by bytes.
struct OnesCase {
  const char* name;
  sim::ChipInfo (*chip)();
  std::optional<bool> four_byte;
  uint32_t offset;
  std::vector<uint8_t> data;
  std::vector<std::string> changes;
};

void PrintTo(const OnesCase& c, std::ostream* os) { *os << c.name; }

// Four 64-byte chunks: 0 and 2 all 0xFF, 1 and 3 with 0xFF bytes among others.
std::vector<uint8_t> MixedChunks() {
  std::vector<uint8_t> data(256, 0xFF);
  for (uint32_t i = 64; i < 128; i += 3) data[i] = static_cast<uint8_t>(i);
  data[192] = 0x00;
  return data;
}

class ProgramOnesTest : public testing::TestWithParam<OnesCase> {};

TEST_P(ProgramOnesTest, ProgramFlash_AllFFChunksAmongOthers_OnlyTheOthersSent) {
  const OnesCase& c = GetParam();
  BoardSetup setup;
  setup.chip = c.chip();
  setup.four_byte = c.four_byte;
  auto board = Boot(setup);
  ASSERT_NE(gDetectedDevice, nullptr);
  const uint32_t chunk = gDetectedDevice->ProgramGranule == 1 ? 1 : 64;
  std::vector<uint8_t> expected = board->flash().contents();
  for (uint32_t at = 0; at < c.data.size(); at += chunk) {
    const auto first = c.data.begin() + at;
    if (std::all_of(first, first + chunk, [](uint8_t b) { return b == 0xFF; })) {
      FillPattern(*board, c.offset + at, chunk, static_cast<uint8_t>(at));
      std::copy_n(board->flash().contents().begin() + c.offset + at, chunk,
                  expected.begin() + c.offset + at);
    } else {
      std::copy(first, first + chunk, expected.begin() + c.offset + at);
    }
  }

  std::vector<uint8_t> data = c.data;
  uint32_t length = static_cast<uint32_t>(data.size());
  std::vector<uint32_t> lengths;
  while (length != 0 && lengths.size() < data.size()) {
    const uint32_t done = static_cast<uint32_t>(data.size()) - length;
    EXPECT_TRUE(gDetectedDevice->ProgramFlash(c.offset + done, data.data() + done, &length, 0))
        << "at " << done;
    lengths.push_back(length);
  }

  std::vector<uint32_t> want_lengths;
  for (uint32_t left = static_cast<uint32_t>(data.size()); left != 0;) {
    left -= chunk;
    want_lengths.push_back(left);
  }
  EXPECT_EQ(lengths, want_lengths);
  EXPECT_EQ(Changes(*board), c.changes);
  const std::vector<uint8_t>& image = board->flash().contents();
  const auto [got, want] = std::mismatch(image.begin(), image.end(), expected.begin());
  EXPECT_TRUE(got == image.end()) << "first difference at offset 0x" << std::hex
                                  << (got - image.begin());
}

INSTANTIATE_TEST_SUITE_P(
    Parts, ProgramOnesTest,
    testing::Values(OnesCase{"PagedPart",
                             PagedPart,
                             std::nullopt,
                             0x90000,
                             MixedChunks(),
                             {"06", "02@090040+64", "06", "02@0900C0+64"}},
                    // 0xFF bytes between others, and at either end.
                    OnesCase{"BytePart",
                             BytePart,
                             std::nullopt,
                             0x90000,
                             {0xFF, 0x12, 0xFF, 0xFF, 0x00, 0xFF, 0x34, 0xFF},
                             {"06", "02@090001:12", "06", "02@090004:00", "06", "02@090006:34"}},
                    OnesCase{"Part32MiBAbove16MiB",
                             Winbond32MiB,
                             false,
                             0x1090000,
                             MixedChunks(),
                             {"06", "12@01090040+64", "06", "12@010900C0+64"}},
                    OnesCase{"Part32MiBAcross16MiBIn4ByteMode",
                             Winbond32MiB,
                             true,
                             0xFFFF80,
                             MixedChunks(),
                             {"06", "02@00FFFFC0+64", "06", "12@01000040+64"}},
                    // The chunks that end at and begin at 16 MiB.
                    OnesCase{"Part32MiBAcross16MiB",
                             Winbond32MiB,
                             false,
                             0xFFFF80,
                             MixedChunks(),
                             {"06", "02@FFFFC0+64", "06", "12@01000040+64"}}),
    [](const testing::TestParamInfo<OnesCase>& info) { return std::string(info.param.name); });

// Nothing left to program: TRUE, nothing sent, nothing read from the buffer
// (a null buffer shows it), whatever the granule.
TEST(ProgramFlashTest, ProgramFlash_LengthZero_TrueWithoutTouchingAnything) {
  for (sim::ChipInfo chip : {sim::DefaultChip(), BytePart(), Winbond32MiB()}) {
    BoardSetup setup;
    setup.chip = chip;
    auto board = Boot(setup);
    ASSERT_NE(gDetectedDevice, nullptr);
    uint32_t length = 0;
    EXPECT_TRUE(gDetectedDevice->ProgramFlash(0x1000, nullptr, &length, 0));
    EXPECT_EQ(length, 0u);
    EXPECT_TRUE(board->wire_log().empty());
  }
}

struct AttemptCase {
  const char* name;
  int ignored_programs;
  bool result;
  int attempts;
};

void PrintTo(const AttemptCase& c, std::ostream* os) { *os << c.name; }

class ProgramAttemptTest : public testing::TestWithParam<AttemptCase> {};

TEST_P(ProgramAttemptTest, ProgramFlash_IgnoredPrograms_AttemptsEachWithWriteEnable) {
  const AttemptCase& c = GetParam();
  auto board = Boot({});
  ASSERT_NE(gDetectedDevice, nullptr);
  board->flash().faults().ignore_programs = c.ignored_programs;
  std::vector<uint8_t> data = Data(64);
  uint32_t length = 64;

  EXPECT_EQ(gDetectedDevice->ProgramFlash(0x3000, data.data(), &length, 0) != 0, c.result);

  EXPECT_EQ(length, c.result ? 0u : 64u);
  std::vector<std::string> want;
  for (int i = 0; i < c.attempts; ++i) want.insert(want.end(), {"06", "02@003000+64"});
  EXPECT_EQ(Changes(*board), want);
  EXPECT_EQ(board->cache_stats().fences, static_cast<uint64_t>(c.attempts));
  EXPECT_EQ(board->cache_stats().line_flushes, static_cast<uint64_t>(c.attempts));
}

INSTANTIATE_TEST_SUITE_P(Attempts, ProgramAttemptTest,
                         testing::Values(AttemptCase{"FirstAttempt", 0, true, 1},
                                         AttemptCase{"SecondAttempt", 1, true, 2},
                                         AttemptCase{"NeverVerifies", -1, false, 3}),
                         [](const testing::TestParamInfo<AttemptCase>& info) {
                           return std::string(info.param.name);
                         });

// The caller read the range before (the lines are cached as 0xFF). Without the
// flush the verification reads those stale lines and the program fails.
TEST(ProgramFlashTest, ProgramFlash_CacheMaintenanceIgnored_VerificationFails) {
  for (bool ignored : {false, true}) {
    SCOPED_TRACE(ignored ? "maintenance ignored" : "maintenance works");
    auto board = Boot({});
    ASSERT_NE(gDetectedDevice, nullptr);
    std::vector<uint8_t> seen(64);
    uint32_t read_length = 64;
    gDetectedDevice->ReadFlash(0x4000, seen.data(), &read_length, 0);
    board->set_cache_maintenance_ignored(ignored);
    std::vector<uint8_t> data = Data(64);
    uint32_t length = 64;
    EXPECT_EQ(gDetectedDevice->ProgramFlash(0x4000, data.data(), &length, 0) != 0, !ignored);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), board->flash().contents().begin() + 0x4000));
  }
}

TEST(ProgramFlashTest, ProgramFlash_CpuAddress_FlushesThatAddress) {
  auto board = Boot({});
  ASSERT_NE(gDetectedDevice, nullptr);
  std::vector<uint8_t> data = Data(32);
  uint32_t length = 32;
  EXPECT_TRUE(gDetectedDevice->ProgramFlash(0xFF005010, data.data(), &length, 1));
  EXPECT_THAT(Changes(*board), ElementsAre("06", "02@005010+32"));
  EXPECT_EQ(board->cache_stats().line_flushes, 1u);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), board->flash().contents().begin() + 0x5010));
}

TEST(ProgramFlashTest, ProgramFlash_OffsetOutsideWindow_NoCacheMaintenanceVerifiesBySpi) {
  BoardSetup setup;
  setup.window_start = 0xFF80;
  auto board = Boot(setup);
  ASSERT_NE(gDetectedDevice, nullptr);
  std::vector<uint8_t> data = Data(64);
  uint32_t length = 64;
  EXPECT_TRUE(gDetectedDevice->ProgramFlash(0x100000, data.data(), &length, 0));
  EXPECT_THAT(Wire(*board), ElementsAre("06", "02@100000+64", "05", "03@100000<64"));
  EXPECT_EQ(board->cache_stats().line_flushes, 0u);
  EXPECT_EQ(board->cache_stats().fences, 0u);
}

// On a 32 MiB part: a chunk past 16 MiB goes out with 0x12 from 3-byte mode;
// in 4-byte mode a chunk below 16 MiB goes out with 0x02 and 4 address bytes.
TEST(ProgramFlashTest, ProgramFlash_Part32MiB_FourByteAddressing) {
  for (bool four_byte : {false, true}) {
    SCOPED_TRACE(four_byte ? "4-byte mode" : "3-byte mode");
    BoardSetup setup;
    setup.chip = Winbond32MiB();
    setup.four_byte = four_byte;
    auto board = Boot(setup);
    ASSERT_NE(gDetectedDevice, nullptr);
    const uint32_t at = four_byte ? 0x00800000 : 0x01000040;
    std::vector<uint8_t> data = Data(64);
    uint32_t length = 64;
    EXPECT_TRUE(gDetectedDevice->ProgramFlash(at, data.data(), &length, 0));
    EXPECT_EQ(Wire(*board).front(), "15<1");
    EXPECT_THAT(Changes(*board),
                ElementsAre("06", four_byte ? "02@00800000+64" : "12@01000040+64"));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), board->flash().contents().begin() + at));
  }
}

// A chunk that ends exactly at 16 MiB stays with the ordinary opcode.
TEST(ProgramFlashTest, ProgramFlash_ChunkEndingAt16MiB_ThreeByteProgram) {
  BoardSetup setup;
  setup.chip = Winbond32MiB();
  auto board = Boot(setup);
  ASSERT_NE(gDetectedDevice, nullptr);
  std::vector<uint8_t> data = Data(64);
  uint32_t length = 64;
  EXPECT_TRUE(gDetectedDevice->ProgramFlash(0x00FFFFC0, data.data(), &length, 0));
  EXPECT_THAT(Changes(*board), ElementsAre("06", "02@FFFFC0+64"));
}

}  // namespace
}  // namespace access_test
