// flashsim's device-record commands end to end: what goes out on the wire and
// what the image file holds afterwards, byte for byte.
#include <gtest/gtest.h>

#include <set>

#include "tools/FlashsimProcess.h"

namespace {

using flashsim_test::k16MiB;
using flashsim_test::Opcodes;
using flashsim_test::ReadBytes;
using flashsim_test::RunFlashsim;
using flashsim_test::WriteBytes;
using nlohmann::json;

constexpr int kWriteEnable = 0x06;
constexpr int kReadStatus = 0x05;
constexpr int kWriteStatus = 0x01;
constexpr int kProgram = 0x02;
constexpr int kErase4K = 0x20;
constexpr int kErase64K = 0xD8;
const std::set<int> kChangingOpcodes{0x01, 0x02, 0x12, 0x20, 0x21, 0x52, 0x60, 0xC7, 0xD8, 0xDC};

class FlashsimAccessTest : public ::testing::Test {
 protected:
  flashsim_test::ScratchDir dir_;
  std::string image_ = dir_.path("part.bin");

  // Runs a command on the part held in image_ and returns its JSON.
  json RunJson(std::vector<std::string> args, int expected_exit = 0) {
    args.push_back("--image");
    args.push_back(image_);
    args.push_back("--json");
    const auto result = RunFlashsim(args);
    EXPECT_EQ(result.exit_status, expected_exit) << result.err;
    json j = result.json();
    EXPECT_TRUE(j.is_object()) << result.out.substr(0, 200);
    return j;
  }
};

// Bytes that differ between two images, as offsets.
std::vector<size_t> Differences(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  std::vector<size_t> offsets;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    if (a[i] != b[i]) offsets.push_back(i);
  return offsets;
}

TEST_F(FlashsimAccessTest, Erase_64KiBAtAlignedOffset_OneBlockEraseAndOnlyThatRangeChanges) {
  std::vector<uint8_t> before = flashsim_test::PatternBytes(k16MiB, 7);
  WriteBytes(image_, before);
  const json j = RunJson({"erase", "0x10000", "0x10000"});
  EXPECT_EQ(j["result"], 0);
  const json& spi = j["spi"];
  ASSERT_GE(spi.size(), 5u);
  // Two ready reads in a row: no earlier command still runs.
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(spi[i]["opcode"], kReadStatus) << i;
    EXPECT_EQ(spi[i]["rx"], "00") << i;
  }
  EXPECT_EQ(spi[2]["opcode"], kWriteEnable);
  EXPECT_EQ(spi[3]["opcode"], kErase64K);
  EXPECT_EQ(spi[3]["address_bytes"], 3);
  EXPECT_EQ(spi[3]["address"], 0x10000);
  for (size_t i = 4; i < spi.size(); ++i) EXPECT_EQ(spi[i]["opcode"], kReadStatus) << i;
  EXPECT_EQ(spi.back()["rx"], "00");  // the poll that saw the part ready
  // The block is flushed before its blank check and again after the erase.
  EXPECT_EQ(j["fences"], 2);
  EXPECT_EQ(j["cache_flushes"], 2 * 0x10000 / 64);
  // The boot's own transactions are not part of the operation's log.
  EXPECT_EQ(Opcodes(j["boot"]["spi"]), (std::vector<int>{0x9F, 0x9F}));

  std::vector<uint8_t> expected = before;
  std::fill(expected.begin() + 0x10000, expected.begin() + 0x20000, 0xFF);
  EXPECT_TRUE(ReadBytes(image_) == expected);
}

TEST_F(FlashsimAccessTest, Erase_MisalignedRange_ModuleRejectsAndExit1) {
  const json j = RunJson({"erase", "0x10800", "0x1000"}, 1);
  EXPECT_EQ(j["result"], 0x80000002u);
  for (int opcode : Opcodes(j["spi"])) EXPECT_EQ(kChangingOpcodes.count(opcode), 0u) << opcode;
}

