// A booted simulated board for the flash access tests, and the views of it the
// tests compare against: the commands on the SPI bus written as short text,
// and the part's contents before and after an operation.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/HostBoard.h"
#include "sim/ChipInfo.h"

namespace access_test {

inline constexpr uint32_t kKiB = 1024;
inline constexpr uint32_t kMiB = 1024 * 1024;

struct BoardSetup {
  sim::ChipInfo chip = sim::DefaultChip();
  uint16_t window_start = 0xFF00;  // 16 MiB window at 0xFF000000
  uint16_t window_end = 0xFFFF;
  uint8_t status = 0x00;
  std::optional<bool> four_byte;
  bool identify = true;  // run the module entry before the test
  std::vector<const char*> faults;  // "NAME[=VALUE]", armed after the boot
};

// A part of the simulated catalogue, by name; the test stops when it is absent.
sim::ChipInfo Catalogued(const char* name);

// The 32 MiB Winbond part of the catalogue (0xEF 0x40 0x19).
sim::ChipInfo Winbond32MiB();
// A part answering the three given bytes to 0x9F.
sim::ChipInfo PartAnswering(std::array<uint8_t, 3> jedec, uint32_t size);

// Constructs the board (a fresh module image), runs the module entry unless
// told not to, clears every log and arms the setup's faults.
std::unique_ptr<engine::HostBoard> Boot(const BoardSetup& setup);

// The wire log as text, one entry per command: the opcode in hex, "@" and the
// address with as many digits as address bytes went out, ":" and the data bytes
// when at most four went out, otherwise "+N", and "<N" for N bytes received.
// A run of back-to-back 0x05 status reads (the ready wait) is one "05".
//   "06"  "D8@010000"  "03@FFFFC0<64"  "02@00001000+64"  "01:00"
std::vector<std::string> Wire(const sim::Board& board);

// The commands that change the part, with their Write Enables, in Wire's
// form: the wire log without ready polls, data reads and the address-mode query.
std::vector<std::string> Changes(const sim::Board& board);

// Opcodes of the wire log, ready polls included.
std::vector<uint8_t> Opcodes(const sim::Board& board);

// Fills [offset, offset + length) of the part with a pattern that is never 0xFF.
void FillPattern(sim::Board& board, uint32_t offset, uint32_t length, uint8_t seed = 0);

// Offsets where two images differ, outside [from, from + length).
std::vector<uint32_t> ChangedOutside(const std::vector<uint8_t>& before,
                                     const std::vector<uint8_t>& after, uint32_t from,
                                     uint32_t length);

bool AllErased(const std::vector<uint8_t>& image, uint32_t from, uint32_t length);

}  // namespace access_test
