// Boots a simulated board and records what identification left behind, the way
// a logic analyser and a debugger would see it: the commands on the SPI bus,
// the CMOS port accesses, the CMOS byte and the module's published state.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/HostBoard.h"
#include "sim/ChipInfo.h"

namespace identify_test {

inline constexpr uint32_t kMiB = 1024 * 1024;
inline constexpr uint8_t kCmosVendorByte = 0x7A;

using CommandSetBytes = std::array<uint8_t, 26>;

struct CmosAccess {
  uint16_t port;
  bool write;
  uint8_t value;
  bool operator==(const CmosAccess&) const = default;
};

struct BootOutcome {
  bool detected = false;                 // gDetectedDevice points at gSpiFlashDevice
  std::optional<std::string> part_name;  // text at PartName, none while it is null
  bool name_buffer_zero_after_name = false;
  std::string name_buffer;  // gPartNameBuffer up to its first zero
  uint32_t flash_size = 0;
  uint32_t flash_id = 0;
  uint32_t program_granule = 0;
  uint32_t erase_block_size = 0;
  CommandSetBytes active{};
  std::vector<uint8_t> opcodes;         // every SPI command of the boot, in order
  bool id_commands_well_formed = true;  // no address or data out, three bytes in
  std::vector<CmosAccess> cmos_io;
  uint8_t cmos_after = 0;
};

// A part that answers 0x9F with `jedec` and 0x90 with `id90` (first byte first).
sim::ChipInfo PartAnswering(std::array<uint8_t, 3> jedec,
                            std::array<uint8_t, 3> id90 = {0xFF, 0xFF, 0xFF}, uint8_t id90_len = 3);

BootOutcome Boot(const sim::ChipInfo& chip, uint8_t cmos_before);

// The family command sets as the module image holds them, written out byte for
// byte: nine opcode/type pairs, then PageSize and SectorSize little-endian.
inline constexpr CommandSetBytes kJedecGenericSet = {
    0x02, 3,    0x03, 2,    0x20, 3,    0xD8, 3,    0x05, 0,    0x9F, 0,    0x01,
    1,    0x00, 0,    0x06, 0,    0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00};
inline constexpr CommandSetBytes kEsmtSst25VfSet = {
    0x02, 3,    0x03, 2,    0x20, 3,    0xD8, 3,    0x05, 0,    0x9F, 2,    0x01,
    1,    0x50, 0,    0x06, 1,    0x01, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00};
inline constexpr CommandSetBytes kAtmelAdestoSet = {
    0x02, 3,    0x03, 2,    0x20, 3,    0xD8, 3,    0x05, 0,    0x9F, 0,    0x01,
    1,    0x39, 0,    0x06, 0,    0x00, 0x01, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00};
inline constexpr CommandSetBytes kSst25LfSet = {
    0x02, 3,    0x03, 2,    0x20, 3,    0xD8, 3,    0x05, 0,    0x90, 2,    0x01,
    1,    0x50, 1,    0x06, 0,    0x01, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00};

// Byte offsets of the fields a patch touches.
inline constexpr size_t kEraseOpcodeAt = 4;
inline constexpr size_t kErase64KOpcodeAt = 6;
inline constexpr size_t kWriteStatusEnableOpcodeAt = 14;
inline constexpr size_t kPageSizeAt = 18;
inline constexpr size_t kSectorSizeAt = 22;

inline CommandSetBytes WithByte(CommandSetBytes set, size_t at, uint8_t value) {
  set[at] = value;
  return set;
}

inline CommandSetBytes WithU32(CommandSetBytes set, size_t at, uint32_t value) {
  for (size_t i = 0; i < 4; ++i) set[at + i] = static_cast<uint8_t>(value >> (8 * i));
  return set;
}

// CMOS port traffic of a read of byte 0x7A that returned `read`, alone or
// followed by a write-back of `written`.
std::vector<CmosAccess> CmosReadOnly(uint8_t read);
std::vector<CmosAccess> CmosReadThenWrite(uint8_t read, uint8_t written);

// Hex digits of three answer bytes, for test names ("EF4018").
std::string HexName(std::array<uint8_t, 3> bytes);

}  // namespace identify_test
