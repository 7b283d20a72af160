// `flashsim boot` and `list-chips` end to end: the binary's JSON as a script
// reads it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "tools/FlashsimProcess.h"

namespace {

using flashsim_test::Opcodes;
using flashsim_test::RunFlashsim;
using Args = std::vector<std::string>;
using nlohmann::json;

// Callers pass just the options, since "boot" and "--json" go in front of them here, and a run
// that should fail has to call RunFlashsim directly. The checks are EXPECT because gtest's ASSERT
// macros do not compile in a function that returns a value, so after a failure the caller still
// gets whatever was parsed.
json BootJson(Args args) {
  args.insert(args.begin(), {"boot", "--json"});
  const auto result = RunFlashsim(args);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  json j = result.json();
  EXPECT_TRUE(j.is_object()) << result.out;
  return j;
}

TEST(FlashsimBootTest, Boot_DefaultBoard_ReportsEntryWindowPartAndLogs) {
  const json j = BootJson({});
  EXPECT_EQ(j["entry_status"], 0);
  // 4278190080 is 0xFF000000 and the size is 0x1000000, so the window ends exactly at 4 GiB.
  EXPECT_EQ(j["rom_window"]["base"], 4278190080u);
  EXPECT_EQ(j["rom_window"]["size"], 16777216u);
  EXPECT_EQ(j["identified"], true);
  EXPECT_EQ(j["part_name"], "Winbond 25X/Q Series");
  // The three answer bytes EF 40 18 as a little-endian number: the first byte on the wire is the
  // lowest, hence 0x1840EF.
  EXPECT_EQ(j["flash_id"], 0x1840EF);
  EXPECT_EQ(j["flash_size"], 16777216);
  EXPECT_EQ(j["program_granule"], 256);
  EXPECT_EQ(j["erase_block_size"], 4096);
  const std::string set = j["active_command_set"];
  // 52 hex digits are 26 bytes: nine entries of two bytes each, then two 4-byte sizes. This has to
  // be an ASSERT, because substr(36) below throws on a shorter string.
  ASSERT_EQ(set.size(), 52u);
  // Program 0x02, Read 0x03, Erase 0x20, Erase64K 0xD8 (opcode bytes of the
  // first four entries), page size 0x100 and sector size 0x1000 little-endian.
  EXPECT_EQ(set.substr(0, 2), "02");
  // Entries start four digits apart, an opcode byte followed by a type byte, so the opcodes sit at
  // digits 0, 4, 8 and 12.
  EXPECT_EQ(set.substr(4, 2), "03");
  EXPECT_EQ(set.substr(8, 2), "20");
  EXPECT_EQ(set.substr(12, 2), "D8");
  EXPECT_EQ(set.substr(36), "0001000000100000");
  EXPECT_EQ(j["cmos_7a"]["before"], 0);
  EXPECT_EQ(j["cmos_7a"]["after"], 0);
  EXPECT_EQ(j["pcd"], json({{"231", 1}}));
  ASSERT_EQ(j["get_variable"].size(), 1u);
  EXPECT_EQ(j["get_variable"][0]["data_size"], 1134);
  EXPECT_EQ(j["get_variable"][0]["status"], 0);

  // The two identification reads: ESMT/SST routine, then the generic one.
  ASSERT_EQ(Opcodes(j["spi"]), (std::vector<int>{0x9F, 0x9F}));
  for (const json& t : j["spi"]) {
    EXPECT_EQ(t["address_bytes"], 0);
    // With no address bytes sent, the log holds null here, which keeps it apart from a real
    // address 0.
    EXPECT_TRUE(t["address"].is_null());
    EXPECT_EQ(t["tx"], "");
    EXPECT_EQ(t["rx"], "EF4018");
    EXPECT_LT(t["start_ns"].get<uint64_t>(), t["end_ns"].get<uint64_t>());
  }
  // CMOS 0x7A read, then written back: index, data, index, data.
  ASSERT_EQ(j["io"].size(), 4u);
  // The time is copied from the entry itself, so the comparison pins the other fields and the set
  // of keys while leaving the time free.
  EXPECT_EQ(
      j["io"][0],
      json({{"port", 0x70}, {"write", true}, {"value", 0x7A}, {"time_ns", j["io"][0]["time_ns"]}}));
  EXPECT_EQ(j["io"][1]["port"], 0x71);
  EXPECT_EQ(j["io"][1]["write"], false);
  EXPECT_EQ(j["io"][3]["port"], 0x71);
  EXPECT_EQ(j["io"][3]["write"], true);
  // The modeled time covers the whole boot, so it cannot be less than the end of the second
  // identification read.
  EXPECT_GE(j["modeled_ns"].get<uint64_t>(), j["spi"][1]["end_ns"].get<uint64_t>());
}

// A pair of 16-bit register values, START:END in hex, and the window that must come out of them.
struct WindowCase {
  const char* regs;
  uint32_t base;
  uint32_t size;
};

// gtest allows letters, digits and underscores in a parameter's name, so the colon has to go:
// "FE00:FFFF" becomes "RegsFE00_FFFF".
std::string CaseName(const WindowCase& c) {
  std::string name = c.regs;
  std::replace(name.begin(), name.end(), ':', '_');
  return "Regs" + name;
}
// gtest finds this by argument lookup; without it a failure would show the struct as raw bytes.
void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.regs; }

