// The board's fault set: the "NAME[=VALUE]" parser, its errors, and that the
// faults change nothing until the board arms them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "sim/Board.h"
#include "sim/Faults.h"
#include "sim/SpiController.h"

namespace sim {
namespace {

// The texts go into one set in the order given. The described list follows the order and spelling
// of DescribeFaults, so the two may differ: torn given before power-loss comes back after it, and
// stuck0=16:0 comes back as stuck0=0x10:0.
struct ParseCase {
  const char* name;
  std::vector<const char*> texts;
  std::vector<std::string> described;  // DescribeFaults of the result
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ParseCase. A failure then shows the case name instead of the raw bytes of the struct.
void PrintTo(const ParseCase& c, std::ostream* out) { *out << c.name; }

class FaultParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(FaultParseTest, AddFault_ValidText_SetsTheFaultNamed) {
  Faults faults;
  for (const char* text : GetParam().texts) AddFault(text, faults);
  EXPECT_THAT(DescribeFaults(faults), testing::ElementsAreArray(GetParam().described));
  // What DescribeFaults gives parses back to the same set.
  Faults again;
  // The second set must start empty, because a fault that is already set refuses a second value.
  // Comparing the sets, not their texts, also catches a value that was rounded or cut on its way
  // into text.
  for (const std::string& text : DescribeFaults(faults)) AddFault(text, again);
  EXPECT_EQ(again, faults);
}

// Rows whose two lists differ pin down the normal form: hex digits come back in upper case, and
// window-remap=fe0:0xFFFF comes back as 0FE0:FFFF, padded to four digits and without the prefix.
// The row names become test names, so they must be unique and hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Names, FaultParseTest,
    testing::Values(
        ParseCase{"BusyAtStart", {"busy-at-start=1500"}, {"busy-at-start=1500"}},
        ParseCase{"StatusForms", {"status=0x00"}, {"status=0x00"}},
        ParseCase{"StatusOnes", {"status=0xff"}, {"status=0xFF"}},
        ParseCase{"StatusRandom", {"status=random"}, {"status=random"}},
        ParseCase{"IgnoreOnceAlways",
                  {"erase-ignored=once", "program-ignored=always"},
                  {"erase-ignored=once", "program-ignored=always"}},
        ParseCase{"StuckBitsRepeat",
                  {"stuck0=0x10:3", "stuck0=16:0", "stuck1=0x20:7"},
                  {"stuck0=0x10:3", "stuck0=0x10:0", "stuck1=0x20:7"}},
        ParseCase{"Flags",
                  {"never-ready", "wel-stuck", "partial-erase", "partial-program",
                   "controller-stuck", "controller-never-done", "no-cache-maintenance"},
                  {"never-ready", "wel-stuck", "partial-erase", "partial-program",
                   "controller-stuck", "controller-never-done", "no-cache-maintenance"}},
        ParseCase{"PowerLoss", {"power-loss=12"}, {"power-loss=12"}},
        ParseCase{"TornPowerLoss", {"torn", "power-loss=3"}, {"power-loss=3", "torn"}},
        ParseCase{"JedecSecond", {"jedec-second=0xc22018"}, {"jedec-second=C22018"}},
        ParseCase{"NewFlagsAndOnceAlways",
                  {"status-flicker", "controller-error=always"},
                  {"status-flicker", "controller-error=always"}},
        ParseCase{"Counts",
                  {"reset-after=0", "slow-erase=1", "slow-program=1000", "tsc-hz=1000000"},
                  {"reset-after=0", "slow-erase=1", "slow-program=1000", "tsc-hz=1000000"}},
        ParseCase{"WindowRemap", {"window-remap=fe0:0xFFFF"}, {"window-remap=0FE0:FFFF"}}),
    [](const testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

// Each bad text must end in a FaultError whose message holds both the reason and the text itself,
// so a user who gave several faults can tell which one failed.
TEST(FaultParseErrorTest, AddFault_BadText_ThrowsNamingTheProblem) {
  // Several rows sit just past a limit. A line size of 2048 is 256 units of 8, one more than the
  // 255 an 8-bit field can hold, hence the limit of 2040. An OFFSET:BIT of 0x10:8 is one past the
  // last bit of a byte, and 10000 needs a fifth hex digit where the window bounds take four.
  const std::pair<const char*, const char*> cases[] = {
      {"no-such", "no such fault"},
      {"never-ready=1", "takes no value"},
      {"busy-at-start", "needs a value"},
      {"busy-at-start=", "needs a value"},
      {"busy-at-start=-1", "not a number"},
      {"status=0x01", "0x00, 0xFF or random"},
      {"erase-ignored=twice", "once or always"},
      {"stuck0=0x10", "OFFSET:BIT"},
      {"stuck1=0x10:8", "larger than 7"},
      {"line-size=12", "units of 8"},
      {"line-size=2048", "larger than 2040"},
      {"jedec-second=EF40", "six hex digits"},
      {"jedec-second=EF40GG", "six hex digits"},
      {"controller-error=twice", "once or always"},
      {"reset-after=x", "not a number"},
      {"slow-erase=0", "at least 1"},
      {"slow-program=1001", "larger than 1000"},
      {"tsc-hz=999999", "smaller than 1000000"},
      {"tsc-hz=100000000001", "larger than"},
      {"window-remap=FF00", "START:END"},
      {"window-remap=10000:FFFF", "START:END"},
      {"torn=1", "takes no value"},
  };
  for (const auto& [text, why] : cases) {
    Faults faults;
    try {
      AddFault(text, faults);
      // ADD_FAILURE records the failure and carries on, so the remaining rows still run. An
      // exception of another type is not caught here and ends the whole test.
      ADD_FAILURE() << text << " was accepted";
    } catch (const FaultError& e) {
      EXPECT_THAT(e.what(), testing::HasSubstr(why)) << text;
      EXPECT_THAT(e.what(), testing::HasSubstr(text)) << text;
    }
    // A refused text must leave no trace. A parser that set the fault before checking its value
    // would fail here.
    EXPECT_TRUE(faults.none()) << text;
  }
}

// A second value for one fault is refused, the first kept; only stuck bits
// add up.
TEST(FaultParseErrorTest, AddFault_SameFaultTwice_RefusedFirstKept) {
  // The first text of a pair must be spelled just as DescribeFaults writes it, because it is
  // compared literally below. The pair never-ready, never-ready shows that repeating an equal
  // setting is refused too, and line-size=0 shows that a given zero counts as set.
  const std::pair<const char*, const char*> cases[] = {
      {"status=0x00", "status=0xFF"},     {"line-size=0", "line-size=24"},
      {"never-ready", "never-ready"},     {"power-loss=3", "power-loss=4"},
      {"jedec-second=C22018", "jedec-second=EF4018"},
      {"controller-error=once", "controller-error=always"},
      {"window-remap=FE00:FFFF", "window-remap=FF00:FFFF"},
  };
  for (const auto& [first, second] : cases) {
    Faults faults;
    AddFault(first, faults);
    try {
      AddFault(second, faults);
      ADD_FAILURE() << second << " after " << first << " was accepted";
    } catch (const FaultError& e) {
      EXPECT_THAT(e.what(), testing::HasSubstr("given twice")) << second;
    }
    EXPECT_THAT(DescribeFaults(faults), testing::ElementsAre(first));
  }
}

// The link between torn and power-loss is checked apart from parsing, since the texts come one at
// a time and in any order: torn alone is accepted by AddFault and becomes valid once power-loss
// follows. CheckFaults therefore belongs after the last AddFault.
TEST(FaultParseErrorTest, CheckFaults_TornWithoutPowerLoss_Refused) {
  Faults faults;
  AddFault("torn", faults);
  EXPECT_THROW(CheckFaults(faults), FaultError);
  AddFault("power-loss=2", faults);
  EXPECT_NO_THROW(CheckFaults(faults));
}

// Builds a valid text for each catalogue entry from its value form, so an entry the parser does
// not know, or one without a description, fails here.
TEST(FaultCatalogueTest, FaultCatalogue_EveryName_ParsesWithItsValueForm) {
  for (const FaultInfo& f : FaultCatalogue()) {
    std::string text = f.name;
    const std::string form = f.value;
    // Placeholder forms get a number that suits them: 8 meets the lower limit of 1 for a factor
    // and the rule that a line size comes in units of 8. Any other form that is not empty is read
    // as a list of choices, and its first one is used: once|always would give =once. An empty form
    // adds no equals sign. A new kind of placeholder needs its own branch, or its name would be
    // passed as the value.
    if (form == "US" || form == "N" || form == "FACTOR") text += "=8";
    else if (form == "HZ") text += "=1000000";
    else if (form == "XXYYZZ") text += "=C22018";
    else if (form == "START:END") text += "=FE00:FFFF";
    else if (form == "OFFSET:BIT") text += "=0:0";
    else if (!form.empty()) text += "=" + form.substr(0, form.find('|'));
    // A fresh set for each entry keeps one fault from being refused or hidden because of another.
    Faults faults;
    EXPECT_NO_THROW(AddFault(text, faults)) << text;
    EXPECT_FALSE(faults.none()) << text;
    EXPECT_STRNE(f.description, "");
  }
}

TEST(BoardFaultsTest, ArmFaults_NotCalled_BoardStaysHealthy) {
  // Both faults would show at once if they acted from construction: never-ready on the busy flag,
  // and the stuck bit on byte 0.
  BoardConfig config;
  AddFault("never-ready", config.faults);
  AddFault("stuck0=0:0", config.faults);
  Board board(config);
  EXPECT_FALSE(board.flash().busy());
  EXPECT_EQ(board.flash().contents()[0], 0xFF);
  board.ArmFaults();
  EXPECT_TRUE(board.flash().busy());
  // Bit 0 at offset 0 is stuck at zero, so the erased 0xFF reads 0xFE. Arming changes the array
  // without any command being sent.
  EXPECT_EQ(board.flash().contents()[0], 0xFE);
  EXPECT_EQ(board.armed_faults(), config.faults);
}

TEST(BoardFaultsTest, ArmFaults_BusyAtStart_BusyForThatLongFromArming) {
  BoardConfig config;
  AddFault("busy-at-start=250", config.faults);
  Board board(config);
  // One millisecond passes before arming. Were the 250 microseconds counted from construction,
  // they would be over by now and the part would be ready.
  board.clock().advance(1'000'000);
  board.ArmFaults();
  EXPECT_TRUE(board.flash().busy());
  // 250 microseconds are 250,000 ns, so 249,999 ns after arming is the last busy moment and the
  // next nanosecond is the first ready one.
  board.clock().advance(249'999);
  EXPECT_TRUE(board.flash().busy());
  board.clock().advance(1);
  EXPECT_FALSE(board.flash().busy());
}

TEST(BoardFaultsTest, ArmFaults_LineSize_CpuidReportsIt) {
  BoardConfig config;
  AddFault("line-size=24", config.faults);
  Board board(config);
  board.ArmFaults();
  uint32_t ebx = 0;
  uint32_t edx = 0;
  board.Cpuid1(&ebx, &edx);
  // Bits 8 to 15 of EBX give the flush line size in units of 8 bytes, so 24 bytes read as 3.
  EXPECT_EQ((ebx >> 8) & 0xFF, 3u);
  EXPECT_NE(edx & (1u << 19), 0u);  // the flush instruction is still there
}

// ---- What the faults do on the board ----

constexpr uint32_t kBase = SpiController::kBase;

// One command as firmware loads it at the registers (opcode, counts, FIFO,
// start), then the clock past its bus time. Returns the reply, the FIFO
// bytes behind the sent ones.
std::vector<uint8_t> Command(Board& board, uint8_t opcode, const std::vector<uint8_t>& tx,
                             uint8_t rx = 0) {
  // The start bit is written last because the controller takes the opcode, counts and FIFO as they
  // stand at that moment.
  board.MmioWrite8(kBase + SpiController::kOpcode, opcode);
  board.MmioWrite8(kBase + SpiController::kTxCount, static_cast<uint8_t>(tx.size()));
  board.MmioWrite8(kBase + SpiController::kRxCount, rx);
  for (size_t i = 0; i < tx.size(); ++i)
    board.MmioWrite8(kBase + SpiController::kFifo + static_cast<uint32_t>(i), tx[i]);
  board.MmioWrite8(kBase + SpiController::kExecute, SpiController::kExecuteStart);
  // The bus carries one opcode byte, the sent bytes and the reply. Without this step the next
  // command would come while this one is still on the bus.
  board.clock().advance(board.spi().BusTimeNs(1 + tx.size() + rx));
  const std::span<const uint8_t> fifo = board.spi().fifo();
  // The bytes are copied out, so a reply that a test keeps does not change when a later command
  // reuses the FIFO. With three bytes sent and two received, the reply is FIFO bytes 3 and 4.
  return {fifo.begin() + static_cast<ptrdiff_t>(tx.size()),
          fifo.begin() + static_cast<ptrdiff_t>(tx.size() + rx)};
}

// Bit 0 of the reply is busy and bit 1 the write-enable latch. A poll is a full command: it moves
// the clock and counts towards reset-after and power-loss.
uint8_t StatusPoll(Board& board) { return Command(board, 0x05, {}, 1)[0]; }

// A board whose part holds `fill` everywhere, with the faults of `texts`
// configured (not armed).
BoardConfig WithFaults(const std::vector<const char*>& texts, uint8_t fill = 0xFF,
                       const ChipInfo& chip = DefaultChip()) {
  // The contents are sized from the chip, so the chip must be chosen first. A misspelled fault
  // throws here and fails the test before a board is built.
  BoardConfig config;
  config.chip = chip;
  config.contents.assign(chip.size, fill);
  for (const char* text : texts) AddFault(text, config.faults);
  return config;
}

TEST(BoardFaultsTest, JedecSecond_FromPowerOn_OnlyTheSecondAnswerChanges) {
  Board board(WithFaults({"jedec-second=C22018"}));  // not armed: the boot is what it hits
  const std::array<uint8_t, 3>& own = board.flash().info().jedec;
  // Copied into a vector because Command returns one, and the two are compared directly.
  const std::vector<uint8_t> id(own.begin(), own.end());
  EXPECT_EQ(Command(board, 0x9F, {}, 3), id);
  EXPECT_EQ(Command(board, 0x9F, {}, 3), (std::vector<uint8_t>{0xC2, 0x20, 0x18}));
  EXPECT_EQ(Command(board, 0x9F, {}, 3), id);
}

TEST(BoardFaultsTest, StatusFlicker_BusyPartReadsReadyOnEveryOtherPoll) {
  Board board(WithFaults({"status-flicker"}));
  board.ArmFaults();
  // This poll does not use up a turn of the flicker: the first poll of the busy part below still
  // reads busy.
  EXPECT_EQ(StatusPoll(board) & 1, 0);  // a ready part reads ready
  Command(board, 0x06, {});
  Command(board, 0x20, {0x00, 0x10, 0x00});  // 4 KiB erase
  std::vector<int> busy;
  for (int i = 0; i < 5; ++i) busy.push_back(StatusPoll(board) & 1);
  EXPECT_THAT(busy, testing::ElementsAre(1, 0, 1, 0, 1));
  EXPECT_TRUE(board.flash().busy());
  // The erase began before the polls, so one full erase time from here is past its end. The two
  // polls after it show that the flicker only hides busy and does not invent it on a ready part.
  board.clock().advance(board.flash().info().t_erase_4k_ns);
  EXPECT_EQ(StatusPoll(board) & 1, 0);
  EXPECT_EQ(StatusPoll(board) & 1, 0);
}

TEST(BoardFaultsTest, ControllerError_AbortsWithBit30ExecuteUpNothingSent_NextStartClearsIt) {
  for (const bool once : {true, false}) {
    SCOPED_TRACE(once ? "once" : "always");
    Board board(WithFaults({once ? "controller-error=once" : "controller-error=always"}));
    Command(board, 0x9F, {}, 3);  // before arming: healthy
    // The healthy command above is in the logs. Clearing them lets the checks below demand an
    // empty wire log and a count of zero.
    board.clear_logs();
    board.ArmFaults();
    Command(board, 0x9F, {}, 3);
    // A further millisecond shows that the start bit stays up for good and is not merely late to
    // fall.
    board.clock().advance(1'000'000);
    EXPECT_EQ(board.MmioRead32(kBase + SpiController::kStatus), SpiController::kStatusError);
    EXPECT_EQ(board.MmioRead8(kBase + SpiController::kExecute) & 0x80, 0x80);
    EXPECT_TRUE(board.wire_log().empty());
    EXPECT_EQ(board.transaction_count(), 0u);

    // With once, this start clears the error and runs, leaving one wire entry, a status of 0 and
    // the start bit down. With always it fails as before and the wire stays empty.
    Command(board, 0x9F, {}, 3);
    EXPECT_EQ(board.wire_log().size(), once ? 1u : 0u);
    EXPECT_EQ(board.MmioRead32(kBase + SpiController::kStatus),
              once ? 0u : SpiController::kStatusError);
    EXPECT_EQ(board.MmioRead8(kBase + SpiController::kExecute) & 0x80, once ? 0 : 0x80);
  }
}

TEST(BoardFaultsTest, ResetAfter_NthCommand_AddressModeAndWriteEnableBackToPowerOn) {
  const ChipInfo* chip = FindChip("W25Q256JV");  // 32 MiB, powers on in 3-byte mode
  // These are ASSERTs because the pointer is dereferenced next, and because a part that powers on
  // in 4-byte mode could not show the reset by its address mode.
  ASSERT_NE(chip, nullptr);
  ASSERT_FALSE(chip->powers_on_4byte);
  Board board(WithFaults({"reset-after=3"}, 0xFF, *chip));
  board.ArmFaults();
  Command(board, 0xB7, {});  // enter 4-byte mode
  Command(board, 0x06, {});
  EXPECT_TRUE(board.flash().four_byte_mode());
  // The poll is answered before the reset takes place, so the reply still shows the latch set,
  // while the mode read right after it is already back to 3-byte.
  EXPECT_EQ(StatusPoll(board) & 0x02, 0x02);  // the third command: the reset follows it
  EXPECT_FALSE(board.flash().four_byte_mode());
  EXPECT_EQ(StatusPoll(board) & 0x02, 0);
  // One reset only.
  Command(board, 0xB7, {});
  // This is the sixth command since arming. A reset on every third command would fall here and
  // clear both the mode and the latch that are checked next.
  Command(board, 0x06, {});
  StatusPoll(board);
  EXPECT_TRUE(board.flash().four_byte_mode());
  EXPECT_EQ(StatusPoll(board) & 0x02, 0x02);
}

// An erase or program cut short by a reset, or by a power loss with torn:
// the first half of what it was to change took effect. Erases run on a part
// of 0x00, programs write 0x00 to a part of 0xFF, so the bytes that hold
// ~fill are the ones changed.
struct TearCase {
  const char* name;
  std::vector<const char*> faults;
  uint8_t fill;
  uint8_t opcode;
  std::vector<uint8_t> tx;
  uint64_t wait_ns;  // between the command and the next one
  bool power_lost;   // the next command's start loses the power
  // The ranges must not overlap: their lengths are added up and compared with a count over the
  // whole array.
  std::vector<std::pair<uint32_t, uint32_t>> changed;  // offset, length
};

void PrintTo(const TearCase& c, std::ostream* out) { *out << c.name; }

// Builds the bytes after the opcode: three address bytes, highest first, then zeros.
// ProgramAt(0x1F8, 16) gives 00 01 F8 and sixteen 00 bytes.
std::vector<uint8_t> ProgramAt(uint32_t offset, size_t bytes) {
  std::vector<uint8_t> tx{static_cast<uint8_t>(offset >> 16), static_cast<uint8_t>(offset >> 8),
                          static_cast<uint8_t>(offset)};
  tx.resize(3 + bytes, 0x00);
  return tx;
}

class TearTest : public testing::TestWithParam<TearCase> {};

TEST_P(TearTest, InterruptedCycle_FirstHalfTookEffect) {
  const TearCase& c = GetParam();
  Board board(WithFaults(c.faults, c.fill));
  board.ArmFaults();
  // Write enable is command 1, the erase or program command 2 and the poll command 3. So
  // reset-after=2 cuts the cycle at its start, reset-after=3 acts after the poll, and power-loss=2
  // lets two commands through and throws on the third.
  Command(board, 0x06, {});
  Command(board, c.opcode, c.tx);
  board.clock().advance(c.wait_ns);
  if (c.power_lost) {
    EXPECT_THROW(StatusPoll(board), PowerLoss);
  } else {
    EXPECT_EQ(StatusPoll(board) & 1, 0);  // a reset part is ready at once
  }
  const std::vector<uint8_t>& array = std::as_const(board.flash()).contents();
  // The complement is computed as an int, so it is cut back to one byte: for a fill of 0x00 it is
  // -1, which becomes 0xFF.
  const uint8_t changed_value = static_cast<uint8_t>(~c.fill);
  uint64_t total = 0;
  for (const auto& [offset, length] : c.changed) {
    total += length;
    for (uint32_t i = offset; i < offset + length; ++i)
      ASSERT_EQ(array[i], changed_value) << "offset 0x" << std::hex << i;
  }
  // The loop above proves that the listed bytes changed; this count proves that no others did.
  // TornErase expects exactly 0x800 changed bytes in the whole array.
  EXPECT_EQ(static_cast<uint64_t>(std::count(array.begin(), array.end(), changed_value)), total);
}

// A cut 4 KiB erase changes 0x800 bytes, a 64 KiB one 0x8000, and a program of 16 bytes 8. Without
// torn, a power loss leaves the running erase complete, and a wait of 100 ms lets the cycle end
// before the interruption, so the full range changes in those rows.
INSTANTIATE_TEST_SUITE_P(
    Faults, TearTest,
    testing::Values(
        TearCase{"ResetDuringErase", {"reset-after=2"}, 0x00, 0x20, {0x00, 0x10, 0x00}, 0, false,
                 {{0x1000, 0x800}}},
        TearCase{"ResetDuringProgram", {"reset-after=2"}, 0xFF, 0x02, ProgramAt(0x100, 16), 0,
                 false, {{0x100, 8}}},
        TearCase{"ResetAfterTheCycle", {"reset-after=3"}, 0x00, 0x20, {0x00, 0x10, 0x00},
                 100'000'000, false, {{0x1000, 0x1000}}},
        TearCase{"PowerLossWithoutTorn", {"power-loss=2"}, 0x00, 0x20, {0x00, 0x10, 0x00}, 0,
                 true, {{0x1000, 0x1000}}},
        TearCase{"TornErase", {"power-loss=2", "torn"}, 0x00, 0x20, {0x00, 0x10, 0x00}, 0, true,
                 {{0x1000, 0x800}}},
        TearCase{"TornErase64K", {"power-loss=2", "torn"}, 0x00, 0xD8, {0x01, 0x00, 0x00}, 0,
                 true, {{0x10000, 0x8000}}},
        // Clocked in from 0x1F8 on, the data wraps to the page's start: the
        // first eight bytes are the page's last eight.
        TearCase{"TornProgramWrapsInPage", {"power-loss=2", "torn"}, 0xFF, 0x02,
                 ProgramAt(0x1F8, 16), 0, true, {{0x1F8, 8}}},
        TearCase{"TornAfterTheCycleEnded", {"power-loss=2", "torn"}, 0x00, 0x20,
                 {0x00, 0x10, 0x00}, 100'000'000, true, {{0x1000, 0x1000}}}),
    [](const testing::TestParamInfo<TearCase>& info) { return std::string(info.param.name); });

TEST(BoardFaultsTest, SlowEraseAndProgram_BusyTimeMultipliedByTheFactor) {
  const ChipInfo& chip = DefaultChip();
  // Programming one byte costs the first-byte time plus one next-byte time, but no more than a
  // whole page.
  const uint64_t one_byte_program = std::min<uint64_t>(
      chip.t_page_program_ns, uint64_t{chip.t_byte_first_ns} + chip.t_byte_next_ns);
  struct Case {
    const char* fault;
    uint8_t opcode;
    std::vector<uint8_t> tx;
    uint64_t healthy_ns;
  };
  const Case cases[] = {
      {"slow-erase=3", 0x20, {0x00, 0x10, 0x00}, chip.t_erase_4k_ns},
      {"slow-program=3", 0x02, ProgramAt(0x100, 1), one_byte_program},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    Board board(WithFaults({c.fault}));
    board.ArmFaults();
    Command(board, 0x06, {});
    Command(board, c.opcode, c.tx);
    // The internal cycle starts where the command's bus time ends.
    board.clock().advance_to(board.wire_log().back().end_ns + 3 * c.healthy_ns - 1);
    // The clock stands one nanosecond before three healthy times have passed since the end of the
    // bus transfer, so a smaller factor would already read ready.
    EXPECT_TRUE(board.flash().busy());
    board.clock().advance(1);
    EXPECT_FALSE(board.flash().busy());
  }
}

TEST(BoardFaultsTest, TscHz_FromPowerOn_CounterRunsAtItWhateverThePStates) {
  BoardConfig config;
  AddFault("tsc-hz=1000000000", config.faults);
  Board board(config);
  EXPECT_EQ(board.tsc_hz(), 1'000'000'000u);
  // Rewriting the P-state is what could move a counter rate derived from it. The rate given by the
  // fault has to stay at 1 GHz, and it applies without arming.
  board.set_msr(0xC0010064u, (1ull << 63) | (8ull << 8) | 50ull);  // P0 at 1.25 GHz
  EXPECT_EQ(board.tsc_hz(), 1'000'000'000u);
  const uint64_t first = board.ReadTsc();
  board.clock().advance(1'000'000);
  // At 1 GHz one tick is one nanosecond, so the millisecond gives 1,000,000 ticks. The second read
  // adds its own cost, which the clock is charged as well.
  EXPECT_EQ(board.ReadTsc() - first, 1'000'000u + config.costs.tsc_read_ns);
}

TEST(BoardFaultsTest, WindowRemap_OnArming_RegistersAndDecodeChange) {
  BoardConfig config;
  AddFault("window-remap=FE00:FFFF", config.faults);
  Board board(config);
  EXPECT_EQ(board.window_base(), 0xFF000000u);
  EXPECT_FALSE(board.InWindow(0xFE000000u));
  board.ArmFaults();
  // The two registers hold the upper 16 bits of the window bounds. FE00 stands for 0xFE000000 and
  // FFFF for an end at 0xFFFFFFFF, which makes 32 MiB.
  EXPECT_EQ(board.MmioRead16(0xE00A306Cu), 0xFE00);
  EXPECT_EQ(board.MmioRead16(0xE00A306Eu), 0xFFFF);
  EXPECT_EQ(board.window_base(), 0xFE000000u);
  EXPECT_EQ(board.window_size(), 32u * 1024 * 1024);
  EXPECT_TRUE(board.InWindow(0xFE000000u));
}

}  // namespace
}  // namespace sim
