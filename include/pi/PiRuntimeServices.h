// The UEFI runtime services table, as far as the module needs it: ConvertPointer.
#pragma once

#include "pi/PiBase.h"

typedef EFI_STATUS(EFIAPI* EFI_CONVERT_POINTER)(UINTN DebugDisposition, VOID** Address);
// Keeps a pointer-sized slot for a service without giving its signature, so that ConvertPointer
// stays at its place in the table; calling through such a slot would need a cast.
typedef VOID* EFI_RUNTIME_UNUSED_SERVICE;

typedef struct {
  EFI_TABLE_HEADER Hdr;
  EFI_RUNTIME_UNUSED_SERVICE GetTime;
  EFI_RUNTIME_UNUSED_SERVICE SetTime;
  EFI_RUNTIME_UNUSED_SERVICE GetWakeupTime;
  EFI_RUNTIME_UNUSED_SERVICE SetWakeupTime;
  EFI_RUNTIME_UNUSED_SERVICE SetVirtualAddressMap;
  EFI_CONVERT_POINTER ConvertPointer;
  EFI_RUNTIME_UNUSED_SERVICE GetVariable;
  EFI_RUNTIME_UNUSED_SERVICE GetNextVariableName;
  EFI_RUNTIME_UNUSED_SERVICE SetVariable;
  EFI_RUNTIME_UNUSED_SERVICE GetNextHighMonotonicCount;
  EFI_RUNTIME_UNUSED_SERVICE ResetSystem;
  EFI_RUNTIME_UNUSED_SERVICE UpdateCapsule;
  EFI_RUNTIME_UNUSED_SERVICE QueryCapsuleCapabilities;
  EFI_RUNTIME_UNUSED_SERVICE QueryVariableInfo;
} EFI_RUNTIME_SERVICES;

#if defined(__i386__)
// The 24-byte header and five 4-byte pointers put ConvertPointer at offset 44; adding or dropping
// a slot before it stops the IA32 build here.
static_assert(__builtin_offsetof(EFI_RUNTIME_SERVICES, ConvertPointer) == 24 + 5 * 4,
              "ConvertPointer slot on IA32");
#endif
