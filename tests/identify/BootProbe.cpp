/*
 * Turns one simulated boot into a plain record for tests to compare, and builds the chips and the
 * CMOS traffic they compare it with. Boot puts the chip and the starting CMOS byte in the board's
 * configuration, runs the module entry, then copies out the module's globals and filters the
 * board's SPI and port logs. The globals belong to the whole process, so they are copied before
 * another boot can change them.
 */
#include "BootProbe.h"

#include <cstring>

#include "identify/Identify.h"

namespace identify_test {

sim::ChipInfo PartAnswering(std::array<uint8_t, 3> jedec, std::array<uint8_t, 3> id90,
                            uint8_t id90_len) {
  // Identification never looks past the first megabyte, so keep the array small.
  return sim::GenericChip(jedec, id90, id90_len, 1 * kMiB);
}

// Port 0x70 takes the index and port 0x71 the data, so reading one byte makes two accesses.
std::vector<CmosAccess> CmosReadOnly(uint8_t read) {
  return {{0x70, true, 0x7A}, {0x71, false, read}};
}

std::string HexName(std::array<uint8_t, 3> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string name;
  for (uint8_t b : bytes) {
    name += kDigits[b >> 4];
    name += kDigits[b & 0xF];
  }
  return name;
}

std::vector<CmosAccess> CmosReadThenWrite(uint8_t read, uint8_t written) {
  return {{0x70, true, 0x7A}, {0x71, false, read}, {0x70, true, 0x7A}, {0x71, true, written}};
}

BootOutcome Boot(const sim::ChipInfo& chip, uint8_t cmos_before) {
  sim::BoardConfig config;
  config.chip = chip;
  config.cmos[kCmosVendorByte] = cmos_before;
  engine::HostBoard board(config);
  board.RunModuleEntry();

  BootOutcome out;
  out.detected = gDetectedDevice == &gSpiFlashDevice;
  if (gSpiFlashDevice.PartName != nullptr) {
    // The scan stops at the buffer size even when no zero ends the name.
    out.part_name = std::string(gSpiFlashDevice.PartName,
                                strnlen(gSpiFlashDevice.PartName, PART_NAME_BUFFER_SIZE));
  }
  const size_t name_length = strnlen(gPartNameBuffer, PART_NAME_BUFFER_SIZE);
  out.name_buffer.assign(gPartNameBuffer, name_length);
  out.name_buffer_zero_after_name = true;
  for (size_t i = name_length; i < PART_NAME_BUFFER_SIZE; ++i)
    out.name_buffer_zero_after_name &= gPartNameBuffer[i] == 0;
  out.flash_size = gFlashSize;
  out.flash_id = gFlashId;
  out.program_granule = gSpiFlashDevice.ProgramGranule;
  out.erase_block_size = gSpiFlashDevice.EraseBlockSize;
  std::memcpy(out.active.data(), &gActiveCommandSet, out.active.size());

  for (const sim::SpiTransaction& t : board.wire_log()) {
    out.opcodes.push_back(t.opcode);
    if (t.opcode == 0x9F || t.opcode == 0x90) {
      // The result is and-ed in, so one malformed identification command keeps the flag false
      // whatever follows. A boot without such commands leaves it true.
      out.id_commands_well_formed &=
          t.address_bytes == 0 && !t.address.has_value() && t.tx.empty() && t.rx.size() == 3;
    }
  }
  for (const sim::PortAccess& a : board.io_log()) {
    if (a.port == 0x70 || a.port == 0x71) {
      // Reads are compared by what the port returned, writes by what was written.
      out.cmos_io.push_back({a.port, a.write, a.value});
    }
  }
  out.cmos_after = board.cmos()[kCmosVendorByte];
  return out;
}

}  // namespace identify_test
