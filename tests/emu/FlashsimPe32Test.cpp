// flashsim --pe32: the same commands on the firmware image give the host
// build's report, plus the engine, the image's hash and the emulator's store
// path.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "Differential.h"
#include "emu/CodeFreeStores.h"
#include "tools/FlashsimProcess.h"

namespace emu_test {
namespace {

using flashsim_test::RunFlashsim;

// The store path a flashsim started now with this environment takes.
std::string ExpectedStorePath() {
  if (!emu::CodeFreeStoresEnabled()) return "off";
  return emu::CodeFreeStoresAvailable() ? "code-free" : "unicorn";
}

// Everything but the engine's own fields must be the same.
void ExpectSameRun(const std::vector<std::string>& args, const std::string& image_a,
                   const std::string& image_b, const std::string& scratch) {
  std::vector<std::string> host = args;
  std::vector<std::string> pe32 = args;
  host.insert(host.end(), {"--image", image_a});
  pe32.insert(pe32.end(), {"--image", image_b, "--pe32", ShippedImagePath()});
  const auto h = RunFlashsim(host);
  const auto p = RunFlashsim(pe32);
  ASSERT_EQ(h.exit_status, p.exit_status) << p.err;
  nlohmann::json hj = h.json();
  nlohmann::json pj = p.json();
  EXPECT_EQ(hj["module"], "host");
  EXPECT_TRUE(hj["image_sha256"].is_null());
  EXPECT_EQ(pj["module"], "pe32");
  EXPECT_EQ(pj["image_sha256"], ShippedImage()->sha256());
  EXPECT_TRUE(hj["emu_store_path"].is_null());
  EXPECT_EQ(pj["emu_store_path"], ExpectedStorePath());
  for (auto* j : {&hj, &pj}) {
    j->erase("module");
    j->erase("image_sha256");
    j->erase("emu_store_path");
  }
  EXPECT_EQ(hj, pj);
  EXPECT_EQ(flashsim_test::ReadBytes(image_a), flashsim_test::ReadBytes(image_b)) << scratch;
}

TEST(FlashsimPe32Test, Commands_OnImage_SameJsonAsHostBuild) {
  std::string why;
  if (ShippedImage(&why) == nullptr) GTEST_SKIP() << why;
  flashsim_test::ScratchDir dir;
  const std::vector<uint8_t> contents = Pattern(16u << 20, 5);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"boot", "--json"},
           {"erase", "0x10000", "0x10000", "--json"},
           {"read", "0xFF000100", "0x200", "--memory", "--json"},
           // Below the window, and running into it: the warning names the
           // offset the module resolves, which the image must resolve alike.
           {"read", "0xFE000000", "16", "--memory", "--json"},
           {"read", "0xFEFFFFF0", "32", "--memory", "--json"},
           {"unprotect", "--json"}}) {
    SCOPED_TRACE(args.front());
    const std::string a = dir.path("a.bin");
    const std::string b = dir.path("b.bin");
    flashsim_test::WriteBytes(a, contents);
    flashsim_test::WriteBytes(b, contents);
    ExpectSameRun(args, a, b, dir.path(""));
  }
}

// The switch reaches flashsim through its environment: the JSON and
// --version name the path, and only the JSON field differs.
TEST(FlashsimPe32Test, StoreSwitchOff_JsonAndVersionSayOff_SameReport) {
  std::string why;
  if (ShippedImage(&why) == nullptr) GTEST_SKIP() << why;
  const std::vector<std::string> boot = {"boot", "--json", "--pe32", ShippedImagePath()};
  const auto on = RunFlashsim(boot);
  const auto on_version = RunFlashsim({"--version"});
  const char* saved = std::getenv(emu::kCodeFreeStoresSwitch);
  const std::string saved_value = saved != nullptr ? saved : "";
  setenv(emu::kCodeFreeStoresSwitch, "0", 1);
  const auto off = RunFlashsim(boot);
  const auto off_version = RunFlashsim({"--version"});
  if (saved != nullptr)
    setenv(emu::kCodeFreeStoresSwitch, saved_value.c_str(), 1);
  else
    unsetenv(emu::kCodeFreeStoresSwitch);

  ASSERT_EQ(on.exit_status, 0) << on.err;
  ASSERT_EQ(off.exit_status, 0) << off.err;
  nlohmann::json on_json = on.json();
  nlohmann::json off_json = off.json();
  EXPECT_EQ(on_json["emu_store_path"], ExpectedStorePath());
  EXPECT_EQ(off_json["emu_store_path"], "off");
  on_json.erase("emu_store_path");
  off_json.erase("emu_store_path");
  EXPECT_EQ(on_json, off_json);
  EXPECT_NE(on_version.out.find("emulator store path " + ExpectedStorePath() + ")"),
            std::string::npos)
      << on_version.out;
  EXPECT_NE(off_version.out.find("emulator store path off)"), std::string::npos) << off_version.out;
}

