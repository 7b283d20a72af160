// Capacity decoders: the flash size a part's capacity byte (bits 23 to 16 of
// the identification value) stands for. Makers number their capacities
// differently, hence one table per numbering; a byte a table does not list
// gives the default size rather than a failure.
#include "identify/Identify.h"

namespace {

struct CAPACITY_ROW {
  UINT8 CapacityByte;
  UINT32 Size;
};

// The JEDEC numbering: 2^n bytes, with the 0x20 and 0x36 runs some makers use.
constexpr CAPACITY_ROW kJedecCapacities[] = {
    {0x10, 0x10000},   {0x11, 0x20000},   {0x12, 0x40000},   {0x13, 0x80000},   {0x14, 0x100000},
    {0x15, 0x200000},  {0x16, 0x400000},  {0x17, 0x800000},  {0x18, 0x1000000}, {0x19, 0x2000000},
    {0x1A, 0x4000000}, {0x1B, 0x8000000}, {0x20, 0x4000000}, {0x21, 0x8000000}, {0x36, 0x400000},
    {0x37, 0x800000},  {0x38, 0x1000000}, {0x39, 0x2000000},
};

// Spansion and the makers that copied it count from 512 KiB at 0x12.
constexpr CAPACITY_ROW kSpansionCapacities[] = {
    {0x12, 0x80000},  {0x13, 0x100000},  {0x14, 0x200000},  {0x15, 0x400000},
    {0x16, 0x800000}, {0x17, 0x1000000}, {0x20, 0x4000000}, {0x46, 0x400000},
};

constexpr CAPACITY_ROW kIntelCapacities[] = {
    {0x11, 0x200000}, {0x12, 0x400000}, {0x13, 0x800000},
    {0x15, 0x200000}, {0x16, 0x400000}, {0x17, 0x800000},
};

constexpr CAPACITY_ROW kSstCapacities[] = {
    {0x01, 0x200000}, {0x02, 0x400000}, {0x41, 0x200000}, {0x43, 0x800000}, {0x4A, 0x400000},
    {0x4B, 0x800000}, {0x8C, 0x40000},  {0x8D, 0x80000},  {0x8E, 0x100000},
};

template <UINT32 N>
UINT32 LookUpCapacity(const CAPACITY_ROW (&Table)[N], UINT32 Id) {
  const UINT8 CapacityByte = (UINT8)((Id >> 16) & 0xFFu);
  for (UINT32 Index = 0; Index < N; Index++) {
    if (Table[Index].CapacityByte == CapacityByte) {
      return Table[Index].Size;
    }
  }
  return DEFAULT_FLASH_SIZE;
}

}  // namespace

UINT32 DecodeJedecDensity(UINT32 Id) { return LookUpCapacity(kJedecCapacities, Id); }
UINT32 DecodeSpansionDensity(UINT32 Id) { return LookUpCapacity(kSpansionCapacities, Id); }
UINT32 DecodeIntelDensity(UINT32 Id) { return LookUpCapacity(kIntelCapacities, Id); }
UINT32 DecodeSstDensity(UINT32 Id) { return LookUpCapacity(kSstCapacities, Id); }
