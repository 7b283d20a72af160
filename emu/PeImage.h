// The shipped firmware image as the emulator loads it: the PE32 file checked
// and laid out at a load address of our choosing (sections at their virtual
// addresses, the virtual size past the raw data zero-filled, base relocations
// applied), and the link map lld-link writes beside it, which names the
// module's globals and functions.
//
// Every damaged input is refused with an ImageError whose text says what is
// wrong and where: a loader that guessed would run a different program.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "emu/X86Decode.h"

namespace emu {

class ImageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "0x" and the value in lower-case hexadecimal, as the emulator's messages
// write addresses and bytes.
std::string Hex(uint64_t value);

struct PeSection {
  std::string name;
  uint32_t rva = 0;
  uint32_t virtual_size = 0;
  uint32_t raw_size = 0;
  uint32_t raw_offset = 0;  // in the file
  bool executable = false;
};

// A PE32 image relocated to `load_address`.
struct LoadedImage {
  uint32_t linked_base = 0;  // ImageBase of the optional header
  uint32_t load_address = 0;
  uint32_t entry_rva = 0;
  uint32_t relocations_applied = 0;
  std::vector<PeSection> sections;
  std::vector<uint8_t> memory;  // SizeOfImage bytes, as mapped at load_address
};

// Parses and relocates. Refuses (ImageError) anything that is not an i386 PE32
// image, an image larger than `room` (the guest memory the caller has for it
// at `load_address`), more sections than a linker writes, sections that
// overlap each other or the headers, a section or relocation outside the file
// or the image, and relocation types a 32-bit image has no business holding.
LoadedImage LoadPe32(const std::vector<uint8_t>& file, uint32_t load_address, uint32_t room);

// The lld-link map: public and static symbols by name, as RVAs.
struct LinkMap {
  uint32_t preferred_base = 0;
  std::map<std::string, uint32_t> symbols;  // decorated name -> RVA
  std::optional<std::string> entry_symbol;

  // The RVA of a C++ or C name: "?Name@@..." (C++ decoration) or "_Name" (C),
  // or the name as written. Throws ImageError when the map does not have it.
  [[nodiscard]] uint32_t Rva(const std::string& name) const;
  [[nodiscard]] std::optional<uint32_t> FindRva(const std::string& name) const;
};

// Parses the map text. Throws ImageError when it is not an lld-link map, and
// with the line number when a line it reads holds a value that is not an
// address (the preferred load address, or a symbol 4 GiB or more past it).
LinkMap ParseLinkMap(const std::string& text);

// Checks that the map was written for this image: same preferred base, and the
// entry point of the image is where the map puts FlashPeimEntry.
void CheckMapMatchesImage(const LinkMap& map, const LoadedImage& image);

// File offset of an RVA inside a section's raw data, if it has one.
std::optional<uint32_t> FileOffsetOf(const LoadedImage& image, uint32_t rva);

// SHA-256 of a byte string, as 64 lower-case hex digits.
std::string Sha256Hex(const std::vector<uint8_t>& bytes);

inline constexpr uint32_t kLoadAddress = 0x00400000u;
// The guest memory the image may take at kLoadAddress: up to the call
// arguments' scratch memory (12 MiB; the shipped image is 8 KiB). A larger
// SizeOfImage is refused when the image is loaded, before anything is mapped.
inline constexpr uint32_t kImageRoom = 0x00C00000u;

// The image file and its map, checked, relocated and decoded once; shared by
// every emulator that runs it.
//
// The map is optional: without it the image still runs from the entry point
// of its PE header, but nothing that is found by a symbol (the module's
// globals, its device record, the primitives the emulator serves at their
// entries) can be reached.
class Pe32Module {
 public:
  // Reads the image, or the PE32 section of a PEIM firmware file (.ffs), and
  // the map beside it (MapPathBeside, unless `map_path` is given). A missing
  // map beside the file is no error (has_map() is false); a map given by
  // path must be there. Throws ImageError.
  static std::shared_ptr<const Pe32Module> Load(const std::string& image_path,
                                                std::string map_path = "");
  // `map_text` null: no map (`map_path` names where it was looked for).
  static std::shared_ptr<const Pe32Module> FromBytes(std::vector<uint8_t> file,
                                                     const std::optional<std::string>& map_text,
                                                     const std::string& map_path = "");
  // The same path with ".map" in place of the extension.
  static std::string MapPathBeside(const std::string& image_path);

  [[nodiscard]] const LoadedImage& image() const { return image_; }
  [[nodiscard]] bool has_map() const { return map_.has_value(); }
  // Throws ImageError when there is no map.
  [[nodiscard]] const LinkMap& map() const;
  // Of the PE32 image (for an .ffs, of its PE32 section's bytes).
  [[nodiscard]] const std::string& sha256() const { return sha256_; }
  [[nodiscard]] const std::vector<SpecialSite>& sites() const { return sites_; }
  // Guest address of a symbol of the map; throws ImageError when absent.
  [[nodiscard]] uint32_t Address(const std::string& name) const {
    return kLoadAddress + map().Rva(name);
  }
  // Guest address of the entry point of the PE header.
  [[nodiscard]] uint32_t EntryAddress() const { return kLoadAddress + image_.entry_rva; }

 private:
  LoadedImage image_;
  std::optional<LinkMap> map_;
  std::string map_path_;  // for the message when there is none
  std::string sha256_;
  std::vector<SpecialSite> sites_;
};

}  // namespace emu
