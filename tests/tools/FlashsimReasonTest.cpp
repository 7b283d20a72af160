// Why a command failed, as flashsim tells it: each reason once, end to end
// where the command line can make the board show it, and from a board state
// made by hand where it cannot (a part stuck busy, a part without an erase
// opcode the module sends).
#include <gtest/gtest.h>

#include "tools/FlashsimProcess.h"
#include "tools/flashsim/Diagnosis.h"

namespace {

using flashsim_test::RunFlashsim;
using flashsim_test::WriteBytes;
using nlohmann::json;

// Runs flashsim on small scratch images with a fault, a bad argument or a protected part, and
// checks that the explanation names the true cause. Two tables drive the command-line tests:
// placeholders in a case's arguments become scratch paths, the program runs in more than one
// output mode, and phrases are looked for in its JSON and, for the first table, its text. One test
// feeds the status of a first run into a second. The DiagnosisTest cases skip the program and call
// EraseFailureReason on a BoardView filled in by hand.
struct ReasonCase {
  const char* name;
  std::vector<std::string> args;  // {image}: the 64 KiB part's contents; {byte}: data
  int exit_status;
  std::vector<std::string> reason_has;   // in "reason", and in the text on stderr
  std::vector<std::string> warning_has;  // in "warnings" (empty: no warning)
};
// GoogleTest finds this by argument type and prints the case's name in place of the struct's raw
// bytes.
void PrintTo(const ReasonCase& c, std::ostream* os) { *os << c.name; }

const std::vector<std::string> kSmall = {"--jedec-id", "EF4010", "--size", "65536"};

// The last two cases succeed with a warning and no reason. EraseMisaligned starts at 0x800,
// halfway through a 0x1000 block. In MemoryOutsideWindow the address 0x00100000 lies below the
// window's start at 0xFF000000, and 0x100000 is a whole multiple of the 65536-byte part, which
// fits the expected "byte 0x0 of this".
const ReasonCase kReasonCases[] = {
    {"EraseProtected",
     {"erase", "0", "0x1000", "--image", "{image}", "--status", "0x1C"},
     1,
     {"block protection bits 0x1C", "0x000000 to 0x00FFFF", "flashsim unprotect", "--status 0x00"},
     {}},
    {"ProgramOverZeroBits",
     {"program", "0", "{byte}", "--image", "{image}"},
     1,
     {"needs 1 bits where the flash holds 0", "erase the range first"},
     {}},
    {"NoPartIdentified",
     {"read", "0", "16", "--jedec-id", "FFFFFF"},
     1,
     {"no flash part was identified", "answered 0x9F with FFFFFF"},
     {}},
    {"ProgramPartNeverReady",
     {"program", "0", "{byte}", "--image", "{image}", "--fault", "never-ready"},
     1,
     {"still busy", "busy bit set"},
     {"still busy at the end"}},
    {"EraseIgnored",
     {"erase", "0", "0x1000", "--image", "{image}", "--fault", "erase-ignored=always"},
     1,
     {"still reads", "did not erase it"},
     {}},
    {"EraseMisaligned", {"erase", "0x800", "0x1000"}, 1, {"multiples of the part's erase block"}, {}},
    {"WriteWithoutImage",
     {"write", "{image}"},
     0,
     {},
     {"no --image", "not kept"}},
    {"MemoryOutsideWindow",
     {"read", "0x00100000", "4", "--memory"},
     0,
     {},
     {"outside the ROM window", "0xFF000000", "flash offset 0x100000", "byte 0x0 of this"}},
};

class FlashsimReasonTest : public testing::TestWithParam<ReasonCase> {};

TEST_P(FlashsimReasonTest, FailedOrDoubtfulRun_SaysWhyInJsonAndText) {
  const ReasonCase& c = GetParam();
  flashsim_test::ScratchDir dir;
  // Patterned contents are not all 0xFF, so an erase that did nothing can be told from one that
  // worked.
  WriteBytes(dir.path("image.bin"), flashsim_test::PatternBytes(65536, 41));
  WriteBytes(dir.path("byte.bin"), {0x0F});
  std::vector<std::string> args;
  // A placeholder is replaced only where it is the whole argument, not where it is part of one.
  for (const std::string& arg : c.args)
    args.push_back(arg == "{image}" ? dir.path("image.bin")
                   : arg == "{byte}" ? dir.path("byte.bin")
                                     : arg);
  // A case with its own --jedec-id keeps it and gets no size either. NoPartIdentified depends on
  // this: kSmall's identifier would otherwise follow its FFFFFF.
  const bool generic = std::find(args.begin(), args.end(), "--jedec-id") != args.end();
  if (!generic) args.insert(args.end(), kSmall.begin(), kSmall.end());
  if (std::string(c.name) == "ProgramOverZeroBits") {
    // 0x0F over a byte that holds 0x00 (programming leaves it so: both
    // runs see the same part).
    std::vector<uint8_t> image(65536, 0xFF);
    // Programming turns 1 bits into 0 and never back, so writing 0x0F here needs bits 0 to 3 to
    // rise from 0. The other bytes stay erased and give no second cause.
    image[0] = 0x00;
    WriteBytes(dir.path("image.bin"), image);
    WriteBytes(dir.path("byte.bin"), {0x0F});
  }

  const auto text = RunFlashsim(args);
  EXPECT_EQ(text.exit_status, c.exit_status) << text.err;
  // The two streams are searched as one text, so a phrase may come on either.
  for (const std::string& part : c.reason_has)
    EXPECT_NE((text.out + text.err).find(part), std::string::npos) << text.out << text.err;

  // The same command again, now for its JSON. A case with --image starts from the file as the text
  // run left it, so its failure must survive being run twice.
  args.push_back("--json");
  const auto result = RunFlashsim(args);
  EXPECT_EQ(result.exit_status, c.exit_status) << result.err;
  const json j = result.json();
  // Stops here with the start of the output when it is not JSON. Indexing a value that is not an
  // object would throw and hide what was printed.
  ASSERT_TRUE(j.is_object()) << result.out.substr(0, 200);
  // A case without expected phrases must report a null reason, so a successful run that still
  // gives one fails here.
  if (c.reason_has.empty()) {
    EXPECT_TRUE(j["reason"].is_null()) << j["reason"];
  } else {
    ASSERT_TRUE(j["reason"].is_string());
    for (const std::string& part : c.reason_has)
      EXPECT_NE(j["reason"].get<std::string>().find(part), std::string::npos) << j["reason"];
  }
  std::string warnings;
  // Joined into one text, so that an expected phrase may stand in any of the warnings.
  for (const json& w : j["warnings"]) warnings += w.get<std::string>() + "\n";
  // Compares the two emptiness flags: an unexpected warning fails the case just as a missing one
  // does.
  EXPECT_EQ(warnings.empty(), c.warning_has.empty()) << warnings;
  for (const std::string& part : c.warning_has) {
    EXPECT_NE(warnings.find(part), std::string::npos) << warnings;
    // Warnings must reach stderr as well, even when the run was asked for JSON.
    EXPECT_NE(result.err.find(part), std::string::npos) << result.err;
  }
}

// The case name becomes the test's name, so it must be unique in the table and hold only letters
// and digits.
INSTANTIATE_TEST_SUITE_P(Reasons, FlashsimReasonTest, testing::ValuesIn(kReasonCases),
                         [](const auto& info) { return std::string(info.param.name); });

// After unprotect, the status register the run ends with is what a later run
// passes as --status: that run erases what the first could not.
TEST(FlashsimStatusTest, Unprotect_FinalStatusRegister_LetsALaterRunErase) {
  flashsim_test::ScratchDir dir;
  WriteBytes(dir.path("image.bin"), flashsim_test::PatternBytes(65536, 42));
  std::vector<std::string> args = {"unprotect", "--status", "0x1C", "--json",
                                   "--image",   dir.path("image.bin")};
  args.insert(args.end(), kSmall.begin(), kSmall.end());
  const json unprotected = RunFlashsim(args).json();
  // get<int>() below would throw on null, so a missing number ends the test here.
  ASSERT_TRUE(unprotected["status_register"].is_number());
  EXPECT_EQ(unprotected["status_register"], 0);
  char status[8];
  // --status takes text, so the number is written back as hex: 0 becomes "0x00", which with its
  // end mark fills 5 of the 8 bytes.
  std::snprintf(status, sizeof status, "0x%02X", unprotected["status_register"].get<int>());
  std::vector<std::string> erase = {"erase", "0", "0x1000", "--status", status, "--json",
                                    "--image", dir.path("image.bin")};
  erase.insert(erase.end(), kSmall.begin(), kSmall.end());
  const auto result = RunFlashsim(erase);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.json()["result_name"], "EFI_SUCCESS");
}

