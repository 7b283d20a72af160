// The catalogue of real SPI NOR parts the simulated board can carry, and the
// generic part built from bare identification bytes.
//
// Each row holds what the part's datasheet gives: its answers to 0x9F and 0x90,
// geometry, erase commands, 4-byte addressing, status-register protection and
// typical busy times. Parts that answer the same identification bytes are real
// and kept apart by name. Busy times are typical figures; parts of one family
// share one set of them.
#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <vector>

#include "sim/ChipInfo.h"

namespace sim {
namespace {

constexpr uint32_t KiB = 1024;
constexpr uint32_t MiB = 1024 * 1024;
constexpr uint32_t k16MiB = 16 * MiB;

using Bytes3 = std::array<uint8_t, 3>;
constexpr Bytes3 kFloating{0xFF, 0xFF, 0xFF};  // what a part without the command leaves on the bus

// ---------------------------------------------------------------------------
// Address-mode registers

struct AddrModeRegister {
  uint8_t opcode = 0;
  uint8_t mask = 0;
};

// The register a part larger than 16 MiB reports its address mode in, as the
// makers that have one define it: by maker byte and, for some makers, the
// memory-type byte. Other makers have no such register (opcode 0).
constexpr AddrModeRegister AddrModeRegisterFor(uint8_t maker, uint8_t type) {
  switch (maker) {
    case 0x20:  // XMC, STM/Micron/Numonyx
      if (type == 0x43) return {0x15, 0x01};
      if (type == 0x60 || type == 0x70) return {0x16, 0x80};
      // Flag status register, addressing bit.
      return {0x70, 0x01};
    case 0x9D:  // ISSI: bank address register, EXTADD
      return {0x16, 0x80};
    case 0xC2:  // MXIC: configuration register, 4BYTE
      return {0x15, 0x20};
    case 0xC8:  // GigaDevice
      if (type == 0x40) return {0x35, 0x01};
      return {0x70, 0x01};
    case 0xEF:  // Winbond: status register 3, ADS
      return {0x15, 0x01};
    default:
      return {};
  }
}

// ---------------------------------------------------------------------------
// Erase layouts. Whole-chip erases (0x60, 0xC7) clear the part's size. The
// 4-byte erases 0x21 / 0xDC are implied by has_4byte_opcodes and clear the unit
// of 0x20 / 0xD8, so they are not listed.

enum class Layout : uint8_t {
  k4k32k64k,      // 0x20 4 KiB, 0x52 32 KiB, 0xD8 64 KiB, 0x60, 0xC7
  k4k64k,         // 0x20 4 KiB, 0xD8 64 KiB, 0x60, 0xC7
  k4k64kC7,       // 0x20 4 KiB, 0xD8 64 KiB, 0xC7
  k64kC7,         // 0xD8 64 KiB, 0xC7: no small erase unit
  k64k,           // 0xD8 64 KiB, 0x60, 0xC7
  k256kC7,        // 0xD8 256 KiB, 0xC7 (M25P128 sectors)
  k256k,          // 0xD8 256 KiB, 0x60, 0xC7 (uniform 256 KiB sector parts)
  kSector64kAlt,  // 0x20 and 0xD8 both clear a 64 KiB sector, 0x60, 0xC7
  kBlock52As64k,  // 0x20 4 KiB, 0x52 and 0xD8 both 64 KiB, 0x60, 0xC7 (A25L032)
  kPage4k64k,     // 0xDB 256-byte page, 0x20 4 KiB, 0xD8 64 KiB, 0xC7
  kPmc,           // 0xD7 and 0x20 4 KiB, 0xD8 64 KiB, 0x60, 0xC7
  kIssi,          // 0x20 and 0xD7 4 KiB, 0x52 32 KiB, 0xD8 64 KiB, 0x60, 0xC7
  kSst25Lf,       // 0x20 4 KiB, 0x52 32 KiB, 0x60: no 64 KiB erase
};

void SetErase(ChipInfo& c, std::initializer_list<EraseOpcode> ops) {
  c.erase = {};
  c.erase_count = 0;
  for (const EraseOpcode& op : ops) {
    if (c.erase_count == c.erase.size()) break;
    c.erase[c.erase_count++] = op;
  }
}

void ApplyLayout(ChipInfo& c, Layout layout) {
  const uint32_t chip = c.size;
  switch (layout) {
    case Layout::k4k32k64k:
      SetErase(c,
               {{0x20, 4 * KiB}, {0x52, 32 * KiB}, {0xD8, 64 * KiB}, {0x60, chip}, {0xC7, chip}});
      break;
    case Layout::k4k64k:
      SetErase(c, {{0x20, 4 * KiB}, {0xD8, 64 * KiB}, {0x60, chip}, {0xC7, chip}});
      break;
    case Layout::k4k64kC7:
      SetErase(c, {{0x20, 4 * KiB}, {0xD8, 64 * KiB}, {0xC7, chip}});
      break;
    case Layout::k64kC7:
      SetErase(c, {{0xD8, 64 * KiB}, {0xC7, chip}});
      break;
    case Layout::k64k:
      SetErase(c, {{0xD8, 64 * KiB}, {0x60, chip}, {0xC7, chip}});
      break;
    case Layout::k256kC7:
      SetErase(c, {{0xD8, 256 * KiB}, {0xC7, chip}});
      break;
    case Layout::k256k:
      SetErase(c, {{0xD8, 256 * KiB}, {0x60, chip}, {0xC7, chip}});
      break;
    case Layout::kSector64kAlt:
      SetErase(c, {{0x20, 64 * KiB}, {0xD8, 64 * KiB}, {0x60, chip}, {0xC7, chip}});
      break;
    case Layout::kBlock52As64k:
      SetErase(c,
               {{0x20, 4 * KiB}, {0x52, 64 * KiB}, {0xD8, 64 * KiB}, {0x60, chip}, {0xC7, chip}});
      break;
    case Layout::kPage4k64k:
      SetErase(c, {{0xDB, 256}, {0x20, 4 * KiB}, {0xD8, 64 * KiB}, {0xC7, chip}});
      break;
    case Layout::kPmc:
      SetErase(c, {{0x20, 4 * KiB}, {0xD7, 4 * KiB}, {0xD8, 64 * KiB}, {0x60, chip}, {0xC7, chip}});
      break;
    case Layout::kIssi:
      SetErase(c, {{0x20, 4 * KiB},
                   {0xD7, 4 * KiB},
                   {0x52, 32 * KiB},
                   {0xD8, 64 * KiB},
                   {0x60, chip},
                   {0xC7, chip}});
      break;
    case Layout::kSst25Lf:
      SetErase(c, {{0x20, 4 * KiB}, {0x52, 32 * KiB}, {0x60, chip}});
      break;
  }
}

// ---------------------------------------------------------------------------
// Typical busy times, per family.

struct Timing {
  uint32_t page_program_ns;
  uint32_t byte_program_ns;  // one-byte program of byte-program-only parts
  uint32_t erase_4k_ns;
  uint32_t erase_64k_ns;
  uint32_t erase_other_ns;  // 32 KiB, 256 KiB or 256-byte units
  uint32_t status_write_ns;
  uint64_t chip_erase_ns;
};

constexpr uint32_t us = 1'000;
constexpr uint32_t ms = 1'000'000;
constexpr uint64_t s = 1'000'000'000;

constexpr Timing kWinbondJv{400 * us, 20 * us, 45 * ms, 150 * ms, 120 * ms, 10 * ms, 40 * s};
constexpr Timing kWinbondJv256{700 * us, 20 * us, 50 * ms, 150 * ms, 120 * ms, 10 * ms, 80 * s};
constexpr Timing kWinbondOlder{700 * us, 20 * us, 45 * ms, 150 * ms, 120 * ms, 10 * ms, 20 * s};
constexpr Timing kMicronMt25q{120 * us, 20 * us, 50 * ms, 150 * ms, 100 * ms, 1'300 * us, 60 * s};
constexpr Timing kMicronN25q{500 * us, 20 * us, 250 * ms, 700 * ms, 700 * ms, 1'300 * us, 170 * s};
constexpr Timing kStM25p{800 * us, 20 * us, 70 * ms, 600 * ms, 2'000 * ms, 5 * ms, 13 * s};
constexpr Timing kStM25pe{800 * us, 20 * us, 50 * ms, 600 * ms, 10 * ms, 5 * ms, 10 * s};
constexpr Timing kMxic{500 * us, 20 * us, 40 * ms, 400 * ms, 200 * ms, 10 * ms, 50 * s};
constexpr Timing kGigaDevice{600 * us, 20 * us, 50 * ms, 250 * ms, 150 * ms, 5 * ms, 40 * s};
constexpr Timing kSpansionFl{1'500 * us, 20 * us, 500 * ms, 500 * ms, 500 * ms, 50 * ms, 64 * s};
constexpr Timing kSpansionFlKl{700 * us, 20 * us, 50 * ms, 450 * ms, 150 * ms, 10 * ms, 30 * s};
constexpr Timing kCypressFs{450 * us, 20 * us, 130 * ms, 520 * ms, 520 * ms, 10 * ms, 100 * s};
constexpr Timing kIssi{200 * us, 20 * us, 70 * ms, 300 * ms, 140 * ms, 2 * ms, 45 * s};
constexpr Timing kXmc{500 * us, 20 * us, 45 * ms, 150 * ms, 120 * ms, 10 * ms, 40 * s};
constexpr Timing kCommon{700 * us, 20 * us, 60 * ms, 400 * ms, 200 * ms, 10 * ms, 30 * s};
constexpr Timing kAtmel{1'000 * us, 20 * us, 50 * ms, 400 * ms, 250 * ms, 5 * ms, 36 * s};
constexpr Timing kAdesto{400 * us, 20 * us, 60 * ms, 300 * ms, 150 * ms, 10 * ms, 30 * s};
constexpr Timing kSst25Vf{1'500 * us, 7 * us, 18 * ms, 18 * ms, 18 * ms, 10 * ms, 35 * ms};
constexpr Timing kSst26Vf{1'500 * us, 7 * us, 18 * ms, 18 * ms, 18 * ms, 10 * ms, 35 * ms};
constexpr Timing kSst25Lf{20 * us, 20 * us, 25 * ms, 25 * ms, 25 * ms, 10 * ms, 100 * ms};
constexpr Timing kEsmtByte{20 * us, 10 * us, 40 * ms, 400 * ms, 200 * ms, 10 * ms, 10 * s};

// ---------------------------------------------------------------------------
// The table.

struct Row {
  const char* name;
  const char* vendor;
  Bytes3 jedec;
  uint32_t size;
  Layout layout = Layout::k4k32k64k;
  const Timing* timing = &kCommon;
  Bytes3 id90 = kFloating;
  uint8_t id90_len = 3;
  uint32_t page_size = 256;
  bool has_4byte_opcodes = false;
  AddrModeRegister addr_mode{};
  uint8_t bp_mask = 0x1C;
  ProtectionScheme protection = ProtectionScheme::kTopBlocks;
  bool has_ewsr = false;
  bool byte_program_only = false;
};

using P = ProtectionScheme;
using L = Layout;

// Manufacturer + device ID answered to 0x90, for the parts whose datasheet
// gives one; the rest leave the bus floating.
constexpr Bytes3 Id90(uint8_t maker, uint8_t device) { return {maker, device, 0xFF}; }

// clang-format off
constexpr Row kRows[] = {
    // ---- Winbond
    {.name = "W25Q128JV", .vendor = "Winbond", .jedec = {0xEF, 0x40, 0x18}, .size = 16 * MiB,
     .timing = &kWinbondJv, .id90 = Id90(0xEF, 0x17), .id90_len = 2},
    {.name = "W25Q64FV", .vendor = "Winbond", .jedec = {0xEF, 0x40, 0x17}, .size = 8 * MiB,
     .timing = &kWinbondOlder, .id90 = Id90(0xEF, 0x16), .id90_len = 2},
    {.name = "W25Q256JV", .vendor = "Winbond", .jedec = {0xEF, 0x40, 0x19}, .size = 32 * MiB,
     .timing = &kWinbondJv256, .id90 = Id90(0xEF, 0x18), .id90_len = 2,
     .has_4byte_opcodes = true, .addr_mode = {0x15, 0x01}},
    {.name = "W25X64", .vendor = "Winbond", .jedec = {0xEF, 0x30, 0x17}, .size = 8 * MiB,
     .timing = &kWinbondOlder, .id90 = Id90(0xEF, 0x16), .id90_len = 2},
    {.name = "W25Q80BW", .vendor = "Winbond", .jedec = {0xEF, 0x50, 0x14}, .size = 1 * MiB,
     .timing = &kWinbondOlder, .id90 = Id90(0xEF, 0x13), .id90_len = 2},
    {.name = "W25Q128FW", .vendor = "Winbond", .jedec = {0xEF, 0x60, 0x18}, .size = 16 * MiB,
     .timing = &kWinbondOlder, .id90 = Id90(0xEF, 0x17), .id90_len = 2},
    {.name = "W25Q128JV-IM", .vendor = "Winbond", .jedec = {0xEF, 0x70, 0x18}, .size = 16 * MiB,
     .timing = &kWinbondJv, .id90 = Id90(0xEF, 0x17), .id90_len = 2},
    {.name = "W25Q128JW-IM", .vendor = "Winbond", .jedec = {0xEF, 0x80, 0x18}, .size = 16 * MiB,
     .timing = &kWinbondJv, .id90 = Id90(0xEF, 0x17), .id90_len = 2},

    // ---- GigaDevice
    {.name = "GD25Q64C", .vendor = "GigaDevice", .jedec = {0xC8, 0x40, 0x17}, .size = 8 * MiB,
     .timing = &kGigaDevice, .id90 = Id90(0xC8, 0x16), .id90_len = 2},
    {.name = "GD25Q128C", .vendor = "GigaDevice", .jedec = {0xC8, 0x40, 0x18}, .size = 16 * MiB,
     .timing = &kGigaDevice, .id90 = Id90(0xC8, 0x17), .id90_len = 2},
    {.name = "GD25Q256D", .vendor = "GigaDevice", .jedec = {0xC8, 0x40, 0x19}, .size = 32 * MiB,
     .timing = &kGigaDevice, .id90 = Id90(0xC8, 0x18), .id90_len = 2,
     .has_4byte_opcodes = true, .addr_mode = {0x35, 0x01}},
    {.name = "GD25LQ64C", .vendor = "GigaDevice", .jedec = {0xC8, 0x60, 0x17}, .size = 8 * MiB,
     .timing = &kGigaDevice},
    {.name = "GD25LQ255E", .vendor = "GigaDevice", .jedec = {0xC8, 0x60, 0x19}, .size = 32 * MiB,
     .timing = &kGigaDevice, .has_4byte_opcodes = true, .addr_mode = {0x70, 0x01}},
    {.name = "GD25LB256E", .vendor = "GigaDevice", .jedec = {0xC8, 0x67, 0x19}, .size = 32 * MiB,
     .timing = &kGigaDevice, .has_4byte_opcodes = true, .addr_mode = {0x70, 0x01}},

    // ---- Macronix (BP0..BP3 in status bits 2..5)
    {.name = "MX25L12835F", .vendor = "Macronix", .jedec = {0xC2, 0x20, 0x18}, .size = 16 * MiB,
     .timing = &kMxic, .id90 = Id90(0xC2, 0x17), .id90_len = 2, .bp_mask = 0x3C},
    {.name = "MX25L25635F", .vendor = "Macronix", .jedec = {0xC2, 0x20, 0x19}, .size = 32 * MiB,
     .timing = &kMxic, .id90 = Id90(0xC2, 0x18), .id90_len = 2,
     .has_4byte_opcodes = true, .addr_mode = {0x15, 0x20}, .bp_mask = 0x3C},
    {.name = "MX25L1635D", .vendor = "Macronix", .jedec = {0xC2, 0x24, 0x15}, .size = 2 * MiB,
     .layout = L::k4k64k, .timing = &kMxic},
    {.name = "MX25U12835F", .vendor = "Macronix", .jedec = {0xC2, 0x25, 0x38}, .size = 16 * MiB,
     .timing = &kMxic, .bp_mask = 0x3C},
    {.name = "MX25L3235D", .vendor = "Macronix", .jedec = {0xC2, 0x5E, 0x16}, .size = 4 * MiB,
     .layout = L::k4k64k, .timing = &kMxic},
    {.name = "MX25R6435F", .vendor = "Macronix", .jedec = {0xC2, 0x28, 0x17}, .size = 8 * MiB,
     .timing = &kMxic, .bp_mask = 0x3C},
    {.name = "MX77L25650F", .vendor = "Macronix", .jedec = {0xC2, 0x75, 0x19}, .size = 32 * MiB,
     .timing = &kMxic, .has_4byte_opcodes = true, .addr_mode = {0x15, 0x20}, .bp_mask = 0x3C},

    // ---- STM / Micron / Numonyx (N25Q, MT25Q: BP0..BP2 in bits 2..4, BP3 in bit 6)
    {.name = "M25P80", .vendor = "STMicroelectronics", .jedec = {0x20, 0x20, 0x14}, .size = 1 * MiB,
     .layout = L::k64kC7, .timing = &kStM25p},
    {.name = "M25P128", .vendor = "STMicroelectronics", .jedec = {0x20, 0x20, 0x18},
     .size = 16 * MiB,
     .layout = L::k256kC7, .timing = &kStM25p},
    {.name = "M25PX64", .vendor = "Numonyx", .jedec = {0x20, 0x71, 0x17}, .size = 8 * MiB,
     .layout = L::k4k64kC7, .timing = &kMicronN25q},
    {.name = "M25PE80", .vendor = "Numonyx", .jedec = {0x20, 0x80, 0x14}, .size = 1 * MiB,
     .layout = L::kPage4k64k, .timing = &kStM25pe},
    {.name = "N25Q128A13", .vendor = "Micron", .jedec = {0x20, 0xBA, 0x18}, .size = 16 * MiB,
     .layout = L::k4k64kC7, .timing = &kMicronN25q, .bp_mask = 0x5C},
    {.name = "MT25QL256", .vendor = "Micron", .jedec = {0x20, 0xBA, 0x19}, .size = 32 * MiB,
     .timing = &kMicronMt25q, .has_4byte_opcodes = true, .addr_mode = {0x70, 0x01},
     .bp_mask = 0x5C},
    {.name = "MT25QU256", .vendor = "Micron", .jedec = {0x20, 0xBB, 0x19}, .size = 32 * MiB,
     .timing = &kMicronMt25q, .has_4byte_opcodes = true, .addr_mode = {0x70, 0x01},
     .bp_mask = 0x5C},

    // ---- XMC (maker byte 0x20)
    {.name = "XM25QU32C", .vendor = "XMC", .jedec = {0x20, 0x50, 0x16},
     .size = 4 * MiB, .timing = &kXmc},
    {.name = "XM25QU64C", .vendor = "XMC", .jedec = {0x20, 0x41, 0x17},
     .size = 8 * MiB, .timing = &kXmc},
    {.name = "XM25QH128C", .vendor = "XMC", .jedec = {0x20, 0x40, 0x18},
     .size = 16 * MiB, .timing = &kXmc},
    {.name = "XM25QH256C", .vendor = "XMC", .jedec = {0x20, 0x40, 0x19}, .size = 32 * MiB,
     .timing = &kXmc, .has_4byte_opcodes = true, .addr_mode = {0x70, 0x01}},
    {.name = "XM25QH256B", .vendor = "XMC", .jedec = {0x20, 0x60, 0x19}, .size = 32 * MiB,
     .timing = &kXmc, .has_4byte_opcodes = true, .addr_mode = {0x16, 0x80}},
    {.name = "XM25QH128A", .vendor = "XMC", .jedec = {0x20, 0x70, 0x18},
     .size = 16 * MiB, .timing = &kXmc},
    {.name = "XM25RH128C", .vendor = "XMC", .jedec = {0x20, 0x43, 0x18},
     .size = 16 * MiB, .timing = &kXmc},
    {.name = "XM25RH256C", .vendor = "XMC", .jedec = {0x20, 0x43, 0x19}, .size = 32 * MiB,
     .timing = &kXmc, .has_4byte_opcodes = true, .addr_mode = {0x15, 0x01}},
    {.name = "XM25RU256C", .vendor = "XMC", .jedec = {0x20, 0x44, 0x19}, .size = 32 * MiB,
     .timing = &kXmc, .has_4byte_opcodes = true, .addr_mode = {0x70, 0x01}},

    // ---- Spansion / Cypress. Maker 0x01 has no address-mode register the
    // module reads, so the 64 MiB FS-S part is reached through the 4-byte opcodes.
    {.name = "S25FL064A", .vendor = "Spansion", .jedec = {0x01, 0x02, 0x16}, .size = 8 * MiB,
     .layout = L::k64kC7, .timing = &kSpansionFl},
    {.name = "S25FS512S", .vendor = "Cypress", .jedec = {0x01, 0x02, 0x20}, .size = 64 * MiB,
     .layout = L::k256k, .timing = &kCypressFs, .has_4byte_opcodes = true},
    {.name = "S25FL128P", .vendor = "Spansion", .jedec = {0x01, 0x20, 0x18}, .size = 16 * MiB,
     .layout = L::kSector64kAlt, .timing = &kSpansionFl},
    {.name = "S25FL164K", .vendor = "Spansion", .jedec = {0x01, 0x40, 0x17}, .size = 8 * MiB,
     .layout = L::k4k64k, .timing = &kSpansionFlKl, .id90 = Id90(0x01, 0x16), .id90_len = 2},
    {.name = "S25FL128L", .vendor = "Spansion", .jedec = {0x01, 0x60, 0x18}, .size = 16 * MiB,
     .timing = &kSpansionFlKl},

    // ---- ISSI (BP0..BP3 in status bits 2..5)
    {.name = "IS25LP128", .vendor = "ISSI", .jedec = {0x9D, 0x60, 0x18}, .size = 16 * MiB,
     .layout = L::kIssi, .timing = &kIssi, .id90 = Id90(0x9D, 0x17), .id90_len = 2,
     .bp_mask = 0x3C},
    {.name = "IS25LP256", .vendor = "ISSI", .jedec = {0x9D, 0x60, 0x19}, .size = 32 * MiB,
     .layout = L::kIssi, .timing = &kIssi, .id90 = Id90(0x9D, 0x18), .id90_len = 2,
     .has_4byte_opcodes = true, .addr_mode = {0x16, 0x80}, .bp_mask = 0x3C},
    {.name = "IS25WP128", .vendor = "ISSI", .jedec = {0x9D, 0x70, 0x18}, .size = 16 * MiB,
     .layout = L::kIssi, .timing = &kIssi, .id90 = Id90(0x9D, 0x17), .id90_len = 2,
     .bp_mask = 0x3C},

    // ---- Eon
    {.name = "EN25P64", .vendor = "Eon", .jedec = {0x1C, 0x20, 0x17},
     .size = 8 * MiB, .layout = L::k64kC7},
    {.name = "EN25Q64", .vendor = "Eon", .jedec = {0x1C, 0x30, 0x17},
     .size = 8 * MiB, .layout = L::k4k64k},
    {.name = "EN25F32", .vendor = "Eon", .jedec = {0x1C, 0x31, 0x16},
     .size = 4 * MiB, .layout = L::k4k64k},
    {.name = "EN25S64", .vendor = "Eon", .jedec = {0x1C, 0x38, 0x17},
     .size = 8 * MiB, .layout = L::k4k64k},
    {.name = "EN25QH128", .vendor = "Eon", .jedec = {0x1C, 0x70, 0x18},
     .size = 16 * MiB, .layout = L::k4k64k},

    // ---- AMIC. The A25L..P parts answer 7F 37 20 (the capacity follows in a
    // fourth byte) and have boot sectors under 0xD8; the model keeps the 0xD8
    // unit uniform at 64 KiB. They have no 4 KiB erase.
    {.name = "A25L032", .vendor = "AMIC", .jedec = {0x37, 0x30, 0x16}, .size = 4 * MiB,
     .layout = L::kBlock52As64k},
    {.name = "A25LQ64", .vendor = "AMIC", .jedec = {0x37, 0x40, 0x17}, .size = 8 * MiB},
    {.name = "A25L16PU", .vendor = "AMIC", .jedec = {0x7F, 0x37, 0x20},
     .size = 2 * MiB, .layout = L::k64k},

    // ---- PMC (0xD7 is their 4 KiB sector erase)
    {.name = "Pm25LQ032C", .vendor = "PMC", .jedec = {0x7F, 0x9D, 0x46},
     .size = 4 * MiB, .layout = L::kPmc},

    // ---- Intel
    {.name = "25F160S33B8", .vendor = "Intel", .jedec = {0x89, 0x89, 0x11},
     .size = 2 * MiB, .layout = L::k64kC7},

    // ---- ESMT. F25L008A is SST-compatible: byte program, 0x50 status enable.
    {.name = "F25L008A", .vendor = "ESMT", .jedec = {0x8C, 0x20, 0x14}, .size = 1 * MiB,
     .layout = L::k4k64k, .timing = &kEsmtByte, .protection = P::kAllOrNothing, .has_ewsr = true,
     .byte_program_only = true},
    {.name = "F25L32PA", .vendor = "ESMT", .jedec = {0x8C, 0x20, 0x16},
     .size = 4 * MiB, .layout = L::k4k64k},
    {.name = "F25L16PA", .vendor = "ESMT", .jedec = {0x8C, 0x21, 0x15},
     .size = 2 * MiB, .layout = L::k4k64k},
    {.name = "F25L32QA", .vendor = "ESMT", .jedec = {0x8C, 0x41, 0x16},
     .size = 4 * MiB, .layout = L::k4k64k},

    // ---- Fudan, XTX, Fidelix
    {.name = "FM25W128", .vendor = "Fudan", .jedec = {0xA1, 0x28, 0x18}, .size = 16 * MiB},
    {.name = "FM25Q64", .vendor = "Fudan", .jedec = {0xA1, 0x40, 0x17}, .size = 8 * MiB},
    {.name = "XT25F128B", .vendor = "XTX", .jedec = {0x0B, 0x40, 0x18}, .size = 16 * MiB},
    {.name = "FM25Q64A", .vendor = "Fidelix", .jedec = {0xF8, 0x32, 0x17}, .size = 8 * MiB},
    {.name = "FM25M64A", .vendor = "Fidelix", .jedec = {0xF8, 0x43, 0x17}, .size = 8 * MiB},

    // ---- SST. 25VF/25LF parts take 0x50 before a status write and, once any
    // BP bit is set, guard the whole array in this model; 25VF016B/080B and the
    // 25LF parts program one byte per 0x02. 26VF parts guard blocks with a
    // separate block-protection register rather than status bits.
    {.name = "SST25VF016B", .vendor = "SST", .jedec = {0xBF, 0x25, 0x41}, .size = 2 * MiB,
     .timing = &kSst25Vf, .id90 = Id90(0xBF, 0x41), .id90_len = 2,
     .protection = P::kAllOrNothing, .has_ewsr = true, .byte_program_only = true},
    {.name = "SST25VF080B", .vendor = "SST", .jedec = {0xBF, 0x25, 0x8E}, .size = 1 * MiB,
     .timing = &kSst25Vf, .id90 = Id90(0xBF, 0x8E), .id90_len = 2,
     .protection = P::kAllOrNothing, .has_ewsr = true, .byte_program_only = true},
    {.name = "SST25VF064C", .vendor = "SST", .jedec = {0xBF, 0x25, 0x4B}, .size = 8 * MiB,
     .timing = &kSst25Vf, .id90 = Id90(0xBF, 0x4B), .id90_len = 2,
     .protection = P::kAllOrNothing, .has_ewsr = true},
    {.name = "SST26VF064B", .vendor = "SST", .jedec = {0xBF, 0x26, 0x43}, .size = 8 * MiB,
     .layout = L::k4k64kC7, .timing = &kSst26Vf, .bp_mask = 0x00, .protection = P::kNone},
    // No 0x9F on the 25LF parts: that read floats. They answer 0x90 only.
    {.name = "SST25LF040A", .vendor = "SST", .jedec = kFloating, .size = 512 * KiB,
     .layout = L::kSst25Lf, .timing = &kSst25Lf, .id90 = Id90(0xBF, 0x44), .id90_len = 2,
     .protection = P::kAllOrNothing, .has_ewsr = true, .byte_program_only = true},
    {.name = "SST25LF080A", .vendor = "SST", .jedec = kFloating, .size = 1 * MiB,
     .layout = L::kSst25Lf, .timing = &kSst25Lf, .id90 = Id90(0xBF, 0x80), .id90_len = 2,
     .protection = P::kAllOrNothing, .has_ewsr = true, .byte_program_only = true},

    // ---- Atmel / Adesto. AT25DF/26DF parts report sector protection in
    // status bits 2..3 and are unprotected as a whole by a status write of 0;
    // AT25SF/SL parts have ordinary BP0..BP2 bits.
    {.name = "AT25DF041A", .vendor = "Atmel", .jedec = {0x1F, 0x44, 0x01}, .size = 512 * KiB,
     .timing = &kAtmel, .bp_mask = 0x0C, .protection = P::kAllOrNothing},
    {.name = "AT26DF081A", .vendor = "Atmel", .jedec = {0x1F, 0x45, 0x01}, .size = 1 * MiB,
     .timing = &kAtmel, .bp_mask = 0x0C, .protection = P::kAllOrNothing},
    {.name = "AT26DF161A", .vendor = "Atmel", .jedec = {0x1F, 0x46, 0x01}, .size = 2 * MiB,
     .timing = &kAtmel, .bp_mask = 0x0C, .protection = P::kAllOrNothing},
    {.name = "AT25DQ161", .vendor = "Atmel", .jedec = {0x1F, 0x86, 0x00}, .size = 2 * MiB,
     .timing = &kAtmel, .bp_mask = 0x0C, .protection = P::kAllOrNothing},
    {.name = "AT25DF321A", .vendor = "Atmel", .jedec = {0x1F, 0x47, 0x01}, .size = 4 * MiB,
     .timing = &kAtmel, .bp_mask = 0x0C, .protection = P::kAllOrNothing},
    {.name = "AT25DF641", .vendor = "Atmel", .jedec = {0x1F, 0x48, 0x00}, .size = 8 * MiB,
     .timing = &kAtmel, .bp_mask = 0x0C, .protection = P::kAllOrNothing},
    {.name = "AT25SF641", .vendor = "Adesto", .jedec = {0x1F, 0x32, 0x17},
     .size = 8 * MiB, .timing = &kAdesto},
    {.name = "AT25SL641", .vendor = "Adesto", .jedec = {0x1F, 0x43, 0x17},
     .size = 8 * MiB, .timing = &kAdesto},
    {.name = "AT25SL128A", .vendor = "Adesto", .jedec = {0x1F, 0x42, 0x18},
     .size = 16 * MiB, .timing = &kAdesto},
};
// clang-format on

void ApplyTiming(ChipInfo& c, const Timing& t) {
  c.t_page_program_ns = t.page_program_ns;
  c.t_byte_program_ns = t.byte_program_ns;
  c.t_erase_4k_ns = t.erase_4k_ns;
  c.t_erase_64k_ns = t.erase_64k_ns;
  c.t_erase_other_ns = t.erase_other_ns;
  c.t_status_write_ns = t.status_write_ns;
  c.t_chip_erase_ns = t.chip_erase_ns;
}

ChipInfo FromRow(const Row& r) {
  ChipInfo c;
  c.name = r.name;
  c.vendor = r.vendor;
  c.jedec = r.jedec;
  c.id90 = r.id90;
  c.id90_len = r.id90_len;
  c.size = r.size;
  c.page_size = r.page_size;
  ApplyLayout(c, r.layout);
  c.has_4byte_opcodes = r.has_4byte_opcodes;
  c.addr_mode_opcode = r.addr_mode.opcode;
  c.addr_mode_mask = r.addr_mode.mask;
  c.powers_on_4byte = false;  // every listed part comes out of reset in 3-byte mode
  c.bp_mask = r.bp_mask;
  c.protection = r.protection;
  c.has_ewsr = r.has_ewsr;
  c.byte_program_only = r.byte_program_only;
  ApplyTiming(c, *r.timing);
  return c;
}

std::vector<ChipInfo> BuildCatalogue() {
  std::vector<ChipInfo> parts;
  parts.reserve(std::size(kRows));
  for (const Row& r : kRows) parts.push_back(FromRow(r));
  return parts;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

char HexDigit(uint8_t v) { return "0123456789ABCDEF"[v & 0x0F]; }

}  // namespace

std::span<const ChipInfo> Catalogue() {
  static const std::vector<ChipInfo> parts = BuildCatalogue();
  return parts;
}

const ChipInfo* FindChip(std::string_view name) {
  for (const ChipInfo& c : Catalogue())
    if (EqualsIgnoreCase(c.name, name)) return &c;
  return nullptr;
}

const ChipInfo& DefaultChip() {
  // Catalogue()[0]; looked up by name so that reordering the table cannot
  // change the board's part.
  static const ChipInfo* const chip = FindChip("W25Q128JV");
  return *chip;
}

ChipInfo GenericChip(std::array<uint8_t, 3> jedec, std::array<uint8_t, 3> id90, uint8_t id90_len,
                     uint32_t size) {
  ChipInfo c;
  c.name = "generic-";
  for (uint8_t b : jedec) {
    c.name += HexDigit(b >> 4);
    c.name += HexDigit(b);
  }
  c.vendor = "Generic";
  c.jedec = jedec;
  c.id90 = id90;
  c.id90_len = id90_len;
  c.size = size;
  c.page_size = 256;
  ApplyLayout(c, Layout::k4k32k64k);
  c.protection = ProtectionScheme::kTopBlocks;
  c.bp_mask = 0x1C;
  // Parts up to 16 MiB are addressed with 3 bytes only and have no mode to
  // report; larger ones carry the 4-byte opcodes and, where their maker has
  // one, the register that reports the address mode.
  if (size > k16MiB) {
    c.has_4byte_opcodes = true;
    const AddrModeRegister reg = AddrModeRegisterFor(jedec[0], jedec[1]);
    c.addr_mode_opcode = reg.opcode;
    c.addr_mode_mask = reg.mask;
  }
  ApplyTiming(c, size > k16MiB ? kWinbondJv256 : kWinbondJv);
  return c;
}

}  // namespace sim