TEST_F(FlashsimAccessTest, Read_32MiBPartWith8MiBWindow_AddressModeQueryThenTwo4ByteReads) {
  std::vector<uint8_t> contents = flashsim_test::PatternBytes(32u * 1024 * 1024, 3);
  WriteBytes(image_, contents);
  const json j =
      RunJson({"read", "0xFFFFC0", "128", "--chip", "W25Q256JV", "--window-regs", "FF80:FFFF"});
  const json& spi = j["spi"];
  ASSERT_EQ(Opcodes(spi), (std::vector<int>{0x15, 0x13, 0x13}));
  EXPECT_EQ(spi[0]["address_bytes"], 0);
  EXPECT_EQ(spi[1]["address"], 0xFFFFC0);
  EXPECT_EQ(spi[1]["address_bytes"], 4);
  EXPECT_EQ(spi[2]["address"], 0x1000000);
  EXPECT_EQ(spi[2]["address_bytes"], 4);
  std::string expected;
  for (size_t i = 0xFFFFC0; i < 0xFFFFC0 + 128; ++i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", contents[i]);
    expected += hex;
  }
  EXPECT_EQ(j["data"], expected);
}

TEST_F(FlashsimAccessTest, Read_CpuAddressInWindow_BytesOfTheWindowWithoutSpi) {
  std::vector<uint8_t> contents = flashsim_test::PatternBytes(k16MiB, 5);
  WriteBytes(image_, contents);
  const json j = RunJson({"read", "0xFF000100", "4", "--memory"});
  EXPECT_TRUE(j["spi"].empty());
  char hex[9];
  std::snprintf(hex, sizeof hex, "%02X%02X%02X%02X", contents[0x100], contents[0x101],
                contents[0x102], contents[0x103]);
  EXPECT_EQ(j["data"], hex);
}

TEST_F(FlashsimAccessTest, Program_100BytesOnErasedPart_TwoChunksAndTheBytesInPlace) {
  const std::vector<uint8_t> data = flashsim_test::PatternBytes(100, 9);
  WriteBytes(dir_.path("data.bin"), data);
  const json j = RunJson({"program", "0x1000", dir_.path("data.bin")});
  EXPECT_EQ(j["result"], true);
  EXPECT_EQ(j["calls"], 2);
  std::vector<json> programs;
  for (const json& t : j["spi"])
    if (t["opcode"] == kProgram) programs.push_back(t);
  ASSERT_EQ(programs.size(), 2u);
  EXPECT_EQ(programs[0]["address"], 0x1000);
  EXPECT_EQ(programs[0]["tx"].get<std::string>().size(), 2u * 64);
  EXPECT_EQ(programs[1]["address"], 0x1040);
  EXPECT_EQ(programs[1]["tx"].get<std::string>().size(), 2u * 36);

  std::vector<uint8_t> expected(k16MiB, 0xFF);
  std::copy(data.begin(), data.end(), expected.begin() + 0x1000);
  EXPECT_TRUE(ReadBytes(image_) == expected);
}

TEST_F(FlashsimAccessTest, Program_OverBitsThatMustRise_FailsAfterThreeAttemptsExit1) {
  std::vector<uint8_t> contents(k16MiB, 0xFF);
  contents[0x2000] = 0xF0;
  WriteBytes(image_, contents);
  WriteBytes(dir_.path("data.bin"), {0x0F});
  const json j = RunJson({"program", "0x2000", dir_.path("data.bin")}, 1);
  EXPECT_EQ(j["result"], false);
  EXPECT_EQ(j["failed_at"], 0x2000);
  const std::vector<int> opcodes = Opcodes(j["spi"]);
  EXPECT_EQ(std::count(opcodes.begin(), opcodes.end(), kProgram), 3);
  EXPECT_EQ(std::count(opcodes.begin(), opcodes.end(), kWriteEnable), 3);
}

TEST_F(FlashsimAccessTest, Unprotect_ProtectedPart_WritesStatusZero) {
  const json j = RunJson({"unprotect", "--status", "0x1C"});
  EXPECT_EQ(j["result"], 0);
  ASSERT_GE(j["spi"].size(), 3u);
  EXPECT_EQ(j["spi"][0]["opcode"], kReadStatus);
  EXPECT_EQ(j["spi"][0]["rx"], "1C");
  EXPECT_EQ(j["spi"][1]["opcode"], kWriteEnable);
  EXPECT_EQ(j["spi"][2]["opcode"], kWriteStatus);
  EXPECT_EQ(j["spi"][2]["tx"], "00");
  for (size_t i = 3; i < j["spi"].size(); ++i) EXPECT_EQ(j["spi"][i]["opcode"], kReadStatus);
  EXPECT_EQ(j["status_register_after"], 0);
}

