// flashsim --pe32 given a PEIM firmware file (.ffs): it runs the PE32 section,
// with the map beside the .ffs, as it runs the .efi; and a damaged or foreign
// file is refused in one line before anything runs.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "Differential.h"
#include "tools/FlashsimProcess.h"

namespace emu_test {
namespace {

using flashsim_test::RunFlashsim;

// These 18 bytes make a 22-byte section once AppendSection puts its 4-byte header in front.
// kPe32Section and the offsets in the Damages messages depend on that length.
constexpr uint8_t kDepex[] = {0x02, 0x3D, 0x64, 0x94, 0xF8, 0x49, 0xC4, 0xD1, 0x42,
                              0x8E, 0xA8, 0x85, 0xBD, 0xD8, 0xC6, 0x5B, 0xDE, 0x08};
// The depex section starts at 24 and ends at 24 + 22 = 46. AppendSection pads that to 48, the 0x30
// seen in the expected messages.
constexpr size_t kPe32Section = 24 + 24;  // after the header and the 22-byte depex section, aligned

// Padding goes in before a section, never after it, so each one starts at a multiple of 4 from the
// file's start and the last one ends the file unpadded.
void AppendSection(std::vector<uint8_t>& f, uint8_t type, const uint8_t* body, size_t size) {
  while (f.size() % 4 != 0) f.push_back(0);
  // The stated size counts the 4-byte header and is stored in 24 bits, low byte first, so the
  // depex section states 22.
  const uint32_t total = static_cast<uint32_t>(size + 4);
  f.insert(f.end(), {static_cast<uint8_t>(total), static_cast<uint8_t>(total >> 8),
                     static_cast<uint8_t>(total >> 16), type});
  f.insert(f.end(), body, body + size);
}

// The size and both checksums as the packaging writes them.
void Seal(std::vector<uint8_t>& f) {
  // The file must already hold its 24-byte header. The size bytes are set first because the header
  // checksum covers them.
  const size_t size = f.size();
  f[20] = static_cast<uint8_t>(size);
  f[21] = static_cast<uint8_t>(size >> 8);
  f[22] = static_cast<uint8_t>(size >> 16);
  // Both checksum bytes count as zero in the header sum, so the data checksum can be filled in
  // afterwards without upsetting it. Byte 23 is left out of the loop as well.
  f[16] = f[17] = 0;
  uint8_t sum = 0;
  for (size_t i = 0; i < 23; ++i) sum = static_cast<uint8_t>(sum + f[i]);
  // The negated sum brings the covered bytes to zero modulo 256: a sum of 0xBE stores 0x42.
  f[16] = static_cast<uint8_t>(-sum);
  uint8_t data = 0;
  for (size_t i = 24; i < size; ++i) data = static_cast<uint8_t>(data + f[i]);
  f[17] = static_cast<uint8_t>(-data);
}

// A PEIM file of the shipped image: a dependency section, then the PE32 one.
std::vector<uint8_t> ShippedFfs() {
  std::ifstream in(ShippedImagePath(), std::ios::binary);
  const std::vector<uint8_t> pe32{std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()};
  std::vector<uint8_t> f(24, 0);
  for (int i = 0; i < 16; ++i) f[i] = static_cast<uint8_t>(0x30 + i);
  f[18] = 0x06;  // PEIM
  f[19] = 0x40;  // data checksum
  f[23] = 0xF8;  // valid
  AppendSection(f, 0x1B, kDepex, sizeof kDepex);
  AppendSection(f, 0x10, pe32.data(), pe32.size());
  Seal(f);
  return f;
}

std::string MapText() {
  const std::string image = ShippedImagePath();
  // Dropping the four characters of the image's extension gives the path of the map beside it.
  return flashsim_test::ReadText(image.substr(0, image.size() - 4) + ".map");
}

TEST(FlashsimFfsTest, FfsWithMapBeside_SameRunsAsTheEfi) {
  std::string why;
  if (ShippedImage(&why) == nullptr) GTEST_SKIP() << why;
  flashsim_test::ScratchDir dir;
  flashsim_test::WriteBytes(dir.path("Peim.ffs"), ShippedFfs());
  // The temporary stream closes at the end of this statement, so the map is complete on disk
  // before flashsim starts.
  std::ofstream(dir.path("Peim.map")) << MapText();
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"boot", "--json"}, {"read", "0xFF000100", "0x40", "--memory", "--json"}}) {
    SCOPED_TRACE(args.front());
    std::vector<std::string> efi = args, ffs = args;
    efi.insert(efi.end(), {"--pe32", ShippedImagePath()});
    ffs.insert(ffs.end(), {"--pe32", dir.path("Peim.ffs")});
    const auto e = RunFlashsim(efi);
    const auto f = RunFlashsim(ffs);
    ASSERT_EQ(f.exit_status, 0) << f.err;
    EXPECT_EQ(e.json(), f.json());  // the hash too: it is the PE32 image's
  }
}

