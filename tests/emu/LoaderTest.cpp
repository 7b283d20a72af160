// The loader on the shipped image and on damaged copies of it, and the
// comparison itself on a mutant: an image with one constant changed must not
// pass for the host build.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>

#include "Differential.h"
#include "tools/FlashsimProcess.h"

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
void Put16(std::vector<uint8_t>& f, size_t at, uint16_t v) { std::memcpy(&f[at], &v, 2); }
uint32_t PeHeader(const std::vector<uint8_t>& f) { return U32(f, 0x3C); }
uint32_t OptionalHeader(const std::vector<uint8_t>& f) { return PeHeader(f) + 24; }
// File offset of section `i`'s header.
uint32_t SectionHeader(const std::vector<uint8_t>& f, unsigned i) {
  return OptionalHeader(f) + f[PeHeader(f) + 20] + (f[PeHeader(f) + 21] << 8) + i * 40;
}

std::string MapLine(const char* name, uint64_t va) {
  char line[96];
  std::snprintf(line, sizeof line, " 0001:00000000       %-26s %016llx     x:y\n", name,
                static_cast<unsigned long long>(va));
  return line;
}

// A loadable image made of bytes, and its map: `count` data sections of 0x20
// bytes, one after the other behind the headers, the entry at the first; linked
// at the load address, so that it needs no relocation. The map's preferred
// load address is on line 1, FlashPeimEntry on line 2.
Inputs BuiltInputs(unsigned count) {
  const uint32_t opt = 0x58;
  const uint32_t table = opt + 0xE0;
  const uint32_t headers = (table + count * 40 + 31) & ~31u;
  std::vector<uint8_t> f(headers + count * 0x20, 0);
  f[0] = 'M';
  f[1] = 'Z';
  Put32(f, 0x3C, 0x40);
  Put32(f, 0x40, 0x4550);
  Put16(f, 0x44, 0x14C);
  Put16(f, 0x46, static_cast<uint16_t>(count));
  Put16(f, 0x54, 0xE0);
  Put16(f, opt, 0x10B);
  Put32(f, opt + 16, headers);
  Put32(f, opt + 28, emu::kLoadAddress);
  Put32(f, opt + 56, static_cast<uint32_t>(f.size()));
  Put32(f, opt + 60, headers);
  Put32(f, opt + 92, 16);
  for (unsigned i = 0; i < count; ++i) {
    const uint32_t at = table + i * 40;
    std::memcpy(&f[at], ".data", 5);
    Put32(f, at + 8, 0x20);
    Put32(f, at + 12, headers + i * 0x20);
    Put32(f, at + 16, 0x20);
    Put32(f, at + 20, headers + i * 0x20);
    Put32(f, at + 36, 0xC0000040);
  }
  return {f, " Preferred load address is 0000000000400000\n" +
                 MapLine("_FlashPeimEntry", emu::kLoadAddress + headers)};
}

void SetImageSize(Inputs& in, uint32_t size) { Put32(in.file, OptionalHeader(in.file) + 56, size); }
void SetMapBase(Inputs& in, const std::string& value) {
  const std::string key = "Preferred load address is ";
  const auto at = in.map.find(key) + key.size();
  in.map.replace(at, in.map.find('\n', at) - at, value);
}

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

// Each case starts from the shipped image and its map, or from BuiltInputs.
struct Damage {
  const char* name;
  std::function<void(Inputs&)> apply;
  const char* message;  // part of the error text
  bool shipped = true;
};

