// The active command set, field by field.
#include "tools/flashsim/CommandSetView.h"

#include <cstdio>

namespace flashsim {
namespace {

// The opcode entries in the record's order; each is two bytes, opcode first.
constexpr const char* kOpcodeFields[] = {
    "Program",     "Read",        "Erase",  "Erase64K",          "ReadStatus",
    "ReadId",      "WriteStatus", "WriteStatusEnable", "WriteEnable",
};
// The two sizes follow the nine pairs directly: 2 * 9 = 18, so PageSize takes bytes 18 to 21 and
// SectorSize bytes 22 to 25.
constexpr size_t kSizesAt = 2 * std::size(kOpcodeFields);
// A name added or dropped without a matching change of the array stops the build here, before the
// sizes are read from shifted offsets.
static_assert(kSizesAt + 8 == std::tuple_size_v<CommandSetBytes>);

// Builds the value by shifts, so the host's byte order does not matter: 00 10 00 00 gives 0x1000,
// 4096. It reads up to `at` + 3, so `at` may be 22 at most.
uint32_t Le32(const CommandSetBytes& bytes, size_t at) {
  return uint32_t{bytes[at]} | uint32_t{bytes[at + 1]} << 8 | uint32_t{bytes[at + 2]} << 16 |
         uint32_t{bytes[at + 3]} << 24;
}

}  // namespace

Json CommandSetToJson(const CommandSetBytes& bytes) {
  Json j = Json::object();
  for (size_t i = 0; i < std::size(kOpcodeFields); ++i)
    j[kOpcodeFields[i]] = {{"Opcode", bytes[2 * i]}, {"Type", bytes[2 * i + 1]}};
  j["PageSize"] = Le32(bytes, kSizesAt);
  j["SectorSize"] = Le32(bytes, kSizesAt + 4);
  return j;
}

void PrintCommandSet(std::ostream& out, const CommandSetBytes& bytes) {
  for (size_t i = 0; i < std::size(kOpcodeFields); ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "  %-18s opcode 0x%02X, type %u\n", kOpcodeFields[i],
                  bytes[2 * i], unsigned{bytes[2 * i + 1]});
    out << line;
  }
  const uint32_t page = Le32(bytes, kSizesAt);
  const uint32_t sector = Le32(bytes, kSizesAt + 4);
  out << "  PageSize           " << page << " bytes (" << HexNumber(page) << ")\n";
  out << "  SectorSize         " << sector << " bytes (" << HexNumber(sector) << ")\n";
}

}  // namespace flashsim