struct Damage {
  const char* name;
  // Edits the sealed file in place and may change its length.
  std::function<void(std::vector<uint8_t>&)> apply;
  // True where a checksum would otherwise be refused before the intended fault is reached; false
  // where the stale size or checksum is itself the fault, or the file is too short for Seal.
  bool reseal;  // sizes and checksums made right again after the damage
  const char* message;
};

std::vector<Damage> Damages() {
  return {
      {"Text",
       [](auto& f) {
         f.assign({'h', 'e', 'l', 'l', 'o', '\n'});
       },
       false, "neither a PE image (no MZ signature) nor a PEIM file: shorter (6 bytes)"},
      {"HeaderChecksum", [](auto& f) { f[3] ^= 1; }, false, "header checksum wrong"},
      {"Truncated", [](auto& f) { f.resize(f.size() - 1); }, false, "does not fit the"},
      {"TrailingBytes", [](auto& f) { f.insert(f.end(), 8, 0xFF); }, false,
       "8 bytes past the size its header states"},
      {"NotAPeim", [](auto& f) { f[18] = 0x07; }, true, "type 0x7 is not a PEIM"},
      {"DataChecksum", [](auto& f) { f[kPe32Section + 100] ^= 1; }, false, "data checksum wrong"},
      {"SectionPastFile", [](auto& f) { f[kPe32Section + 2] = 0x10; }, true,
       "section at 0x30 has size 0x10"},
      {"SectionSizeZero", [](auto& f) { f[24] = f[25] = f[26] = 0; }, true,
       "section at 0x18 has size 0x0"},
      {"ExtendedSizeTruncated",
       [](auto& f) {
         // Leaves 6 bytes of the section. A size of 0xFFFFFF announces an extended header of 8
         // bytes, so the header itself is cut off.
         f.resize(kPe32Section + 6);
         f[kPe32Section] = f[kPe32Section + 1] = f[kPe32Section + 2] = 0xFF;
       },
       true, "extended section header at 0x30 runs past"},
      {"NoPe32Section", [](auto& f) { f[kPe32Section + 3] = 0x19; }, true, "no PE32 section"},
      {"TwoPe32Sections", [](auto& f) { f[27] = 0x10; }, true, "a second PE32 section at 0x30"},
      {"Pe32SectionNotAnImage", [](auto& f) { f[kPe32Section + 4] = 'X'; }, true,
       "no MZ signature"},
  };
}

class FlashsimFfsDamageTest : public testing::TestWithParam<Damage> {};

TEST_P(FlashsimFfsDamageTest, Boot_DamagedFfs_OneLineUsageError) {
  std::string why;
  if (ShippedImage(&why) == nullptr) GTEST_SKIP() << why;
  std::vector<uint8_t> ffs = ShippedFfs();
  GetParam().apply(ffs);
  // Resealing has to follow the damage, since it recomputes the size and sums from the altered
  // bytes.
  if (GetParam().reseal) Seal(ffs);
  flashsim_test::ScratchDir dir;
  flashsim_test::WriteBytes(dir.path("hostile.ffs"), ffs);
  // With a good map in place, a missing map cannot be the reason for the refusal.
  std::ofstream(dir.path("hostile.map")) << MapText();
  const auto run = RunFlashsim({"boot", "--pe32", dir.path("hostile.ffs")});
  EXPECT_EQ(run.exit_status, 2) << run.err;
  EXPECT_EQ(run.err_lines(), 1u) << run.err;
  EXPECT_NE(run.err.find(GetParam().message), std::string::npos) << run.err;
  // Empty standard output shows that no report was begun before the refusal.
  EXPECT_TRUE(run.out.empty()) << run.out;
}

// The names become part of the gtest test names, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Damages, FlashsimFfsDamageTest, testing::ValuesIn(Damages()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace emu_test
