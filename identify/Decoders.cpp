// Capacity decoders: the flash size a part's capacity byte (bits 23 to 16 of
// the identification value) stands for. Makers number their capacities
// differently, hence one table per numbering; a byte a table does not list
// gives the default size rather than a failure.
#include "identify/Identify.h"
#include "identify/PartTable.h"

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

// The tables above are only read by the compiler; the image carries each as
// two byte arrays, the capacity bytes and the sizes as powers of two.
template <UINT32 N>
struct PACKED_CAPACITIES {
  UINT8 CapacityByte[N];
  UINT8 SizeShift[N];  // size 1 << SizeShift
};

template <UINT32 N>
constexpr PACKED_CAPACITIES<N> PackCapacities(const CAPACITY_ROW (&Table)[N]) {
  PACKED_CAPACITIES<N> Packed{};
  for (UINT32 Index = 0; Index < N; Index++) {
    Packed.CapacityByte[Index] = Table[Index].CapacityByte;
    Packed.SizeShift[Index] = SizeShift(Table[Index].Size);
  }
  return Packed;
}

template <UINT32 N>
constexpr bool SizesArePowersOfTwo(const CAPACITY_ROW (&Table)[N]) {
  for (const CAPACITY_ROW& Row : Table) {
    if (!IsPowerOfTwo(Row.Size)) {
      return false;
    }
  }
  return true;
}

static_assert(SizesArePowersOfTwo(kJedecCapacities) && SizesArePowersOfTwo(kSpansionCapacities) &&
                  SizesArePowersOfTwo(kIntelCapacities) && SizesArePowersOfTwo(kSstCapacities),
              "capacities pack as powers of two");

constexpr PACKED_CAPACITIES kJedecPacked = PackCapacities(kJedecCapacities);
constexpr PACKED_CAPACITIES kSpansionPacked = PackCapacities(kSpansionCapacities);
constexpr PACKED_CAPACITIES kIntelPacked = PackCapacities(kIntelCapacities);
constexpr PACKED_CAPACITIES kSstPacked = PackCapacities(kSstCapacities);

UINT32 LookUpCapacity(const UINT8* CapacityBytes, const UINT8* SizeShifts, UINT32 Count,
                      UINT32 Id) {
  const UINT8 CapacityByte = (UINT8)((Id >> 16) & 0xFFu);
  for (UINT32 Index = 0; Index < Count; Index++) {
    if (CapacityBytes[Index] == CapacityByte) {
      return 1u << SizeShifts[Index];
    }
  }
  return DEFAULT_FLASH_SIZE;
}

template <UINT32 N>
UINT32 LookUpCapacity(const PACKED_CAPACITIES<N>& Table, UINT32 Id) {
  return LookUpCapacity(Table.CapacityByte, Table.SizeShift, N, Id);
}

}  // namespace

UINT32 DecodeJedecDensity(UINT32 Id) { return LookUpCapacity(kJedecPacked, Id); }
UINT32 DecodeSpansionDensity(UINT32 Id) { return LookUpCapacity(kSpansionPacked, Id); }
UINT32 DecodeIntelDensity(UINT32 Id) { return LookUpCapacity(kIntelPacked, Id); }
UINT32 DecodeSstDensity(UINT32 Id) { return LookUpCapacity(kSstPacked, Id); }
