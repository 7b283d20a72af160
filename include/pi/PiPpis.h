// The two PPIs the module consumes: the read-only variable PPI and the PCD PPI.
//
// Our own definitions with the member order of the published interfaces. Only
// GetVariable and SetBool are called; the other members keep their places.
#pragma once

#include "pi/PiPeiServices.h"

// {2AB86EF5-ECB5-4134-B556-3854CA1FE1B4}
#define EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID_VALUE \
  {0x2AB86EF5, 0xECB5, 0x4134, {0xB5, 0x56, 0x38, 0x54, 0xCA, 0x1F, 0xE1, 0xB4}}

// Declared ahead of its definition because both function types below take a pointer to the table
// that holds them.
struct EFI_PEI_READ_ONLY_VARIABLE2_PPI;

// DataSize points to a UINTN, so the caller's variable must have that type: 4 bytes on IA32, but
// pointer-sized on the host build. A UINT32 there would be too small on a 64-bit host.
typedef EFI_STATUS(EFIAPI* EFI_PEI_GET_VARIABLE2)(const EFI_PEI_READ_ONLY_VARIABLE2_PPI* This,
                                                  const CHAR16* VariableName,
                                                  const EFI_GUID* VariableGuid,
                                                  UINT32* Attributes, UINTN* DataSize,
                                                  VOID* Data);
typedef EFI_STATUS(EFIAPI* EFI_PEI_GET_NEXT_VARIABLE_NAME2)(
    const EFI_PEI_READ_ONLY_VARIABLE2_PPI* This, UINTN* VariableNameSize, CHAR16* VariableName,
    EFI_GUID* VariableGuid);

typedef struct EFI_PEI_READ_ONLY_VARIABLE2_PPI {
  EFI_PEI_GET_VARIABLE2 GetVariable;
  EFI_PEI_GET_NEXT_VARIABLE_NAME2 NextVariableName;
} EFI_PEI_READ_ONLY_VARIABLE2_PPI;

// {06E81C58-4AD7-44BC-8390-F10265F72480}
#define PCD_PPI_GUID_VALUE \
  {0x06E81C58, 0x4AD7, 0x44BC, {0x83, 0x90, 0xF1, 0x02, 0x65, 0xF7, 0x24, 0x80}}

// Unlike GetVariable, this takes no This pointer: the token number is the first argument.
typedef EFI_STATUS(EFIAPI* PCD_PPI_SET_BOOL)(UINTN TokenNumber, BOOLEAN Value);
// A data pointer is as wide as a function pointer on IA32 and on the host, so each placeholder
// keeps later slots in position. It cannot be called; a slot must get its real function type
// first.
typedef VOID* PCD_PPI_UNUSED_MEMBER;

typedef struct {
  PCD_PPI_UNUSED_MEMBER SetSku;
  PCD_PPI_UNUSED_MEMBER Get8;
  PCD_PPI_UNUSED_MEMBER Get16;
  PCD_PPI_UNUSED_MEMBER Get32;
  PCD_PPI_UNUSED_MEMBER Get64;
  PCD_PPI_UNUSED_MEMBER GetPtr;
  PCD_PPI_UNUSED_MEMBER GetBool;
  PCD_PPI_UNUSED_MEMBER GetSize;
  PCD_PPI_UNUSED_MEMBER Get8Ex;
  PCD_PPI_UNUSED_MEMBER Get16Ex;
  PCD_PPI_UNUSED_MEMBER Get32Ex;
  PCD_PPI_UNUSED_MEMBER Get64Ex;
  PCD_PPI_UNUSED_MEMBER GetPtrEx;
  PCD_PPI_UNUSED_MEMBER GetBoolEx;
  PCD_PPI_UNUSED_MEMBER GetSizeEx;
  PCD_PPI_UNUSED_MEMBER Set8;
  PCD_PPI_UNUSED_MEMBER Set16;
  PCD_PPI_UNUSED_MEMBER Set32;
  PCD_PPI_UNUSED_MEMBER Set64;
  PCD_PPI_UNUSED_MEMBER SetPtr;
  // Twenty pointers come before this slot, which puts it at byte 80 on IA32 and byte 160 with
  // 8-byte pointers.
  PCD_PPI_SET_BOOL SetBool;
  PCD_PPI_UNUSED_MEMBER Set8Ex;
  PCD_PPI_UNUSED_MEMBER Set16Ex;
  PCD_PPI_UNUSED_MEMBER Set32Ex;
  PCD_PPI_UNUSED_MEMBER Set64Ex;
  PCD_PPI_UNUSED_MEMBER SetPtrEx;
  PCD_PPI_UNUSED_MEMBER SetBoolEx;
  PCD_PPI_UNUSED_MEMBER CallbackOnSet;
  PCD_PPI_UNUSED_MEMBER CancelCallback;
  PCD_PPI_UNUSED_MEMBER GetNextToken;
  PCD_PPI_UNUSED_MEMBER GetNextTokenSpace;
} PCD_PPI;

#if defined(__i386__)
// Catches a member added or removed ahead of SetBool, but not two placeholders swapped.
static_assert(__builtin_offsetof(PCD_PPI, SetBool) == 20 * 4, "SetBool slot on IA32");
#endif