// Board states the command line cannot set up.
sim::ChipInfo PartWithout4KErase() {
  sim::ChipInfo chip = sim::GenericChip({0xEF, 0x40, 0x10}, {0xFF, 0xFF, 0xFF}, 3, 65536);
  // Leaves a single erase command, 0xD8 over 0x10000 bytes, which is the whole 65536-byte part.
  // The tests below then claim that 0x20 was sent, an opcode this part does not have.
  chip.erase[0] = {0xD8, 0x10000};
  chip.erase_count = 1;
  return chip;
}

TEST(DiagnosisTest, EraseFailure_BusyPart_SaysBusyBeforeAnythingElse) {
  const sim::ChipInfo chip = PartWithout4KErase();
  std::vector<uint8_t> contents(chip.size, 0x00);
  // Maps an opcode to the number of times it was sent: three erases with 0x20 and 65535 status
  // reads.
  std::map<uint8_t, uint64_t> opcodes{{0x06, 1}, {0x20, 3}, {0x05, 65535}};
  // Several explanations fit at once: 0x1D holds the protection bits 0x1C and busy bit 0, and the
  // part lacks opcode 0x20. The reason must speak of the busy part and quote the status. The view
  // takes the addresses of chip and opcodes, so both must outlive it.
  flashsim::BoardView view{&chip, 0x1D, true, contents, &opcodes, nullptr, {}, {}, 0};
  const std::string reason = flashsim::EraseFailureReason(view, 0, 0x1000);
  EXPECT_NE(reason.find("still busy"), std::string::npos) << reason;
  EXPECT_NE(reason.find("0x1D"), std::string::npos) << reason;
}