TEST(FlashsimPe32Test, Pe32_NoSuchImage_UsageErrorNamingIt) {
  const auto run = RunFlashsim({"boot", "--pe32", "/nonexistent/FlashPeim.efi"});
  EXPECT_EQ(run.exit_status, 2);
  EXPECT_NE(run.err.find("--pe32"), std::string::npos) << run.err;
}

// A damaged image is stopped where it goes wrong, at boot or in an operation:
// one line naming the fault and the guest address, exit status 1, the JSON
// reason, and the part (which nothing reached) written back as it was.
TEST(FlashsimPe32Test, DamagedImage_StoppedWithReasonAndPartWrittenBack) {
  std::string why;
  if (ShippedImage(&why) == nullptr) GTEST_SKIP() << why;
  const struct {
    const char* name;
    const char* routine;
    std::vector<uint8_t> code;
    std::vector<std::string> command;
    const char* fault;
    const char* callee = "?SpinUntilTscAfter@@YAX_K@Z";  // of a code ending in a call
  } cases[] = {
      {"InvalidInstruction", "_FlashPeimEntry", {0x0F, 0x0B}, {"boot"}, "Invalid instruction"},
      {"Interrupt13", "_FlashPeimEntry", {0xCD, 0x0D}, {"boot"}, "interrupt 13"},
      {"WordWriteToNoDevice",
       "_FlashPeimEntry",
       // (a NOP, so that the load's sweep of the code resumes on an instruction)
       {0x66, 0xC7, 0x05, 0x00, 0x00, 0x00, 0x90, 0x34, 0x12, 0x90},
       {"boot"},
       "no board model"},
      {"RunsForEver", "_FlashPeimEntry", {0xEB, 0xFE}, {"boot"}, "without reaching the board"},
      // mov eax, [controller status]; jmp back; nop: a loop that reaches the
      // board, stopped by the boot's bound of one second of board time
      // rather than the operations' minute.
      {"BootPollsForEver",
       "_FlashPeimEntry",
       {0xA1, 0x4C, 0x00, 0xC1, 0xFE, 0xEB, 0xF9, 0x90},
       {"boot"},
       "bound of modelled time"},
      // mov eax, LocatePpi's stub; call eax; jmp back; nop: no modelled time passes
      {"CallsAServiceForEver",
       "_FlashPeimEntry",
       {0xB8, 0x08, 0x10, 0x01, 0x00, 0xFF, 0xD0, 0xEB, 0xF7, 0x90},
       {"boot"},
       "service calls without reaching the board"},
      // Stopped at boot, a device command still prints its own record.
      {"EraseStoppedAtBoot",
       "_FlashPeimEntry",
       {0x0F, 0x0B},
       {"erase", "0x10000", "0x1000"},
       "Invalid instruction"},
      // SpinUntilTscAfter(0x7F'FFFFFFFF): minutes of spinning at 2.5 GHz.
      {"EraseStallsForMinutes",
       "?EraseRange@@YAIIIE@Z",
       {0x6A, 0x7F, 0x6A, 0xFF, 0xE8},
       {"erase", "0x10000", "0x1000"},
       "bound of modelled time"},
      // WaitForPartReady with a bound of 0xFFFFFFFF reads (its other
      // arguments are what the frame holds above) on a part that stays busy:
      // hours of polls. Short, so that the call's operand ends before the
      // first dword the loader relocates.
      {"EraseWaitsForHours",
       "?EraseRange@@YAIIIE@Z",
       {0x6A, 0xFF, 0xE8},
       {"erase", "0x10000", "0x1000", "--fault", "never-ready", "--no-wire-log"},
       "bound of modelled time",
       "?WaitForPartReady@@YAIIEEPAI@Z"},
  };
  const std::string shipped = ShippedImagePath();
  const std::string map = flashsim_test::ReadText(shipped.substr(0, shipped.size() - 4) + ".map");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    flashsim_test::ScratchDir dir;
    std::vector<uint8_t> file = flashsim_test::ReadBytes(shipped);
    const auto loaded = emu::LoadPe32(file, emu::kLoadAddress, emu::kImageRoom);
    const auto at = emu::FileOffsetOf(loaded, emu::ParseLinkMap(map).Rva(c.routine));
    ASSERT_TRUE(at.has_value());
    std::vector<uint8_t> code = c.code;
    if (code.back() == 0xE8) {                  // a call of a served primitive
      if (!emu::EntryHooksEnabled()) continue;  // the image's own loop would take minutes
      const emu::LinkMap symbols = emu::ParseLinkMap(map);
      const uint32_t rel =
          symbols.Rva(c.callee) - (symbols.Rva(c.routine) + static_cast<uint32_t>(code.size()) + 4);
      for (int i = 0; i < 4; ++i) code.push_back(static_cast<uint8_t>(rel >> (8 * i)));
    }
    std::copy(code.begin(), code.end(), file.begin() + *at);
    flashsim_test::WriteBytes(dir.path("d.efi"), file);
    flashsim_test::WriteBytes(dir.path("d.map"), std::vector<uint8_t>(map.begin(), map.end()));
    std::vector<uint8_t> part = flashsim_test::PatternBytes(flashsim_test::k16MiB, 5);
    flashsim_test::WriteBytes(dir.path("part.bin"), part);

    std::vector<std::string> args = c.command;
    args.insert(args.end(),
                {"--pe32", dir.path("d.efi"), "--image", dir.path("part.bin"), "--json"});
    const auto r = RunFlashsim(args);
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_EQ(r.err_lines(), 1u) << r.err;
    EXPECT_NE(r.err.find(c.fault), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" at 0x"), std::string::npos) << r.err;
    const nlohmann::json j = r.json();
    ASSERT_TRUE(j.is_object()) << r.out;
    EXPECT_NE(j["reason"].get<std::string>().find(c.fault), std::string::npos);
    EXPECT_EQ(j["error"], "module stopped");
    EXPECT_TRUE(j["result"].is_null());
    if (c.command.front() == "erase") {
      EXPECT_EQ(j["address"], 0x10000);
      EXPECT_EQ(j["size"], 0x1000);
    }
    EXPECT_EQ(flashsim_test::ReadBytes(dir.path("part.bin")), part);
  }
}

