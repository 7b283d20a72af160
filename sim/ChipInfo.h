// What a real SPI NOR part's datasheet says about it: one const catalogue
// entry per part. A simulated part's changing state lives in FlashPart.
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
  kNone,           // no block protection bits
  kTopBlocks,      // BP bits protect a power-of-two fraction from the top (usual table)
  kAllOrNothing,   // any BP bit set protects the whole array (Atmel/Adesto global protect, SST)
};

struct ChipInfo {
  std::string name;                  // e.g. "W25Q128JV"
  std::string vendor;                // e.g. "Winbond"
  std::array<uint8_t, 3> jedec{};    // answer to 0x9F, first byte first
  std::array<uint8_t, 3> id90{0xFF, 0xFF, 0xFF};  // answer to 0x90 (no address bytes), repeated
  uint8_t id90_len = 3;
  uint32_t size = 0;                 // array size in bytes (power of two)
  uint32_t page_size = 256;
  std::array<EraseOpcode, 6> erase{};  // erase opcodes the part has and the unit each clears
  uint8_t erase_count = 0;
  bool has_4byte_opcodes = false;    // 0x13, 0x12, 0x21, 0xDC
  uint8_t addr_mode_opcode = 0;      // register read answering the address mode (0: none)
  uint8_t addr_mode_mask = 0;        // bit of that register set in 4-byte mode
  bool powers_on_4byte = false;
  uint8_t bp_mask = 0x1C;            // status bits that are block protection
  ProtectionScheme protection = ProtectionScheme::kTopBlocks;
  bool has_ewsr = false;             // 0x50 enables a status write (SST)
  bool byte_program_only = false;    // 0x02 takes one data byte (SST 25VF/LF, ESMT T/B)
  // Typical busy times.
  uint32_t t_page_program_ns = 700'000;
  uint32_t t_byte_program_ns = 20'000;
  uint32_t t_erase_4k_ns = 45'000'000;
  uint32_t t_erase_64k_ns = 150'000'000;
  uint32_t t_erase_other_ns = 150'000'000;  // erase units other than 4 KiB and 64 KiB
  uint32_t t_status_write_ns = 10'000'000;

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
