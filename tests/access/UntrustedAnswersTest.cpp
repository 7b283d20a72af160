// Operations that must not act on what the part did not really say: an
// address-mode answer taken from a busy part or a failed command, a cached
// line older than the part's last change, a 4-byte opcode the part lacks.
// Each case once changed bytes outside the asked range or reported an erase
// it did not do. Every case checks the three promises from outside: success
// means the flash holds what was asked, nothing outside the range changes,
// and the call returns within bounded modelled time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "AccessFixture.h"
#include "access/Access.h"

namespace access_test {
namespace {

constexpr uint64_t kOneSecondNs = 1'000'000'000ull;
constexpr uint64_t kCallBoundNs = 60 * kOneSecondNs;

std::vector<uint8_t> Pattern(uint32_t length, uint8_t seed) {
  std::vector<uint8_t> data(length);
  for (uint32_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>((i * 7u + seed) % 0xFF);
  return data;
}

bool Holds(sim::Board& board, uint32_t offset, const std::vector<uint8_t>& data) {
  const std::vector<uint8_t>& image = board.flash().contents();
  return std::equal(data.begin(), data.end(), image.begin() + offset);
}

size_t CountOpcode(const sim::Board& board, uint8_t opcode) {
  size_t n = 0;
  for (const sim::SpiTransaction& t : board.wire_log()) n += t.opcode == opcode ? 1 : 0;
  return n;
}

// The addressed commands that change the array (all but the reads), with the
// number of address bytes each carried: an erase or program sent with one
// address byte too many lands 8 bits lower in a part in 3-byte mode.
std::vector<std::pair<uint8_t, uint8_t>> ArrayCommands(const sim::Board& board) {
  std::vector<std::pair<uint8_t, uint8_t>> out;
  for (const sim::SpiTransaction& t : board.wire_log()) {
    const bool read = t.opcode == 0x03 || t.opcode == 0x13;
    if (!read && t.address) out.emplace_back(t.opcode, t.address_bytes);
  }
  return out;
}

// A 32 MiB part in 3-byte mode, busy when the call starts: its address-mode
// query reads the floating bus. The range lies below 16 MiB.
class BusyModeQueryTest : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    BoardSetup setup;
    setup.chip = Winbond32MiB();
    setup.faults = {GetParam()};
    board_ = Boot(setup);
    FillPattern(*board_, 0, 0x40000, 1);
    before_ = board_->flash().contents();
    start_ = board_->clock().now_ns();
  }
  std::unique_ptr<engine::HostBoard> board_;
  std::vector<uint8_t> before_;
  uint64_t start_ = 0;
};

TEST_P(BusyModeQueryTest, EraseRange_BusyWhenModeAsked_ErasesOnlyTheRangeOrNothing) {
  const EFI_STATUS status = gDetectedDevice->EraseRange(0x10000, 0x10000, 0);

  EXPECT_THAT(ChangedOutside(before_, board_->flash().contents(), 0x10000, 0x10000),
              testing::IsEmpty());
  if (status == EFI_SUCCESS) {
    EXPECT_TRUE(AllErased(board_->flash().contents(), 0x10000, 0x10000));
  }
  for (const auto& [opcode, address_bytes] : ArrayCommands(*board_))
    EXPECT_EQ(address_bytes, 3) << "opcode " << int{opcode};
  EXPECT_LT(board_->clock().now_ns() - start_, kCallBoundNs);
}

TEST_P(BusyModeQueryTest, ProgramFlash_BusyWhenModeAsked_ProgramsOnlyTheChunkOrNothing) {
  ASSERT_EQ(gDetectedDevice->EraseRange(0x10000, 0x1000, 0), EFI_SUCCESS);
  // The part is ready now; make it busy again, the way the first call found it.
  board_->flash().hold_busy_for(1'000'000);
  const std::vector<uint8_t> before = board_->flash().contents();
  board_->clear_logs();
  std::vector<uint8_t> data = Pattern(64, 5);
  uint32_t length = 64;

  const BOOLEAN programmed = gDetectedDevice->ProgramFlash(0x10100, data.data(), &length, 0);

  EXPECT_THAT(ChangedOutside(before, board_->flash().contents(), 0x10100, 64), testing::IsEmpty());
  if (programmed) {
    EXPECT_TRUE(Holds(*board_, 0x10100, data));
    EXPECT_EQ(length, 0u);
  } else {
    EXPECT_EQ(length, 64u);
  }
  for (const auto& [opcode, address_bytes] : ArrayCommands(*board_))
    EXPECT_EQ(address_bytes, 3) << "opcode " << int{opcode};
}

INSTANTIATE_TEST_SUITE_P(Faults, BusyModeQueryTest,
                         testing::Values("busy-at-start=1000", "busy-at-start=100000"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return "BusyFor" + std::string(info.param).substr(14) + "us";
                         });

// A busy part answers the query with 0xFF; once it is ready the same call may
// go on (the erase waits for the part anyway), and a program refuses at once.
TEST(BusyModeQueryTest, EraseThenProgram_ModeAskedOfBusyPart_EraseAsksAgainProgramSendsNothing) {
  BoardSetup setup;
  setup.chip = Winbond32MiB();
  setup.faults = {"busy-at-start=1000"};
  auto board = Boot(setup);
  FillPattern(*board, 0x10000, 0x10000, 2);

  EXPECT_EQ(gDetectedDevice->EraseRange(0x10000, 0x10000, 0), EFI_SUCCESS);
  EXPECT_EQ(CountOpcode(*board, 0x15), 2u);  // once of the busy part, once of the ready one
  EXPECT_TRUE(AllErased(board->flash().contents(), 0x10000, 0x10000));

  board->flash().hold_busy_for(1'000'000);
  board->clear_logs();
  std::vector<uint8_t> data = Pattern(64, 3);
  uint32_t length = 64;
  EXPECT_FALSE(gDetectedDevice->ProgramFlash(0x10100, data.data(), &length, 0));
  EXPECT_THAT(Opcodes(*board), testing::ElementsAre(0x15));
  EXPECT_EQ(length, 64u);
}

struct StaleLineCase {
  const char* name;
  sim::ChipInfo (*chip)();
  uint32_t offset;
  bool cpu_address;
};

void PrintTo(const StaleLineCase& c, std::ostream* out) { *out << c.name; }

class StaleLineTest : public testing::TestWithParam<StaleLineCase> {};

sim::ChipInfo Winbond16MiB() { return sim::DefaultChip(); }
sim::ChipInfo Sst2MiB() { return Catalogued("SST25VF016B"); }

// A caller reads through the window while the part is busy: the floating 0xFF
// is cached. The part then finishes, and an erase over those bytes must not
// take the cached lines for blank flash.
TEST_P(StaleLineTest, EraseRange_LinesCachedWhileBusyPartNowReady_Erases) {
  const StaleLineCase& c = GetParam();
  BoardSetup setup;
  setup.chip = c.chip();
  setup.faults = {"busy-at-start=100000"};
  auto board = Boot(setup);
  FillPattern(*board, c.offset, 0x1000, 6);
  const std::vector<uint8_t> before = board->flash().contents();
  const uint32_t address = c.cpu_address ? gRomWindow.Base + c.offset : c.offset;
  std::vector<uint8_t> cached(0x1000);
  uint32_t length = 0x1000;
  gDetectedDevice->ReadFlash(address, cached.data(), &length, c.cpu_address ? 1 : 0);
  ASSERT_EQ(cached, std::vector<uint8_t>(0x1000, 0xFF));  // the floating bus, now cached
  board->clock().advance(kOneSecondNs);
  ASSERT_FALSE(board->flash().busy());

  EXPECT_EQ(gDetectedDevice->EraseRange(address, 0x1000, c.cpu_address ? 1 : 0), EFI_SUCCESS);

  EXPECT_TRUE(AllErased(board->flash().contents(), c.offset, 0x1000));
  EXPECT_THAT(ChangedOutside(before, board->flash().contents(), c.offset, 0x1000),
              testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Parts, StaleLineTest,
    testing::Values(StaleLineCase{"Part16MiBOffset", Winbond16MiB, 0x10000, false},
                    StaleLineCase{"Part16MiBCpuAddress", Winbond16MiB, 0x10000, true},
                    StaleLineCase{"Part32MiBOffset", Winbond32MiB, 0x20000, false},
                    StaleLineCase{"Part32MiBCpuAddress", Winbond32MiB, 0x20000, true},
                    StaleLineCase{"SstOffset", Sst2MiB, 0x3000, false},
                    StaleLineCase{"SstCpuAddress", Sst2MiB, 0x3000, true}),
    [](const testing::TestParamInfo<StaleLineCase>& info) { return std::string(info.param.name); });

// A 64 MiB part with uniform 256 KiB sectors and no 64 KiB erase: each 4 KiB
// step sends 0xD8, which clears the whole sector. Above 16 MiB its 4-byte
// form is 0xDC (the part has no 0x21), and once the first step has erased the
// sector the later steps read blank, even where the caller had read the
// sector's old contents into the cache.
struct LargeSectorCase {
  const char* name;
  uint32_t offset;
  uint8_t opcode;
  uint8_t address_bytes;
};

void PrintTo(const LargeSectorCase& c, std::ostream* out) { *out << c.name; }

class LargeSectorTest : public testing::TestWithParam<LargeSectorCase> {};

TEST_P(LargeSectorTest, EraseRange_SectorReadBeforeErase_OneEraseCommandPerSector) {
  const LargeSectorCase& c = GetParam();
  BoardSetup setup;
  setup.chip = Catalogued("S25FS512S");
  setup.window_start = 0xFC00;  // 64 MiB window: every offset reads through it
  auto board = Boot(setup);
  ASSERT_EQ(gDetectedDevice->EraseBlockSize, 0x40000u);
  FillPattern(*board, c.offset, 0x80000, 7);
  const std::vector<uint8_t> before = board->flash().contents();
  std::vector<uint8_t> old(0x80000);
  uint32_t length = 0x80000;
  gDetectedDevice->ReadFlash(c.offset, old.data(), &length, 0);  // the old contents, cached
  board->clear_logs();

  EXPECT_EQ(gDetectedDevice->EraseRange(c.offset, 0x80000, 0), EFI_SUCCESS);

  EXPECT_TRUE(AllErased(board->flash().contents(), c.offset, 0x80000));
  EXPECT_THAT(ChangedOutside(before, board->flash().contents(), c.offset, 0x80000),
              testing::IsEmpty());
  EXPECT_THAT(ArrayCommands(*board), testing::ElementsAre(std::pair{c.opcode, c.address_bytes},
                                                          std::pair{c.opcode, c.address_bytes}));
}

INSTANTIATE_TEST_SUITE_P(Offsets, LargeSectorTest,
                         testing::Values(LargeSectorCase{"Below16MiB", 0x40000, 0xD8, 3},
                                         LargeSectorCase{"At16MiB", 0x1000000, 0xDC, 4},
                                         LargeSectorCase{"Top", 0x4000000 - 0x80000, 0xDC, 4}),
                         [](const testing::TestParamInfo<LargeSectorCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace access_test

namespace access_test {
namespace {

// A status register that reads ready on every other poll while the part is
// busy: a window read then sees the floating bus, 0xFF, which would pass for
// an erased block. Two blocks: the second's blank check follows the first's
// erase at once.
TEST(FlickeringStatusTest, EraseRange_TwoBlocks_BothErasedWhenReported) {
  for (const char* busy : {"", "busy-at-start=50000"}) {
    BoardSetup setup;
    setup.faults = {"status-flicker"};
    if (busy[0] != '\0') setup.faults.push_back(busy);
    auto board = Boot(setup);
    FillPattern(*board, 0x10000, 0x20000, 8);
    const std::vector<uint8_t> before = board->flash().contents();

    EXPECT_EQ(gDetectedDevice->EraseRange(0x10000, 0x20000, 0), EFI_SUCCESS) << busy;

    board->clock().advance(kOneSecondNs);  // whatever is still running ends
    EXPECT_TRUE(AllErased(board->flash().contents(), 0x10000, 0x20000)) << busy;
    EXPECT_THAT(ChangedOutside(before, board->flash().contents(), 0x10000, 0x20000),
                testing::IsEmpty());
  }
}

struct IdAnswersCase {
  const char* name;
  std::array<uint8_t, 3> second;  // what the part answers 0x9F the second time
  bool identified;
};

void PrintTo(const IdAnswersCase& c, std::ostream* out) { *out << c.name; }

class IdAnswersTest : public testing::TestWithParam<IdAnswersCase> {};

// The 16 MiB part answers EF4018; a glitch makes the second answer EF4019
// (32 MiB). Taken as 32 MiB with an 8 MiB window, an erase of 0x10000 would
// also erase block 0. Answers that disagree identify nothing.
TEST_P(IdAnswersTest, Boot_SecondAnswerDiffers_NothingIdentified) {
  const IdAnswersCase& c = GetParam();
  sim::BoardConfig config;
  config.window_start_reg = 0xFF80;  // 8 MiB window
  char fault[32];
  std::snprintf(fault, sizeof fault, "jedec-second=%02X%02X%02X", c.second[0], c.second[1],
                c.second[2]);
  sim::AddFault(fault, config.faults);
  engine::HostBoard board(config);
  const EFI_STATUS entry = board.RunModuleEntry();

  EXPECT_EQ(entry, EFI_SUCCESS);  // the result is the notification's, as always
  EXPECT_EQ(gDetectedDevice != nullptr, c.identified);
  if (!c.identified) {
    EXPECT_EQ(gFlashId, 0u);
    EXPECT_EQ(gFlashSize, 0x02000000u);  // the default, untouched
    EXPECT_EQ(EraseRange(0x10000, 0x10000, 0), EFI_NOT_READY);
  } else {
    EXPECT_EQ(gFlashSize, 0x01000000u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Glitches, IdAnswersTest,
    testing::Values(IdAnswersCase{"SizeByteDiffers", {0xEF, 0x40, 0x19}, false},
                    IdAnswersCase{"MakerDiffers", {0xC2, 0x20, 0x18}, false},
                    IdAnswersCase{"FloatingBus", {0xFF, 0xFF, 0xFF}, false},
                    IdAnswersCase{"SameAnswer", {0xEF, 0x40, 0x18}, true}),
    [](const testing::TestParamInfo<IdAnswersCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace access_test

namespace access_test {
namespace {

// A 32 MiB window shows a 32 MiB part's first 16 MiB twice (the chipset
// decodes 24 address bits): a read of flash offsets that runs across 16 MiB
// cannot come from the window past that point.
TEST(WindowDecodeTest, ReadFlash_OffsetsAcross16MiBOn32MiBPart_ReadsTheFlashBytes) {
  BoardSetup setup;
  setup.chip = Winbond32MiB();
  setup.window_start = 0xFE00;  // 32 MiB window at 0xFE000000
  for (bool four_byte : {false, true}) {
    setup.four_byte = four_byte;
    auto board = Boot(setup);
    FillPattern(*board, 0, 0x1000, 1);
    FillPattern(*board, 0xFFF000, 0x2000, 2);
    std::vector<uint8_t> out(0x2000, 0xA5);
    uint32_t length = 0x2000;

    gDetectedDevice->ReadFlash(0xFFF000, out.data(), &length, 0);

    EXPECT_TRUE(Holds(*board, 0xFFF000, out)) << four_byte;
    EXPECT_EQ(length, 0u);
  }
}

}  // namespace
}  // namespace access_test

namespace access_test {
namespace {

// A CPU range whose last byte lies one past the window's end: the window does
// not hold it whole, so the bytes come by SPI, from the flash offsets the
// module computes, not from the address past the window.
TEST(WindowDecodeTest, ReadFlash_CpuRangeOneBytePastTheWindow_ReadsTheFlashBytes) {
  BoardSetup setup;
  setup.window_start = 0xFE00;  // 16 MiB window at 0xFE000000, ending below 0xFF000000
  setup.window_end = 0xFEFF;
  auto board = Boot(setup);
  FillPattern(*board, 0, 0x1000, 3);
  FillPattern(*board, 0xFFF000, 0x1000, 4);
  std::vector<uint8_t> out(64, 0xA5);
  uint32_t length = 64;

  gDetectedDevice->ReadFlash(0xFEFFFFC1, out.data(), &length, 1);

  const std::vector<uint8_t>& image = board->flash().contents();
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 63, image.begin() + 0xFFFFC1));
  EXPECT_EQ(out[63], image[0]);  // offset 0x1000000 of a 16 MiB part is its byte 0
}

}  // namespace
}  // namespace access_test

