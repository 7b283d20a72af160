// docs/json.md against what flashsim prints: every run below must emit only
// fields the page describes for its command, with a type the page gives.
//
// To cover a new option or field, add a run to kRuns (and the field's row to
// the page).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "tools/FlashsimProcess.h"

namespace {

using flashsim_test::RunFlashsim;
using nlohmann::json;

// Field path -> the types the page allows, per command.
using Reference = std::map<std::string, std::map<std::string, std::set<std::string>>>;
// Field paths the page gives as always there, per command: every row but
// those whose meaning says when the field is absent or only sometimes there.
using Required = std::map<std::string, std::set<std::string>>;

std::set<std::string> ParseTypes(std::string text) {
  std::set<std::string> types;
  for (const std::string separator : {", ", " or "}) {
    size_t at = 0;
    while ((at = text.find(separator)) != std::string::npos) text.replace(at, separator.size(), ",");
  }
  std::stringstream list(text);
  for (std::string type; std::getline(list, type, ',');)
    if (!type.empty()) types.insert(type);
  return types;
}

Reference ReadReference(Required* required = nullptr) {
  std::ifstream in(FLASHSIM_JSON_REFERENCE);
  EXPECT_TRUE(in) << "cannot read " << FLASHSIM_JSON_REFERENCE;
  Reference reference;
  std::vector<std::string> commands;
  std::set<std::string> sometimes_paths;
  const std::regex row(R"(^\| `([^`]+)` \| ([^|]+?) \|)");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("## ", 0) == 0) {
      commands.clear();
      sometimes_paths.clear();
    }
    if (line.rfind("Commands: ", 0) == 0) {
      std::stringstream list(line.substr(10));
      for (std::string command; std::getline(list, command, ',');) {
        command.erase(0, command.find_first_not_of(' '));
        commands.push_back(command);
      }
    }
    std::smatch match;
    if (std::regex_search(line, match, row)) {
      const std::string meaning = line.substr(match.length());
      const std::string path = match[1];
      bool sometimes = meaning.find("bsent") != std::string::npos ||
                       meaning.find("only when") != std::string::npos;
      // A member of a field that is sometimes absent is absent with it.
      for (size_t dot = path.find('.'); dot != std::string::npos; dot = path.find('.', dot + 1))
        sometimes = sometimes || sometimes_paths.count(path.substr(0, dot)) != 0;
      if (sometimes) sometimes_paths.insert(path);
      for (const std::string& command : commands) {
        reference[command][path] = ParseTypes(match[2]);
        if (required != nullptr && !sometimes) (*required)[command].insert(path);
      }
    }
  }
  return reference;
}

std::string TypeOf(const json& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return "boolean";
  if (value.is_number_integer()) return "integer";
  if (value.is_string()) return "string";
  if (value.is_array()) return "array";
  if (value.is_object()) return "object";
  return "number";
}

// Every member of every object in `value`, as "path" -> type.
void Walk(const json& value, const std::string& path,
          std::vector<std::pair<std::string, std::string>>& fields) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string member = path.empty() ? it.key() : path + "." + it.key();
      fields.emplace_back(member, TypeOf(*it));
      Walk(*it, member, fields);
    }
  } else if (value.is_array()) {
    for (const json& element : value) Walk(element, path + "[]", fields);
  }
}

// The page's entry for `path`: exact, or with a data key matched by ".*".
const std::set<std::string>* Find(const std::map<std::string, std::set<std::string>>& fields,
                                  const std::string& path) {
  if (auto it = fields.find(path); it != fields.end()) return &it->second;
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos) return nullptr;
  if (auto it = fields.find(path.substr(0, dot) + ".*"); it != fields.end()) return &it->second;
  // "a.*.b": member b of every member of a.
  const size_t parent = path.rfind('.', dot - 1);
  if (parent == std::string::npos) return nullptr;
  if (auto it = fields.find(path.substr(0, parent) + ".*" + path.substr(dot));
      it != fields.end())
    return &it->second;
  return nullptr;
}

struct JsonRun {
  const char* name;
  const char* command;  // the page's section name for it
  std::vector<std::string> args;
  // Every field the page lists for the command is there (null where the run
  // did not get to know it). A run without a part identified gives the
  // boot's fields and the reason only.
  bool complete = true;
  // Fields the run's options add (rows the page gives as sometimes absent),
  // there as well when a power loss cuts the run short.
  std::set<std::string> present = {};
};
void PrintTo(const JsonRun& c, std::ostream* os) { *os << c.name; }

// {image} the part's contents (a 64 KiB generic part), {data} 4 bytes to
// program, {same} a copy of {image}, {wire} the --wire-log file, {out} a file,
// {layout} a layout of regions a and b, {state} a --state file (none at first).
const std::vector<std::string> kSmall = {"--jedec-id", "EF4010", "--size", "65536"};
std::vector<std::string> Small(std::vector<std::string> args) {
  args.insert(args.end(), kSmall.begin(), kSmall.end());
  return args;
}

