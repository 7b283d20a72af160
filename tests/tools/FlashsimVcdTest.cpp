// flashsim's --vcd trace read by an independent decoder: sigrok-cli's SPI and
// SPI-flash decoders must find in the file the commands, addresses and data
// of the run's wire log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tools/FlashsimProcess.h"

namespace {

using flashsim_test::PatternBytes;
using flashsim_test::ReadText;
using flashsim_test::RunFlashsim;
using flashsim_test::RunProgram;
using flashsim_test::WriteBytes;
using nlohmann::json;

// One command as the decoder reports it, or as the wire log holds it: the
// data are the bytes programmed (0x02) or the identification (0x9F).
struct Command {
  int opcode = -1;
  std::optional<uint32_t> address;
  std::vector<uint8_t> data;
  bool operator==(const Command&) const = default;
};

void PrintTo(const Command& c, std::ostream* os) {
  char text[64];
  std::snprintf(text, sizeof text, "0x%02X", c.opcode);
  *os << text;
  if (c.address) {
    std::snprintf(text, sizeof text, " @0x%06X", *c.address);
    *os << text;
  }
  if (!c.data.empty()) *os << " (" << c.data.size() << " bytes)";
}

std::vector<uint8_t> HexBytes(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// The opcodes of the commands the decoder names, by its short names.
const std::map<std::string, int> kDecoderNames = {
    {"WRSR", 0x01}, {"PP", 0x02},  {"READ", 0x03},  {"WRDI", 0x04},      {"RDSR", 0x05},
    {"WREN", 0x06}, {"SE", 0x20},  {"RDSR2", 0x35}, {"CE", 0x60},        {"REMS", 0x90},
    {"RDID", 0x9F}, {"CE2", 0xC7}, {"BE", 0xD8},    {"FAST/READ", 0x0B},
};

// The decoder's annotations, one per line ("spiflash-1: TEXT"), as commands.
// A status read is announced again after its status byte: that repeat is the
// same command. The texts of unknown opcodes name them, so a mis-drawn bit
// shows up as a command the wire log does not hold.
std::vector<Command> ParseDecoded(const std::string& text, std::vector<std::string>& warnings) {
  static const std::regex command(R"(^spiflash-1: Command: .* \(([A-Z0-9/]+)\)$)");
  static const std::regex unknown(R"(^spiflash-1: Unknown command: 0x([0-9a-f]{2})$)");
  static const std::regex address(R"(^spiflash-1: Address: 0x([0-9a-f]{6})$)");
  static const std::regex id(
      R"(^spiflash-1: (Manufacturer ID|Memory type|Device ID): 0x([0-9a-f]{2})$)");
  static const std::regex program(
      R"(^spiflash-1: Page program \(addr 0x[0-9a-f]+, \d+ bytes\): ([0-9a-f ]+)$)");
  std::vector<Command> commands;
  std::istringstream lines(text);
  std::string line, previous;
  std::smatch m;
  while (std::getline(lines, line)) {
    if (std::regex_match(line, m, command)) {
      const bool repeat = previous.rfind("spiflash-1: Status register", 0) == 0;
      if (!repeat) {
        const auto name = kDecoderNames.find(m[1]);
        commands.push_back({name == kDecoderNames.end() ? 0x100 : name->second, {}, {}});
      }
    } else if (std::regex_match(line, m, unknown)) {
      commands.push_back({std::stoi(m[1], nullptr, 16), {}, {}});
    } else if (std::regex_match(line, m, address) && !commands.empty()) {
      commands.back().address = static_cast<uint32_t>(std::stoul(m[1], nullptr, 16));
    } else if (std::regex_match(line, m, id) && !commands.empty()) {
      commands.back().data.push_back(static_cast<uint8_t>(std::stoul(m[2], nullptr, 16)));
    } else if (std::regex_match(line, m, program) && !commands.empty()) {
      std::string hex = m[1];
      std::erase(hex, ' ');
      commands.back().data = HexBytes(hex);
    } else if (line.find("Warning") != std::string::npos) {
      warnings.push_back(line);
    }
    if (line.rfind("spiflash-1: ", 0) == 0) previous = line;
  }
  return commands;
}

std::vector<Command> FromWireLog(const json& spi) {
  std::vector<Command> commands;
  for (const json& t : spi) {
    Command c;
    c.opcode = t.at("opcode").get<int>();
    if (!t.at("address").is_null()) c.address = t.at("address").get<uint32_t>();
    if (c.opcode == 0x02) c.data = HexBytes(t.at("tx").get<std::string>());
    if (c.opcode == 0x9F) c.data = HexBytes(t.at("rx").get<std::string>());
    commands.push_back(std::move(c));
  }
  return commands;
}

// The trace leaves out the middle of long runs of identical polls: compare
// with every run of equal commands folded into one, and count apart.
std::vector<Command> Folded(const std::vector<Command>& commands) {
  std::vector<Command> folded;
  for (const Command& c : commands)
    if (folded.empty() || !(folded.back() == c)) folded.push_back(c);
  return folded;
}

uint64_t PollsLeftOut(const std::string& vcd) {
  static const std::regex left_out(R"((\d+) identical polls left out)");
  std::smatch m;
  return std::regex_search(vcd, m, left_out) ? std::stoull(m[1]) : UINT64_MAX;
}

struct TraceCase {
  const char* name;
  std::vector<std::string> args;
  uint32_t part_size;  // of the image files; 0: none
};

void PrintTo(const TraceCase& c, std::ostream* os) { *os << c.name; }

class FlashsimVcdTest : public ::testing::TestWithParam<TraceCase> {
 protected:
  flashsim_test::ScratchDir dir_;
};

// The whole-part update reads the part through the window, region by region:
// the smallest part, changed in its first region, keeps the idle stretches of
// the trace (and the decoder's run over them) short.
constexpr uint32_t kSmallPart = 512 * 1024;

const TraceCase kTraceCases[] = {
    {"Boot", {"boot"}, 0},
    // One 4 KiB block that needs an erase, then 64 page programs into it.
    {"EraseAndProgram",
     {"write", "new.bin", "--chip", "AT25DF041A", "--image", "part.bin"},
     kSmallPart},
};

TEST_P(FlashsimVcdTest, Vcd_DecodedBySigrok_CommandsAddressesAndDataAreTheWireLogs) {
  const TraceCase& c = GetParam();
  std::vector<std::string> args;
  for (const std::string& arg : c.args)
    args.push_back(arg.ends_with(".bin") ? dir_.path(arg) : arg);
  if (c.part_size != 0) {
    std::vector<uint8_t> part(c.part_size, 0x00);
    WriteBytes(dir_.path("part.bin"), part);
    const std::vector<uint8_t> block = PatternBytes(0x1000, 7);
    std::copy(block.begin(), block.end(), part.begin() + 0x1000);
    WriteBytes(dir_.path("new.bin"), part);
  }
  const std::string vcd = dir_.path("bus.vcd");
  args.insert(args.end(), {"--json", "--vcd", vcd});
  const auto run = RunFlashsim(args);
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const json j = run.json();
  std::vector<Command> wire = FromWireLog(j.contains("boot") ? j["boot"]["spi"] : json::array());
  for (const Command& command : FromWireLog(j.at("spi"))) wire.push_back(command);

  const auto sigrok =
      RunProgram({"sigrok-cli", "-i", vcd, "-P", "spi:cs=cs_n:clk=sck:mosi=mosi:miso=miso,spiflash",
                  "-A", "spiflash"});
  ASSERT_EQ(sigrok.exit_status, 0)
      << "sigrok-cli failed or is missing (.ci/install-deps installs it)\n"
      << sigrok.err;
  std::vector<std::string> warnings;
  const std::vector<Command> decoded = ParseDecoded(sigrok.out, warnings);

  EXPECT_EQ(Folded(decoded), Folded(wire));
  EXPECT_EQ(decoded.size() + PollsLeftOut(ReadText(vcd)), wire.size());
  EXPECT_TRUE(warnings.empty()) << (warnings.empty() ? "" : warnings.front());
}

INSTANTIATE_TEST_SUITE_P(Runs, FlashsimVcdTest, ::testing::ValuesIn(kTraceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A trace file that cannot be written stops the run before the module runs:
// the image keeps its contents. One that fails while written fails the run.
struct UnwritableCase {
  const char* name;
  const char* path;  // in the scratch folder, or absolute
  int exit_status;
};

class FlashsimVcdOutputTest : public ::testing::TestWithParam<UnwritableCase> {
 protected:
  flashsim_test::ScratchDir dir_;
};

void PrintTo(const UnwritableCase& c, std::ostream* os) { *os << c.name; }

const UnwritableCase kUnwritableCases[] = {
    {"MissingFolder", "no-folder/bus.vcd", 2},
    {"ReadOnlyFile", "read-only.vcd", 2},
    {"Folder", "folder", 2},
    {"DeviceThatFillsUp", "/dev/full", 1},
};

TEST_P(FlashsimVcdOutputTest, Vcd_PathCannotBeWritten_RunRefusedOrFailed) {
  const UnwritableCase& c = GetParam();
  const std::string image = dir_.path("part.bin");
  WriteBytes(image, std::vector<uint8_t>(flashsim_test::k16MiB, 0x00));
  const std::string read_only = dir_.path("read-only.vcd");
  WriteBytes(read_only, {'k', 'e', 'e', 'p'});
  chmod(read_only.c_str(), 0444);
  mkdir(dir_.path("folder").c_str(), 0755);
  const std::string path = c.path[0] == '/' ? c.path : dir_.path(c.path);

  const auto run = RunFlashsim({"erase", "0x1000", "0x1000", "--image", image, "--vcd", path});
  EXPECT_EQ(run.exit_status, c.exit_status);
  EXPECT_NE(run.err.find("--vcd"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(path), std::string::npos) << run.err;
  EXPECT_EQ(flashsim_test::ReadBytes(read_only), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
  if (c.exit_status == 2) {
    const std::vector<uint8_t> after = flashsim_test::ReadBytes(image);
    EXPECT_EQ(std::count(after.begin(), after.end(), 0x00), flashsim_test::k16MiB) << "erase ran";
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, FlashsimVcdOutputTest, ::testing::ValuesIn(kUnwritableCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
