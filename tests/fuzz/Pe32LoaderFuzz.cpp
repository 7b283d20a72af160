// Fuzz target: the PE32 image and its link map as flashsim --pe32 loads them
// (headers, section table, base relocations, the map text, the decoding of
// the code). The input is the image file, then "\n--map--\n" and the map text;
// without that line it is all image and the map is empty. The map is also
// parsed on its own, so that map text is explored whatever the image.
// Checked: nothing but an ImageError escapes, and its text is one line; an
// image that loads fits the emulator's room at the load address, has at most
// 96 sections, none over another or over the headers, every map symbol inside
// the image and every decoded instruction inside an executable section.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "emu/Emulator.h"
#include "emu/PeImage.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "pe32 loader fuzz: %s: %s\n", what, detail.c_str());
  std::abort();
}

void CheckRefusal(const emu::ImageError& error) {
  const std::string text = error.what();
  if (text.empty() || text.find('\n') != std::string::npos) Fail("a refusal is not one line", text);
}

uint32_t Mapped(const emu::PeSection& s) {
  return s.virtual_size != 0 ? s.virtual_size : s.raw_size;
}

void CheckLoaded(const emu::Pe32Module& module, const std::vector<uint8_t>& file) {
  const emu::LoadedImage& image = module.image();
  const uint64_t size = image.memory.size();
  if (size == 0 || size > emu::kImageRoom) Fail("image size", std::to_string(size));
  const uint32_t pe =
      file[0x3C] | (file[0x3D] << 8) | (file[0x3E] << 16) | (uint32_t{file[0x3F]} << 24);
  const uint32_t headers = file[pe + 84] | (file[pe + 85] << 8) | (file[pe + 86] << 16) |
                           (uint32_t{file[pe + 87]} << 24);
  if (image.sections.size() > 96) Fail("section count", std::to_string(image.sections.size()));
  std::vector<const emu::PeSection*> by_rva;
  for (const emu::PeSection& s : image.sections) {
    if (uint64_t{s.rva} + Mapped(s) > size) Fail("section past the image", s.name);
    if (Mapped(s) != 0) by_rva.push_back(&s);
  }
  std::sort(by_rva.begin(), by_rva.end(), [](auto* a, auto* b) { return a->rva < b->rva; });
  uint64_t end = headers;
  for (const emu::PeSection* s : by_rva) {
    if (s->rva < end) Fail("sections overlap", s->name);
    end = uint64_t{s->rva} + Mapped(*s);
  }
  for (const auto& [name, rva] : module.map().symbols)
    if (rva >= size) Fail("symbol past the image", name);
  if (module.map().Rva("FlashPeimEntry") != image.entry_rva) Fail("entry", "not the map's");
  for (const emu::SpecialSite& site : module.sites()) {
    const bool inside = std::any_of(image.sections.begin(), image.sections.end(), [&](auto& s) {
      return s.executable && site.rva >= s.rva &&
             uint64_t{site.rva} + site.length <= uint64_t{s.rva} + Mapped(s);
    });
    if (!inside) Fail("instruction outside the code", std::to_string(site.rva));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  static constexpr std::string_view kSeparator = "\n--map--\n";
  const size_t at = input.find(kSeparator);
  const std::string_view image_bytes = input.substr(0, at);
  const std::string map(at == std::string_view::npos ? std::string_view{}
                                                     : input.substr(at + kSeparator.size()));
  const std::vector<uint8_t> file(image_bytes.begin(), image_bytes.end());
  try {
    try {
      (void)emu::ParseLinkMap(map);
    } catch (const emu::ImageError& error) {
      CheckRefusal(error);
    }
    try {
      CheckLoaded(*emu::Pe32Module::FromBytes(file, map), file);
    } catch (const emu::ImageError& error) {
      CheckRefusal(error);
    }
  } catch (const std::exception& error) {
    Fail("an exception other than a refusal", error.what());
  }
  return 0;
}