TEST_F(FlashsimAccessTest, Write_ImageOntoItself_NoEraseNoProgramNoWriteEnable) {
  const std::vector<uint8_t> contents = flashsim_test::PatternBytes(k16MiB, 11);
  WriteBytes(image_, contents);
  WriteBytes(dir_.path("new.bin"), contents);
  const json j = RunJson({"write", dir_.path("new.bin")});
  EXPECT_EQ(j["result"], true);
  for (int opcode : Opcodes(j["spi"])) {
    EXPECT_EQ(kChangingOpcodes.count(opcode), 0u) << opcode;
    EXPECT_NE(opcode, kWriteEnable);
  }
  EXPECT_EQ(j["blocks"]["unchanged"], 4096);
  EXPECT_EQ(j["blocks"]["erased"], 0);
  EXPECT_EQ(j["blocks"]["programmed"], 0);
  EXPECT_TRUE(ReadBytes(image_) == contents);
}

TEST_F(FlashsimAccessTest, Write_FewBytesChanged_OnlyTheirBlocksTouched) {
  const std::vector<uint8_t> old_image = flashsim_test::PatternBytes(k16MiB, 13);
  WriteBytes(image_, old_image);
  std::vector<uint8_t> new_image = old_image;
  // Block 0x5000: only clears bits, so no erase. Block 0x123000: a bit rises.
  new_image[0x5010] = old_image[0x5010] & 0x0F;
  new_image[0x5011] = 0x00;
  new_image[0x123456] = static_cast<uint8_t>(~old_image[0x123456]) | 0x01;
  ASSERT_NE(new_image[0x5010], old_image[0x5010]);
  WriteBytes(dir_.path("new.bin"), new_image);

  const json j = RunJson({"write", dir_.path("new.bin")});
  EXPECT_EQ(j["result"], true);
  EXPECT_EQ(j["blocks"]["unchanged"], 4094);
  EXPECT_EQ(j["blocks"]["erased"], 1);
  EXPECT_EQ(j["blocks"]["programmed"], 2);
  std::vector<json> erases;
  for (const json& t : j["spi"]) {
    const int opcode = t["opcode"];
    if (opcode == kErase4K || opcode == kErase64K) erases.push_back(t);
    if (opcode == kProgram) {
      const uint32_t address = t["address"];
      const bool in_block = (address & ~0xFFFu) == 0x5000 || (address & ~0xFFFu) == 0x123000;
      EXPECT_TRUE(in_block) << std::hex << address;
    }
  }
  ASSERT_EQ(erases.size(), 1u);
  EXPECT_EQ(erases[0]["opcode"], kErase4K);
  EXPECT_EQ(erases[0]["address"], 0x123000);
  EXPECT_TRUE(Differences(ReadBytes(image_), new_image).empty());
}

// The power goes after N commands of the update: the run fails, the image
// keeps what the part had done and nothing beyond the blocks being updated,
// and a second run completes the update.
TEST_F(FlashsimAccessTest, Write_PowerLoss_Exit1ThenRerunCompletes) {
  const std::vector<uint8_t> old_image = flashsim_test::PatternBytes(k16MiB, 19);
  std::vector<uint8_t> new_image = old_image;
  for (uint32_t i = 0; i < 0x800; ++i) {
    new_image[0x20000 + i] = static_cast<uint8_t>(~old_image[0x20000 + i]);  // bits rise: erase
    new_image[0x31000 + i] = old_image[0x31000 + i] & 0xF0;                    // program only
  }
  WriteBytes(dir_.path("new.bin"), new_image);
  for (const char* after : {"0", "9", "3000"}) {
    WriteBytes(image_, old_image);
    const auto lost = RunFlashsim({"write", dir_.path("new.bin"), "--image", image_, "--fault",
                                   std::string("power-loss=") + after});
    EXPECT_EQ(lost.exit_status, 1) << after;
    EXPECT_NE(lost.err.find("lost power"), std::string::npos) << lost.err;
    const std::vector<uint8_t> left = ReadBytes(image_);
    EXPECT_NE(left, new_image) << after;
    for (size_t offset : Differences(left, old_image)) {
      const bool updated_block = (offset & ~0xFFFu) == 0x20000 || (offset & ~0xFFFu) == 0x31000;
      ASSERT_TRUE(updated_block) << after << ": 0x" << std::hex << offset;
    }

    const auto rerun = RunFlashsim({"write", dir_.path("new.bin"), "--image", image_});
    EXPECT_EQ(rerun.exit_status, 0) << after << rerun.err;
    EXPECT_TRUE(ReadBytes(image_) == new_image) << after;
  }
}