class FlashsimWindowTest : public ::testing::TestWithParam<WindowCase> {};

TEST_P(FlashsimWindowTest, Boot_WindowRegs_WindowFromRegisters) {
  const json j = BootJson({"--window-regs", GetParam().regs});
  EXPECT_EQ(j["rom_window"]["base"], GetParam().base);
  EXPECT_EQ(j["rom_window"]["size"], GetParam().size);
}

// The values fit base = START << 16 and size = (END - START + 1) << 16 in 32 bits. FE00:FFFF gives
// 0x200 << 16 = 0x02000000. 0000:FFFF gives 0x10000 << 16, which wraps to 0. FF00:0000, with the
// end below the start, wraps to 0x01010000 = 16842752. The last two pin the wrapping, so a clamp
// or a range check in the computation would fail them.
INSTANTIATE_TEST_SUITE_P(Registers, FlashsimWindowTest,
                         ::testing::Values(WindowCase{"FE00:FFFF", 0xFE000000u, 0x02000000u},
                                           WindowCase{"FFFF:FFFF", 0xFFFF0000u, 0x10000u},
                                           WindowCase{"0000:FFFF", 0u, 0u},
                                           WindowCase{"FF00:0000", 0xFF000000u, 16842752u}),
                         [](const auto& info) { return CaseName(info.param); });

TEST(FlashsimBootTest, Boot_GenericWinbondIdWithCmosAA_ClearsGigaDeviceBit) {
  const json j = BootJson({"--jedec-id", "EF4018", "--cmos", "0xAA"});
  EXPECT_EQ(j["part_name"], "Winbond 25X/Q Series");
  EXPECT_EQ(j["flash_size"], 16777216);
  EXPECT_EQ(j["erase_block_size"], 4096);
  EXPECT_EQ(j["program_granule"], 256);
  EXPECT_EQ(j["cmos_7a"]["before"], 0xAA);
  // 162 is 0xA2: 0xAA with bit 3 cleared and the other bits kept.
  EXPECT_EQ(j["cmos_7a"]["after"], 162);
  EXPECT_EQ(Opcodes(j["spi"]), (std::vector<int>{0x9F, 0x9F}));
}

// An unidentified part does not fail the boot: the entry status stays 0, and the size falls back
// to 32 MiB, the granule to 1 and the erase block to 4096, with a command set of 26 zero bytes.
TEST(FlashsimBootTest, Boot_UnknownId_NotIdentifiedWithDefaults) {
  const json j = BootJson({"--jedec-id", "FFFFFF", "--cmos", "0x55"});
  EXPECT_EQ(j["identified"], false);
  EXPECT_TRUE(j["part_name"].is_null());
  EXPECT_EQ(j["flash_size"], 0x02000000);
  EXPECT_EQ(j["flash_id"], 0);
  EXPECT_EQ(j["program_granule"], 1);
  EXPECT_EQ(j["erase_block_size"], 4096);
  EXPECT_EQ(j["active_command_set"], std::string(52, '0'));
  EXPECT_EQ(j["cmos_7a"]["after"], 0x55);
  EXPECT_EQ(j["entry_status"], 0);
}