// The image alone, without its map, runs from the entry of its PE header: the
// board sees what it sees with the map (wire log, ports, PEI calls, PCD, the
// modelled time), and the fields read from the module's globals are null.
TEST(FlashsimPe32Test, Boot_NoMap_SameBoardResultsGlobalsNull) {
  std::string why;
  if (ShippedImage(&why) == nullptr) GTEST_SKIP() << why;
  flashsim_test::ScratchDir dir;
  const std::string lonely = dir.path("lonely.efi");
  flashsim_test::WriteBytes(lonely, flashsim_test::ReadBytes(ShippedImagePath()));
  for (const std::vector<std::string>& options :
       std::vector<std::vector<std::string>>{{},
                                             {"--chip", "MX25L12835F", "--cmos", "0x08"},
                                             {"--setup-byte", "238=0", "--no-pcd-ppi"},
                                             {"--no-variable-ppi", "--no-trigger"}}) {
    SCOPED_TRACE(testing::PrintToString(options));
    std::vector<std::string> with_map = {"boot", "--json", "--pe32", ShippedImagePath()};
    std::vector<std::string> without = {"boot", "--json", "--pe32", lonely};
    with_map.insert(with_map.end(), options.begin(), options.end());
    without.insert(without.end(), options.begin(), options.end());
    const auto m = RunFlashsim(with_map);
    const auto n = RunFlashsim(without);
    ASSERT_EQ(n.exit_status, 0) << n.err;
    nlohmann::json mj = m.json();
    nlohmann::json nj = n.json();
    for (const char* field : {"rom_window", "identified", "part_name", "flash_id", "jedec_id",
                              "flash_size", "program_granule", "erase_block_size",
                              "active_command_set", "active_command_set_decoded", "reason"}) {
      EXPECT_TRUE(nj[field].is_null()) << field;
      mj.erase(field);
      nj.erase(field);
    }
    EXPECT_FALSE(mj["spi"].empty());
    EXPECT_EQ(mj, nj);
  }
  const auto text = RunFlashsim({"boot", "--pe32", lonely});
  EXPECT_NE(text.out.find("module globals  not read: the image ran without its link map"),
            std::string::npos)
      << text.out;
}

// The device record is found through the map: every command that calls it
// says so in one line and runs nothing.
TEST(FlashsimPe32Test, DeviceCommands_NoMap_OneLineRefusalNamingTheMap) {
  std::string why;
  if (ShippedImage(&why) == nullptr) GTEST_SKIP() << why;
  flashsim_test::ScratchDir dir;
  const std::string lonely = dir.path("lonely.efi");
  flashsim_test::WriteBytes(lonely, flashsim_test::ReadBytes(ShippedImagePath()));
  flashsim_test::WriteBytes(dir.path("data.bin"), std::vector<uint8_t>(256, 0x5A));
  flashsim_test::WriteBytes(dir.path("whole.bin"), std::vector<uint8_t>(16u << 20, 0xFF));
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"read", "0", "16"},
                                             {"erase", "0", "4096"},
                                             {"program", "0", dir.path("data.bin")},
                                             {"unprotect"},
                                             {"write", dir.path("whole.bin")},
                                             {"verify", dir.path("whole.bin")}}) {
    SCOPED_TRACE(args.front());
    std::vector<std::string> line = args;
    line.insert(line.end(), {"--pe32", lonely, "--image", dir.path("part.bin")});
    const auto run = RunFlashsim(line);
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(run.err_lines(), 1u) << run.err;
    EXPECT_NE(run.err.find("--pe32: " + args.front() +
                           " calls the module's device record, which is found through the "
                           "link map: " +
                           dir.path("lonely.map") + " is missing"),
              std::string::npos)
        << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
    EXPECT_FALSE(std::filesystem::exists(dir.path("part.bin")));
  }
}

}  // namespace
}  // namespace emu_test