TEST_F(FlashsimAccessTest, Fault_BadOrListed_Exit2OneLineAndHelpListsEveryFault) {
  const auto bad = RunFlashsim({"erase", "0", "0x1000", "--fault", "status=0x42"});
  EXPECT_EQ(bad.exit_status, 2);
  EXPECT_EQ(bad.err_lines(), 1u) << bad.err;
  EXPECT_NE(bad.err.find("status=0x42"), std::string::npos) << bad.err;

  const auto help = RunFlashsim({"--help"});
  for (const char* name :
       {"busy-at-start=US", "never-ready", "status=0x00|0xFF|random", "wel-stuck",
        "erase-ignored=once|always", "program-ignored=once|always", "partial-erase",
        "partial-program", "stuck0=OFFSET:BIT", "stuck1=OFFSET:BIT", "controller-stuck",
        "controller-never-done", "line-size=N", "no-cache-maintenance", "power-loss=N", "torn",
        "jedec-second=XXYYZZ", "status-flicker", "controller-error=once|always", "reset-after=N",
        "slow-erase=FACTOR", "slow-program=FACTOR", "tsc-hz=HZ", "window-remap=START:END"})
    EXPECT_NE(help.out.find(name), std::string::npos) << name;
}

// Faults are checked like every other option: one that nothing would use, a
// bit the part does not have, two values for one fault.
TEST_F(FlashsimAccessTest, Fault_UnusedOutsideThePartOrGivenTwice_Exit2OneLine) {
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"boot", "--fault", "never-ready"}, "boot runs no operation"},
      {{"boot", "--fault", "tsc-hz=1000000000", "--fault", "window-remap=FE00:FFFF"},
       "boot runs no operation"},
      {{"erase", "0", "0x1000", "--fault", "stuck0=0x1000000:0"}, "beyond the part"},
      {{"read", "0", "16", "--chip", "W25Q64FV", "--fault", "stuck1=0x800000:7"},
       "beyond the part"},
      {{"erase", "0", "0x1000", "--fault", "status=0x00", "--fault", "status=0xFF"},
       "given twice"},
      {{"erase", "0", "0x1000", "--fault", "slow-erase=2", "--fault", "slow-erase=2"},
       "given twice"},
      {{"erase", "0", "0x1000", "--fault", "torn"}, "needs power-loss"},
  };
  for (const auto& [args, why] : cases) {
    const auto result = RunFlashsim(args);
    EXPECT_EQ(result.exit_status, 2) << args[2] << " " << result.out.substr(0, 100);
    EXPECT_EQ(result.err_lines(), 1u) << result.err;
    EXPECT_NE(result.err.find(why), std::string::npos) << result.err;
  }
  // Two stuck bits, the last byte of the part: fine.
  const auto stuck = RunFlashsim({"read", "0xFFFFFF", "1", "--fault", "stuck0=0xFFFFFF:0",
                                  "--fault", "stuck0=0xFFFFFF:1", "--json"});
  EXPECT_EQ(stuck.exit_status, 0) << stuck.err;
}

// The faults of the boot itself: boot takes them and names them, and the
// boot's second identification answer is the fault's.
TEST_F(FlashsimAccessTest, Boot_PowerOnFaults_TakenListedAndActDuringTheBoot) {
  const auto result = RunFlashsim({"boot", "--fault", "jedec-second=C22018", "--fault",
                                   "tsc-hz=1000000000", "--json"});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  const json j = result.json();
  EXPECT_EQ(j["faults"], json::array({"jedec-second=C22018", "tsc-hz=1000000000"}));
  std::vector<std::string> answers;
  for (const json& t : j["spi"])
    if (t["opcode"] == 0x9F) answers.push_back(t["rx"]);
  ASSERT_GE(answers.size(), 2u);
  EXPECT_EQ(answers[0], "EF4018");
  EXPECT_EQ(answers[1], "C22018");
}

