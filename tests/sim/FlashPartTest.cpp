// The behavioural flash part on its own: what a logic analyser and the array
// would show for each command, on parts described here rather than taken from
// the catalogue.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "sim/FlashPart.h"

namespace sim {
namespace {

constexpr uint32_t kMiB = 1024 * 1024;
// Send charges this for each byte in either direction, so a one-byte status poll takes 200 ns.
constexpr uint64_t kByteNs = 100;  // bus time per byte in these tests

// Busy times chosen apart from each other so a wrong pick shows.
constexpr uint32_t kPageNs = 1000;
constexpr uint32_t kByteFirstNs = 100;
constexpr uint32_t kByteNextNs = 10;
// Applies only to parts with byte_program_only set; the others use the first-byte and next-byte
// times.
constexpr uint32_t kSingleByteNs = 50;
constexpr uint32_t kErase4kNs = 5000;
constexpr uint32_t kErase64kNs = 9000;
// Used for erase units that are neither 4 KiB, 64 KiB nor the whole chip: here the 32 KiB unit of
// 0x52 and the 256-byte unit of 0xDB.
constexpr uint32_t kEraseOtherNs = 7000;
constexpr uint32_t kStatusNs = 3000;
constexpr uint64_t kChipNs = 20000;

// A 1 MiB 3-byte part with the usual erase set and a 256-byte page erase.
ChipInfo SmallChip() {
  ChipInfo c;
  c.name = "test-1M";
  c.jedec = {0xAB, 0xCD, 0x14};
  c.id90 = {0xAB, 0x13, 0x77};
  // Only the first two bytes of id90 count, so the third, 0x77, must not turn up in a reply to
  // 0x90.
  c.id90_len = 2;
  c.size = 1 * kMiB;
  c.page_size = 256;
  c.erase = {{{0x20, 0x1000},
              {0x52, 0x8000},
              {0xD8, 0x10000},
              {0xDB, 0x100},
              {0x60, 1 * kMiB},
              {0xC7, 1 * kMiB}}};
  // Must match the number of entries filled in above. Tests that swap the erase table set this
  // along with it.
  c.erase_count = 6;
  // Status bits 2 to 4 select the protected range, so 0x1C is also the highest protection a status
  // write can ask for on this part.
  c.bp_mask = 0x1C;
  c.protection = ProtectionScheme::kTopBlocks;
  c.t_page_program_ns = kPageNs;
  c.t_byte_first_ns = kByteFirstNs;
  c.t_byte_next_ns = kByteNextNs;
  c.t_byte_program_ns = kSingleByteNs;
  c.t_erase_4k_ns = kErase4kNs;
  c.t_erase_64k_ns = kErase64kNs;
  c.t_erase_other_ns = kEraseOtherNs;
  c.t_status_write_ns = kStatusNs;
  c.t_chip_erase_ns = kChipNs;
  return c;
}

// A 32 MiB part with the 4-byte opcodes and an address-mode register.
ChipInfo BigChip() {
  // Takes over the times, IDs and protection of the small part; only what is set below differs.
  ChipInfo c = SmallChip();
  c.name = "test-32M";
  // Above 16 MiB three address bytes no longer reach the whole array, which is the condition for
  // the part to accept 0xB7.
  c.size = 32 * kMiB;
  // The assignment replaces the whole table, so the 32 KiB, 256-byte and chip erases of the small
  // part are gone.
  c.erase = {{{0x20, 0x1000}, {0xD8, 0x10000}}};
  c.erase_count = 2;
  c.has_4byte_opcodes = true;
  c.addr_mode_opcode = 0x15;
  c.addr_mode_mask = 0x01;
  return c;
}

// Puts the address behind the opcode, highest byte first: Addressed(0x20, 0x12345, 3) gives 20 01
// 23 45. Address bits that do not fit into address_bytes are dropped.
std::vector<uint8_t> Addressed(uint8_t opcode, uint32_t address, int address_bytes,
                               std::initializer_list<uint8_t> data = {}) {
  std::vector<uint8_t> out{opcode};
  for (int i = address_bytes - 1; i >= 0; --i)
    out.push_back(static_cast<uint8_t>(address >> (8 * i)));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// A part on a bench: each Send is one chip-select period on the virtual clock.
class Bench {
 public:
  explicit Bench(const ChipInfo& chip) : part(chip, clock) {}

  // Sends the bytes, clocks in rx more and moves the clock to the end of the transfer. The count
  // of address bytes the part decoded is stored only if the caller passes a pointer.
  std::vector<uint8_t> Send(const std::vector<uint8_t>& out, size_t rx = 0,
                            uint8_t* address_bytes = nullptr) {
    // 0x5A is neither a floating bus nor an erased or cleared byte, so a reply byte the part
    // failed to write stands out.
    std::vector<uint8_t> in(rx, 0x5A);
    const uint64_t start = clock.now_ns();
    const uint64_t end = start + kByteNs * (out.size() + rx);
    const uint8_t taken = part.Transfer(out, in, start, end);
    if (address_bytes != nullptr) *address_bytes = taken;
    clock.advance_to(end);
    // Busy times run from the end of the command, so tests add them to this value. Every Send
    // overwrites it, status polls included; a test that polls in between must save it first.
    last_end_ns = end;
    return in;
  }
  uint8_t Status() { return Send({0x05}, 1)[0]; }
  void WriteEnable() { Send({0x06}); }
  // One virtual second outlasts every busy time above, the longest being the 20,000 ns of a chip
  // erase.
  void WaitIdle() { clock.advance(1'000'000'000); }
  // Write-enabled command, then the part left to finish.
  void Change(const std::vector<uint8_t>& out) {
    // The latch is spent by each erase, program or status write, so it is set anew for every
    // change.
    WriteEnable();
    Send(out);
    WaitIdle();
  }
  // Uses at(), so an offset outside the array throws instead of reading stray memory.
  uint8_t Byte(uint32_t offset) const { return part.contents().at(offset); }
  // Writes the array directly, past the latch, the protection and the busy time, and leaves the
  // clock alone.
  void Fill(uint8_t value) { std::fill(part.contents().begin(), part.contents().end(), value); }

  // Declared before the part because members are built in declaration order and the part is handed
  // the clock in the constructor.
  VirtualClock clock;
  FlashPart part;
  uint64_t last_end_ns = 0;
};

// --- Identification and unknown commands ---------------------------------

TEST(FlashPartIdTest, Transfer_IdCommands_RepeatTheirBytes) {
  Bench b(SmallChip());
  // Seven bytes are two full rounds of the three-byte ID and the start of a third, which shows
  // that the part starts over instead of stopping.
  EXPECT_EQ(b.Send({0x9F}, 7), (std::vector<uint8_t>{0xAB, 0xCD, 0x14, 0xAB, 0xCD, 0x14, 0xAB}));
  EXPECT_EQ(b.Send({0x90}, 5), (std::vector<uint8_t>{0xAB, 0x13, 0xAB, 0x13, 0xAB}));
}

TEST(FlashPartIdTest, Transfer_UnknownOpcode_FloatsAndTakesNoAddress) {
  Bench b(SmallChip());
  // Some of these are real commands on other parts in this file: 0x50 needs has_ewsr, 0x15 is the
  // address-mode register of the big part, and 0xB7 needs more than 16 MiB.
  for (uint8_t opcode : {0x00, 0x0B, 0x15, 0x50, 0xB7, 0xFF}) {
    // No command takes 9 address bytes, so a 0 afterwards must have been written by the transfer.
    uint8_t taken = 9;
    EXPECT_EQ(b.Send({opcode, 0x00, 0x00, 0x00}, 3, &taken), (std::vector<uint8_t>(3, 0xFF)))
        << std::hex << int{opcode};
    EXPECT_EQ(taken, 0);
  }
}

// --- Write-enable latch ---------------------------------------------------

enum class Latch { kNone, kEnabled, kEnabledThenDisabled };

// The changes flag stands for two things at once: that the part goes busy and that the array or
// status register ends up different.
struct LatchCase {
  std::string name;
  std::vector<uint8_t> command;
  Latch latch;
  bool changes;
};

void PrintTo(const LatchCase& c, std::ostream* os) { *os << c.name; }

class FlashPartLatchTest : public ::testing::TestWithParam<LatchCase> {};

// Whether anything happened: the array around 0x1000 or the status register.
bool Changed(Bench& b) {
  // Relies on the array having been filled with 0x00. The two offsets are the first and last byte
  // of the 4 KiB unit, and 0x1C covers the protection bits that the status case writes.
  return b.Byte(0x1000) != 0x00 || b.Byte(0x1FFF) != 0x00 || (b.Status() & 0x1C) != 0;
}

TEST_P(FlashPartLatchTest, Transfer_Latch_GatesChangeAndIsSpent) {
  const LatchCase& c = GetParam();
  Bench b(SmallChip());
  b.Fill(0x00);
  if (c.latch != Latch::kNone) b.WriteEnable();
  if (c.latch == Latch::kEnabledThenDisabled) b.Send({0x04});
  // Reading the status must not spend the latch, or the command that follows would be refused in
  // every case.
  EXPECT_EQ(b.Status() & 0x02, c.latch == Latch::kEnabled ? 0x02 : 0x00);
  b.Send(c.command);
  // The latch is cleared by the command, whether or not it was carried out.
  EXPECT_EQ(b.Status() & 0x02, 0x00);
  // Two polls take 400 ns in all, well inside the shortest busy time of these commands, the 3000
  // ns of a status write.
  EXPECT_EQ((b.Status() & 0x01) != 0, c.changes) << "busy only when the command ran";
  b.WaitIdle();
  EXPECT_EQ(Changed(b), c.changes);
}

// Crosses three commands with three latch states to give nine cases. Only the plainly enabled ones
// may change anything.
std::vector<LatchCase> LatchCases() {
  const std::vector<std::pair<std::string, std::vector<uint8_t>>> commands = {
      {"Erase4k", Addressed(0x20, 0x1000, 3)},
      {"ChipErase", {0xC7}},
      {"WriteStatus", {0x01, 0x1C}},
  };
  std::vector<LatchCase> cases;
  for (const auto& [name, command] : commands) {
    cases.push_back({name + "_WithoutEnable", command, Latch::kNone, false});
    cases.push_back({name + "_Enabled", command, Latch::kEnabled, true});
    cases.push_back({name + "_EnabledThenDisabled", command, Latch::kEnabledThenDisabled, false});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Commands, FlashPartLatchTest, ::testing::ValuesIn(LatchCases()),
                         [](const auto& info) { return info.param.name; });

TEST(FlashPartLatchTest, Program_WithoutEnable_LeavesArray) {
  Bench b(SmallChip());
  b.Send(Addressed(0x02, 0x100, 3, {0x00, 0x00}));
  b.WaitIdle();
  EXPECT_EQ(b.Byte(0x100), 0xFF);
  EXPECT_EQ(b.Byte(0x101), 0xFF);
  // The same opcode and address work once enabled, so the refusal above was due to the latch and
  // not to a malformed command.
  b.Change(Addressed(0x02, 0x100, 3, {0x00}));
  EXPECT_EQ(b.Byte(0x100), 0x00);
  EXPECT_EQ(b.Status(), 0x00);
}

TEST(FlashPartLatchTest, WriteStatus_SstEnable_CoversOnlyTheNextCommand) {
  ChipInfo chip = SmallChip();
  chip.has_ewsr = true;
  Bench b(chip);
  b.Send({0x50});
  b.Send({0x01, 0x04});
  b.WaitIdle();
  EXPECT_EQ(b.Status(), 0x04) << "0x50 then 0x01 writes the status";
  b.Send({0x50});
  // A harmless ID read is enough to cancel the enable given by 0x50, unlike the 0x06 latch, which
  // lasts until it is spent or withdrawn.
  b.Send({0x9F}, 3);
  b.Send({0x01, 0x00});
  b.WaitIdle();
  EXPECT_EQ(b.Status(), 0x04) << "another command between them cancels the enable";
  b.WriteEnable();
  b.Send({0x01, 0x00});
  b.WaitIdle();
  EXPECT_EQ(b.Status(), 0x00) << "0x06 enables the status write too";

  Bench plain(SmallChip());
  plain.Send({0x50});
  plain.Send({0x01, 0x04});
  plain.WaitIdle();
  EXPECT_EQ(plain.Status(), 0x00) << "a part without 0x50 ignores it";
}

TEST(FlashPartLatchTest, WriteStatus_BusyAndLatchBits_AreNotWritable) {
  Bench b(SmallChip());
  b.WriteEnable();
  b.Send({0x01, 0xFF});
  // 0xFF is stored without its two lowest bits as 0xFC, and busy adds 1. The new protection bits
  // can already be read while the write is still running.
  EXPECT_EQ(b.Status(), 0xFD) << "busy, latch spent";
  b.clock.advance_to(b.last_end_ns + kStatusNs);
  EXPECT_EQ(b.Status(), 0xFC);
}

// --- Program -------------------------------------------------------------

TEST(FlashPartProgramTest, Program_OnlyClearsBits) {
  Bench b(SmallChip());
  b.part.contents()[0x40] = 0xF0;
  b.part.contents()[0x41] = 0x00;
  b.Change(Addressed(0x02, 0x40, 3, {0x3C, 0xFF}));
  // Programming ands the data into the array: 0xF0 and 0x3C leave 0x30. In the other byte 0xFF
  // cannot raise a cleared 0x00.
  EXPECT_EQ(b.Byte(0x40), 0x30);
  EXPECT_EQ(b.Byte(0x41), 0x00);
}

TEST(FlashPartProgramTest, Program_PastPageEnd_WrapsInsideThePage) {
  Bench b(SmallChip());
  // The page runs from 0x300 to 0x3FF. Two bytes fit before its end, and the third and fourth go
  // to 0x300 and 0x301.
  b.Change(Addressed(0x02, 0x3FE, 3, {0x01, 0x02, 0x03, 0x04}));
  EXPECT_EQ(b.Byte(0x3FE), 0x01);
  EXPECT_EQ(b.Byte(0x3FF), 0x02);
  EXPECT_EQ(b.Byte(0x300), 0x03);
  EXPECT_EQ(b.Byte(0x301), 0x04);
  EXPECT_EQ(b.Byte(0x400), 0xFF) << "the next page is untouched";
  EXPECT_EQ(b.Byte(0x302), 0xFF);
}

TEST(FlashPartProgramTest, Program_MoreThanAPage_KeepsTheLastPageOfBytes) {
  Bench b(SmallChip());
  std::vector<uint8_t> out = Addressed(0x02, 0x200, 3);
  // Only bytes 0 and 1 are 0x00. Had they reached the array, the later 0x7F could not have set
  // their bits again, and the first two offsets would read 0x00.
  for (int i = 0; i < 258; ++i) out.push_back(i < 2 ? 0x00 : 0x7F);
  b.WriteEnable();
  b.Send(out);
  b.WaitIdle();
  // Bytes 0 and 1 were pushed out of the page buffer by bytes 256 and 257.
  for (uint32_t i = 0; i < 256; ++i) ASSERT_EQ(b.Byte(0x200 + i), 0x7F) << i;
}

TEST(FlashPartProgramTest, Program_ByteProgramPart_TakesFirstByteOnly) {
  ChipInfo chip = SmallChip();
  chip.byte_program_only = true;
  Bench b(chip);
  b.WriteEnable();
  b.Send(Addressed(0x02, 0x10, 3, {0x12, 0x34}));
  // The byte-program time of 50 ns applies here; the per-byte formula of a page part would give
  // 110 ns for one byte.
  b.clock.advance_to(b.last_end_ns + kSingleByteNs - 1);
  EXPECT_EQ(b.Status() & 0x01, 0x01);
  b.clock.advance_to(b.last_end_ns + kSingleByteNs);
  EXPECT_EQ(b.Status() & 0x01, 0x00);
  EXPECT_EQ(b.Byte(0x10), 0x12);
  EXPECT_EQ(b.Byte(0x11), 0xFF);
}

struct ProgramTimeCase {
  size_t bytes;
  uint64_t busy_ns;
};

// One overload for each parameter type serves both the test name and the failure message, so the
// two agree.
std::string CaseName(const ProgramTimeCase& c) { return "Bytes" + std::to_string(c.bytes); }
void PrintTo(const ProgramTimeCase& c, std::ostream* os) { *os << CaseName(c); }

class FlashPartProgramTimeTest : public ::testing::TestWithParam<ProgramTimeCase> {};

TEST_P(FlashPartProgramTimeTest, Program_BusyTime_IsFixedPlusPerByteUpToAPage) {
  Bench b(SmallChip());
  std::vector<uint8_t> out = Addressed(0x02, 0x0, 3);
  // Lengthens the command by the wanted number of zero data bytes behind the opcode and address.
  out.resize(out.size() + GetParam().bytes, 0x00);
  b.WriteEnable();
  b.Send(out);
  // One nanosecond before the expected end the part must still be busy: for 64 bytes that is 739
  // ns after the command, from 100 + 64 x 10 = 740.
  b.clock.advance_to(b.last_end_ns + GetParam().busy_ns - 1);
  EXPECT_EQ(b.Status() & 0x01, 0x01);
  b.clock.advance_to(b.last_end_ns + GetParam().busy_ns);
  EXPECT_EQ(b.Status() & 0x01, 0x00);
}

// 100 ns + 10 ns per byte, capped at the 1000 ns of a page.
INSTANTIATE_TEST_SUITE_P(Lengths, FlashPartProgramTimeTest,
                         ::testing::Values(ProgramTimeCase{1, 110}, ProgramTimeCase{64, 740},
                                           ProgramTimeCase{95, 1000}, ProgramTimeCase{256, 1000}),
                         [](const auto& info) { return CaseName(info.param); });

// --- Erase ---------------------------------------------------------------

struct EraseCase {
  uint8_t opcode;
  uint32_t address;  // anywhere inside the unit
  uint32_t base;
  uint32_t size;
  uint64_t busy_ns;
};

// The address is part of the name because opcode 0x20 occurs twice; the names become
// Opcode20_At012345 and Opcode20_AtF12345.
std::string CaseName(const EraseCase& c) {
  char text[32];
  std::snprintf(text, sizeof(text), "Opcode%02X_At%06X", c.opcode, c.address);
  return text;
}
void PrintTo(const EraseCase& c, std::ostream* os) { *os << CaseName(c); }

class FlashPartEraseTest : public ::testing::TestWithParam<EraseCase> {};

TEST_P(FlashPartEraseTest, Erase_ClearsExactlyItsAlignedUnit) {
  const EraseCase& c = GetParam();
  Bench b(SmallChip());
  b.Fill(0x00);
  b.WriteEnable();
  // The two chip erase opcodes are sent alone, without an address.
  if (c.opcode == 0x60 || c.opcode == 0xC7)
    b.Send({c.opcode});
  else
    b.Send(Addressed(c.opcode, c.address, 3));
  b.clock.advance_to(b.last_end_ns + c.busy_ns - 1);
  EXPECT_EQ(b.Status() & 0x01, 0x01);
  b.clock.advance_to(b.last_end_ns + c.busy_ns);
  EXPECT_EQ(b.Status() & 0x01, 0x00);
  const std::vector<uint8_t>& a = b.part.contents();
  // The whole array is compared, so an erase that starts at the given address instead of the
  // aligned base is caught: 0x12345 has to clear 0x12000 to 0x12FFF. ASSERT stops at the first
  // wrong byte, where EXPECT could report a million.
  for (uint32_t i = 0; i < a.size(); ++i) {
    const bool inside = i >= c.base && i < c.base + c.size;
    ASSERT_EQ(a[i], inside ? 0xFF : 0x00) << std::hex << "offset 0x" << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Opcodes, FlashPartEraseTest,
                         ::testing::Values(EraseCase{0x20, 0x12345, 0x12000, 0x1000, kErase4kNs},
                                           EraseCase{0x52, 0x1ABCD, 0x18000, 0x8000, kEraseOtherNs},
                                           EraseCase{0xD8, 0x1ABCD, 0x10000, 0x10000, kErase64kNs},
                                           EraseCase{0xDB, 0x12345, 0x12300, 0x100, kEraseOtherNs},
                                           EraseCase{0x60, 0, 0, 1 * kMiB, kChipNs},
                                           EraseCase{0xC7, 0, 0, 1 * kMiB, kChipNs},
                                           // Address bits above the part's 20 are not decoded.
                                           EraseCase{0x20, 0xF12345, 0x12000, 0x1000, kErase4kNs}),
                         [](const auto& info) { return CaseName(info.param); });

TEST(FlashPartEraseTest, Erase_LargeSectorPart_ClearsItsSector) {
  ChipInfo chip = SmallChip();
  // The same opcode 0xD8 now clears 256 KiB. The unit comes from the part's table, so 0x4FFFF
  // falls into the sector from 0x40000 to 0x7FFFF.
  chip.erase = {{{0xD8, 0x40000}, {0xD7, 0x1000}}};
  chip.erase_count = 2;
  Bench b(chip);
  b.Fill(0x00);
  b.Change(Addressed(0xD8, 0x4FFFF, 3));
  EXPECT_EQ(b.Byte(0x3FFFF), 0x00);
  EXPECT_EQ(b.Byte(0x40000), 0xFF);
  EXPECT_EQ(b.Byte(0x7FFFF), 0xFF);
  EXPECT_EQ(b.Byte(0x80000), 0x00);
  b.Change(Addressed(0xD7, 0x1, 3));
  EXPECT_EQ(b.Byte(0x0FFF), 0xFF);
  EXPECT_EQ(b.Byte(0x1000), 0x00);
  // 0x1000 was left at 0x00 by the erase before it, so a 4 KiB erase carried out here would show.
  b.Change(Addressed(0x20, 0x1000, 3));
  EXPECT_EQ(b.Byte(0x1000), 0x00) << "0x20 is not in this part's set";
}

// --- Busy part -----------------------------------------------------------

TEST(FlashPartBusyTest, Transfer_WhileBusy_AnswersOnlyStatus) {
  Bench b(SmallChip());
  b.part.contents()[0x20] = 0x42;
  b.WriteEnable();
  b.Send(Addressed(0x20, 0x8000, 3));
  // Saved now because each later Send moves last_end_ns. The commands sent up to the jump take
  // 2000 ns, so they all fall inside the 5000 ns erase.
  const uint64_t idle_at = b.last_end_ns + kErase4kNs;
  EXPECT_EQ(b.Send({0x05}, 2), (std::vector<uint8_t>{0x01, 0x01}));
  EXPECT_EQ(b.Send({0x9F}, 3), (std::vector<uint8_t>(3, 0xFF)));
  uint8_t taken = 0;
  EXPECT_EQ(b.Send(Addressed(0x03, 0x20, 3), 1, &taken), (std::vector<uint8_t>{0xFF}));
  EXPECT_EQ(taken, 3) << "the bus log still decodes the address";
  b.Send({0x06});
  EXPECT_EQ(b.Status(), 0x01) << "write enable ignored while busy";
  b.Send(Addressed(0x02, 0x20, 3, {0x00}));
  uint8_t window = 0;
  // This reads the part as mapped memory, not by a command. While the part is busy it floats to
  // 0xFF as well, although the array holds 0x42.
  b.part.ReadWindow(0x20, {&window, 1});
  EXPECT_EQ(window, 0xFF);

  b.clock.advance_to(idle_at);
  EXPECT_EQ(b.Status(), 0x00);
  b.part.ReadWindow(0x20, {&window, 1});
  EXPECT_EQ(window, 0x42) << "the program sent while busy did nothing";
  EXPECT_EQ(b.Send(Addressed(0x03, 0x20, 3), 1), (std::vector<uint8_t>{0x42}));
}

TEST(FlashPartBusyTest, HoldBusyFor_HoldsFromNow) {
  Bench b(SmallChip());
  // Starts at a time other than zero, so a hold that ended at 1000 instead of 1500 would be seen.
  b.clock.advance(500);
  b.part.hold_busy_for(1000);
  b.clock.advance(999);
  EXPECT_TRUE(b.part.busy());
  b.clock.advance(1);
  EXPECT_FALSE(b.part.busy());
}

// --- Reads and address decoding ---------------------------------------------

TEST(FlashPartReadTest, Read_WrapsAtEndAndIgnoresHighAddressBits) {
  Bench b(SmallChip());
  auto& a = b.part.contents();
  a[0xFFFFE] = 0x11;
  a[0xFFFFF] = 0x22;
  a[0x00000] = 0x33;
  a[0x00001] = 0x44;
  const std::vector<uint8_t> expected{0x11, 0x22, 0x33, 0x44};
  EXPECT_EQ(b.Send(Addressed(0x03, 0x0FFFFE, 3), 4), expected);
  // The part decodes 20 address bits, so 0x7FFFFE is the same place as 0xFFFFE. The read then runs
  // over the end and goes on at offset 0.
  EXPECT_EQ(b.Send(Addressed(0x03, 0x7FFFFE, 3), 4), expected);
  std::vector<uint8_t> window(4);
  // An address just below 4 GiB is cut to the same 20 bits, so the mapped view wraps just as the
  // read command does.
  b.part.ReadWindow(0xFFFFFFFE, window);
  EXPECT_EQ(window, expected);

  b.Change(Addressed(0x02, 0xF00010, 3, {0x55}));
  EXPECT_EQ(b.Byte(0x10), 0x55);
}

// --- Block protection --------------------------------------------------------

struct ProtectionCase {
  ProtectionScheme scheme;
  uint8_t status;
  uint32_t first_protected;  // the array size when nothing is protected
};

std::string CaseName(const ProtectionCase& c) {
  const char* scheme = c.scheme == ProtectionScheme::kTopBlocks       ? "TopBlocks"
                       : c.scheme == ProtectionScheme::kAllOrNothing ? "AllOrNothing"
                       : c.scheme == ProtectionScheme::kNone         ? "None"
                                                                     : "Other";
  char text[48];
  std::snprintf(text, sizeof(text), "%s_Status%02X", scheme, c.status);
  return text;
}
void PrintTo(const ProtectionCase& c, std::ostream* os) { *os << CaseName(c); }

class FlashPartProtectionTest : public ::testing::TestWithParam<ProtectionCase> {};

TEST_P(FlashPartProtectionTest, ProgramAndErase_InProtectedRange_AreRefused) {
  const ProtectionCase& c = GetParam();
  ChipInfo chip = SmallChip();
  chip.protection = c.scheme;
  // The extra bit belongs to the mask but not to the top-block range. A status of 0x20 thus
  // protects nothing under kTopBlocks and everything under kAllOrNothing.
  chip.bp_mask = 0x3C;  // a fourth bit (bit 5) that the range ignores
  Bench b(chip);
  // Set directly, so the test depends neither on the latch nor on the status write command.
  b.part.set_status(c.status);
  b.Fill(0x00);
  const uint32_t boundary = c.first_protected;

  // One byte below the protected range programs; the first protected byte is refused.
  if (boundary > 0) {
    // Only this byte is erased in an array of zeros, so it alone can show a program; the zeros
    // around it are there to show an erase.
    b.part.contents()[boundary - 1] = 0xFF;
    b.Change(Addressed(0x02, boundary - 1, 3, {0x5A}));
    EXPECT_EQ(b.Byte(boundary - 1), 0x5A);
  }
  if (boundary < chip.size) {
    b.part.contents()[boundary] = 0xFF;
    // Done step by step instead of with Change, which would wait out any busy time before the
    // status could be read.
    b.WriteEnable();
    b.Send(Addressed(0x02, boundary, 3, {0x5A}));
    EXPECT_EQ(b.Status() & 0x03, 0x00) << "refused: latch cleared, never busy";
    EXPECT_EQ(b.Byte(boundary), 0xFF);

    // The boundary byte itself is already 0xFF, so a wrongly accepted erase is looked for one byte
    // further on.
    b.Change(Addressed(0x20, boundary, 3));
    EXPECT_EQ(b.Byte(boundary + 1), 0x00);
    b.Change({0xC7});
    EXPECT_EQ(b.Byte(boundary + 1), 0x00) << "chip erase refused while anything is protected";
  } else {
    b.Change({0xC7});
    EXPECT_EQ(b.Byte(chip.size - 1), 0xFF) << "nothing protected: chip erase runs";
  }
}

// Each step of the range field doubles the protected part. At 0x04 it is 1 MiB / 64 = 0x4000
// bytes, so protection starts at 0x100000 - 0x4000 = 0xFC000. A status of 0x83 has no bit inside
// the mask and protects nothing.
INSTANTIATE_TEST_SUITE_P(
    Schemes, FlashPartProtectionTest,
    ::testing::Values(ProtectionCase{ProtectionScheme::kTopBlocks, 0x00, 1 * kMiB},
                      ProtectionCase{ProtectionScheme::kTopBlocks, 0x04, 0xFC000},  // top 1/64
                      ProtectionCase{ProtectionScheme::kTopBlocks, 0x08, 0xF8000},  // top 1/32
                      ProtectionCase{ProtectionScheme::kTopBlocks, 0x0C, 0xF0000},  // top 1/16
                      ProtectionCase{ProtectionScheme::kTopBlocks, 0x10, 0xE0000},  // top 1/8
                      ProtectionCase{ProtectionScheme::kTopBlocks, 0x14, 0xC0000},  // top 1/4
                      ProtectionCase{ProtectionScheme::kTopBlocks, 0x18, 0x80000},  // top 1/2
                      ProtectionCase{ProtectionScheme::kTopBlocks, 0x1C, 0},        // all
                      ProtectionCase{ProtectionScheme::kTopBlocks, 0x20, 1 * kMiB},
                      ProtectionCase{ProtectionScheme::kTopBlocks, 0x83, 1 * kMiB},
                      ProtectionCase{ProtectionScheme::kAllOrNothing, 0x04, 0},
                      ProtectionCase{ProtectionScheme::kAllOrNothing, 0x20, 0},
                      ProtectionCase{ProtectionScheme::kNone, 0x1C, 1 * kMiB}),
    [](const auto& info) { return CaseName(info.param); });

TEST(FlashPartProtectionTest, Program_WrappingIntoProtectedRange_IsRefused) {
  // 4 KiB part: the top 1/64 is the top 64 bytes, inside the last page.
  ChipInfo chip = SmallChip();
  chip.size = 0x1000;
  // Keeps only the 4 KiB erase; the larger units would not fit into this array.
  chip.erase_count = 1;
  Bench b(chip);
  b.part.set_status(0x04);
  b.Change(Addressed(0x02, 0xFBE, 3, {0x00, 0x00}));  // 0xFBE, 0xFBF: just below
  EXPECT_EQ(b.Byte(0xFBF), 0x00);
  // The second byte wraps to 0xF00, which is not protected, yet it stays erased: one protected
  // byte refuses the whole program.
  b.Change(Addressed(0x02, 0xFFF, 3, {0x00, 0x00}));  // 0xFFF and, wrapped, 0xF00
  EXPECT_EQ(b.Byte(0xF00), 0xFF);
  EXPECT_EQ(b.Byte(0xFFF), 0xFF);
  // Three of the four bytes lie below the range, and the fourth hits 0xFC0, its first byte. 0xFBD
  // is checked because the program before last has already cleared 0xFBE and 0xFBF.
  b.Change(Addressed(0x02, 0xFBD, 3, {0x00, 0x00, 0x00, 0x00}));  // reaches into 0xFC0
  EXPECT_EQ(b.Byte(0xFBD), 0xFF);
}

// --- Four-byte addressing ------------------------------------------------------

TEST(FlashPartFourByteTest, Transfer_AddressWidth_FollowsTheMode) {
  Bench b(BigChip());
  // The two cells are exactly 16 MiB apart, so their addresses differ only in the fourth byte. A
  // part that drops that byte returns 0xB2 instead of 0xA1.
  b.part.contents()[0x1000010] = 0xA1;
  b.part.contents()[0x0000010] = 0xB2;
  uint8_t taken = 0;
  EXPECT_EQ(b.Send(Addressed(0x03, 0x10, 3), 1, &taken)[0], 0xB2);
  EXPECT_EQ(taken, 3);
  EXPECT_EQ(b.Send({0x15}, 1)[0] & 0x01, 0x00);

  // Changing the address mode needs no write enable, and the register read by 0x15 shows the new
  // mode at once.
  b.Send({0xB7});
  EXPECT_EQ(b.Send({0x15}, 1)[0], 0x01);
  EXPECT_EQ(b.Send(Addressed(0x03, 0x1000010, 4), 1, &taken)[0], 0xA1);
  EXPECT_EQ(taken, 4);
  b.Change(Addressed(0x02, 0x1000011, 4, {0x00}));
  EXPECT_EQ(b.Byte(0x1000011), 0x00);
  b.Fill(0x00);
  b.Change(Addressed(0x20, 0x1001000, 4));
  // An erase that lost the top address byte would have cleared 0x1000 instead, which the next
  // check rules out.
  EXPECT_EQ(b.Byte(0x1001000), 0xFF);
  EXPECT_EQ(b.Byte(0x0001000), 0x00);

  b.Send({0xE9});
  EXPECT_FALSE(b.part.four_byte_mode());
  EXPECT_EQ(b.Send(Addressed(0x03, 0x1000, 3), 1, &taken)[0], 0x00);
  EXPECT_EQ(taken, 3);
}

TEST(FlashPartFourByteTest, Transfer_EnterFourByte_IgnoredUpTo16MiB) {
  ChipInfo chip = SmallChip();
  // Exactly 16 MiB is the largest size three address bytes can reach, so the limit itself still
  // counts as a 3-byte part.
  chip.size = 16 * kMiB;
  Bench b(chip);
  b.Send({0xB7});
  EXPECT_FALSE(b.part.four_byte_mode());
}

TEST(FlashPartFourByteTest, PowersOn4Byte_StartsInFourByteMode) {
  ChipInfo chip = BigChip();
  chip.powers_on_4byte = true;
  Bench b(chip);
  EXPECT_TRUE(b.part.four_byte_mode());
  uint8_t taken = 0;
  b.Send(Addressed(0x03, 0, 4), 1, &taken);
  EXPECT_EQ(taken, 4);
}

struct AddrModeCase {
  uint8_t opcode;
  uint8_t mask;
  uint8_t in_3byte;
  uint8_t in_4byte;
};

std::string CaseName(const AddrModeCase& c) {
  char text[32];
  std::snprintf(text, sizeof(text), "Opcode%02X_Mask%02X", c.opcode, c.mask);
  return text;
}
void PrintTo(const AddrModeCase& c, std::ostream* os) { *os << CaseName(c); }

class FlashPartAddrModeTest : public ::testing::TestWithParam<AddrModeCase> {};

TEST_P(FlashPartAddrModeTest, AddrModeRegister_ShowsTheMakersBit) {
  const AddrModeCase& c = GetParam();
  ChipInfo chip = BigChip();
  chip.addr_mode_opcode = c.opcode;
  chip.addr_mode_mask = c.mask;
  Bench b(chip);
  EXPECT_EQ(b.Send({c.opcode}, 1)[0], c.in_3byte);
  // Sets the mode directly, so the case tests only how the register reports it.
  b.part.set_four_byte_mode(true);
  EXPECT_EQ(b.Send({c.opcode}, 1)[0], c.in_4byte);
}

// The mode bit sits in a different place, or behind a different opcode, from row to row. The
// register at 0x70 also reads 0x80 in both modes, so its values are 0x80 and 0x81.
INSTANTIATE_TEST_SUITE_P(Makers, FlashPartAddrModeTest,
                         ::testing::Values(AddrModeCase{0x15, 0x01, 0x00, 0x01},
                                           AddrModeCase{0x15, 0x20, 0x00, 0x20},
                                           AddrModeCase{0x16, 0x80, 0x00, 0x80},
                                           AddrModeCase{0x35, 0x01, 0x00, 0x01},
                                           AddrModeCase{0x70, 0x01, 0x80, 0x81}),
                         [](const auto& info) { return CaseName(info.param); });

struct FourByteOpCase {
  std::string name;
  std::vector<uint8_t> command;  // sent in 3-byte mode, write-enabled
  uint32_t changed;              // offset that changes on a part with the opcodes
  uint32_t unchanged;            // offset just outside the unit
};

void PrintTo(const FourByteOpCase& c, std::ostream* os) { *os << c.name; }

class FlashPartFourByteOpTest : public ::testing::TestWithParam<std::tuple<FourByteOpCase, bool>> {
};

TEST_P(FlashPartFourByteOpTest, FourByteOpcodes_OnlyOnPartsThatHaveThem) {
  const auto& [c, has_opcodes] = GetParam();
  ChipInfo chip = BigChip();
  chip.has_4byte_opcodes = has_opcodes;
  Bench b(chip);
  b.Fill(0x00);
  // The array is all zeros for the erase cases, but a program can only clear bits, so its target
  // byte has to start erased.
  b.part.contents()[0x1000020] = 0xFF;  // a byte the program can clear
  uint8_t taken = 0;
  b.WriteEnable();
  b.Send(c.command, 0, &taken);
  b.WaitIdle();
  // A part without the opcodes does not decode the address at all and so reports 0, although the
  // part is in 3-byte mode either way.
  EXPECT_EQ(taken, has_opcodes ? 4 : 0);
  // Program 0x12 takes the byte from 0xFF to 0x00, and the erases take it from 0x00 to 0xFF, so
  // the result is the complement of the start value.
  const uint8_t before = c.command[0] == 0x12 ? 0xFF : 0x00;
  const auto after = static_cast<uint8_t>(~before);
  EXPECT_EQ(b.Byte(c.changed), has_opcodes ? after : before);
  EXPECT_EQ(b.Byte(c.unchanged), 0x00);
}

// Three commands, each with and without the opcodes, give six cases. The address of an erase lies
// inside its unit, while the bytes checked are the last one in it and the first one after it.
INSTANTIATE_TEST_SUITE_P(
    Opcodes, FlashPartFourByteOpTest,
    ::testing::Combine(
        ::testing::Values(
            FourByteOpCase{"Program12", Addressed(0x12, 0x1000020, 4, {0x00}), 0x1000020, 0x20},
            FourByteOpCase{"Erase21", Addressed(0x21, 0x1001001, 4), 0x1001FFF, 0x1002000},
            FourByteOpCase{"EraseDC", Addressed(0xDC, 0x1010001, 4), 0x101FFFF, 0x1020000}),
        ::testing::Bool()),
    [](const auto& info) {
      return std::get<0>(info.param).name + (std::get<1>(info.param) ? "_Present" : "_Absent");
    });

// A part with uniform 256 KiB sectors has no 4 KiB erase in either address
// width: 0x21 leaves the array alone, 0xDC clears the 256 KiB sector.
TEST(FlashPartFourByteOpTest, UniformSectorPart_Erase21IgnoredEraseDCClearsSector) {
  ChipInfo chip = BigChip();
  chip.erase = {{{0xD8, 0x40000}}};
  chip.erase_count = 1;
  Bench b(chip);
  b.Fill(0x00);
  uint8_t taken = 0;
  b.WriteEnable();
  b.Send(Addressed(0x21, 0x1041000, 4), 0, &taken);
  b.WaitIdle();
  EXPECT_EQ(taken, 0);
  EXPECT_EQ(b.Byte(0x1041000), 0x00);
  EXPECT_EQ(b.Status() & 0x02, 0x02) << "an unknown opcode leaves the latch";
  // No second write enable is sent; the latch left over from the ignored 0x21 lets this erase run.
  // 0x1041000 lies in the sector from 0x1040000 to 0x107FFFF.
  b.Send(Addressed(0xDC, 0x1041000, 4));
  b.WaitIdle();
  EXPECT_EQ(b.Byte(0x103FFFF), 0x00);
  EXPECT_EQ(b.Byte(0x1040000), 0xFF);
  EXPECT_EQ(b.Byte(0x107FFFF), 0xFF);
  EXPECT_EQ(b.Byte(0x1080000), 0x00);
}

TEST(FlashPartFourByteOpTest, Read13_ReadsAbove16MiBInThreeByteMode) {
  ChipInfo chip = BigChip();
  Bench b(chip);
  b.part.contents()[0x1ABCDEF] = 0x99;
  // 0x13 carries four address bytes whatever the mode, so the part is never switched to 4-byte
  // addressing here.
  EXPECT_EQ(b.Send(Addressed(0x13, 0x1ABCDEF, 4), 1)[0], 0x99);
  chip.has_4byte_opcodes = false;
  Bench without(chip);
  without.part.contents()[0x1ABCDEF] = 0x99;
  EXPECT_EQ(without.Send(Addressed(0x13, 0x1ABCDEF, 4), 1)[0], 0xFF);
}

// --- Fault injection ------------------------------------------------------------

TEST(FlashPartFaultTest, IgnoreErases_SpendsLatchAndTimeButKeepsData) {
  Bench b(SmallChip());
  b.Fill(0x00);
  // Counts the erases still to be ignored. The second erase below works again without the field
  // being touched.
  b.part.faults().ignore_erases = 1;
  b.WriteEnable();
  b.Send(Addressed(0x20, 0x0, 3));
  // Busy with the latch cleared is just what a working erase shows, so the status alone cannot
  // reveal the fault; only the data can.
  EXPECT_EQ(b.Status(), 0x01);
  b.WaitIdle();
  EXPECT_EQ(b.Byte(0), 0x00);
  b.Change(Addressed(0x20, 0x0, 3));
  EXPECT_EQ(b.Byte(0), 0xFF) << "the count ran out";
}

TEST(FlashPartFaultTest, IgnoreProgramsForever_NeverPrograms) {
  Bench b(SmallChip());
  // A negative count does not run down, and three rounds show that later programs are ignored like
  // the first.
  b.part.faults().ignore_programs = -1;
  for (int i = 0; i < 3; ++i) {
    b.WriteEnable();
    b.Send(Addressed(0x02, 0x0, 3, {0x00}));
    EXPECT_EQ(b.Status(), 0x01);
    b.WaitIdle();
    EXPECT_EQ(b.Byte(0), 0xFF);
  }
}

TEST(FlashPartFaultTest, StuckBusy_NeverClearsAndWindowFloats) {
  Bench b(SmallChip());
  b.part.contents()[0] = 0x00;
  b.part.faults().stuck_busy = true;
  // A full second passes, far beyond any busy time here, and the part still reports busy.
  b.WaitIdle();
  EXPECT_EQ(b.Status() & 0x01, 0x01);
  EXPECT_EQ(b.Send({0x9F}, 1)[0], 0xFF);
  uint8_t window = 0;
  b.part.ReadWindow(0, {&window, 1});
  // Byte 0 holds 0x00, so 0xFF can only come from the floating bus and not from the array.
  EXPECT_EQ(window, 0xFF);
}

}  // namespace
}  // namespace sim
