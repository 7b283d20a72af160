// The catalogue of real parts: every entry is a well-formed part, the board's
// default part is the 16 MiB Winbond one, lookups by name, the generic part,
// and that the catalogue holds a part for every identification case the
// module distinguishes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "sim/ChipInfo.h"

namespace sim {
namespace {

constexpr uint32_t KiB = 1024;
constexpr uint32_t MiB = 1024 * 1024;

// Clearing the lowest set bit with v & (v - 1) leaves zero exactly when one bit was set: 12 & 11
// gives 8, 16 & 15 gives 0. Zero would pass that check too, so it is excluded first.
bool IsPowerOfTwo(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Works on its own copy, so the caller's string is unchanged. The cast to unsigned char matters
// because std::tolower is undefined for negative char values other than EOF.
std::string Lower(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// The 16-bit key of an identification reply: first byte low, second high.
uint16_t Key(const std::array<uint8_t, 3>& reply) {
  // The third reply byte does not take part: {0xEF, 0x40, 0x18} gives 0x40EF. This is the byte
  // order in which the keys of IdentificationRows() are written.
  return static_cast<uint16_t>(reply[0] | (reply[1] << 8));
}

// ---- Every entry is a well-formed part --------------------------------------

class CataloguePartTest : public testing::TestWithParam<const ChipInfo*> {};

// Hands out pointers to the entries themselves, which the test parameters keep until the tests
// run. Catalogue() must therefore refer to storage that stays in place for the whole run.
std::vector<const ChipInfo*> AllParts() {
  std::vector<const ChipInfo*> parts;
  for (const ChipInfo& c : Catalogue()) parts.push_back(&c);
  return parts;
}

// Runs once per catalogue entry. The size checks are EXPECTs so that one bad entry reports all its
// faults in a single run; only the erase count stops the test.
TEST_P(CataloguePartTest, Geometry_AnyPart_IsConsistent) {
  const ChipInfo& c = *GetParam();
  EXPECT_FALSE(c.vendor.empty());
  EXPECT_TRUE(IsPowerOfTwo(c.size)) << c.size;
  EXPECT_TRUE(IsPowerOfTwo(c.page_size)) << c.page_size;
  EXPECT_LE(c.page_size, c.size);
  ASSERT_GT(c.erase_count, 0);
  // The loop below indexes c.erase up to erase_count, so a count beyond the array must end the
  // test here instead of reading out of bounds.
  ASSERT_LE(c.erase_count, c.erase.size());

  std::set<uint8_t> opcodes;
  for (uint8_t i = 0; i < c.erase_count; ++i) {
    const EraseOpcode& e = c.erase[i];
    // The conversion to int makes the opcode print as a hex number; streamed as uint8_t it would
    // come out as a character.
    SCOPED_TRACE(testing::Message() << "erase opcode 0x" << std::hex << int{e.opcode});
    // insert() reports false in .second when the opcode is already in the set. A repeated opcode
    // would leave it ambiguous which erase size applies.
    EXPECT_TRUE(opcodes.insert(e.opcode).second) << "listed twice";
    EXPECT_TRUE(IsPowerOfTwo(e.size)) << e.size;
    EXPECT_LE(e.size, c.size);
    // The EXPECT on the power of two does not stop the test, so a zero size still gets here and
    // would divide by zero in the modulo.
    if (e.size != 0) {
      EXPECT_EQ(c.size % e.size, 0u);
    }
    // 0x60 and 0xC7 both erase the whole chip, so their unit has to equal the part's size,
    // whatever that is.
    if (e.opcode == 0x60 || e.opcode == 0xC7) {
      EXPECT_EQ(e.size, c.size) << "chip erase";
    }
  }
}

TEST_P(CataloguePartTest, Identification_AnyPart_AnswersAtLeastOneCommand) {
  const ChipInfo& c = *GetParam();
  // Three 0xFF bytes are what an undriven data line reads as, so that reply counts as no answer to
  // 0x9F.
  const bool answers_9f = c.jedec != std::array<uint8_t, 3>{0xFF, 0xFF, 0xFF};
  // A reply to 0x90 counts only if it has a length and its first byte is not 0xFF. One of the two
  // commands is enough: the SST25LF parts answer 0x90 alone.
  const bool answers_90 = c.id90_len > 0 && c.id90[0] != 0xFF;
  EXPECT_TRUE(answers_9f || answers_90);
  EXPECT_LE(c.id90_len, c.id90.size());
}

// A part over 16 MiB has the 4-byte opcodes, and where its maker defines a
// register that reports the address mode, the part answers that register.
// Register and bit by maker byte and second byte (0: any other second byte).
struct AddrModeCase {
  uint8_t maker;
  uint8_t type;  // 0: any second byte not listed for the maker
  uint8_t opcode;
  uint8_t mask;
};
constexpr AddrModeCase kAddrModeRegisters[] = {
    {0x20, 0x43, 0x15, 0x01}, {0x20, 0x60, 0x16, 0x80}, {0x20, 0x70, 0x16, 0x80},
    {0x20, 0x00, 0x70, 0x01}, {0x9D, 0x00, 0x16, 0x80}, {0xC2, 0x00, 0x15, 0x20},
    {0xC8, 0x40, 0x35, 0x01}, {0xC8, 0x00, 0x70, 0x01}, {0xEF, 0x00, 0x15, 0x01},
};

// An exact second byte wins over the maker's 0 row wherever the two stand in the table, because
// the 0 row is only remembered while the search goes on. For maker 0x20, type 0x60 gives register
// 0x16 with mask 0x80, while 0xBA matches no row of its own and falls back to 0x70 with mask 0x01.
// Maker 0x01 has no rows and yields null.
const AddrModeCase* ExpectedAddrMode(uint8_t maker, uint8_t type) {
  const AddrModeCase* fallback = nullptr;
  for (const AddrModeCase& r : kAddrModeRegisters) {
    if (r.maker != maker) continue;
    if (r.type == type) return &r;
    if (r.type == 0) fallback = &r;
  }
  return fallback;
}

TEST(CatalogueTest, AddressMode_PartsOver16MiB_HaveOpcodesAndMakersRegister) {
  int checked = 0;
  for (const ChipInfo& c : Catalogue()) {
    // Three address bytes reach 2^24 bytes, which is exactly 16 MiB, so a part of that size still
    // needs no 4-byte addressing and is skipped.
    if (c.size <= 16 * MiB) continue;
    SCOPED_TRACE(c.name);
    ++checked;
    EXPECT_TRUE(c.has_4byte_opcodes);
    const AddrModeCase* expected = ExpectedAddrMode(c.jedec[0], c.jedec[1]);
    if (expected == nullptr) {
      // Opcode 0 stands for "no such register". The mask has no meaning then and is not compared.
      EXPECT_EQ(c.addr_mode_opcode, 0) << "maker has no address-mode register";
    } else {
      EXPECT_EQ(c.addr_mode_opcode, expected->opcode);
      EXPECT_EQ(c.addr_mode_mask, expected->mask);
    }
  }
  // Without this the test would pass unnoticed if the catalogue held no part over 16 MiB.
  EXPECT_GT(checked, 0);
}

// GoogleTest accepts only letters, digits and underscores in parameter names, and they must be
// unique within the suite. Two part names that differ only in punctuation would collide here, even
// though they pass the uniqueness test on the names.
std::string PartName(const testing::TestParamInfo<const ChipInfo*>& info) {
  std::string s;
  for (char ch : info.param->name) s += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return s;
}

INSTANTIATE_TEST_SUITE_P(AllParts, CataloguePartTest, testing::ValuesIn(AllParts()), PartName);

// ---- The catalogue as a whole -----------------------------------------------

TEST(CatalogueTest, Names_AllParts_AreUniqueIgnoringCase) {
  std::set<std::string> seen;
  for (const ChipInfo& c : Catalogue()) {
    EXPECT_FALSE(c.name.empty());
    // Names are compared in lower case because FindChip ignores case: two entries differing only
    // in case could not be told apart by a lookup.
    EXPECT_TRUE(seen.insert(Lower(c.name)).second) << c.name << " listed twice";
  }
}

// Every row of the identification tables, by its keys (first reply byte low).
// A row is covered when some part answers one of its keys: to 0x9F, or to 0x90
// for the parts identified by that command alone.
struct IdRow {
  const char* family;
  std::vector<uint16_t> keys;
  // Selects which reply is turned into a key. It defaults to false, so only the rows matched
  // through 0x90 need to spell it out.
  bool by_0x90 = false;
};

// The table is built on the first call and shared afterwards, so the returned reference stays
// valid for later callers.
const std::vector<IdRow>& IdentificationRows() {
  static const std::vector<IdRow> rows = {
      {"Spansion 25FL / Cypress 25FS-S", {0x0201}},
      {"Spansion 25FL(P)", {0x2001}},
      {"Spansion 25FL(K)", {0x4001}},
      {"Spansion 25FL(L)", {0x6001}},
      {"XTX 25F", {0x400B}},
      {"EON 25P", {0x201C}},
      {"EON 25F/Q/S/QH", {0x301C, 0x311C, 0x381C, 0x701C}},
      {"STM/Micron/Numonyx 25P", {0x2020}},
      {"XMC 25QU", {0x3820, 0x4120, 0x5020}},
      {"XMC 25QH", {0x4020, 0x6020}},
      {"XMC 25RH", {0x4320}},
      {"XMC 25RU", {0x4420}},
      {"STM/Micron/Numonyx 25PF/PX", {0x7020, 0x7120}},
      {"STM/Numonyx 25PE", {0x8020}},
      {"Micron/Numonyx 25Q", {0xBA20, 0xBB20}},
      {"AMIC 25L/LQ", {0x3037, 0x4037}},
      {"AMIC 25L", {0x377F}},
      {"PMC 25LV/LQ", {0x9D7F}},
      {"Intel/Numonyx 25F160/320", {0x8989}},
      {"ESMT 25L QA/PA", {0x408C, 0x418C}},
      {"ISSI 25LP", {0x609D}},
      {"ISSI 25WP", {0x709D}},
      {"Fudan FM25W", {0x28A1}},
      {"Fudan FM25Q", {0x40A1}},
      {"SST 26VF", {0x26BF}},
      {"MXIC 25L/U", {0x20C2, 0x24C2, 0x25C2, 0x5EC2}},
      {"MXIC 25R", {0x28C2}},
      {"MXIC 77L", {0x75C2}},
      {"GigaDevice 25Q", {0x40C8, 0x60C8}},
      {"GigaDevice 25LB", {0x67C8}},
      {"Winbond 25X/Q", {0x30EF, 0x40EF, 0x50EF, 0x60EF, 0x70EF, 0x71EF, 0x80EF}},
      {"FIDELIX 25Q", {0x32F8}},
      {"FIDELIX 25M", {0x43F8}},
      {"ESMT 25L T", {0x208C}},
      {"ESMT 25L B", {0x218C}},
      {"SST 25VF", {0x25BF}},
      {"ATMEL 26DF041/25DF041", {0x441F}},
      {"ATMEL 26DF081/25DF081", {0x451F}},
      {"ATMEL 26DF161/25DQ161", {0x461F, 0x861F}},
      {"ATMEL 26DF321/25DF321", {0x471F}},
      {"ATMEL 26DF641/25DF641", {0x481F}},
      {"ADESTO AT25SF641", {0x321F}},
      {"ADESTO AT25SL641", {0x431F}},
      {"ADESTO AT25SL128A", {0x421F}},
      {"SST 25LF040", {0x44BF}, true},
      {"SST 25LF080", {0x80BF}, true},
  };
  return rows;
}

TEST(CatalogueTest, Coverage_EveryIdentificationRow_HasAPart) {
  for (const IdRow& row : IdentificationRows()) {
    // begin() and end() come from separate calls, so Catalogue() has to return the same container
    // each time.
    const bool covered =
        std::any_of(Catalogue().begin(), Catalogue().end(), [&](const ChipInfo& c) {
          // For the key 0x44BF the 0x90 reply must start with 0xBF, 0x44. The 0x9F reply of such a
          // part is all 0xFF, giving 0xFFFF, which is in no row.
          const uint16_t key = row.by_0x90 ? Key(c.id90) : Key(c.jedec);
          return std::find(row.keys.begin(), row.keys.end(), key) != row.keys.end();
        });
    EXPECT_TRUE(covered) << row.family;
  }
}

// The identification decisions that turn on the capacity byte or the size,
// and the address-mode register variants, each need a part of their own.
struct Needed {
  const char* what;
  uint8_t maker;
  // An int rather than a byte, so that -1 differs from all 256 values a reply byte can take, 0xFF
  // included. The same holds for capacity.
  int type;      // -1: any
  int capacity;  // -1: any
  // Separates parts whose id bytes alone do not: both 25P rows ask for 0x20, 0x20 and differ only
  // in this predicate.
  bool (*size_ok)(uint32_t);
};

bool Is16MiB(uint32_t s) { return s == 16 * MiB; }
bool Below16MiB(uint32_t s) { return s < 16 * MiB; }
bool Over16MiB(uint32_t s) { return s > 16 * MiB; }
bool Is64MiB(uint32_t s) { return s == 64 * MiB; }
bool Not64MiB(uint32_t s) { return s != 64 * MiB; }

// A single part may satisfy several rows, but not two whose size predicates exclude each other.
// The 64 MiB part that meets the Cypress row, for instance, cannot also stand in for the Spansion
// row below it.
constexpr Needed kNeeded[] = {
    {"25P part of 16 MiB", 0x20, 0x20, -1, Is16MiB},
    {"smaller 25P part", 0x20, 0x20, -1, Below16MiB},
    {"Cypress 25FS-S at 64 MiB", 0x01, 0x02, 0x20, Is64MiB},
    {"Spansion 25FL part", 0x01, 0x02, -1, Not64MiB},
    {"XMC 4320 over 16 MiB", 0x20, 0x43, -1, Over16MiB},
    {"0x20 with 6020 over 16 MiB", 0x20, 0x60, -1, Over16MiB},
    {"Micron 25Q over 16 MiB", 0x20, 0xBA, -1, Over16MiB},
    {"ISSI over 16 MiB", 0x9D, -1, -1, Over16MiB},
    {"MXIC over 16 MiB", 0xC2, -1, -1, Over16MiB},
    {"GigaDevice 40C8 over 16 MiB", 0xC8, 0x40, -1, Over16MiB},
    {"GigaDevice 60C8 over 16 MiB", 0xC8, 0x60, -1, Over16MiB},
    {"Winbond over 16 MiB", 0xEF, 0x40, 0x19, Over16MiB},
};

TEST(CatalogueTest, Coverage_SizeAndAddressModeCases_HaveAPart) {
  for (const Needed& n : kNeeded) {
    const bool found = std::any_of(Catalogue().begin(), Catalogue().end(), [&](const ChipInfo& c) {
      // All given conditions must hold for the same part; a negative type or capacity drops its
      // condition. The Winbond row thus needs the full reply 0xEF, 0x40, 0x19 and a size above 16
      // MiB.
      return c.jedec[0] == n.maker && (n.type < 0 || c.jedec[1] == n.type) &&
             (n.capacity < 0 || c.jedec[2] == n.capacity) && n.size_ok(c.size);
    });
    EXPECT_TRUE(found) << n.what;
  }
}

TEST(CatalogueTest, Sst25Lf_Parts_FloatOn9FAndAnswer90) {
  const struct {
    const char* name;
    uint8_t device;
    uint32_t size;
  } cases[] = {{"SST25LF040A", 0x44, 512 * KiB}, {"SST25LF080A", 0x80, 1 * MiB}};
  for (const auto& tc : cases) {
    const ChipInfo* c = FindChip(tc.name);
    // Stops before the pointer is dereferenced; the remaining cases are then not run.
    ASSERT_NE(c, nullptr) << tc.name;
    EXPECT_EQ(c->jedec, (std::array<uint8_t, 3>{0xFF, 0xFF, 0xFF}));
    // The maker and device bytes compared next are part of the reply only if its length is at
    // least two.
    ASSERT_GE(c->id90_len, 2);
    EXPECT_EQ(c->id90[0], 0xBF);
    EXPECT_EQ(c->id90[1], tc.device);
    EXPECT_EQ(c->size, tc.size);
    EXPECT_TRUE(c->byte_program_only);
  }
}

// Erase units as the parts' datasheets give them, for the parts whose layout is
// not the usual 4 KiB / 32 KiB / 64 KiB one. Size 0: the part has no such opcode.
struct EraseFact {
  const char* part;
  uint8_t opcode;
  uint32_t size;
};

// The same opcode can erase different units on different parts: 0x52 is 64 KiB on A25L032 but 32
// KiB on A25LQ64. The 256 for M25PE80 is in bytes, not KiB.
constexpr EraseFact kEraseFacts[] = {
    {"A25L032", 0x52, 64 * KiB},   {"A25L032", 0xD8, 64 * KiB},
    {"A25L032", 0x20, 4 * KiB},    {"A25LQ64", 0x52, 32 * KiB},
    {"M25P128", 0xD8, 256 * KiB},  {"M25P128", 0x20, 0},
    {"M25P80", 0x20, 0},           {"M25PE80", 0xDB, 256},
    {"S25FL128P", 0x20, 64 * KiB}, {"S25FS512S", 0xD8, 256 * KiB},
    {"Pm25LQ032C", 0xD7, 4 * KiB}, {"IS25LP128", 0xD7, 4 * KiB},
    {"SST25LF040A", 0xD8, 0},      {"SST25LF040A", 0x52, 32 * KiB},
    {"25F160S33B8", 0x20, 0},      {"EN25P64", 0x20, 0},
};

TEST(CatalogueTest, EraseLayout_PartsWithUnusualUnits_MatchTheirDatasheets) {
  for (const EraseFact& f : kEraseFacts) {
    SCOPED_TRACE(testing::Message() << f.part << " opcode 0x" << std::hex << int{f.opcode});
    const ChipInfo* c = FindChip(f.part);
    ASSERT_NE(c, nullptr);
    if (f.size == 0) {
      // An opcode the part lacks must come back as an empty optional, not as a size of zero.
      EXPECT_FALSE(c->erase_size(f.opcode).has_value());
    } else {
      // An empty optional compares unequal to any number, so a missing opcode fails here without
      // being dereferenced.
      EXPECT_EQ(c->erase_size(f.opcode), f.size);
    }
  }
}

// ---- Default part and lookup by name ------------------------------------------

TEST(CatalogueTest, DefaultChip_IsW25Q128JV) {
  const ChipInfo& c = DefaultChip();
  EXPECT_EQ(c.name, "W25Q128JV");
  EXPECT_EQ(c.vendor, "Winbond");
  EXPECT_EQ(c.jedec, (std::array<uint8_t, 3>{0xEF, 0x40, 0x18}));
  EXPECT_EQ(c.size, 16 * MiB);
  EXPECT_EQ(c.page_size, 256u);
  EXPECT_EQ(c.erase_size(0x20), 4 * KiB);
  EXPECT_EQ(c.erase_size(0xD8), 64 * KiB);
  EXPECT_FALSE(c.has_4byte_opcodes);
  // Compares addresses, not contents: the default part has to be the catalogue's own entry, not a
  // copy of it. The case-insensitive lookup test relies on the same identity.
  EXPECT_EQ(&c, FindChip("W25Q128JV"));
}

TEST(CatalogueTest, FindChip_NameInAnyCase_FindsThePart) {
  const char* spellings[] = {"W25Q128JV", "w25q128jv", "W25q128Jv"};
  for (const char* name : spellings) EXPECT_EQ(FindChip(name), &DefaultChip()) << name;
  const ChipInfo* micron = FindChip("mt25ql256");
  ASSERT_NE(micron, nullptr);
  // The lookup ignores case, but the entry keeps its own spelling whatever the caller typed.
  EXPECT_EQ(micron->name, "MT25QL256");
}

TEST(CatalogueTest, FindChip_UnknownName_ReturnsNull) {
  // Covers the near misses: an empty name, a prefix of a real name, a real name with an extra
  // letter and one with a leading space. Lookup matches the whole name and neither trims nor
  // completes it.
  const char* names[] = {"", "W25Q128", "W25Q128JVX", " W25Q128JV", "no such part"};
  for (const char* name : names) EXPECT_EQ(FindChip(name), nullptr) << '"' << name << '"';
}

// ---- The generic part ---------------------------------------------------------

TEST(GenericChipTest, GenericChip_GivenIds_AnswersThemWithTheUsualEraseSet) {
  // The two replies differ in every byte, so a mix-up between the 0x9F and 0x90 ids would show.
  const ChipInfo c = GenericChip({0x12, 0x34, 0x56}, {0xAB, 0xCD, 0xEF}, 2, 4 * MiB);
  EXPECT_EQ(c.jedec, (std::array<uint8_t, 3>{0x12, 0x34, 0x56}));
  EXPECT_EQ(c.id90, (std::array<uint8_t, 3>{0xAB, 0xCD, 0xEF}));
  EXPECT_EQ(c.id90_len, 2);
  EXPECT_EQ(c.size, 4 * MiB);
  EXPECT_EQ(c.page_size, 256u);
  EXPECT_EQ(c.erase_size(0x20), 4 * KiB);
  EXPECT_EQ(c.erase_size(0x52), 32 * KiB);
  EXPECT_EQ(c.erase_size(0xD8), 64 * KiB);
  // Chip erase follows the size passed in, unlike the fixed 4, 32 and 64 KiB units above.
  EXPECT_EQ(c.erase_size(0xC7), 4 * MiB);
  EXPECT_EQ(c.erase_size(0x60), 4 * MiB);
  EXPECT_EQ(c.protection, ProtectionScheme::kTopBlocks);
  EXPECT_FALSE(c.has_4byte_opcodes);
  EXPECT_EQ(c.addr_mode_opcode, 0);
  EXPECT_FALSE(c.name.empty());
}

struct GenericCase {
  std::array<uint8_t, 3> jedec;
  uint32_t size;
  bool four_byte;
  uint8_t opcode;
  // Compared only when opcode is not 0, so its value in the rows without a register has no effect.
  uint8_t mask;
};

std::string CaseName(const GenericCase& c) {
  // Six hex digits and the terminating zero take 7 of the 16 bytes. The text also serves as the
  // test name and leaves out the size, so two cases with the same id bytes would clash.
  char text[16];
  std::snprintf(text, sizeof(text), "%02X%02X%02X", c.jedec[0], c.jedec[1], c.jedec[2]);
  return text;
}
// GoogleTest finds this overload through the argument's namespace and prints the id in failure
// messages instead of a dump of the struct's bytes.
void PrintTo(const GenericCase& c, std::ostream* os) { *os << CaseName(c); }

class GenericChipAddrModeTest : public testing::TestWithParam<GenericCase> {};

TEST_P(GenericChipAddrModeTest, GenericChip_BySizeAndMaker_HasMakersRegister) {
  const GenericCase& tc = GetParam();
  // The 0x90 reply is all 0xFF in every case, so the register has to follow from the 0x9F id and
  // the size alone.
  const ChipInfo c = GenericChip(tc.jedec, {0xFF, 0xFF, 0xFF}, 3, tc.size);
  EXPECT_EQ(c.has_4byte_opcodes, tc.four_byte);
  EXPECT_EQ(c.addr_mode_opcode, tc.opcode);
  if (tc.opcode != 0) {
    EXPECT_EQ(c.addr_mode_mask, tc.mask);
  }
  // Expected for every size: a generic part over 16 MiB has the 4-byte opcodes, yet this flag
  // stays false.
  EXPECT_FALSE(c.powers_on_4byte);
}

// The expected registers are written out here and not taken from kAddrModeRegisters, so a change
// to a maker's register has to be made in both places. Maker 0xEF appears at 16 MiB and at 32 MiB
// to pin down both sides of the size limit.
INSTANTIATE_TEST_SUITE_P(Cases, GenericChipAddrModeTest,
                         testing::Values(
                             // 16 MiB and less: 3-byte parts, nothing to ask.
                             GenericCase{{0xEF, 0x40, 0x18}, 16 * MiB, false, 0x00, 0x00},
                             GenericCase{{0xC2, 0x20, 0x17}, 8 * MiB, false, 0x00, 0x00},
                             // Larger: the maker's register.
                             GenericCase{{0xEF, 0x40, 0x19}, 32 * MiB, true, 0x15, 0x01},
                             GenericCase{{0xC2, 0x20, 0x19}, 32 * MiB, true, 0x15, 0x20},
                             GenericCase{{0x9D, 0x60, 0x19}, 32 * MiB, true, 0x16, 0x80},
                             GenericCase{{0x20, 0x43, 0x19}, 32 * MiB, true, 0x15, 0x01},
                             GenericCase{{0x20, 0x60, 0x19}, 32 * MiB, true, 0x16, 0x80},
                             GenericCase{{0x20, 0x70, 0x19}, 32 * MiB, true, 0x16, 0x80},
                             GenericCase{{0x20, 0xBA, 0x19}, 32 * MiB, true, 0x70, 0x01},
                             GenericCase{{0xC8, 0x40, 0x19}, 32 * MiB, true, 0x35, 0x01},
                             GenericCase{{0xC8, 0x60, 0x19}, 32 * MiB, true, 0x70, 0x01},
                             // Larger, from a maker without such a register.
                             GenericCase{{0x01, 0x02, 0x20}, 64 * MiB, true, 0x00, 0x00},
                             GenericCase{{0x1F, 0x42, 0x19}, 32 * MiB, true, 0x00, 0x00}),
                         [](const auto& info) { return CaseName(info.param); });

}  // namespace
}  // namespace sim