// Faults take effect after the boot, and the JSON names them.
TEST_F(FlashsimAccessTest, Erase_RepeatedFaults_ReportedAndTheCallFails) {
  WriteBytes(image_, flashsim_test::PatternBytes(k16MiB, 23));
  const json j = RunJson({"erase", "0x10000", "0x1000", "--fault", "wel-stuck", "--fault",
                          "stuck0=0x10000:1"},
                         1);
  EXPECT_EQ(j["faults"], json::array({"wel-stuck", "stuck0=0x10000:1"}));
  EXPECT_EQ(j["result"], 0x80000007u);
  EXPECT_EQ(j["identified"], true);  // the boot ran on a healthy board
}

TEST_F(FlashsimAccessTest, Write_ImageOfWrongSize_Exit2AndPartUntouched) {
  const std::vector<uint8_t> contents = flashsim_test::PatternBytes(k16MiB, 17);
  WriteBytes(image_, contents);
  WriteBytes(dir_.path("new.bin"), std::vector<uint8_t>(4096, 0));
  const auto result = RunFlashsim({"write", dir_.path("new.bin"), "--image", image_});
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_EQ(result.err_lines(), 1u) << result.err;
  EXPECT_TRUE(ReadBytes(image_) == contents);
}

TEST_F(FlashsimAccessTest, Read_NoPartIdentified_Exit1WithMessage) {
  const auto result = RunFlashsim({"read", "0", "16", "--jedec-id", "FFFFFF"});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_NE(result.err.find("identified"), std::string::npos) << result.err;
}

// Runs a user could make that once changed bytes outside the asked range, or
// reported an erase that did not happen: the part's image outside the range is
// as it was, and a reported success holds.
struct UntrustedCase {
  const char* name;
  uint32_t size;
  std::vector<std::string> args;  // the erase and the board
  uint32_t from, length;          // the asked range
  bool succeeds;
};

class FlashsimUntrustedTest : public FlashsimAccessTest,
                              public ::testing::WithParamInterface<UntrustedCase> {};

TEST_P(FlashsimUntrustedTest, Erase_AnswerNotToBeTrusted_NothingOutsideTheRangeChanges) {
  const UntrustedCase& c = GetParam();
  const std::vector<uint8_t> before = flashsim_test::PatternBytes(c.size, 23);
  WriteBytes(image_, before);
  std::vector<std::string> args = c.args;
  args.insert(args.end(), {"--image", image_});
  const auto result = RunFlashsim(args);

  EXPECT_EQ(result.exit_status, c.succeeds ? 0 : 1) << result.err;
  const std::vector<uint8_t> after = ReadBytes(image_);
  ASSERT_EQ(after.size(), before.size());
  for (size_t offset : Differences(before, after))
    ASSERT_TRUE(offset >= c.from && offset - c.from < c.length) << "0x" << std::hex << offset;
  if (c.succeeds) {
    for (uint32_t i = 0; i < c.length; ++i) ASSERT_EQ(after[c.from + i], 0xFF) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, FlashsimUntrustedTest,
    testing::Values(
        // The address-mode query goes out while the part is busy: its floating
        // 0xFF once read as 4-byte mode, and block 0 was erased.
        UntrustedCase{"Part32MiBBusyAtStart",
                      2 * k16MiB,
                      {"erase", "0x10000", "0x10000", "--chip", "W25Q256JV", "--fault",
                       "busy-at-start=1000"},
                      0x10000,
                      0x10000,
                      true},
        // 256 KiB sectors and no 4 KiB erase: above 16 MiB the erase goes out
        // as 0xDC, not as the 0x21 the part lacks.
        UntrustedCase{"Sectors256KiBAbove16MiB",
                      4 * k16MiB,
                      {"erase", "0x1000000", "0x40000", "--chip", "S25FS512S"},
                      0x1000000,
                      0x40000,
                      true},
        // The second 0x9F answer says 32 MiB: with an 8 MiB window an erase of
        // 0x10000 once erased block 0 too. Now no part is identified.
        UntrustedCase{"IdentificationAnswersDisagree",
                      k16MiB,
                      {"erase", "0x10000", "0x10000", "--window-regs", "FF80:FFFF", "--fault",
                       "jedec-second=EF4019"},
                      0x10000,
                      0,
                      false}),
    [](const testing::TestParamInfo<UntrustedCase>& info) { return std::string(info.param.name); });

}  // namespace
