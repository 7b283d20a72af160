// flashsim --pe32: the same commands on the firmware image give the host
// build's report, plus the engine and the image's hash.
#include <gtest/gtest.h>

#include "Differential.h"
#include "tools/FlashsimProcess.h"

namespace emu_test {
namespace {

using flashsim_test::RunFlashsim;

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
  for (auto* j : {&hj, &pj}) {
    j->erase("module");
    j->erase("image_sha256");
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

TEST(FlashsimPe32Test, Pe32_NoSuchImage_UsageErrorNamingIt) {
  const auto run = RunFlashsim({"boot", "--pe32", "/nonexistent/FlashPeim.efi"});
  EXPECT_EQ(run.exit_status, 2);
  EXPECT_NE(run.err.find("--pe32"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace emu_test
