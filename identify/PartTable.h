// Helpers shared by the identification tables of identify/: the table key of an
// identification value, key lists, and compile-time checks on part names.
#pragma once

#include "identify/Identify.h"

// The most keys one table row carries (the Winbond row of the generic table).
#define PART_ROW_MAX_KEYS 7u

// A table key: the manufacturer byte and the byte after it.
static inline UINT16 IdentifyKey(UINT32 Id) { return (UINT16)(Id & 0xFFFFu); }

// True when Key is one of the row's keys. Key lists end at the first zero entry,
// so an all-zero answer (a bus that reads 0) matches no row.
static inline BOOLEAN KeyListHas(const UINT16 (&Keys)[PART_ROW_MAX_KEYS], UINT16 Key) {
  for (UINT32 Index = 0; Index < PART_ROW_MAX_KEYS && Keys[Index] != 0; Index++) {
    if (Keys[Index] == Key) {
      return TRUE;
    }
  }
  return FALSE;
}

static constexpr UINT32 KeyListLength(const UINT16 (&Keys)[PART_ROW_MAX_KEYS]) {
  UINT32 Count = 0;
  while (Count < PART_ROW_MAX_KEYS && Keys[Count] != 0) {
    Count++;
  }
  return Count;
}

// True when no key appears twice in a table of rows with a Keys list, in one
// row or across rows. A lookup stops at the first row that lists a key, so a
// second row with the same key could never be found: a table that has one is
// a mistake, refused at compile time.
template <typename ROW, UINT32 N>
constexpr bool KeysAreUnique(const ROW (&Rows)[N]) {
  for (UINT32 Row = 0; Row < N; Row++) {
    for (UINT32 Key = 0; Key < KeyListLength(Rows[Row].Keys); Key++) {
      for (UINT32 Other = Row; Other < N; Other++) {
        for (UINT32 OtherKey = (Other == Row ? Key + 1 : 0);
             OtherKey < KeyListLength(Rows[Other].Keys); OtherKey++) {
          if (Rows[Row].Keys[Key] == Rows[Other].Keys[OtherKey]) {
            return false;
          }
        }
      }
    }
  }
  return true;
}

// The exponent of the smallest power of two at or above Size (at most 31): the
// packed tables store sizes as shifts, and check that each size is exactly one.
static constexpr UINT8 SizeShift(UINT32 Size) {
  UINT8 Shift = 0;
  while (Shift < 31 && (1u << Shift) < Size) {
    Shift++;
  }
  return Shift;
}

// Characters of a part name, without its terminating zero.
static constexpr UINT32 PartNameLength(const CHAR8* Name) {
  UINT32 Length = 0;
  while (Name[Length] != 0) {
    Length++;
  }
  return Length;
}

// The packed name tables write the common ending " Series" as one byte,
// PART_NAME_SERIES; PublishIdentifiedPart spells it out again, so the name the
// module stores is the table's text.
#define PART_NAME_SERIES '\x01'
#define PART_NAME_SERIES_TEXT " Series"
static constexpr UINT32 kSeriesLength = sizeof(PART_NAME_SERIES_TEXT) - 1;

// Bytes a name takes in a packed table, its terminating zero included.
static constexpr UINT32 PackedNameBytes(const CHAR8* Name) {
  UINT32 Length = PartNameLength(Name);
  bool Series = Length >= kSeriesLength;
  for (UINT32 Index = 0; Series && Index < kSeriesLength; Index++) {
    Series = Name[Length - kSeriesLength + Index] == PART_NAME_SERIES_TEXT[Index];
  }
  return (Series ? Length - kSeriesLength + 1 : Length) + 1;
}

// Writes a name in its packed form at Text[At]; returns the bytes written.
template <UINT32 N>
constexpr UINT32 PackName(CHAR8 (&Text)[N], UINT32 At, const CHAR8* Name) {
  const UINT32 Bytes = PackedNameBytes(Name);
  const UINT32 Length = PartNameLength(Name);
  const bool Series = Bytes - 1 != Length;
  const UINT32 Kept = Series ? Length - kSeriesLength : Length;
  for (UINT32 Index = 0; Index < Kept; Index++) {
    Text[At + Index] = Name[Index];
  }
  if (Series) {
    Text[At + Kept] = PART_NAME_SERIES;
  }
  Text[At + Bytes - 1] = 0;
  return Bytes;
}

// A name fits when at least one zero byte of the buffer is left behind it: the
// copy carries no terminator, so the buffer's own zeros end the text.
static constexpr bool PartNameFits(const CHAR8* Name) {
  return Name == nullptr || PartNameLength(Name) < PART_NAME_BUFFER_SIZE;
}

// ---- The one packer of the identification tables ----
//
// Every table is written as designated rows that only the compiler reads, and
// packed at compile time into what the image carries: sizes as shifts, names
// as one block of text referred to by offset, and every row's keys in row
// order with the row each belongs to. The pieces below do that for every table;
// the tables add only their own row layout.

// True when Size is a power of two, so that it packs as SizeShift(Size).
static constexpr bool IsPowerOfTwo(UINT32 Size) { return (1u << SizeShift(Size)) == Size; }

// Bytes a name takes in a packed text block; a null name takes none.
static constexpr UINT32 NameTextBytes(const CHAR8* Name) {
  return Name == nullptr ? 0 : PackedNameBytes(Name);
}

// The keys of a table of rows with a Keys list, rows in order, and the row of
// each: a lookup walks Key and takes Row of the first match.
template <UINT32 N>
struct PACKED_KEYS {
  UINT16 Key[N];
  UINT8 Row[N];
};

template <typename ROW, UINT32 Rows>
constexpr UINT32 TableKeyCount(const ROW (&Table)[Rows]) {
  UINT32 Count = 0;
  for (const ROW& Row : Table) {
    Count += KeyListLength(Row.Keys);
  }
  return Count;
}

template <UINT32 Keys, typename ROW, UINT32 Rows>
constexpr PACKED_KEYS<Keys> PackKeys(const ROW (&Table)[Rows]) {
  static_assert(Rows <= 0x100, "row indexes are one byte");
  PACKED_KEYS<Keys> Packed{};
  UINT32 Key = 0;
  for (UINT32 Index = 0; Index < Rows; Index++) {
    for (UINT32 K = 0; K < KeyListLength(Table[Index].Keys); K++) {
      Packed.Key[Key] = Table[Index].Keys[K];
      Packed.Row[Key] = (UINT8)Index;
      Key++;
    }
  }
  return Packed;
}
