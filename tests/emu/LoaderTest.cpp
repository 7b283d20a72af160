// The loader on the shipped image and on damaged copies of it, and the
// comparison itself on a mutant: an image with one constant changed must not
// pass for the host build.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <iterator>

#include "Differential.h"

namespace emu_test {
namespace {

struct Inputs {
  std::vector<uint8_t> file;
  std::string map;
};

Inputs ShippedInputs() {
  const std::string path = ShippedImagePath();
  std::ifstream image(path, std::ios::binary);
  std::ifstream map(path.substr(0, path.size() - 4) + ".map");
  return {{std::istreambuf_iterator<char>(image), std::istreambuf_iterator<char>()},
          {std::istreambuf_iterator<char>(map), std::istreambuf_iterator<char>()}};
}

uint32_t U32(const std::vector<uint8_t>& f, size_t at) {
  uint32_t v;
  std::memcpy(&v, &f[at], 4);
  return v;
}
void Put32(std::vector<uint8_t>& f, size_t at, uint32_t v) { std::memcpy(&f[at], &v, 4); }
uint32_t PeHeader(const std::vector<uint8_t>& f) { return U32(f, 0x3C); }

#define REQUIRE_IMAGE()                                       \
  do {                                                        \
    std::string why;                                          \
    if (ShippedImage(&why) == nullptr) GTEST_SKIP() << why;   \
  } while (0)

TEST(Pe32LoaderTest, Load_ShippedImage_RelocatedAndDecoded) {
  REQUIRE_IMAGE();
  const auto image = ShippedImage();
  EXPECT_NE(image->image().linked_base, emu::kLoadAddress);
  EXPECT_GT(image->image().relocations_applied, 0u);
  EXPECT_EQ(image->map().Rva("FlashPeimEntry"), image->image().entry_rva);
  // Every processor instruction the primitives use is found where it is.
  std::set<emu::SpecialKind> kinds;
  for (const auto& site : image->sites()) kinds.insert(site.kind);
  for (auto kind : {emu::SpecialKind::kRdtsc, emu::SpecialKind::kRdmsr, emu::SpecialKind::kCpuid,
                    emu::SpecialKind::kPause, emu::SpecialKind::kInByteDx,
                    emu::SpecialKind::kOutByteDx, emu::SpecialKind::kWbinvd,
                    emu::SpecialKind::kClflush, emu::SpecialKind::kMfence,
                    emu::SpecialKind::kSidt})
    EXPECT_TRUE(kinds.count(kind)) << "kind " << static_cast<int>(kind);
  EXPECT_EQ(image->sha256().size(), 64u);
}

struct Damage {
  const char* name;
  std::function<void(Inputs&)> apply;
  const char* message;  // part of the error text
};

std::vector<Damage> Damages() {
  return {
      {"Truncated", [](Inputs& in) { in.file.resize(in.file.size() / 2); }, "truncated"},
      {"NoMzSignature", [](Inputs& in) { in.file[0] = 'X'; }, "MZ"},
      {"WrongMachine",
       [](Inputs& in) {
         in.file[PeHeader(in.file) + 4] = 0x64;
         in.file[PeHeader(in.file) + 5] = 0x86;
       },
       "wrong machine"},
      {"RelocationPastImage",
       [](Inputs& in) {
         // The first relocation block's page moved to the end of the image.
         const uint32_t opt = PeHeader(in.file) + 24;
         const uint32_t image_size = U32(in.file, opt + 56);
         const uint32_t reloc_rva = U32(in.file, opt + 96 + 5 * 8);
         const auto loaded = emu::LoadPe32(in.file, emu::kLoadAddress);
         const auto at = emu::FileOffsetOf(loaded, reloc_rva);
         Put32(in.file, *at, image_size);
       },
       "past the end of the image"},
      {"MapOfAnotherImage",
       [](Inputs& in) {
         const auto at = in.map.find("Preferred load address is ");
         in.map.replace(at + 26, 16, "0000000020000000");
         // Symbols below that base are left out: keep one above it.
         in.map += " 0001:00000000       _Stray                     0000000020000000     x:y\n";
       },
       "not this image's"},
      {"NotAMap", [](Inputs& in) { in.map = "hello\n"; }, "not an lld-link map"},
  };
}

class Pe32LoaderDamageTest : public testing::TestWithParam<Damage> {};

TEST_P(Pe32LoaderDamageTest, Load_DamagedInput_RefusedWithReason) {
  REQUIRE_IMAGE();
  Inputs in = ShippedInputs();
  GetParam().apply(in);
  try {
    emu::Pe32Module::FromBytes(in.file, in.map);
    FAIL() << "loaded";
  } catch (const emu::ImageError& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Damages, Pe32LoaderDamageTest, testing::ValuesIn(Damages()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Pe32LoaderTest, Load_NoMapBeside_RefusedWithReason) {
  REQUIRE_IMAGE();
  const std::string copy = testing::TempDir() + "/lonely.efi";
  std::ofstream(copy, std::ios::binary) << std::ifstream(ShippedImagePath(), std::ios::binary).rdbuf();
  try {
    emu::Pe32Module::Load(copy);
    FAIL() << "loaded";
  } catch (const emu::ImageError& e) {
    EXPECT_NE(std::string(e.what()).find("link map"), std::string::npos) << e.what();
  }
}

// The generic command set's record is data in the image: its program opcode
// changed from 0x02 to 0x32 must show on the wire.
TEST(DifferentialComparisonTest, Compare_MutatedImage_DifferencesFound) {
  REQUIRE_IMAGE();
  Inputs in = ShippedInputs();
  const auto loaded = emu::LoadPe32(in.file, emu::kLoadAddress);
  const uint32_t rva = emu::ParseLinkMap(in.map).Rva("gJedecGenericCommandSet");
  const auto at = emu::FileOffsetOf(loaded, rva);
  ASSERT_TRUE(at.has_value());
  ASSERT_EQ(in.file[*at], 0x02);
  in.file[*at] = 0x32;
  const auto mutant = emu::Pe32Module::FromBytes(in.file, in.map);
  EXPECT_NE(mutant->sha256(), ShippedImage()->sha256());

  Scenario scenario;
  scenario.run = [](emu::ModuleEngine& m, sim::Board&, std::vector<std::string>& r) {
    std::vector<uint8_t> data = Pattern(256, 1);
    uint32_t length = 256;
    r.push_back(std::to_string(m.ProgramFlash(0x10000, data.data(), &length, 0)));
  };
  const Observation host = Observe(scenario, Engine::kHost, nullptr);
  EXPECT_TRUE(Differences(host, Observe(scenario, Engine::kPe32, ShippedImage())).empty());
  const std::vector<std::string> found = Differences(host, Observe(scenario, Engine::kPe32, mutant));
  EXPECT_FALSE(found.empty());
  bool wire = false;
  for (const auto& d : found) wire = wire || d.rfind("wire log", 0) == 0;
  EXPECT_TRUE(wire) << "the changed opcode must show on the wire";
}

}  // namespace
}  // namespace emu_test
