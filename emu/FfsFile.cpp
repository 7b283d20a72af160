// Reading the PE32 image out of a PEIM firmware file.
#include "emu/FfsFile.h"

#include "emu/PeImage.h"

namespace emu {
namespace {

constexpr size_t kFileHeaderSize = 24;
constexpr size_t kLargeFileHeaderSize = 32;
constexpr uint8_t kAttribLargeFile = 0x01;
constexpr uint8_t kAttribChecksum = 0x40;
constexpr uint8_t kFixedDataChecksum = 0xAA;
constexpr uint8_t kTypePeim = 0x06;
constexpr uint8_t kSectionPe32 = 0x10;
constexpr uint8_t kSectionCompression = 0x01;
constexpr uint8_t kSectionGuidDefined = 0x02;
constexpr uint32_t kExtendedSectionSize = 0xFFFFFF;

[[noreturn]] void Refuse(const std::string& what) { throw ImageError(what); }

// Little-endian, with no bounds check: the caller must already know that the three bytes from `at`
// exist.
uint32_t U24(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16;
}

// Also little-endian and unchecked; `width` may be at most 8, the bytes a uint64_t holds.
uint64_t U(const std::vector<uint8_t>& b, size_t at, unsigned width) {
  uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) value |= uint64_t{b[at + i]} << (8 * i);
  return value;
}

}  // namespace

bool LooksLikePeImage(const std::vector<uint8_t>& file) {
  return file.size() >= 2 && file[0] == 'M' && file[1] == 'Z';
}

std::vector<uint8_t> Pe32OfFfs(const std::vector<uint8_t>& file) {
  if (file.size() < kFileHeaderSize)
    Refuse("shorter (" + std::to_string(file.size()) + " bytes) than a file header");
  const uint8_t type = file[18];
  const uint8_t attributes = file[19];
  size_t header_size = kFileHeaderSize;
  uint64_t size = U24(file, 20);
  // A large file states its size in the 8 bytes at offset 24 instead, so its longer header needs a
  // length check of its own before they are read.
  if ((attributes & kAttribLargeFile) != 0) {
    if (file.size() < kLargeFileHeaderSize) Refuse("large-file header truncated");
    header_size = kLargeFileHeaderSize;
    size = U(file, 24, 8);
  }
  // The header checksum covers the header with the data checksum and the
  // state byte taken as 0.
  uint8_t sum = 0;
  // The stored header checksum is summed too, which is why an intact header comes to 0 modulo 256.
  for (size_t i = 0; i < header_size; ++i)
    if (i != 17 && i != 23) sum = static_cast<uint8_t>(sum + file[i]);
  if (sum != 0) Refuse("header checksum wrong");
  // Must come before the next check, whose subtraction would wrap if the stated size exceeded the
  // file's.
  if (size < header_size || size > file.size())
    Refuse("size " + Hex(size) + " in the header does not fit the " + std::to_string(file.size()) +
           " bytes of the file");
  if (size != file.size())
    Refuse("the file holds " + std::to_string(file.size() - size) +
           " bytes past the size its header states");
  if (type != kTypePeim) Refuse("type " + Hex(type) + " is not a PEIM (0x6)");
  if ((attributes & kAttribChecksum) != 0) {
    // Starting from the stored checksum makes a matching body sum to 0.
    uint8_t data_sum = file[17];
    for (size_t i = header_size; i < size; ++i) data_sum = static_cast<uint8_t>(data_sum + file[i]);
    if (data_sum != 0) Refuse("data checksum wrong");
  } else if (file[17] != kFixedDataChecksum) {
    Refuse("data checksum " + Hex(file[17]) + " is not the fixed 0xaa of an unchecked file");
  }

  // Sections follow one another on 4-byte boundaries of the file.
  std::vector<uint8_t> pe32;
  // Kept apart from `pe32`, since a PE32 section that is all header counts as found yet leaves the
  // vector empty.
  bool found = false;
  bool encapsulated = false;
  // A section at 24 of size 21 ends at 45, so the next starts at 48; if the file ends at 45, the
  // rounded offset ends the walk.
  for (size_t at = header_size; at < size; at = (at + 3) & ~size_t{3}) {
    if (size - at < 4) Refuse("section header at " + Hex(at) + " runs past the end of the file");
    size_t section_header = 4;
    uint64_t section_size = U24(file, at);
    const uint8_t section_type = file[at + 3];
    if (section_size == kExtendedSectionSize) {
      if (size - at < 8)
        Refuse("extended section header at " + Hex(at) + " runs past the end of the file");
      section_header = 8;
      section_size = U(file, at + 4, 4);
    }
    // The lower bound keeps the walk moving, as a size of 0 would leave `at` in place for ever.
    // Comparing with `size - at` avoids a sum that could overflow.
    if (section_size < section_header || section_size > size - at)
      Refuse("section at " + Hex(at) + " has size " + Hex(section_size) +
             ", which does not fit the file");
    // Not refused here: a plain PE32 section may still follow, and the flag only picks the final
    // message.
    if (section_type == kSectionCompression || section_type == kSectionGuidDefined)
      encapsulated = true;
    if (section_type == kSectionPe32) {
      // The walk goes on after the first match, so duplicates and malformed later sections are
      // still refused.
      if (found) Refuse("a second PE32 section at " + Hex(at));
      found = true;
      pe32.assign(file.begin() + static_cast<long>(at + section_header),
                  file.begin() + static_cast<long>(at + section_size));
    }
    at += section_size;
  }
  if (!found)
    Refuse(encapsulated ? "no PE32 section outside its compressed or GUID-defined sections, "
                          "which are not read here"
                        : "no PE32 section");
  return pe32;
}

}  // namespace emu