void PrintTo(const Damage& damage, std::ostream* out) { *out << damage.name; }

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
         const auto loaded = emu::LoadPe32(in.file, emu::kLoadAddress, emu::kImageRoom);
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
      // A far jump through a register, which no processor runs and unicorn
      // aborts translating: refused where the sweep meets it.
      {"FarJumpThroughRegister",
       [](Inputs& in) {
         const auto loaded = emu::LoadPe32(in.file, emu::kLoadAddress, emu::kImageRoom);
         const auto at = emu::FileOffsetOf(loaded, emu::ParseLinkMap(in.map).Rva("FlashPeimEntry"));
         in.file[*at] = 0xFF;
         in.file[*at + 1] = 0xE8;
       },
       "cannot decode the instruction at RVA"},
      {"NotAMap", [](Inputs& in) { in.map = "hello\n"; }, "not an lld-link map"},

      // SizeOfImage past what the guest has for the image at the load address
      // (12 MiB, up to the scratch memory for call arguments): past the end of
      // RAM, a region unicorn refuses, all of RAM, one byte over.
      {"ImageSizePastRam", [](Inputs& in) { SetImageSize(in, 0x3C00001); }, "does not fit"},
      {"ImageSizeUnmappable", [](Inputs& in) { SetImageSize(in, 0x3BFF001); }, "does not fit"},
      {"ImageSizeAllOfRam", [](Inputs& in) { SetImageSize(in, 0x4000000); }, "does not fit"},
      {"ImageSizeOverScratch", [](Inputs& in) { SetImageSize(in, 0xC00001); }, "does not fit"},

      // Sections: each byte of the image has one source, and a linker writes
      // no more than 96 of them.
      {"RdataInsideText",
       [](Inputs& in) {
         const uint32_t text_rva = U32(in.file, SectionHeader(in.file, 0) + 12);
         Put32(in.file, SectionHeader(in.file, 1) + 12, text_rva + 0x10);
       },
       "overlaps section .text"},
      {"SectionsOverlap",
       [](Inputs& in) {
         in = BuiltInputs(3);
         // The third section listed before the second ends.
         Put32(in.file, SectionHeader(in.file, 2) + 12,
               U32(in.file, SectionHeader(in.file, 1) + 12) + 0x1F);
       },
       "overlaps section", false},
      {"SectionOverHeaders",
       [](Inputs& in) {
         in = BuiltInputs(1);
         std::memcpy(&in.file[SectionHeader(in.file, 0)], "a\nb", 3);  // refused in one line
         Put32(in.file, SectionHeader(in.file, 0) + 12, 0x100);
       },
       "overlaps the headers", false},
      {"NinetySevenSections", [](Inputs& in) { in = BuiltInputs(97); }, "97 sections", false},

      // The map's values, with the line they are on.
      {"MapBaseNotHex", [](Inputs& in) { SetMapBase(in, "zz"); }, "link map line 5:"},
      {"MapBaseEmpty",
       [](Inputs& in) {
         in = BuiltInputs(1);
         SetMapBase(in, "");
       },
       "link map line 1:", false},
      {"MapBaseSeventeenDigits",
       [](Inputs& in) {
         in = BuiltInputs(1);
         SetMapBase(in, "10000000000400000");
       },
       "link map line 1:", false},
      {"MapBasePast32Bits",  // would read as the load address, its top bits dropped
       [](Inputs& in) {
         in = BuiltInputs(1);
         SetMapBase(in, "0000000100400000");
       },
       "link map line 1:", false},
      {"MapSymbol4GiBPastBase",  // would read as RVA 0
       [](Inputs& in) {
         in = BuiltInputs(1);
         in.map += MapLine("_Far", 0x100400000ull);
       },
       "link map line 3: _Far", false},
  };
}

Inputs DamagedInputs(const Damage& damage) {
  Inputs in = damage.shipped ? ShippedInputs() : Inputs{};
  damage.apply(in);
  return in;
}

class Pe32LoaderDamageTest : public testing::TestWithParam<Damage> {};

TEST_P(Pe32LoaderDamageTest, Load_DamagedInput_RefusedWithReason) {
  if (GetParam().shipped) REQUIRE_IMAGE();
  const Inputs in = DamagedInputs(GetParam());
  try {
    emu::Pe32Module::FromBytes(in.file, in.map);
    FAIL() << "loaded";
  } catch (const emu::ImageError& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find(GetParam().message), std::string::npos) << what;
    EXPECT_EQ(what.find('\n'), std::string::npos) << what;
  }
}