// The pcd member is the whole expected object, so a value published under another number fails the
// case too.
struct SetupCase {
  const char* name;
  Args args;
  json pcd;
};

void PrintTo(const SetupCase& c, std::ostream* os) { *os << c.name; }

class FlashsimSetupTest : public ::testing::TestWithParam<SetupCase> {};

TEST_P(FlashsimSetupTest, Boot_SetupOptions_PublishesByte238OrDefault) {
  EXPECT_EQ(BootJson(GetParam().args)["pcd"], GetParam().pcd);
}

// Byte 238 of the setup data ends up as value 231. When the variable or its PPI is absent, the
// value is the default 1; without the trigger or the PCD PPI nothing is published. That case needs
// json::object(), because an empty brace pair would make a null, which does not equal an empty
// object.
INSTANTIATE_TEST_SUITE_P(
    Setup, FlashsimSetupTest,
    ::testing::Values(
        SetupCase{"Byte0", {"--setup-byte", "238=0"}, {{"231", 0}}},
        SetupCase{"Byte5", {"--setup-byte", "238=5"}, {{"231", 5}}},
        SetupCase{"LastByteWins", {"--setup-byte", "238=0", "--setup-byte", "238=7"}, {{"231", 7}}},
        SetupCase{"NoVariable", {"--no-setup-variable"}, {{"231", 1}}},
        SetupCase{"NoVariablePpi", {"--no-variable-ppi"}, {{"231", 1}}},
        SetupCase{"NoTrigger", {"--no-trigger"}, json::object()},
        SetupCase{"NoPcdPpi", {"--no-pcd-ppi"}, json::object()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FlashsimBootTest, Boot_SetupFile_SizeDecidesWhetherItIsRead) {
  flashsim_test::ScratchDir dir;
  // Zeros make the two outcomes distinct: a file that is read publishes 0, one that is refused
  // leaves the default 1.
  std::vector<uint8_t> data(1134, 0x00);
  flashsim_test::WriteBytes(dir.path("1134.bin"), data);
  data.push_back(0x00);
  flashsim_test::WriteBytes(dir.path("1135.bin"), data);

  const json exact = BootJson({"--setup-file", dir.path("1134.bin")});
  EXPECT_EQ(exact["pcd"], json({{"231", 0}}));
  const json larger = BootJson({"--setup-file", dir.path("1135.bin")});
  EXPECT_EQ(larger["pcd"], json({{"231", 1}}));
  ASSERT_FALSE(larger["get_variable"].empty());
  // The log keeps the size of 1134 even though the variable holds 1135 bytes; the refusal shows in
  // the nonzero status.
  EXPECT_EQ(larger["get_variable"][0]["data_size"], 1134);
  EXPECT_NE(larger["get_variable"][0]["status"], 0);
}

TEST(FlashsimBootTest, Boot_NoVariablePpi_GetVariableNeverCalled) {
  EXPECT_TRUE(BootJson({"--no-variable-ppi"})["get_variable"].empty());
}

// Shorter or longer than the part by one byte or more: refused, saying what
// it holds, and left as it is; the part's own size loads.
TEST(FlashsimBootTest, Boot_ImageOfWrongSize_Exit2AndFileUntouched) {
  constexpr size_t kPart = 1u << 20;  // W25Q80BW
  // The sizes stand on both sides of 1048576. A short file is reported with its exact length,
  // while one byte too many and twice the size give the same text, a lower bound of 1048577.
  const struct {
    size_t size;
    const char* says;  // in the refusal; null: the image loads
  } cases[] = {{1000, "holds 1000 bytes"},
               {kPart - 1, "holds 1048575 bytes"},
               {kPart + 1, "holds 1048577 or more bytes"},
               {2 * kPart, "holds 1048577 or more bytes"},
               {kPart, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    flashsim_test::ScratchDir dir;
    const std::string image = dir.path("image.bin");
    const std::vector<uint8_t> data = flashsim_test::PatternBytes(c.size, 1);
    flashsim_test::WriteBytes(image, data);
    const auto result = RunFlashsim({"boot", "--chip", "W25Q80BW", "--image", image, "--json"});
    if (c.says == nullptr) {
      EXPECT_EQ(result.exit_status, 0) << result.err;
    } else {
      EXPECT_EQ(result.exit_status, 2);
      EXPECT_EQ(result.err_lines(), 1u) << result.err;
      EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
      // A refusal leaves standard output empty even with --json, so a script never gets half a
      // document.
      EXPECT_TRUE(result.out.empty());
    }
    // Checked for the size that loads as well: a boot does not alter its image.
    EXPECT_EQ(flashsim_test::ReadBytes(image), data);
  }
}

// A missing --image: the part starts erased either way; the commands that
// only look leave no file (a mistyped name makes none) and say so, the ones
// that change the part create it.
TEST(FlashsimBootTest, Commands_ImageAbsent_CreatedOnlyByThoseThatChangeThePart) {
  struct Case {
    Args args;
    bool created;
  };
  flashsim_test::ScratchDir dir;
  const std::string image = dir.path("new.bin");
  // An absent image counts as an erased part, so verify against 16 MiB of 0xFF must succeed.
  flashsim_test::WriteBytes(dir.path("erased.bin"),
                            std::vector<uint8_t>(flashsim_test::k16MiB, 0xFF));
  for (const Case& c :
       {Case{{"boot"}, false}, Case{{"read", "0", "16"}, false},
        Case{{"verify", dir.path("erased.bin")}, false}, Case{{"unprotect"}, true}}) {
    SCOPED_TRACE(c.args.front());
    // The cases share one path, so each has to start without the file; remove does not fail when
    // there is none.
    std::filesystem::remove(image);
    Args args = c.args;
    args.insert(args.end(), {"--image", image});
    const auto result = RunFlashsim(args);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(std::filesystem::exists(image), c.created);
    // Compares two booleans, so the notice must appear when no file is made and must be missing
    // when one is.
    EXPECT_EQ(result.err.find("does not exist") != std::string::npos, !c.created) << result.err;
    if (!c.created) continue;
    const std::vector<uint8_t> contents = flashsim_test::ReadBytes(image);
    // The size comes first because all_of is true for an empty file.
    ASSERT_EQ(contents.size(), flashsim_test::k16MiB);
    EXPECT_TRUE(std::all_of(contents.begin(), contents.end(), [](uint8_t b) { return b == 0xFF; }));
  }
}

// A value that is not hex, a chip name not in the catalogue, and an ID of two bytes instead of
// three.
TEST(FlashsimBootTest, Boot_BadOption_Exit2OneLine) {
  for (const Args& args : {Args{"boot", "--window-regs", "nope"}, Args{"boot", "--chip", "XYZ"},
                           Args{"boot", "--jedec-id", "EF40"}}) {
    const auto result = RunFlashsim(args);
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.err_lines(), 1u) << result.err;
  }
}

TEST(FlashsimListChipsTest, ListChips_Json_EveryPartWithIdsAndSize) {
  const auto result = RunFlashsim({"list-chips", "--json"});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  const json list = result.json();
  ASSERT_TRUE(list.is_array());
  ASSERT_FALSE(list.empty());
  // The loop alone would pass if the default part were missing from the list.
  bool found_default = false;
  for (const json& chip : list) {
    ASSERT_TRUE(chip["name"].is_string());
    const std::string jedec = chip["jedec_id"];
    EXPECT_EQ(jedec.size(), 6u) << chip["name"];
    const std::string id90 = chip["id90"];
    EXPECT_TRUE(id90.size() == 4 || id90.size() == 6) << chip["name"];
    EXPECT_GT(chip["size"].get<uint64_t>(), 0u);
    if (chip["name"] == "W25Q128JV") {
      found_default = true;
      EXPECT_EQ(jedec, "EF4018");
      EXPECT_EQ(chip["size"], 16777216);
    }
  }
  EXPECT_TRUE(found_default);
}

TEST(FlashsimListChipsTest, Boot_CatalogueChip_BootsWithItsOwnId) {
  const json j = BootJson({"--chip", "W25Q256JV"});
  EXPECT_EQ(j["flash_id"], 0x1940EF);
  EXPECT_EQ(j["flash_size"], 33554432);
  EXPECT_EQ(j["chip"]["name"], "W25Q256JV");
}

// The active command set in words, beside its bytes: two parts whose sets
// differ in the page size, the status-write enable and the type codes.
struct CommandSetCase {
  const char* chip;
  int page_size;
  int write_status_enable;
  int write_enable_type;
  std::vector<std::string> lines;  // in the text report
};
void PrintTo(const CommandSetCase& c, std::ostream* os) { *os << c.chip; }

class FlashsimCommandSetTest : public testing::TestWithParam<CommandSetCase> {};

TEST_P(FlashsimCommandSetTest, Boot_DecodesTheActiveCommandSetInJsonAndText) {
  const CommandSetCase& c = GetParam();
  const json j = BootJson({"--chip", c.chip});
  const json& set = j["active_command_set_decoded"];
  ASSERT_TRUE(set.is_object()) << j.dump().substr(0, 300);
  // Every opcode entry agrees with its two bytes of the hex.
  const std::string hex = j["active_command_set"];
  // In the order of the entries in the hex, which the loop relies on: entry i starts at digit 4 *
  // i. Erase, i = 2, has its opcode at digit 8 and its type at digit 10; WriteEnable, i = 8, ends
  // at digit 35, just before the page size.
  const char* const names[] = {"Program",     "Read",        "Erase",
                               "Erase64K",    "ReadStatus",  "ReadId",
                               "WriteStatus", "WriteStatusEnable", "WriteEnable"};
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(set[names[i]]["Opcode"], std::stoi(hex.substr(4 * i, 2), nullptr, 16)) << names[i];
    EXPECT_EQ(set[names[i]]["Type"], std::stoi(hex.substr(4 * i + 2, 2), nullptr, 16)) << names[i];
  }
  EXPECT_EQ(set["Erase"]["Opcode"], 0x20);
  EXPECT_EQ(set["Erase64K"]["Opcode"], 0xD8);
  EXPECT_EQ(set["WriteStatusEnable"]["Opcode"], c.write_status_enable);
  EXPECT_EQ(set["WriteEnable"]["Type"], c.write_enable_type);
  EXPECT_EQ(set["PageSize"], c.page_size);
  EXPECT_EQ(set["SectorSize"], 4096);

  const auto text = RunFlashsim({"boot", "--chip", c.chip});
  ASSERT_EQ(text.exit_status, 0) << text.err;
  // The newlines on both sides demand a whole line, spacing included, so "type 1" cannot match the
  // start of "type 12".
  for (const std::string& line : c.lines)
    EXPECT_NE(text.out.find("\n" + line + "\n"), std::string::npos) << line << "\n" << text.out;
}

const CommandSetCase kCommandSets[] = {
    {"W25Q128JV", 256, 0x00, 0,
     {"  Erase              opcode 0x20, type 3", "  WriteEnable        opcode 0x06, type 0",
      "  PageSize           256 bytes (0x100)", "  SectorSize         4096 bytes (0x1000)"}},
    {"SST25VF080B", 1, 0x50, 1,
     {"  ReadId             opcode 0x9F, type 2", "  WriteStatusEnable  opcode 0x50, type 0",
      "  WriteEnable        opcode 0x06, type 1", "  PageSize           1 bytes (0x1)"}},
};
// The chip names serve as test names unchanged, so a part added above needs a unique name of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Parts, FlashsimCommandSetTest, testing::ValuesIn(kCommandSets),
                         [](const auto& info) { return std::string(info.param.chip); });

}  // namespace
