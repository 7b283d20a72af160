// The module's active command set in words: the 26 bytes the engine hands back
// (nine opcode and type pairs, then the page and sector size, little-endian,
// no gaps), named field by field as the module's record names them. flashsim
// sees the module only through its engine, so the layout is read here from
// the bytes, not from the module's headers.
#pragma once

#include <array>
#include <cstdint>
#include <ostream>

#include "tools/flashsim/Report.h"

namespace flashsim {

using CommandSetBytes = std::array<uint8_t, 26>;

// {"Program": {"Opcode": 2, "Type": 3}, ..., "PageSize": 256, "SectorSize": 4096}
Json CommandSetToJson(const CommandSetBytes& bytes);
// One line per field, indented under the report's "command set" line.
void PrintCommandSet(std::ostream& out, const CommandSetBytes& bytes);

}  // namespace flashsim