const JsonRun kRuns[] = {
    {"Boot", "boot", {"boot"}},
    {"BootNotIdentified", "boot", {"boot", "--jedec-id", "FFFFFF"}},
    {"BootLightLog", "boot", {"boot", "--no-wire-log"}},
    {"ListChips", "list-chips", {"list-chips"}},
    {"Read", "read", Small({"read", "0", "16", "--image", "{image}"})},
    {"ReadToFile", "read", Small({"read", "0", "16", "--out", "{out}"})},
    {"ReadOutsideWindow", "read", {"read", "0x100", "4", "--memory"}},
    // No part identified: every command still has its members, null where unknown.
    {"ReadNoPart", "read", {"read", "0", "4", "--jedec-id", "FFFFFF"}},
    {"EraseNoPart", "erase", {"erase", "0", "0x1000", "--jedec-id", "FFFFFF"}},
    {"ProgramNoPart", "program", Small({"program", "0x8000", "{data}", "--jedec-id", "FFFFFF"})},
    {"UnprotectNoPart", "unprotect", {"unprotect", "--jedec-id", "FFFFFF"}},
    {"WriteNoPart", "write", Small({"write", "{same}", "--jedec-id", "FFFFFF"})},
    {"VerifyNoPart", "verify", Small({"verify", "{same}", "--jedec-id", "FFFFFF"})},
    {"Erase", "erase", Small({"erase", "0", "0x1000", "--image", "{image}"})},
    {"EraseProtected", "erase",
     Small({"erase", "0", "0x1000", "--image", "{image}", "--status", "0x1C"})},
    {"Program", "program", Small({"program", "0x8000", "{data}"})},
    {"ProgramNotErased", "program", Small({"program", "0", "{data}", "--image", "{image}"})},
    {"Unprotect", "unprotect", Small({"unprotect", "--status", "0x1C"})},
    {"Write", "write", Small({"write", "{same}"})},
    {"WriteLightLog", "write", Small({"write", "{same}", "--no-wire-log", "--image", "{image}"})},
    {"Verify", "verify", Small({"verify", "{same}", "--image", "{image}"})},
    {"VerifyDifferent", "verify", Small({"verify", "{same}"})},
    {"EraseWithFault", "erase",
     Small({"erase", "0", "0x1000", "--image", "{image}", "--fault", "erase-ignored=always"})},
    {"WritePowerLoss", "write", Small({"write", "{same}", "--fault", "power-loss=20"})},
    {"WriteRegionsUnprotect", "write",
     Small({"write", "{same}", "--layout", "{layout}", "--include", "a", "--unprotect", "--status",
            "0x1C"})},
    {"WriteUnprotectNothing", "write", Small({"write", "{same}", "--unprotect"})},
    {"ReadRegions", "read", Small({"read", "--layout", "{layout}", "--include", "a"})},
    {"VerifyRegions", "verify",
     Small({"verify", "{same}", "--layout", "{layout}", "--include", "a"})},
    // Runs a power loss cuts short keep their command's shape (read and verify
    // read through the window: no command of theirs goes out to be cut short).
    {"ErasePowerLoss", "erase", Small({"erase", "0", "0x1000", "--fault", "power-loss=2"})},
    {"ProgramPowerLoss", "program", Small({"program", "0x8000", "{data}", "--fault", "power-loss=1"})},
    {"UnprotectPowerLoss", "unprotect", Small({"unprotect", "--status", "0x1C", "--fault", "power-loss=1"})},
    {"WritePowerLossLight", "write", Small({"write", "{same}", "--no-wire-log", "--image", "{image}", "--fault", "power-loss=2"})},
    // A write a power loss cuts short keeps the fields its options add, and
    // --state is written back: during ClearBlockProtection, and during the
    // region's programs.
    {"WriteUnprotectPowerLoss", "write",
     Small({"write", "{same}", "--layout", "{layout}", "--include", "a", "--unprotect", "--status",
            "0x1C", "--state", "{state}", "--fault", "power-loss=2"}),
     true, {"regions", "unprotect.status_before", "unprotect.status_after"}},
    {"WriteRegionsPowerLoss", "write",
     Small({"write", "{same}", "--layout", "{layout}", "--include", "a", "--unprotect", "--status",
            "0x1C", "--state", "{state}", "--fault", "power-loss=5800"}),
     true, {"regions", "unprotect.status_before", "unprotect.status_after"}},
};