TEST(DiagnosisTest, EraseFailure_OpcodeThePartLacks_NamesItAndThePartsOwn) {
  const sim::ChipInfo chip = PartWithout4KErase();
  std::vector<uint8_t> contents(chip.size, 0x00);
  std::map<uint8_t, uint64_t> opcodes{{0x06, 1}, {0x20, 3}, {0x05, 12}};
  // The same part, but with status 0x00 and not busy, so neither protection nor a busy part can
  // explain the failure and the missing opcode is what remains.
  flashsim::BoardView view{&chip, 0x00, false, contents, &opcodes, nullptr, {}, {}, 0};
  const std::string reason = flashsim::EraseFailureReason(view, 0, 0x1000);
  EXPECT_NE(reason.find("no erase opcode 0x20"), std::string::npos) << reason;
  // The count comes from the entry {0x20, 3}, and the opcode named next from the part's one erase
  // entry.
  EXPECT_NE(reason.find("sent 3 times"), std::string::npos) << reason;
  EXPECT_NE(reason.find("0xD8 (64 KiB)"), std::string::npos) << reason;
}

// Protection the status register sets over another part of the array does
// not explain a failure elsewhere.
TEST(DiagnosisTest, EraseFailure_ProtectionElsewhere_NotGivenAsTheReason) {
  const sim::ChipInfo chip = sim::GenericChip({0xEF, 0x40, 0x18}, {0xFF, 0xFF, 0xFF}, 3, 1u << 24);
  std::vector<uint8_t> contents(chip.size, 0xFF);
  // One byte that is not erased, inside the range 0 to 0xFFF under test. The reason is expected to
  // name this address and value.
  contents[0x10] = 0x00;
  std::map<uint8_t, uint64_t> opcodes{{0x06, 1}, {0x20, 3}};
  flashsim::BoardView view{&chip, 0x04, false, contents, &opcodes, nullptr, {}, {}, 0};  // BP0: the top 1/64
  const auto range = flashsim::ProtectedRange(chip, 0x04);
  ASSERT_TRUE(range.has_value());
  // The part has 0x1000000 bytes. A 64th of that is 0x40000, so the protected top begins at
  // 0x1000000 - 0x40000 = 0xFC0000, far from the erase at 0.
  EXPECT_EQ(range->first, 0xFC0000u);
  EXPECT_EQ(range->last, 0xFFFFFFu);
  const std::string reason = flashsim::EraseFailureReason(view, 0, 0x1000);
  EXPECT_EQ(reason.find("protection"), std::string::npos) << reason;
  EXPECT_NE(reason.find("0x000010 still reads 0x00"), std::string::npos) << reason;
}

// Faults whose failure the run's evidence explains: the commands sent and not
// sent, the status replies, the controller and the bytes read back. Each runs
// with and without the wire log, and without it but with a bus trace (the
// evidence is gathered as transactions stream by, beside whatever else takes
// them, so all must tell the same).
struct EvidenceCase {
  const char* name;
  std::vector<std::string> args;  // on a 1 MiB part; {image} reads 0x5A, {erased} 0xFF
  std::vector<std::string> reason_has;
  // Phrases of an explanation that would be wrong for this fault. Finding one fails the case even
  // when the right phrases are there too.
  std::vector<std::string> reason_lacks;
};
void PrintTo(const EvidenceCase& c, std::ostream* os) { *os << c.name; }

