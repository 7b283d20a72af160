// PE32 loading, the lld-link map, and the module the emulator runs built of
// the two (named by its SHA-256, emu/Sha256.cpp).
#include "emu/PeImage.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include "emu/FfsFile.h"

namespace emu {
namespace {

constexpr uint16_t kMachineI386 = 0x014C;
constexpr uint16_t kPe32Magic = 0x010B;
// Counted from 0, eight bytes an entry, after the 96 fixed bytes of the optional header: this
// directory's RVA is at opt + 136 and its size at opt + 140.
constexpr uint32_t kBaseRelocationDirectory = 5;
constexpr uint16_t kRelocAbsolute = 0;
constexpr uint16_t kRelocHighLow = 3;
constexpr uint32_t kSectionExecutable = 0x20000000u;
// The Windows loader's limit, which linkers keep to; our image has four. It
// bounds the work a section table can ask of the load (each executable
// section is decoded from every symbol in it).
constexpr uint32_t kMaxSections = 96;

// Text from the file for a one-line message: bytes that are not printable
// ASCII shown as '?', and cut after `limit` characters.
std::string Shown(const std::string& text, size_t limit = 40) {
  std::string shown;
  // A byte of 0x80 or more fails one of the two tests whether char is signed or not. A text of 41
  // characters gives 40 and "...", one of 40 stays whole.
  for (char ch : text.substr(0, limit)) shown += ch >= 0x20 && ch < 0x7F ? ch : '?';
  return text.size() > limit ? shown + "..." : shown;
}

// The bytes a section takes in the image: its virtual size, or its raw size
// where a linker left the virtual size 0.
uint32_t MappedSize(const PeSection& section) {
  // The bounds check, the overlap check and the copy in LoadPe32 all measure a section through
  // this, so they agree on its extent.
  return section.virtual_size != 0 ? section.virtual_size : section.raw_size;
}

// Each byte of the image comes from one place: the headers or one section.
// A section placed over another or over the headers would have the load
// overwrite what the linker laid out, and its code decoded twice.
void RefuseOverlaps(const std::vector<PeSection>& sections, uint32_t headers_size) {
  // Sorted pointers leave the caller's sections in file order. Sections of no bytes are left out,
  // since they can overlap nothing.
  std::vector<const PeSection*> by_rva;
  for (const PeSection& section : sections)
    if (MappedSize(section) != 0) by_rva.push_back(&section);
  std::sort(by_rva.begin(), by_rva.end(),
            [](const PeSection* a, const PeSection* b) { return a->rva < b->rva; });
  const PeSection* previous = nullptr;
  for (const PeSection* section : by_rva) {
    // Only the lowest section needs the test against the headers: each later one must start at or
    // past the end of the one before it.
    if (previous == nullptr && section->rva < headers_size)
      throw ImageError("section " + Shown(section->name) + " at RVA " + Hex(section->rva) +
                       " overlaps the headers (" + Hex(headers_size) + " bytes)");
    // The sum cannot wrap, because LoadPe32 has already held each section's end to the image size.
    // After a section at 0x1000 of 0x1000 bytes, the next may start at 0x2000 but not at 0x1FFF.
    if (previous != nullptr && section->rva < previous->rva + MappedSize(*previous))
      throw ImageError("section " + Shown(section->name) + " at RVA " + Hex(section->rva) +
                       " overlaps section " + Shown(previous->name) + " at RVA " +
                       Hex(previous->rva));
    previous = section;
  }
}

// Bounds-checked little-endian reads of the file.
class Reader {
 public:
  // Holds a reference, not a copy: the byte vector must outlive the reader and keep its contents
  // meanwhile.
  explicit Reader(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  [[nodiscard]] bool Has(uint64_t offset, uint64_t length) const {
    // Compares the length with what is left after the offset, so that no sum of the two can
    // overflow.
    return offset <= bytes_.size() && length <= bytes_.size() - offset;
  }
  uint32_t U(uint64_t offset, unsigned width, const char* what) const {
    if (!Has(offset, width))
      throw ImageError("PE32 image truncated: " + std::string(what) + " at file offset " +
                       Hex(offset) + " is past the end of the file (" +
                       std::to_string(bytes_.size()) + " bytes)");
    uint32_t value = 0;
    // The lowest byte comes first: 4D 5A reads as 0x5A4D. The result has 32 bits, so width may be
    // at most 4.
    for (unsigned i = 0; i < width; ++i) value |= uint32_t{bytes_[offset + i]} << (8 * i);
    return value;
  }

 private:
  const std::vector<uint8_t>& bytes_;
};

// A hexadecimal number of 1 to 16 digits (lld-link writes 16) whose value
// fits 32 bits, or nothing.
std::optional<uint32_t> Hex32(const std::string& digits) {
  // Both tests come before std::stoull, which would throw on overlong or non-numeric text and
  // would accept a sign, leading blanks or "0x".
  if (digits.empty() || digits.size() > 16 ||
      digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    return std::nullopt;
  const uint64_t value = std::stoull(digits, nullptr, 16);
  if (value > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<uint32_t>(value);
}

std::vector<uint8_t> ReadFile(const std::string& path, const char* what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ImageError(std::string("cannot open the ") + what + " " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

// Works in three passes: headers and section table are checked against the file and the image
// size, then headers and raw data are copied to their RVAs, then the relocations are applied in
// the copy. The input bytes are never changed.
LoadedImage LoadPe32(const std::vector<uint8_t>& file, uint32_t load_address, uint32_t room) {
  const Reader in(file);
  if (in.U(0, 2, "DOS header") != 0x5A4D) throw ImageError("not a PE image: no MZ signature");
  const uint32_t pe = in.U(0x3C, 4, "PE header offset");
  if (in.U(pe, 4, "PE signature") != 0x00004550)
    throw ImageError("not a PE image: no PE signature at " + Hex(pe));
  // The COFF header follows the 4-byte signature and is 20 bytes long; the optional header starts
  // right after it.
  const uint32_t coff = pe + 4;
  const uint32_t machine = in.U(coff, 2, "machine");
  if (machine != kMachineI386)
    throw ImageError("wrong machine " + Hex(machine) + ": the emulator runs i386 (0x14c) images");
  const uint32_t section_count = in.U(coff + 2, 2, "section count");
  if (section_count > kMaxSections)
    throw ImageError("image has " + std::to_string(section_count) + " sections; at most " +
                     std::to_string(kMaxSections) + " are loaded");
  const uint32_t optional_size = in.U(coff + 16, 2, "optional header size");
  const uint32_t opt = coff + 20;
  if (in.U(opt, 2, "optional header magic") != kPe32Magic)
    throw ImageError("not a PE32 image: optional header magic is not 0x10b");
  // The fields read below reach up to opt + 95, and the data directories start at opt + 96.
  if (optional_size < 96) throw ImageError("optional header too small for PE32");

  LoadedImage image;
  image.load_address = load_address;
  image.entry_rva = in.U(opt + 16, 4, "entry point");
  image.linked_base = in.U(opt + 28, 4, "image base");
  const uint32_t image_size = in.U(opt + 56, 4, "image size");
  const uint32_t headers_size = in.U(opt + 60, 4, "headers size");
  const uint32_t directory_count = in.U(opt + 92, 4, "data directory count");
  if (image_size == 0) throw ImageError("image size is 0");
  if (image_size > room)
    throw ImageError("image size " + Hex(image_size) + " does not fit the " + Hex(room) +
                     " bytes of guest memory at " + Hex(load_address));
  // Summed in 64 bits, as a 32-bit sum would wrap and pass. An image that ends exactly at 4 GiB is
  // still accepted.
  if (uint64_t{load_address} + image_size > 0x100000000ull)
    throw ImageError("image does not fit below 4 GiB at the load address");
  if (image.entry_rva >= image_size) throw ImageError("entry point lies outside the image");
  // The headers are copied from the file to the start of the image, so their size has to fit both.
  if (headers_size > image_size || !in.Has(0, headers_size))
    throw ImageError("headers run past the image or the file");

  // Every section header is checked before anything is copied: the copies
  // then add up to no more than the image.
  const uint32_t table = opt + optional_size;
  for (uint32_t i = 0; i < section_count; ++i) {
    // The table starts where the optional header's declared size ends, and each section header
    // takes 40 bytes.
    const uint32_t header = table + i * 40;
    if (!in.Has(header, 40)) throw ImageError("PE32 image truncated: section table");
    PeSection section;
    // An 8-character name fills its field with no terminating zero, so the length is capped at 8.
    section.name.assign(reinterpret_cast<const char*>(&file[header]),
                        strnlen(reinterpret_cast<const char*>(&file[header]), 8));
    section.virtual_size = in.U(header + 8, 4, "section");
    section.rva = in.U(header + 12, 4, "section");
    section.raw_size = in.U(header + 16, 4, "section");
    section.raw_offset = in.U(header + 20, 4, "section");
    section.executable = (in.U(header + 36, 4, "section") & kSectionExecutable) != 0;
    if (uint64_t{section.rva} + MappedSize(section) > image_size)
      throw ImageError("section " + Shown(section.name) + " lies past the end of the image");
    // Raw data beyond the virtual size is file alignment padding; bytes of the
    // virtual size beyond the raw data stay zero (.bss).
    const uint32_t copy = std::min(section.raw_size, MappedSize(section));
    // A section with nothing to copy may hold any raw offset, since it is never used.
    if (copy != 0 && !in.Has(section.raw_offset, copy))
      throw ImageError("PE32 image truncated: section " + Shown(section.name) + " raw data at " +
                       Hex(section.raw_offset) + " runs past the end of the file");
    image.sections.push_back(std::move(section));
  }
  RefuseOverlaps(image.sections, headers_size);

  // Zeroing the whole image first gives the gaps between sections and the tails without raw data
  // their zeros.
  image.memory.assign(image_size, 0);
  std::memcpy(image.memory.data(), file.data(), headers_size);
  for (const PeSection& section : image.sections) {
    // With a virtual size of 0x1234 and a raw size of 0x1400, 0x1234 bytes are copied; with 0x1000
    // and 0x200, 0x200 are copied and the rest stays zero.
    const uint32_t copy = std::min(section.raw_size, MappedSize(section));
    if (copy != 0) std::memcpy(&image.memory[section.rva], &file[section.raw_offset], copy);
  }

  // This refusal holds at any load address, while a directory that is present but empty is
  // accepted when the image stays at its linked base.
  if (directory_count <= kBaseRelocationDirectory)
    throw ImageError("image has no base relocation directory: it cannot be moved");
  const uint32_t reloc_rva = in.U(opt + 96 + kBaseRelocationDirectory * 8, 4, "directory");
  const uint32_t reloc_size = in.U(opt + 100 + kBaseRelocationDirectory * 8, 4, "directory");
  if (reloc_size == 0 && load_address != image.linked_base)
    throw ImageError("image has no base relocations: it cannot be moved");
  // This bound also keeps the 32-bit sum for `end` below from wrapping.
  if (uint64_t{reloc_rva} + reloc_size > image_size)
    throw ImageError("base relocation directory lies past the end of the image");

  // A move downwards wraps modulo 2^32 and still adds up: from 0x10000000 to 0x00400000 the delta
  // is 0xF0400000, and 0x100003C7 plus that is 0x004003C7.
  const uint32_t delta = load_address - image.linked_base;
  // Copies the bytes because a relocated field need not be aligned. It checks no bounds: each
  // caller has made sure that four bytes are there.
  auto read32 = [&](uint32_t rva) {
    uint32_t v;
    std::memcpy(&v, &image.memory[rva], 4);
    return v;
  };
  uint32_t at = reloc_rva;
  const uint32_t end = reloc_rva + reloc_size;
  // The table is a run of blocks, each an 8-byte header and its 2-byte entries. Fewer than 8 bytes
  // left over at the end are ignored.
  while (at + 8 <= end) {
    const uint32_t page = read32(at);
    const uint32_t block = read32(at + 4);
    // The block size counts its own header. A size of 0 would keep the loop on the same block for
    // ever, and one past `end` would read entries from outside the directory.
    if (block < 8 || block > end - at)
      throw ImageError("base relocation block at RVA " + Hex(at) + " has a bad size " +
                       Hex(block));
    for (uint32_t e = at + 8; e + 2 <= at + block; e += 2) {
      // The top 4 bits are the type and the low 12 the offset in the page: 0x3004 is type 3 at
      // offset 4.
      const uint16_t entry = static_cast<uint16_t>(image.memory[e] | (image.memory[e + 1] << 8));
      const uint16_t type = entry >> 12;
      // An absolute entry is padding that fills out a block; it changes nothing and is not
      // counted.
      if (type == kRelocAbsolute) continue;
      if (type != kRelocHighLow)
        throw ImageError("base relocation type " + std::to_string(type) + " at RVA " + Hex(e) +
                         " is not one a PE32 image uses");
      // The page comes unchecked from the file, so the sum is made in 64 bits, where it cannot
      // wrap back into the image.
      const uint64_t target = uint64_t{page} + (entry & 0xFFFu);
      if (target + 4 > image_size)
        throw ImageError("base relocation at " + Hex(target) + " lies past the end of the image");
      const uint32_t value = read32(static_cast<uint32_t>(target)) + delta;
      std::memcpy(&image.memory[target], &value, 4);
      ++image.relocations_applied;
    }
    at += block;
  }
  return image;
}

std::optional<uint32_t> LinkMap::FindRva(const std::string& name) const {
  // Tries the C++ form first, then the C form, then the name as given: "?FlashPeimEntry@@",
  // "_FlashPeimEntry", "FlashPeimEntry". The first hit wins.
  for (const std::string& key : {"?" + name + "@@", "_" + name, name}) {
    // The test is on the key, so a name passed with its own leading '?' is also matched by prefix
    // on the last turn.
    if (key.front() == '?') {
      // C++ names carry their type after "@@": take the one symbol of that name.
      auto it = symbols.lower_bound(key);
      if (it != symbols.end() && it->first.compare(0, key.size(), key) == 0) return it->second;
    } else if (auto it = symbols.find(key); it != symbols.end()) {
      return it->second;
    }
  }
  return std::nullopt;
}

uint32_t LinkMap::Rva(const std::string& name) const {
  // Tests whether a value is present, not whether it is zero, so a symbol at RVA 0 counts as
  // found.
  if (auto rva = FindRva(name)) return *rva;
  throw ImageError("the link map has no symbol " + name);
}

// Reads line by line and skips what does not have the shape of a symbol line. The preferred base
// has to come before the symbols, as each address is turned into an RVA as it is read.
LinkMap ParseLinkMap(const std::string& text) {
  LinkMap map;
  bool have_base = false;
  std::istringstream lines(text);
  std::string line;
  for (unsigned number = 1; std::getline(lines, line); ++number) {
    const std::string where = "link map line " + std::to_string(number) + ": ";
    static const std::string kBase = "Preferred load address is ";
    if (auto at = line.find(kBase); at != std::string::npos) {
      std::string value = line.substr(at + kBase.size());
      // Drops the carriage return of a CRLF file too. If nothing but blanks is left, npos + 1 is
      // 0, the whole value is erased and Hex32 refuses it.
      value.erase(value.find_last_not_of(" \t\r") + 1);
      const std::optional<uint32_t> base = Hex32(value);
      if (!base)
        throw ImageError(where + "the preferred load address \"" + Shown(value) +
                         "\" is not a 32-bit hexadecimal address");
      map.preferred_base = *base;
      have_base = true;
      continue;
    }
    // " 0001:000001a7       _FlashPeimEntry            00000000100003c7     lib:obj"
    std::istringstream fields(line);
    std::string section, name, address;
    if (!(fields >> section >> name >> address)) continue;
    // Keeps lines like the example: "0001:000001a7" has 13 characters with the colon at index 4,
    // and the address has 16 digits. Column headings and other text drop out here.
    if (section.size() != 13 || section[4] != ':' || address.size() != 16) continue;
    if (address.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) continue;
    const uint64_t va = std::stoull(address, nullptr, 16);  // 16 hex digits: cannot overflow
    // An address below the base has no RVA, and the unsigned subtraction would wrap. The example's
    // 0x100003c7 with a base of 0x10000000 gives 0x3c7.
    if (!have_base || va < map.preferred_base) continue;
    if (va - map.preferred_base > 0xFFFFFFFFu)
      throw ImageError(where + Shown(name) + " at " + Hex(va) +
                       " lies 4 GiB or more past the preferred load address");
    // emplace keeps the first address when a name occurs again, as static symbols of different
    // objects can.
    map.symbols.emplace(name, static_cast<uint32_t>(va - map.preferred_base));
  }
  if (!have_base) throw ImageError("not an lld-link map: no preferred load address");
  if (map.symbols.empty()) throw ImageError("the link map lists no symbols");
  return map;
}

void CheckMapMatchesImage(const LinkMap& map, const LoadedImage& image) {
  if (map.preferred_base != image.linked_base)
    throw ImageError("the link map is not this image's: preferred base " +
                     Hex(map.preferred_base) + ", image base " + Hex(image.linked_base));
  const uint32_t entry = map.Rva("FlashPeimEntry");
  if (entry != image.entry_rva)
    throw ImageError("the link map is not this image's: FlashPeimEntry at RVA " + Hex(entry) +
                     ", image entry at RVA " + Hex(image.entry_rva));
  // Beyond the base and entry checks, each symbol must index a byte of the image, since FromBytes
  // hands these RVAs to the decoder as restart points.
  for (const auto& [name, rva] : map.symbols)
    if (rva >= image.memory.size())
      throw ImageError("the link map is not this image's: " + Shown(name) + " lies past the image");
}

std::optional<uint32_t> FileOffsetOf(const LoadedImage& image, uint32_t rva) {
  // Subtracts before comparing, so nothing overflows. With rva 0x1000 and raw offset 0x400, RVA
  // 0x1010 is at 0x410. An RVA in the headers or in a zero-filled tail has no offset.
  for (const PeSection& s : image.sections)
    if (rva >= s.rva && rva - s.rva < s.raw_size) return s.raw_offset + (rva - s.rva);
  return std::nullopt;
}

std::string Hex(uint64_t value) {
  // Room for "0x", 16 digits and the terminating zero, 19 characters in all.
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// ---- The module the emulator runs ------------------------------------------

std::string Pe32Module::MapPathBeside(const std::string& image_path) {
  const auto slash = image_path.find_last_of('/');
  const auto dot = image_path.find_last_of('.');
  // A dot counts only in the last path component: "out/flash.ffs" gives "out/flash.map", but
  // "build.d/flash" gives "build.d/flash.map".
  return (dot != std::string::npos && (slash == std::string::npos || dot > slash))
             ? image_path.substr(0, dot) + ".map"
             : image_path + ".map";
}

const LinkMap& Pe32Module::map() const {
  if (!map_)
    throw ImageError("the link map " +
                     (map_path_.empty() ? std::string("of the image") : map_path_) +
                     " is missing: the module's globals and device record are found through it");
  return *map_;
}

std::shared_ptr<const Pe32Module> Pe32Module::Load(const std::string& image_path,
                                                   std::string map_path) {
  // Noted before the default path is filled in, because only a map the caller named is an error
  // when it cannot be opened.
  const bool map_beside = map_path.empty();
  if (map_beside) map_path = MapPathBeside(image_path);
  std::vector<uint8_t> file = ReadFile(image_path, "image");
  // An .ffs is taken apart first: its PE32 section is the image, and the map
  // beside the .ffs (the build writes both from one stem) is that image's.
  if (!LooksLikePeImage(file)) {
    try {
      // From here on `file` holds the PE32 section alone, so the hash and the load in FromBytes do
      // not see the wrapper.
      file = Pe32OfFfs(file);
    } catch (const ImageError& error) {
      throw ImageError(std::string("neither a PE image (no MZ signature) nor a PEIM file: ") +
                       error.what());
    }
  }
  std::optional<std::string> map_text;
  if (std::ifstream map_in(map_path); map_in)
    map_text.emplace(std::istreambuf_iterator<char>(map_in), std::istreambuf_iterator<char>());
  else if (!map_beside)
    throw ImageError("cannot open the link map " + map_path);
  return FromBytes(std::move(file), map_text, map_path);
}

std::shared_ptr<const Pe32Module> Pe32Module::FromBytes(std::vector<uint8_t> file,
                                                        const std::optional<std::string>& map_text,
                                                        const std::string& map_path) {
  // Filled in here and returned as a pointer to const, so its sharers cannot alter it through that
  // pointer. If a step throws, no half-built module gets out.
  auto module = std::make_shared<Pe32Module>();
  module->map_path_ = map_path;
  module->image_ = LoadPe32(file, kLoadAddress, kImageRoom);
  // The decoder's sweep restarts at every symbol of the map; without one it
  // has the entry point alone, and must keep its place through the whole of
  // each code section (an opcode it cannot decode still stops the load).
  std::vector<uint32_t> restarts{module->image_.entry_rva};
  if (map_text) {
    module->map_ = ParseLinkMap(*map_text);
    CheckMapMatchesImage(*module->map_, module->image_);
    // Added in name order, not address order, and the entry point is in the list twice, as
    // CheckMapMatchesImage has just required its symbol to match.
    for (const auto& [name, rva] : module->map_->symbols) restarts.push_back(rva);
  }
  // Hashes the file's bytes, not the relocated memory, so the name does not depend on the load
  // address.
  module->sha256_ = Sha256Hex(file);
  for (const PeSection& section : module->image_.sections) {
    if (!section.executable) continue;
    // Decodes only bytes that came from the file: neither the padding past the virtual size nor
    // the zero-filled tail past the raw data.
    const uint32_t length = section.virtual_size != 0 ? std::min(section.virtual_size,
                                                                 section.raw_size)
                                                      : section.raw_size;
    // Image memory is indexed by RVA, so the section's bounds serve directly. The code is decoded
    // after relocation, as the guest will run it.
    auto found = FindSpecialInstructions(module->image_.memory, section.rva,
                                         section.rva + length, restarts);
    module->sites_.insert(module->sites_.end(), found.begin(), found.end());
  }
  return module;
}

}  // namespace emu
