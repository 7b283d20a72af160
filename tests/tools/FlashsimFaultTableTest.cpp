// Every fault of the catalogue against every command it can make fail or
// report: the reason flashsim gives, in the JSON and in the text, holds the
// evidence's key words and none of a cause the evidence contradicts; a fault
// under which the command succeeds gives no reason. A fault added to the
// catalogue without a row here fails the coverage test.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "sim/Faults.h"
#include "tools/FlashsimProcess.h"

namespace {

using flashsim_test::RunFlashsim;
using flashsim_test::WriteBytes;
using nlohmann::json;

// Runs flashsim once per row and output format, and compares its exit status and the reason it
// prints with what the row expects. A row's command key picks an argument template, whose
// placeholders become files in a fresh scratch folder; the row's faults are then added as options.
// The phrase lists are shared between rows and have to be initialised before the row table, which
// copies them. The last test starts from the simulator's catalogue instead and looks for each
// fault's name in the table, splitting rows into words the same way.
struct FaultRow {
  // Each word becomes a --fault option of its own: "power-loss=3 torn" passes two to one run.
  const char* faults;   // --fault values, space-separated
  // Looked up with at(), so a key missing from the map throws and fails the row.
  const char* command;  // a key of kCommands
  // Independent of the reason: unprotect under status=0x00 exits 0 and still gives one, because
  // the bits stay set although the status read showed none.
  int exit_status;
  // Every phrase must occur, in whatever order, as a case-sensitive substring.
  std::vector<std::string> has;    // empty: no reason
  // Checked only when has is not empty; a row without a reason skips this list.
  std::vector<std::string> lacks;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in FaultRow's namespace.
// Without it a failure would show the row as raw bytes.
void PrintTo(const FaultRow& r, std::ostream* os) { *os << r.faults << " " << r.command; }

// On a 64 KiB part. {image} reads 0x5A, {erased} 0xFF; {data} is 12 34 56 78;
// {file} is {image} with {data} at 0x1000; {expected} is a copy of {erased}.
const std::map<std::string, std::vector<std::string>> kCommands = {
    {"erase", {"erase", "0x1000", "0x1000", "--image", "{image}"}},
    {"program", {"program", "0x1020", "{data}", "--image", "{erased}"}},
    {"unprotect", {"unprotect", "--status", "0x1C", "--image", "{image}"}},
    {"write", {"write", "{file}", "--image", "{image}"}},
    {"read", {"read", "0x1020", "4", "--image", "{erased}"}},
    {"verify", {"verify", "{expected}", "--image", "{erased}"}},
};

// Blames the part for ignoring an erase. Rows forbid it where the erase command never went out,
// never ended, or did its work and something else spoiled the result.
const std::vector<std::string> kNotErased = {"did not erase it"};
// For program and write, where more wrong guesses are possible. The last phrase is advice that
// cannot help when the range was already erased, as {erased} is before program runs.
const std::vector<std::string> kNotGuessed = {"did not erase it", "did not program it",
                                              "erase the range first"};
// The value is the --status the unprotect template passes, so the two must change together. The
// busy-at-start row reads 0x1D, which is 0x1C with the busy bit, bit 0, added.
const std::vector<std::string> kStillSet = {"block protection bits 0x1C are still set"};
const std::vector<std::string> kBusy = {"still busy", "never finished an internal cycle"};
// Leaves out the value that was read, since status=random has no fixed one; the status=0x00
// program row joins "0x00" on.
const std::vector<std::string> kLied = {"last status read answered", "busy bit clear",
                                        "reported the part ready while its cycle ran"};
// Names the erase, so it suits erase and also write, which gets stuck at its erase. Program rows
// spell out their own wording, and the erase rows add the detail that tells controller-stuck from
// controller-never-done.
const std::vector<std::string> kStuckController = {"no erase command reached the part",
                                                   "controller never completed a command"};
// The same phrase serves all six commands under jedec-second, read and verify included.
const std::vector<std::string> kNoPart = {"no flash part was identified"};

// Takes the first list by value, so a shared list passed in stays as it is for later rows.
// Join(kLied, {"0x00"}) gives four phrases, the three of kLied first; duplicates would be kept.
std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Faults a command runs through, and the commands that succeed under a fault
// of a row, are rows too: with no reason.
const FaultRow kRows[] = {
    {"busy-at-start=1000", "erase", 0, {}, {}},
    {"busy-at-start=1000", "program", 0, {}, {}},
    {"busy-at-start=1000", "unprotect", 1,
     Join(kStillSet, {"part was busy (status 0x1D) when the write-status command (0x01) went out"}),
     {"still busy"}},
    {"busy-at-start=1000", "write", 0, {}, {}},
    {"never-ready", "erase", 1, kBusy, kNotErased},
    {"never-ready", "program", 1, kBusy, kNotGuessed},
    {"never-ready", "unprotect", 1, Join(kStillSet, kBusy), {}},
    {"never-ready", "write", 1, kBusy, kNotGuessed},
    {"status=0x00", "erase", 0, {}, {}},
    {"status=0x00", "program", 1, Join(kLied, {"0x00"}), Join(kNotGuessed, {"never finished"})},
    {"status=0x00", "unprotect", 0,
     Join(kStillSet, {"status read answered 0x00 (no protection bits set)",
                      "sent no write-status command (0x01)"}),
     {}},
    {"status=0x00", "write", 1, kLied, Join(kNotGuessed, {"never finished"})},
    {"status=0xFF", "erase", 1, {"no erase command reached the part", "answered 0xFF (busy bit set)"},
     kNotErased},
    {"status=0xFF", "program", 0, {}, {}},
    {"status=0xFF", "unprotect", 1,
     {"write-status command (0x01) went out", "now holds 0x00 (protection clear)",
      "answered 0xFF (busy bit set)", "never saw it finish"},
     {"still set"}},
    {"status=0xFF", "write", 1, {"no erase command reached the part", "answered 0xFF"}, kNotErased},
    {"status=random", "erase", 0, {}, {}},
    {"status=random", "program", 1, kLied, Join(kNotGuessed, {"never finished"})},
    {"status=random", "unprotect", 0,
     Join(kStillSet, {"(no protection bits set)", "sent no write-status command (0x01)"}), {}},
    {"status=random", "write", 1, kLied, Join(kNotGuessed, {"never finished"})},
    {"wel-stuck", "erase", 1, {"write-enable latch never set (status 0x00 after 0x06)", "erase commands"},
     kNotErased},
    {"wel-stuck", "program", 1,
     {"write-enable latch never set (status 0x00 after 0x06)", "program commands"}, kNotGuessed},
    {"wel-stuck", "unprotect", 1,
     Join(kStillSet, {"ignored the write-status command (0x01)", "nor the write-enable latch set",
                      "write enable (0x06) before it did not take"}),
     {}},
    {"wel-stuck", "write", 1, {"write-enable latch never set (status 0x00 after 0x06)"}, kNotErased},
    {"erase-ignored=always", "erase", 1, {"0x001000 still reads 0x5A", "did not erase it"}, {}},
    {"erase-ignored=always", "program", 0, {}, {}},
    {"erase-ignored=always", "unprotect", 0, {}, {}},
    {"erase-ignored=always", "write", 1, {"0x001000 still reads 0x5A", "did not erase it"}, {}},
    {"program-ignored=always", "erase", 0, {}, {}},
    {"program-ignored=always", "program", 1, {"0x001020 reads 0xFF instead of 0x12", "did not program it"},
     {"erase the range first", "stuck"}},
    {"program-ignored=always", "unprotect", 0, {}, {}},
    {"program-ignored=always", "write", 1, {"0x001000 reads 0xFF instead of 0x12", "did not program it"},
     {"stuck"}},
    {"partial-erase", "erase", 1, {"0x001800 still reads 0x5A", "did not erase it"}, {"cell"}},
    {"partial-erase", "program", 0, {}, {}},
    {"partial-erase", "write", 1, {"0x001800 still reads 0x5A", "did not erase it"}, {"cell"}},
    {"partial-program", "erase", 0, {}, {}},
    {"partial-program", "program", 1, {"0x001023 reads 0xFF instead of 0x78", "did not program it"},
     {"cell"}},
    {"partial-program", "write", 1, {"0x00103F reads 0xFF instead of 0x5A", "did not program it"},
     {"cell"}},
    {"stuck0=0x1020:4", "erase", 1,
     {"bit 4 of 0x001020 reads 0 after a successful erase", "the cell does not erase"}, kNotErased},
    {"stuck0=0x1020:4", "program", 1,
     {"bit 4 of 0x001020 reads 0 though the range was erased", "the cell is stuck at 0"}, kNotGuessed},
    {"stuck0=0x1020:4", "unprotect", 0, {}, {}},
    {"stuck0=0x1020:4", "write", 1, {"bit 4 of 0x001020 reads 0 after a successful erase"}, kNotErased},
    {"stuck0=0x1020:4", "read", 0, {}, {}},
    {"stuck0=0x1020:4", "verify", 1, {"1 bytes differ from FILE", "0x1020"}, {}},
    {"stuck1=0x1020:0", "erase", 0, {}, {}},
    {"stuck1=0x1020:0", "program", 1,
     {"bit 0 of 0x001020 reads 1 where the data has 0", "(0x13 for 0x12)", "the cell does not program"},
     kNotGuessed},
    {"stuck1=0x1020:0", "write", 1,
     {"bit 0 of 0x001020 reads 1 where the data has 0", "the cell does not program"}, kNotGuessed},
    {"stuck1=0x1020:0", "verify", 0, {}, {}},
    {"controller-stuck", "erase", 1, Join(kStuckController, {"bit 31"}), kNotErased},
    {"controller-stuck", "program", 1,
     {"no program command reached the part", "controller never completed a command"}, kNotGuessed},
    {"controller-stuck", "unprotect", 1,
     Join(kStillSet, {"no write-status command reached the part", "bit 31"}), {}},
    {"controller-stuck", "write", 1, kStuckController, kNotErased},
    {"controller-stuck", "read", 0, {}, {}},
    {"controller-never-done", "erase", 1, Join(kStuckController, {"never reported done"}), kNotErased},
    {"controller-never-done", "program", 1, {"controller never completed a command", "never reported done"},
     kNotGuessed},
    {"controller-never-done", "unprotect", 1,
     Join(kStillSet, {"no write-status command reached the part", "never reported done"}), {}},
    {"controller-never-done", "write", 1, kStuckController, kNotErased},
    {"line-size=128", "erase", 0, {}, {}},
    {"line-size=128", "program", 0, {}, {}},
    {"line-size=128", "write", 0, {}, {}},
    {"no-cache-maintenance", "erase", 1, {"did not verify", "now reads erased"}, kNotErased},
    {"no-cache-maintenance", "program", 0, {}, {}},
    {"no-cache-maintenance", "write", 1, {"did not verify", "now reads erased"}, kNotErased},
    {"no-cache-maintenance", "read", 0, {}, {}},
    {"power-loss=3", "erase", 1, {"lost power during 'erase' after 3 SPI commands"}, {}},
    {"power-loss=3", "program", 1, {"lost power during 'program' after 3 SPI commands"}, {}},
    {"power-loss=3", "unprotect", 1, {"lost power during 'unprotect' after 3 SPI commands"}, {}},
    {"power-loss=3", "write", 1, {"lost power during 'write' after 3 SPI commands"}, {}},
    {"power-loss=3 torn", "erase", 1, {"lost power during 'erase'"}, {}},
    {"power-loss=3 torn", "program", 1, {"lost power during 'program'"}, {}},
    {"power-loss=3 torn", "write", 1, {"lost power during 'write'"}, {}},
    {"jedec-second=FFFFFF", "erase", 1, kNoPart, {}},
    {"jedec-second=FFFFFF", "program", 1, kNoPart, {}},
    {"jedec-second=FFFFFF", "unprotect", 1, kNoPart, {}},
    {"jedec-second=FFFFFF", "write", 1, kNoPart, {}},
    {"jedec-second=FFFFFF", "read", 1, kNoPart, {}},
    {"jedec-second=FFFFFF", "verify", 1, kNoPart, {}},
    {"status-flicker", "erase", 0, {}, {}},
    {"status-flicker", "program", 1, kLied, Join(kNotGuessed, {"never finished"})},
    {"status-flicker", "unprotect", 0, {}, {}},
    {"status-flicker", "write", 1, kLied, Join(kNotGuessed, {"never finished"})},
    {"controller-error=once", "erase", 1, {"no erase command reached the part", "aborted", "bit 30"},
     kNotErased},
    {"controller-error=once", "program", 0, {}, {}},
    {"controller-error=once", "unprotect", 1,
     Join(kStillSet, {"no write-status command reached the part", "bit 30"}), {}},
    {"controller-error=once", "write", 1, {"no erase command reached the part", "bit 30"}, kNotErased},
    {"reset-after=2", "erase", 0, {}, {}},
    {"reset-after=2", "program", 0, {}, {}},
    {"reset-after=2", "unprotect", 1,
     Join(kStillSet, {"ignored the write-status command (0x01)", "answered 0x1C"}), {}},
    {"reset-after=2", "write", 0, {}, {}},
    {"slow-erase=10", "erase", 0, {}, {}},
    {"slow-erase=10", "write", 0, {}, {}},
    {"slow-program=10", "program", 0, {}, {}},
    {"slow-program=10", "write", 0, {}, {}},
    {"tsc-hz=1000000", "erase", 0, {}, {}},
    {"tsc-hz=1000000", "program", 0, {}, {}},
    {"tsc-hz=1000000", "write", 0, {}, {}},
    {"window-remap=FE00:FFFF", "erase", 0, {}, {}},
    {"window-remap=FE00:FFFF", "program", 0, {}, {}},
    {"window-remap=FE00:FFFF", "write", 0, {}, {}},
};

// Splits at any run of whitespace, and gives an empty list for empty text. Both the options passed
// to flashsim and the names in the coverage test come from here, so they agree on what one fault
// is.
std::vector<std::string> Words(const char* text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Holds no state: the test body makes its own files, as it needs a new set for each of its two
// runs.
class FlashsimFaultTableTest : public testing::TestWithParam<FaultRow> {};

// JSON without the wire log, text with it: the evidence is gathered as the
// transactions stream by, so both must tell the same.
TEST_P(FlashsimFaultTableTest, ReasonHoldsTheEvidence) {
  const FaultRow& row = GetParam();
  for (const bool as_json : {true, false}) {
    // A new folder in each pass, because erase, program and write change their image; the text run
    // would otherwise start from what the JSON run left.
    flashsim_test::ScratchDir dir;
    // All files are 65536 bytes, the --size given below. 0x5A differs from the erased value 0xFF,
    // so a block that was not erased shows up as "still reads 0x5A".
    WriteBytes(dir.path("image.bin"), std::vector<uint8_t>(65536, 0x5A));
    WriteBytes(dir.path("erased.bin"), std::vector<uint8_t>(65536, 0xFF));
    // A second file with erased.bin's bytes, since flashsim refuses a FILE and an --image that are
    // the same file.
    WriteBytes(dir.path("expected.bin"), std::vector<uint8_t>(65536, 0xFF));
    // The stuck-bit rows depend on the first byte: 0x12 has bit 0 clear and bit 4 set, so a cell
    // stuck at 1 in bit 0 reads 0x13, and one stuck at 0 in bit 4 also shows. The last byte, 0x78,
    // lands at 0x1023, the address the partial-program row names.
    WriteBytes(dir.path("data.bin"), {0x12, 0x34, 0x56, 0x78});
    std::vector<uint8_t> file(65536, 0x5A);
    // The temporary vector lives until the end of this statement, long enough for the copy.
    // Writing this file takes an erase: 0x34 needs bits 2 and 5, which 0x5A has clear, and
    // programming only clears bits. The bytes after the four stay 0x5A, so the partial-program
    // write row expects 0x5A at 0x103F.
    std::copy_n(std::vector<uint8_t>{0x12, 0x34, 0x56, 0x78}.begin(), 4, file.begin() + 0x1000);
    WriteBytes(dir.path("file.bin"), file);
    std::vector<std::string> args;
    // An argument in braces becomes a path: "{image}" loses its first and last character and gains
    // ".bin", giving image.bin in the folder. Since front() is called on each argument, none in
    // the templates may be empty.
    for (const std::string& arg : kCommands.at(row.command))
      args.push_back(arg.front() == '{' ? dir.path(arg.substr(1, arg.size() - 2) + ".bin") : arg);
    args.insert(args.end(), {"--jedec-id", "EF4010", "--size", "65536"});
    for (const std::string& fault : Words(row.faults)) args.insert(args.end(), {"--fault", fault});
    if (as_json) args.insert(args.end(), {"--json", "--no-wire-log"});
    const auto result = RunFlashsim(args);
    // Does not stop the test, so a wrong exit status is reported together with the reason checks
    // that follow.
    EXPECT_EQ(result.exit_status, row.exit_status) << result.err;
    std::string reason;
    if (as_json) {
      const json j = result.json();
      // Indexing j by key works only on an object, so this has to come first. A failed ASSERT
      // leaves the whole body, and the text run is then not made.
      ASSERT_TRUE(j.is_object()) << result.out.substr(0, 200);
      // The key must be null here, not an empty string; continue then moves on to the text run.
      if (row.has.empty()) {
        EXPECT_TRUE(j["reason"].is_null()) << j["reason"];
        continue;
      }
      // Guards the conversion below, which throws if the value is not a string.
      ASSERT_TRUE(j["reason"].is_string()) << result.err;
      reason = j["reason"];
    } else {
      // Takes in both streams whole, so a phrase in lacks fails the row wherever it is printed,
      // not just in the reason itself.
      reason = result.out + result.err;
      if (row.has.empty()) {
        // With no field to test for null, the missing label stands for the missing reason.
        EXPECT_EQ(reason.find("reason:"), std::string::npos) << reason;
        continue;
      }
    }
    for (const std::string& part : row.has)
      EXPECT_NE(reason.find(part), std::string::npos) << (as_json ? "json: " : "text: ") << reason;
    for (const std::string& part : row.lacks)
      EXPECT_EQ(reason.find(part), std::string::npos) << (as_json ? "json: " : "text: ") << reason;
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, FlashsimFaultTableTest, testing::ValuesIn(kRows),
                         [](const auto& info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, and each must be unique.
                           std::string name = std::string(info.param.faults) + "_" +
                                              info.param.command;
                           // Turns "stuck0=0x1020:4_erase" into "stuck0_0x1020_4_erase". The cast
                           // matters because isalnum is undefined for a negative char.
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           // The index keeps names apart even if two rows become the same text,
                           // but it shifts for the rows below an inserted one; the first row is
                           // busy_at_start_1000_erase_0.
                           return name + "_" + std::to_string(info.index);
                         });

// TEST does not use the fixture class of the same name, and the Faults/ prefix of the instantiated
// suite keeps the two suites apart.
TEST(FlashsimFaultTableTest, EveryCatalogueFault_HasARow) {
  std::set<std::string> named;
  // Cuts the value off: status=0x00, status=0xFF and status=random all give "status", held once.
  // Without '=', find returns npos and the whole word is kept, as for "never-ready".
  for (const FaultRow& row : kRows)
    for (const std::string& fault : Words(row.faults)) named.insert(fault.substr(0, fault.find('=')));
  // One row is enough for a fault, whatever its command or value. A set's count is 0 or 1, so 1
  // means present.
  for (const sim::FaultInfo& fault : sim::FaultCatalogue())
    EXPECT_EQ(named.count(fault.name), 1u) << fault.name << " has no row in the fault table";
}

}  // namespace
