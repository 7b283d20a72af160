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

// Characters of a part name, without its terminating zero.
static constexpr UINT32 PartNameLength(const CHAR8* Name) {
  UINT32 Length = 0;
  while (Name[Length] != 0) {
    Length++;
  }
  return Length;
}

// A name fits when at least one zero byte of the buffer is left behind it: the
// copy carries no terminator, so the buffer's own zeros end the text.
static constexpr bool PartNameFits(const CHAR8* Name) {
  return Name == nullptr || PartNameLength(Name) < PART_NAME_BUFFER_SIZE;
}