// flashsim reports the refusal as a usage error: one line, exit status 2.
TEST_P(Pe32LoaderDamageTest, Flashsim_DamagedImage_OneLineUsageError) {
  if (GetParam().shipped) REQUIRE_IMAGE();
  const Inputs in = DamagedInputs(GetParam());
  flashsim_test::ScratchDir dir;
  flashsim_test::WriteBytes(dir.path("hostile.efi"), in.file);
  std::ofstream(dir.path("hostile.map"), std::ios::binary) << in.map;
  const auto run = flashsim_test::RunFlashsim({"boot", "--pe32", dir.path("hostile.efi")});
  EXPECT_EQ(run.exit_status, 2) << run.err;
  EXPECT_EQ(run.err_lines(), 1u) << run.err;
  EXPECT_NE(run.err.find("--pe32"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(GetParam().message), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Damages, Pe32LoaderDamageTest, testing::ValuesIn(Damages()),
                         [](const auto& info) { return std::string(info.param.name); });

// The limits are not tighter than they say: 96 sections load, and an image
// that takes all of its room maps and boots as the shipped one does.
TEST(Pe32LoaderTest, Load_NinetySixSections_Loaded) {
  const Inputs in = BuiltInputs(96);
  EXPECT_EQ(emu::Pe32Module::FromBytes(in.file, in.map)->image().sections.size(), 96u);
}

TEST(Pe32LoaderTest, Load_ImageFillingItsRoom_BootsAsTheHostBuild) {
  REQUIRE_IMAGE();
  Inputs in = ShippedInputs();
  SetImageSize(in, 0xC00000);
  const auto image = emu::Pe32Module::FromBytes(in.file, in.map);
  ASSERT_EQ(image->image().memory.size(), 0xC00000u);
  Scenario scenario;
  scenario.run = [](engine::ModuleEngine& m, sim::Board&, std::vector<std::string>& r) {
    std::vector<uint8_t> data = Pattern(256, 1);
    uint32_t length = 256;
    r.push_back(std::to_string(m.ProgramFlash(0x10000, data.data(), &length, 0)));
  };
  const std::vector<std::string> differences = Differences(
      Observe(scenario, Engine::kHost, nullptr), Observe(scenario, Engine::kPe32, image));
  for (const std::string& d : differences) ADD_FAILURE() << "host vs pe32: " << d;
}

// lld-link on Windows ends its lines with CR LF.
TEST(Pe32LoaderTest, ParseLinkMap_CrLfLines_BaseAndSymbolsRead) {
  const emu::LinkMap map = emu::ParseLinkMap(
      " Preferred load address is 0000000010000000\r\n"
      " 0001:000001a7       _FlashPeimEntry            00000000100003c7     lib:obj\r\n");
  EXPECT_EQ(map.preferred_base, 0x10000000u);
  EXPECT_EQ(map.Rva("FlashPeimEntry"), 0x3C7u);
}

// Without the map the image loads and decodes from its entry alone, to the
// same sites; what is found by a symbol is refused, naming the missing map.
TEST(Pe32LoaderTest, Load_NoMapBeside_SameSitesSymbolsRefusedWithReason) {
  REQUIRE_IMAGE();
  const std::string copy = testing::TempDir() + "/lonely.efi";
  std::ofstream(copy, std::ios::binary)
      << std::ifstream(ShippedImagePath(), std::ios::binary).rdbuf();
  const auto lonely = emu::Pe32Module::Load(copy);
  EXPECT_FALSE(lonely->has_map());
  EXPECT_EQ(lonely->EntryAddress(), ShippedImage()->Address("FlashPeimEntry"));
  ASSERT_EQ(lonely->sites().size(), ShippedImage()->sites().size());
  for (size_t i = 0; i < lonely->sites().size(); ++i) {
    EXPECT_EQ(lonely->sites()[i].rva, ShippedImage()->sites()[i].rva);
    EXPECT_EQ(lonely->sites()[i].kind, ShippedImage()->sites()[i].kind);
  }
  try {
    (void)lonely->Address("gSpiFlashDevice");
    FAIL() << "found without a map";
  } catch (const emu::ImageError& e) {
    EXPECT_NE(std::string(e.what()).find("link map " + testing::TempDir() + "/lonely.map"),
              std::string::npos)
        << e.what();
  }
  // A map named by path must be there.
  EXPECT_THROW(emu::Pe32Module::Load(copy, copy + ".nothing"), emu::ImageError);
}

// The generic command set's record is data in the image: its program opcode
// changed from 0x02 to 0x32 must show on the wire.
TEST(DifferentialComparisonTest, Compare_MutatedImage_DifferencesFound) {
  REQUIRE_IMAGE();
  Inputs in = ShippedInputs();
  const auto loaded = emu::LoadPe32(in.file, emu::kLoadAddress, emu::kImageRoom);
  const uint32_t rva = emu::ParseLinkMap(in.map).Rva("gJedecGenericCommandSet");
  const auto at = emu::FileOffsetOf(loaded, rva);
  ASSERT_TRUE(at.has_value());
  ASSERT_EQ(in.file[*at], 0x02);
  in.file[*at] = 0x32;
  const auto mutant = emu::Pe32Module::FromBytes(in.file, in.map);
  EXPECT_NE(mutant->sha256(), ShippedImage()->sha256());

  Scenario scenario;
  scenario.run = [](engine::ModuleEngine& m, sim::Board&, std::vector<std::string>& r) {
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

// The primitives served at their entries are the image's code once the hooks
// are off: each turned into a bare RET is unseen with the hooks on and seen
// with them off, and the image as shipped gives the host build's figures
// either way.
TEST(EntryHooksTest, HooksOff_PrimitivesRunAsImageCode) {
  REQUIRE_IMAGE();
  Scenario reads;
  reads.run = [](engine::ModuleEngine& m, sim::Board&, std::vector<std::string>& r) {
    std::vector<uint8_t> bytes(200, 0x5A);
    uint32_t length = 200;
    m.ReadFlash(0xFF000010u, bytes.data(), &length, 1);
    r.push_back(std::to_string(bytes.front()) + " " + std::to_string(bytes.back()));
  };
  reads.prepare = [](sim::Board& b) {
    const std::vector<uint8_t> pattern = Pattern(0x1000, 3);
    std::copy(pattern.begin(), pattern.end(), b.flash().contents().begin());
  };
  Scenario erase;  // a block that is not blank: busy polls with stalls between
  erase.prepare = [](sim::Board& b) {
    const std::vector<uint8_t> pattern = Pattern(0x1000, 4);
    std::copy(pattern.begin(), pattern.end(), b.flash().contents().begin() + 0x10000);
  };
  erase.run = [](engine::ModuleEngine& m, sim::Board&, std::vector<std::string>& r) {
    r.push_back(std::to_string(m.EraseRange(0x10000, 0x1000, 0)));
  };
  Scenario program;  // a command's FIFO load: the bytes land in the part
  program.run = [](engine::ModuleEngine& m, sim::Board& b, std::vector<std::string>& r) {
    std::vector<uint8_t> bytes = Pattern(100, 6);
    uint32_t length = 100;
    r.push_back(std::to_string(m.ProgramFlash(0x2010, bytes.data(), &length, 0)));
    r.push_back(std::to_string(b.flash().contents()[0x2010 + 99]));
  };
  const struct {
    const char* primitive;
    const Scenario& scenario;
  } cases[] = {{"?ReadPhysicalMemory@@YAXIPAXI@Z", reads},
               {"?MmioWriteBytes@@YAXIPBEI@Z", program},
               {"?MmioReadBytes@@YAXIPAEI@Z", reads},  // the boot's ID read
               {"?SpinUntilTscAfter@@YAX_K@Z", erase},
               {"?WaitForPartReady@@YAIIEEPAI@Z", erase},
               {"?WaitForCommandCompletion@@YAEXZ", erase}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.primitive);
    Inputs in = ShippedInputs();
    const auto loaded = emu::LoadPe32(in.file, emu::kLoadAddress, emu::kImageRoom);
    const auto at = emu::FileOffsetOf(loaded, emu::ParseLinkMap(in.map).Rva(c.primitive));
    ASSERT_TRUE(at.has_value());
    // A RET at the entry: the entry's block is translated from its first
    // byte, so what is left of the first instruction is never decoded.
    in.file[*at] = 0xC3;
    const auto mutant = emu::Pe32Module::FromBytes(in.file, in.map);

    const Observation host = Observe(c.scenario, Engine::kHost, nullptr);
    for (const bool hooks : {true, false}) {
      SCOPED_TRACE(hooks ? "hooks on" : "hooks off");
      const emu::EmulatorOptions options{.entry_hooks = hooks};
      EXPECT_EQ(Differences(host, Observe(c.scenario, Engine::kPe32, ShippedImage(), options)),
                std::vector<std::string>{});
      EXPECT_EQ(Differences(host, Observe(c.scenario, Engine::kPe32, mutant, options)).empty(),
                hooks);
    }
  }
}

}  // namespace
}  // namespace emu_test
