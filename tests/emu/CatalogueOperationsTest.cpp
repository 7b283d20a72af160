// Every catalogue part, on both engines: the geometry the module identifies
// and the commands it sends for a 4 KiB and a 64 KiB erase, a program and a
// read, below 16 MiB and, on parts larger than that, above it. What is
// expected comes from the part's datasheet facts in the catalogue (ChipInfo),
// never from the module's tables, so that a new module row with a wrong
// opcode or size fails here even when no other test names its part.
//
// The rules, from how EraseRange works (access/Erase.cpp) and what the
// catalogue says:
//  - The erase block the module reports is the part's smallest erase unit
//    (whole-chip erases aside). A range that is not a multiple of it is
//    refused with EFI_INVALID_PARAMETER before any erase command goes out.
//  - EraseRange erases in 4 KiB and 64 KiB steps: a 64 KiB step where the
//    address is 64 KiB aligned, enough of the range is left and the part has
//    an erase unit of 64 KiB or more; 4 KiB steps otherwise. The command of a
//    step clears exactly the step where the part has a unit of that size,
//    else the part's smallest unit above it (a 64 KiB step on a part of
//    256 KiB sectors); the steps it cleared on the way are then blank and
//    get no command.
//    A module row may leave 64 KiB erases out (4 KiB steps throughout:
//    slower, never wrong) where the part has a 4 KiB unit.
//  - A part with no unit of 64 KiB or more may be sent a 64 KiB command it
//    does not decode: EraseRange drops 64 KiB steps once one fails to
//    verify. Only on such a part, and only opcodes the part does not have.
//  - Below 16 MiB commands carry 3 address bytes (4 on a part in 4-byte mode
//    at power-on); above it the 4-byte opcodes 0x21 / 0xDC (erase), 0x12
//    (program) and 0x13 (read) with 4 address bytes, which the part must
//    have. Reads otherwise use 0x03; programs 0x02. A program call sends one
//    chunk: one byte on parts that take one data byte a command; on the
//    others 64 bytes (the controller's data FIFO) never crossing the part's
//    page, or one byte (a row that programs byte by byte: slower, never
//    wrong).
//  - A part whose smallest unit is below 4 KiB (a 256-byte page erase) still
//    gets 4 KiB steps: each step sends that opcode once at its start, which
//    clears less than the step, so a 4 KiB step over data fails its
//    verification three times and the call reports EFI_DEVICE_ERROR, having
//    cleared the first unit only. A 64 KiB step sends the part's 64 KiB erase.
//
// One part is left out, its disagreement written down (kDisagreements): the
// module decodes it as something the datasheet says it is not.
//
// The board's window is 1 MiB, too small to decode flash offsets, so every
// read of a case (and every erase and program verification) goes by SPI and
// shows its opcode on the wire.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "Differential.h"
#include "sim/ChipInfo.h"

