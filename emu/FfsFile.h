// A firmware file (FFS) as the packaging writes it, read for the one thing the
// emulator wants from it: the PE32 image in its PE32 section.
//
// The file comes from wherever an integrator found it, so every field is
// checked against the bytes there are before it is used: the header and its
// checksum, the stated size against the file's, the data checksum, the type
// (a PEIM), and every section's header and size inside the file.
#pragma once

#include <cstdint>
#include <vector>

namespace emu {

// True when `file` starts as a PE image does ("MZ"); anything else is read as
// a firmware file.
bool LooksLikePeImage(const std::vector<uint8_t>& file);

// The bytes of the PE32 section of the PEIM file `file`. Throws ImageError
// (one line: what is wrong and at which offset) for anything that is not one
// well-formed PEIM file holding exactly one PE32 section.
std::vector<uint8_t> Pe32OfFfs(const std::vector<uint8_t>& file);

}  // namespace emu