// The erase cases start from 0x5A, so a block that was not erased shows it. The program cases
// start from erased flash, which rules out 0 bits in the way, and two of them check that the
// advice to erase first is absent. In EraseStuckZero the bad cell at 0x10020 lies inside the
// erased block 0x10000 to 0x10FFF.
const EvidenceCase kEvidenceCases[] = {
    {"EraseControllerStuck", {"erase", "0x10000", "0x1000", "--image", "{image}", "--fault", "controller-stuck"},
     {"no erase command reached the part", "controller never completed a command"}, {"did not erase it"}},
    {"EraseControllerNeverDone", {"erase", "0x10000", "0x1000", "--image", "{image}", "--fault", "controller-never-done"},
     {"no erase command reached the part", "controller never completed a command"}, {"did not erase it"}},
    {"EraseControllerError", {"erase", "0x10000", "0x1000", "--image", "{image}", "--fault", "controller-error=once"},
     {"no erase command reached the part", "aborted", "bit 30"}, {"did not erase it"}},
    {"EraseStatusOnes", {"erase", "0x10000", "0x1000", "--image", "{image}", "--fault", "status=0xFF"},
     {"no erase command reached the part", "answered 0xFF"}, {"did not erase it"}},
    {"EraseWelStuck", {"erase", "0x10000", "0x1000", "--image", "{image}", "--fault", "wel-stuck"},
     {"write-enable latch never set (status 0x00 after 0x06)"}, {"did not erase it"}},
    {"EraseStuckZero", {"erase", "0x10000", "0x1000", "--image", "{image}", "--fault", "stuck0=0x10020:3"},
     {"bit 3 of 0x010020 reads 0 after a successful erase", "the cell does not erase"}, {}},
    {"EraseIgnored", {"erase", "0x10000", "0x1000", "--image", "{image}", "--fault", "erase-ignored=always"},
     {"0x010000 still reads 0x5A", "did not erase it"}, {}},
    {"ProgramControllerStuck", {"program", "0x10020", "{data}", "--image", "{erased}", "--fault", "controller-stuck"},
     {"no program command reached the part", "controller never completed a command"}, {"erase the range first"}},
    {"ProgramControllerNeverDone", {"program", "0x10020", "{data}", "--image", "{erased}", "--fault", "controller-never-done"},
     {"controller never completed a command"}, {"did not verify"}},
    {"ProgramWelStuck", {"program", "0x10020", "{data}", "--image", "{erased}", "--fault", "wel-stuck"},
     {"write-enable latch never set (status 0x00 after 0x06)", "program commands"}, {"erase the range first"}},
};

class FlashsimEvidenceTest : public testing::TestWithParam<EvidenceCase> {};

TEST_P(FlashsimEvidenceTest, FailedRun_ReasonFromWhatTheRunShows) {
  const EvidenceCase& c = GetParam();
  for (const std::string mode : {"full", "light", "light with --vcd"}) {
    const bool light = mode != "full";
    // A new folder for each mode, so no mode starts from an image that an earlier run changed.
    flashsim_test::ScratchDir dir;
    WriteBytes(dir.path("image.bin"), std::vector<uint8_t>(1 << 20, 0x5A));
    WriteBytes(dir.path("erased.bin"), std::vector<uint8_t>(1 << 20, 0xFF));
    WriteBytes(dir.path("data.bin"), {0x12, 0x34, 0x56, 0x78});
    std::vector<std::string> args;
    for (const std::string& arg : c.args)
      args.push_back(arg == "{image}"    ? dir.path("image.bin")
                     : arg == "{erased}" ? dir.path("erased.bin")
                     : arg == "{data}"   ? dir.path("data.bin")
                                         : arg);
    // 1048576 is 1 << 20, the length of the two images written above.
    args.insert(args.end(), {"--jedec-id", "EF4014", "--size", "1048576", "--json"});
    if (light) args.push_back("--no-wire-log");
    if (mode == "light with --vcd") args.insert(args.end(), {"--vcd", dir.path("bus.vcd")});
    const auto result = RunFlashsim(args);
    EXPECT_EQ(result.exit_status, 1) << result.err;
    const json j = result.json();
    // Ends the whole test when there is no reason, so later modes do not run. The message names
    // the mode that failed.
    ASSERT_TRUE(j["reason"].is_string()) << mode << ": " << result.err;
    const std::string reason = j["reason"];
    for (const std::string& part : c.reason_has)
      EXPECT_NE(reason.find(part), std::string::npos) << mode << ": " << reason;
    for (const std::string& part : c.reason_lacks)
      EXPECT_EQ(reason.find(part), std::string::npos) << mode << ": " << reason;
  }
}

INSTANTIATE_TEST_SUITE_P(Evidence, FlashsimEvidenceTest, testing::ValuesIn(kEvidenceCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