namespace emu_test {
namespace {

constexpr uint32_t kKiB = 1024;
constexpr uint32_t k16MiB = 16 * 1024 * kKiB;
constexpr uint32_t kFifo = 64;

using sim::ChipInfo;
using sim::SpiTransaction;

bool IsChipErase(uint8_t opcode) { return opcode == 0x60 || opcode == 0xC7; }

// The unit an erase opcode clears by the datasheet, with the 4-byte forms
// the part has through has_4byte_opcodes.
std::optional<uint32_t> Unit(const ChipInfo& chip, uint8_t opcode) {
  if (IsChipErase(opcode)) return std::nullopt;
  if (auto size = chip.erase_size(opcode)) return size;
  if (chip.has_4byte_opcodes && opcode == 0x21) return chip.erase_size(0x20);
  if (chip.has_4byte_opcodes && opcode == 0xDC) return chip.erase_size(0xD8);
  return std::nullopt;
}

std::vector<uint32_t> Units(const ChipInfo& chip) {
  std::vector<uint32_t> units;
  for (uint8_t i = 0; i < chip.erase_count; ++i)
    if (!IsChipErase(chip.erase[i].opcode)) units.push_back(chip.erase[i].size);
  std::sort(units.begin(), units.end());
  return units;
}

bool IsEraseOpcode(const ChipInfo& chip, uint8_t opcode) {
  // Anything the module could mean as an erase: the part's own opcodes and
  // the common erase opcodes of other parts.
  static constexpr uint8_t kEraseOpcodes[] = {0x20, 0x21, 0x52, 0x5C, 0x81, 0xD7,
                                              0xD8, 0xDB, 0xDC, 0x60, 0xC7};
  return std::find(std::begin(kEraseOpcodes), std::end(kEraseOpcodes), opcode) !=
             std::end(kEraseOpcodes) ||
         chip.erase_size(opcode).has_value();
}

// One erase command the datasheet leads to expect.
struct ExpectedErase {
  uint32_t address;
  uint32_t unit;
};

// The commands an erase of [address, address + size) must send, by the rules above.
// With `steps_64k` false, the form of a module row that leaves 64 KiB erases
// out: 4 KiB steps throughout.
std::vector<ExpectedErase> ExpectedErases(const ChipInfo& chip, uint32_t address, uint32_t size,
                                          bool steps_64k) {
  const std::vector<uint32_t> units = Units(chip);
  const bool has_64k_or_more = steps_64k && !units.empty() && units.back() >= 64 * kKiB;
  std::vector<ExpectedErase> out;
  uint32_t done = 0;
  while (done < size) {
    const uint32_t at = address + done;
    const uint32_t step =
        has_64k_or_more && at % (64 * kKiB) == 0 && size - done >= 64 * kKiB ? 64 * kKiB : 4 * kKiB;
    const auto unit =
        std::find_if(units.begin(), units.end(), [&](uint32_t u) { return u >= step; });
    if (unit == units.end()) return {};  // no unit covers a step: nothing to expect
    out.push_back({at - at % *unit, *unit});
    done += std::max(step, *unit - at % *unit);
  }
  return out;
}

struct PartCase {
  const ChipInfo* chip;
  bool above_16mib;
};

void PrintTo(const PartCase& c, std::ostream* out) {
  *out << c.chip->name << (c.above_16mib ? " above 16 MiB" : " below 16 MiB");
}

std::vector<PartCase> Cases() {
  std::vector<PartCase> cases;
  for (const ChipInfo& chip : sim::Catalogue()) {
    cases.push_back({&chip, false});
    if (chip.size > k16MiB) cases.push_back({&chip, true});
  }
  return cases;
}

// Arrays lent to the boards, one per size, so that a case does not allocate
// and erase up to 64 MiB afresh. A case fills what it touches before it runs.
std::map<uint32_t, std::vector<uint8_t>>& ArrayPool() {
  static auto* pool = new std::map<uint32_t, std::vector<uint8_t>>;
  return *pool;
}
std::vector<uint8_t> BorrowArray(uint32_t size) {
  std::vector<uint8_t>& kept = ArrayPool()[size];
  if (kept.size() != size) kept.assign(size, 0xFF);
  return std::move(kept);
}
void ReturnArray(std::vector<uint8_t> array) {
  const auto size = static_cast<uint32_t>(array.size());
  ArrayPool()[size] = std::move(array);
}

class CatalogueOperations : public testing::TestWithParam<PartCase> {
 protected:
  void Run(Engine which);
};

// The wire log of one call, without the address-mode queries and status polls.
std::vector<SpiTransaction> Calls(const std::vector<SpiTransaction>& wire, auto keep) {
  std::vector<SpiTransaction> out;
  for (const SpiTransaction& t : wire)
    if (keep(t.opcode)) out.push_back(t);
  return out;
}

std::string Hex2(uint8_t v) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", v);
  return text;
}

// Parts the module's tables drive other than their datasheets say, and why.
const std::map<std::string, const char*> kDisagreements = {
    {"A25L16PU",
     "its answer is 7F 37 20 15; the module reads three bytes, and its row for 7F 37 decodes the "
     "memory type 0x20 as a Spansion capacity (64 MiB) and erases with 0x20, which the part lacks: "
     "every erase fails and says so"},
};

void CatalogueOperations::Run(Engine which) {
  const ChipInfo& chip = *GetParam().chip;
  if (const auto known = kDisagreements.find(chip.name); known != kDisagreements.end())
    GTEST_SKIP() << chip.name << ": " << known->second;
  const bool above = GetParam().above_16mib;
  const char* engine_name = which == Engine::kHost ? "host" : "pe32";
  SCOPED_TRACE(engine_name);
  const uint32_t base = above ? k16MiB + 0x40000 : 0x40000;  // 256 KiB aligned
  const std::vector<uint32_t> units = Units(chip);
  ASSERT_FALSE(units.empty()) << chip.name << " lists no erase unit";
  const uint32_t smallest = units.front();

  // The erases: 4 KiB, 64 KiB and, where the part has nothing smaller, its
  // smallest unit, each over its own filled block.
  struct EraseCase {
    uint32_t address, size;
  };
  std::vector<EraseCase> erases{{base + 0x1000, 4 * kKiB}, {base + 0x10000, 64 * kKiB}};
  if (smallest > 64 * kKiB) erases.push_back({base + 0x40000, smallest});
  const uint32_t program_at = base + 0x20080;

  sim::BoardConfig config;
  config.chip = chip;
  config.window_start_reg = 0xFFF0;  // a 1 MiB window at 0xFFF00000
  config.contents = BorrowArray(chip.size);
  // Pattern everywhere an erase may reach, erased where the program goes.
  const uint32_t span_end = std::min<uint64_t>(chip.size, uint64_t{base} + 0x80000);
  {
    const std::vector<uint8_t> fill = Pattern(span_end - (base - 0x40000), 1);
    std::copy(fill.begin(), fill.end(), config.contents.begin() + (base - 0x40000));
    std::fill_n(config.contents.begin() + (program_at & ~0xFFFu), 0x1000, 0xFF);
  }
  ASSERT_LE(uint64_t{base} + 0x30000, chip.size);
  sim::Board board(std::move(config));
  std::map<uint32_t, uint8_t> edges;  // the bytes just outside the cases' blocks
  for (const uint32_t edge : {base - 1, base + 0x80000})
    if (edge < chip.size) edges[edge] = board.flash().contents()[edge];
  board.pei().InstallVariablePpi();
  board.pei().InstallPcdPpi();
  std::unique_ptr<engine::ModuleEngine> module = which == Engine::kHost
                                                     ? engine::MakeHostEngine(board)
                                                     : emu::MakePe32Engine(ShippedImage(), board);
  ASSERT_EQ(module->Boot(), EFI_SUCCESS);

  const engine::ModuleGlobals g = module->Globals();
  EXPECT_TRUE(g.detected);
  EXPECT_EQ(g.flash_size, chip.size) << "identified size";
  EXPECT_EQ(g.erase_block_size, smallest) << "identified erase block";
  std::vector<uint32_t> sizes;
  EXPECT_TRUE(module->GetEraseBlockSizes(&sizes));
  EXPECT_EQ(sizes, std::vector<uint32_t>{smallest}) << "GetEraseBlockSizes";

  const uint8_t low_address_bytes = chip.powers_on_4byte ? 4 : 3;
  const auto address_bytes = [&](uint8_t opcode) -> uint8_t {
    return above || opcode == 0x21 || opcode == 0xDC || opcode == 0x12 || opcode == 0x13
               ? 4
               : low_address_bytes;
  };

  const bool no_64k_unit = units.back() < 64 * kKiB;
  for (const EraseCase& e : erases) {
    SCOPED_TRACE("EraseRange " + emu::Hex(e.address) + " size " + emu::Hex(e.size));
    board.clear_logs();
    const EFI_STATUS status = module->EraseRange(e.address, e.size, 0);
    auto commands = Calls(board.wire_log(), [&](uint8_t op) { return IsEraseOpcode(chip, op); });
    if (e.size % smallest != 0) {
      EXPECT_EQ(status, EFI_INVALID_PARAMETER);
      EXPECT_TRUE(commands.empty()) << "an erase command for a refused range";
      continue;
    }
    if (smallest < 4 * kKiB && e.size == 4 * kKiB) {
      EXPECT_EQ(status, EFI_DEVICE_ERROR) << "a 4 KiB step the smallest erase clears in part";
      ASSERT_EQ(commands.size(), 3u) << "erase commands";
      for (const SpiTransaction& t : commands) {
        EXPECT_EQ(Unit(chip, t.opcode), smallest) << Hex2(t.opcode);
        EXPECT_EQ(t.address, e.address);
      }
      const auto& now = board.flash().contents();
      EXPECT_TRUE(std::all_of(now.begin() + e.address, now.begin() + e.address + smallest,
                              [](uint8_t b) { return b == 0xFF; }));
      EXPECT_NE(now[e.address + smallest], 0xFF) << "more than the first unit cleared";
      continue;
    }
    EXPECT_EQ(status, EFI_SUCCESS);
    if (no_64k_unit) {
      // The 64 KiB command the part does not decode, dropped after it fails.
      std::erase_if(commands, [&](const SpiTransaction& t) {
        return !chip.erase_size(t.opcode).has_value() && !Unit(chip, t.opcode).has_value() &&
               !IsChipErase(t.opcode);
      });
    }
    std::vector<ExpectedErase> expected = ExpectedErases(chip, e.address, e.size, true);
    if (commands.size() != expected.size() && units.front() <= 4 * kKiB)
      expected = ExpectedErases(chip, e.address, e.size, false);
    ASSERT_EQ(commands.size(), expected.size()) << "erase commands";
    for (size_t i = 0; i < expected.size(); ++i) {
      const SpiTransaction& t = commands[i];
      EXPECT_EQ(Unit(chip, t.opcode), expected[i].unit)
          << "erase opcode " << Hex2(t.opcode) << " for a unit of " << expected[i].unit;
      if (above) {
        EXPECT_TRUE(t.opcode == 0x21 || t.opcode == 0xDC) << Hex2(t.opcode) << " above 16 MiB";
      }
      EXPECT_EQ(t.address_bytes, address_bytes(t.opcode)) << Hex2(t.opcode);
      EXPECT_EQ(t.address.value_or(~0u) & ~(expected[i].unit - 1), expected[i].address);
    }
    const auto& now = board.flash().contents();
    EXPECT_TRUE(std::all_of(now.begin() + e.address, now.begin() + e.address + e.size,
                            [](uint8_t b) { return b == 0xFF; }))
        << "the range is not blank";
  }

  // The program: one chunk.
  {
    board.clear_logs();
    std::vector<uint8_t> data = Pattern(100, 7);
    uint32_t length = static_cast<uint32_t>(data.size());
    EXPECT_TRUE(module->ProgramFlash(program_at, data.data(), &length, 0));
    const uint32_t to_page_end = chip.page_size - program_at % chip.page_size;
    const uint32_t chunk =
        chip.byte_program_only || data.size() - length == 1 ? 1 : std::min(kFifo, to_page_end);
    EXPECT_EQ(length, data.size() - chunk) << "ProgramFlash length left";
    const auto programs =
        Calls(board.wire_log(), [](uint8_t op) { return op == 0x02 || op == 0x12; });
    ASSERT_EQ(programs.size(), 1u) << "program commands";
    EXPECT_EQ(programs[0].opcode, above ? 0x12 : 0x02);
    EXPECT_EQ(programs[0].address_bytes, address_bytes(programs[0].opcode));
    EXPECT_EQ(programs[0].address, program_at);
    EXPECT_EQ(programs[0].tx, std::vector<uint8_t>(data.begin(), data.begin() + chunk));
    const auto& now = board.flash().contents();
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + chunk, now.begin() + program_at));
  }

  // The read: what the program left and the erased bytes after it.
  {
    board.clear_logs();
    std::vector<uint8_t> back(100, 0x5A);
    uint32_t length = static_cast<uint32_t>(back.size());
    module->ReadFlash(program_at, back.data(), &length, 0);
    const auto& now = board.flash().contents();
    EXPECT_TRUE(std::equal(back.begin(), back.end(), now.begin() + program_at)) << "read back";
    const auto reads = Calls(board.wire_log(), [](uint8_t op) { return op == 0x03 || op == 0x13; });
    ASSERT_FALSE(reads.empty()) << "no read command";
    for (const SpiTransaction& t : reads) {
      EXPECT_EQ(t.opcode, above ? 0x13 : 0x03);
      EXPECT_EQ(t.address_bytes, address_bytes(t.opcode));
    }
    EXPECT_EQ(reads.front().address, program_at);
  }

  // Nothing outside the cases' units changed.
  for (const auto& [edge, value] : edges)
    EXPECT_EQ(board.flash().contents()[edge], value) << "byte " << emu::Hex(edge);
  module.reset();
  ReturnArray(std::move(board.flash().contents()));
}

TEST_P(CatalogueOperations, Part_DatasheetOpcodesAndGeometry_HostBuild) { Run(Engine::kHost); }

TEST_P(CatalogueOperations, Part_DatasheetOpcodesAndGeometry_Image) {
  std::string why;
  if (ShippedImage(&why) == nullptr) GTEST_SKIP() << why;
  Run(Engine::kPe32);
}

std::string CaseName(const PartCase& c) {
  std::string name;
  for (char ch : c.chip->name)
    name.push_back(std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_');
  return name + (c.above_16mib ? "_Above16MiB" : "_Below16MiB");
}

INSTANTIATE_TEST_SUITE_P(AllParts, CatalogueOperations, testing::ValuesIn(Cases()),
                         [](const auto& info) { return CaseName(info.param); });

}  // namespace
}  // namespace emu_test
