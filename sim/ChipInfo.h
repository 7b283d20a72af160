// What a real SPI NOR part's datasheet says about it: one const catalogue
// entry per part. A simulated part's changing state lives in FlashPart.
//
// How FlashPart reads each field:
//   name, vendor        printable names; FlashPart does not look at them.
//   jedec               the bytes answered to 0x9F, repeated for longer replies.
//   id90, id90_len      the first id90_len bytes of id90 answer 0x90 (no address or
//                       dummy bytes are taken), repeated for longer replies.
//   size                array size in bytes, a power of two; address bits above it
//                       are ignored, reads wrap at the end of the array.
//   page_size           program page; 0x02/0x12 wrap inside it.
//   erase, erase_count  each erase opcode the part decodes and the aligned unit it
//                       clears. 0x60 and 0xC7 are whole-chip erases and take no
//                       address; 0x21 and 0xDC always take 4 address bytes. On a
//                       part with has_4byte_opcodes, 0x21 and 0xDC work even when
//                       not listed, clearing the unit of 0x20 / 0xD8; they are
//                       absent where 0x20 / 0xD8 are.
//   has_4byte_opcodes   the part decodes 0x13, 0x12, 0x21, 0xDC (4 address bytes
//                       always); others ignore them and the bus floats (0xFF).
//   addr_mode_opcode    register read answering the address mode (0: none): its
//   addr_mode_mask      reply has addr_mode_mask set while in 4-byte mode, other
//                       bits 0 (0x70 also shows bit 7 "ready").
//   powers_on_4byte     the part comes out of reset in 4-byte address mode.
//                       0xB7 / 0xE9 enter / leave the mode on parts over 16 MiB.
//   bp_mask, protection the status bits that are block protection and how they map
//                       to the protected range (see ProtectionScheme).
//   has_ewsr            0x50 enables one 0x01 status write in place of 0x06.
//   byte_program_only   0x02 programs only its first data byte.
//   t_*_ns              typical busy times after each internal cycle, in ns:
//                       program busy is t_byte_program_ns on byte_program_only
//                       parts, else min(t_page_program_ns, t_byte_first_ns +
//                       n x t_byte_next_ns) for n data bytes; erase of a 4 KiB unit
//                       t_erase_4k_ns, 64 KiB t_erase_64k_ns, whole chip
//                       t_chip_erase_ns, any other unit t_erase_other_ns.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sim {

struct EraseOpcode {
  uint8_t opcode = 0;
  uint32_t size = 0;  // bytes cleared by one command
};

// How the status register's block-protection bits map to a protected range.
enum class ProtectionScheme : uint8_t {
  kNone,  // no block protection bits
  // The usual table of 64 KiB-sector parts. n, the value of the three lowest
  // bits of bp_mask (BP2..BP0): 0 none, 1 the top 1/64, 2 1/32, 3 1/16, 4 1/8,
  // 5 1/4, 6 1/2, 7 all. Mask bits above those three (TB, BP3) are ignored.
  kTopBlocks,
  kAllOrNothing,  // any BP bit set protects the whole array (Atmel/Adesto global protect, SST)
};

struct ChipInfo {
  std::string name;                               // e.g. "W25Q128JV"
  std::string vendor;                             // e.g. "Winbond"
  std::array<uint8_t, 3> jedec{};                 // answer to 0x9F, first byte first
  std::array<uint8_t, 3> id90{0xFF, 0xFF, 0xFF};  // answer to 0x90 (no address bytes), repeated
  uint8_t id90_len = 3;
  uint32_t size = 0;  // array size in bytes (power of two)
  uint32_t page_size = 256;
  std::array<EraseOpcode, 6> erase{};  // erase opcodes the part has and the unit each clears
  uint8_t erase_count = 0;
  bool has_4byte_opcodes = false;  // 0x13, 0x12, 0x21, 0xDC
  uint8_t addr_mode_opcode = 0;    // register read answering the address mode (0: none)
  uint8_t addr_mode_mask = 0;      // bit of that register set in 4-byte mode
  bool powers_on_4byte = false;
  uint8_t bp_mask = 0x1C;  // status bits that are block protection
  ProtectionScheme protection = ProtectionScheme::kTopBlocks;
  bool has_ewsr = false;           // 0x50 enables a status write (SST)
  bool byte_program_only = false;  // 0x02 takes one data byte (SST 25VF/LF, ESMT T/B)
  // Typical busy times.
  uint32_t t_page_program_ns = 700'000;
  uint32_t t_byte_program_ns = 20'000;
  uint32_t t_byte_first_ns = 30'000;  // fixed part of a partial-page program
  uint32_t t_byte_next_ns = 2'500;    // added per programmed byte
  uint32_t t_erase_4k_ns = 45'000'000;
  uint32_t t_erase_64k_ns = 150'000'000;
  uint32_t t_erase_other_ns = 150'000'000;  // erase units other than 4 KiB and 64 KiB
  uint32_t t_status_write_ns = 10'000'000;
  uint64_t t_chip_erase_ns = 40'000'000'000;  // beyond 32 bits: tens of seconds

  [[nodiscard]] std::optional<uint32_t> erase_size(uint8_t opcode) const {
    for (uint8_t i = 0; i < erase_count; ++i)
      if (erase[i].opcode == opcode) return erase[i].size;
    return std::nullopt;
  }
};

// The catalogue of real parts.
std::span<const ChipInfo> Catalogue();
const ChipInfo* FindChip(std::string_view name);

// The part the default board carries (a 16 MiB Winbond 25Q part).
const ChipInfo& DefaultChip();

// A generic part for scenarios the catalogue does not hold: it answers 0x9F
// with `jedec` and 0x90 with `id90`, with the usual 4 KiB / 64 KiB erase set.
ChipInfo GenericChip(std::array<uint8_t, 3> jedec, std::array<uint8_t, 3> id90, uint8_t id90_len,
                     uint32_t size);

}  // namespace sim