class FlashsimJsonReferenceTest : public testing::TestWithParam<JsonRun> {
 protected:
  flashsim_test::ScratchDir dir_;
  std::string Expand(const std::string& arg) {
    if (arg == "{image}") return dir_.path("image.bin");
    if (arg == "{same}") return dir_.path("same.bin");
    if (arg == "{data}") return dir_.path("data.bin");
    if (arg == "{out}") return dir_.path("out.bin");
    if (arg == "{layout}") return dir_.path("layout.txt");
    if (arg == "{state}") return dir_.path("state.json");
    return arg;
  }
  void SetUp() override {
    const std::vector<uint8_t> image = flashsim_test::PatternBytes(65536, 3);
    flashsim_test::WriteBytes(dir_.path("image.bin"), image);
    flashsim_test::WriteBytes(dir_.path("same.bin"), image);
    flashsim_test::WriteBytes(dir_.path("data.bin"), {0x12, 0x34, 0x56, 0x78});
    const std::string layout = "0:fff a\n1000:ffff b\n";
    flashsim_test::WriteBytes(dir_.path("layout.txt"), {layout.begin(), layout.end()});
  }
};

void ExpectDescribed(const Reference& reference, const std::string& command, const json& value) {
  const auto section = reference.find(command);
  ASSERT_NE(section, reference.end()) << "docs/json.md has no section for " << command;
  std::vector<std::pair<std::string, std::string>> fields;
  Walk(value, "", fields);
  ASSERT_FALSE(fields.empty());
  for (const auto& [path, type] : fields) {
    const std::set<std::string>* types = Find(section->second, path);
    if (types == nullptr) {
      ADD_FAILURE() << "docs/json.md does not describe '" << path << "' of " << command;
      continue;
    }
    EXPECT_EQ(types->count(type), 1u)
        << "'" << path << "' of " << command << " is " << type << ", which docs/json.md does not give";
  }
}

// Every field `required` lists is in `output`; a member of an object that is
// null (a read-back that did not run) is not looked for.
void ExpectPresent(const std::set<std::string>& required, const json& output) {
  for (const std::string& path : required) {
    if (path.find("[]") != std::string::npos || path.find('*') != std::string::npos) continue;
    const json* at = &output;
    std::stringstream parts(path);
    for (std::string part; std::getline(parts, part, '.');) {
      if (at->is_null()) break;
      if (!at->is_object() || !at->contains(part)) {
        ADD_FAILURE() << "'" << path << "' is missing";
        break;
      }
      at = &(*at)[part];
    }
  }
}

TEST_P(FlashsimJsonReferenceTest, Run_EveryFieldIsDescribed) {
  static Required required;
  static const Reference reference = ReadReference(&required);
  const JsonRun& run = GetParam();
  std::vector<std::string> args;
  for (const std::string& arg : run.args) args.push_back(Expand(arg));
  args.push_back("--json");
  const bool takes_wire_log = std::string(run.command) != "list-chips";
  if (takes_wire_log) {
    args.push_back("--wire-log");
    args.push_back(dir_.path("wire.jsonl"));
  }
  const auto result = RunFlashsim(args);
  ASSERT_LE(result.exit_status, 1) << result.err;
  const json output = result.json();
  ASSERT_FALSE(output.is_discarded()) << result.out.substr(0, 300);
  ExpectDescribed(reference, run.command, output);
  if (run.complete) ExpectPresent(required[run.command], output);
  ExpectPresent(run.present, output);
  if (std::find(run.args.begin(), run.args.end(), "{state}") != run.args.end()) {
    const json state = json::parse(flashsim_test::ReadText(dir_.path("state.json")), nullptr, false);
    ASSERT_TRUE(state.is_object()) << "--state was not written back";
    ExpectDescribed(reference, "state", state);
  }
  if (takes_wire_log) {
    EXPECT_EQ(output["schema_version"], 1);
  }

  if (!takes_wire_log) return;
  std::ifstream lines(dir_.path("wire.jsonl"));
  size_t count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    const json entry = json::parse(line, nullptr, false);
    ASSERT_TRUE(entry.is_object()) << line;
    ExpectDescribed(reference, "wire-log", entry);
  }
  EXPECT_GT(count, 0u);
}

// The --state file, on a part with an address mode (both members) and one
// without.
TEST(FlashsimStateReferenceTest, StateFile_EveryMemberIsDescribed) {
  static const Reference reference = ReadReference();
  for (const std::vector<std::string>& part :
       {std::vector<std::string>{"--jedec-id", "EF4010", "--size", "65536"},
        std::vector<std::string>{"--jedec-id", "EF4019", "--size", "32M", "--4byte-mode"}}) {
    flashsim_test::ScratchDir dir;
    std::vector<std::string> args = {"unprotect", "--status",         "0x1C",
                                     "--state",   dir.path("s.json"), "--quiet"};
    args.insert(args.end(), part.begin(), part.end());
    ASSERT_EQ(RunFlashsim(args).exit_status, 0);
    const json state = json::parse(flashsim_test::ReadText(dir.path("s.json")), nullptr, false);
    ASSERT_TRUE(state.is_object());
    ExpectDescribed(reference, "state", state);
    EXPECT_EQ(state.contains("power_on_4byte"), part.size() == 5);
  }
}

INSTANTIATE_TEST_SUITE_P(Commands, FlashsimJsonReferenceTest, testing::ValuesIn(kRuns),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
