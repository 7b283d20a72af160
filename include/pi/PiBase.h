// Basic PI/UEFI data types as the module sees them on IA32.
//
// Written for this project. Widths match the 32-bit x86 calling environment the
// module is built for: UINTN and EFI_STATUS are 32 bits there. The host build
// keeps EFI_STATUS at 32 bits too (the simulated board is a 32-bit platform) and
// lets UINTN follow the host pointer size so that pointer-sized members stay
// pointer-sized.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef uint64_t UINT64;
typedef int8_t INT8;
typedef int16_t INT16;
typedef int32_t INT32;
typedef int64_t INT64;
typedef uintptr_t UINTN;
typedef intptr_t INTN;
typedef UINT8 BOOLEAN;
typedef char CHAR8;
typedef char16_t CHAR16;
typedef void VOID;

// Status codes travel as 32-bit values: errors have bit 31 set.
typedef UINT32 EFI_STATUS;

#define TRUE ((BOOLEAN)1)
#define FALSE ((BOOLEAN)0)

#if defined(__i386__)
#define EFIAPI __attribute__((cdecl))
#else
#define EFIAPI
#endif

#define EFI_ERROR_BIT 0x80000000u
#define EFI_ERROR(Status) (((EFI_STATUS)(Status) & EFI_ERROR_BIT) != 0)

#define EFI_SUCCESS ((EFI_STATUS)0)
#define EFI_LOAD_ERROR ((EFI_STATUS)0x80000001u)
#define EFI_INVALID_PARAMETER ((EFI_STATUS)0x80000002u)
#define EFI_UNSUPPORTED ((EFI_STATUS)0x80000003u)
#define EFI_BAD_BUFFER_SIZE ((EFI_STATUS)0x80000004u)
#define EFI_BUFFER_TOO_SMALL ((EFI_STATUS)0x80000005u)
#define EFI_NOT_READY ((EFI_STATUS)0x80000006u)
#define EFI_DEVICE_ERROR ((EFI_STATUS)0x80000007u)
#define EFI_WRITE_PROTECTED ((EFI_STATUS)0x80000008u)
#define EFI_OUT_OF_RESOURCES ((EFI_STATUS)0x80000009u)
#define EFI_NOT_FOUND ((EFI_STATUS)0x8000000Eu)
#define EFI_TIMEOUT ((EFI_STATUS)0x80000012u)

typedef struct {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
} EFI_GUID;

static_assert(sizeof(EFI_GUID) == 16, "EFI_GUID is 16 bytes");

// Common header of the service tables.
typedef struct {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
} EFI_TABLE_HEADER;

static_assert(sizeof(EFI_TABLE_HEADER) == 24, "EFI_TABLE_HEADER is 24 bytes");

// Byte-wise GUID comparison usable in freestanding code.
static inline BOOLEAN GuidsEqual(const EFI_GUID* A, const EFI_GUID* B) {
  const UINT8* Left = (const UINT8*)A;
  const UINT8* Right = (const UINT8*)B;
  for (UINT32 Index = 0; Index < sizeof(EFI_GUID); Index++) {
    if (Left[Index] != Right[Index]) {
      return FALSE;
    }
  }
  return TRUE;
}
