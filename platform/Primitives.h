// The seam between the module and the machine it runs on.
//
// Every processor and bus action the module makes goes through one of these
// functions. There are exactly two implementations, chosen at link time:
// platform/x86/ (inline assembly and volatile accesses, for the firmware image)
// and sim/ (the simulated board, for the host build). Addresses are 32-bit CPU
// physical addresses and are never turned into host pointers by the logic.
#pragma once

#include "pi/PiPeiServices.h"

// Memory-mapped I/O. Each call is one access of the stated width that reaches
// the device every time.
UINT8 MmioRead8(UINT32 Address);
VOID MmioWrite8(UINT32 Address, UINT8 Value);
UINT16 MmioRead16(UINT32 Address);
UINT32 MmioRead32(UINT32 Address);
VOID MmioWrite32(UINT32 Address, UINT32 Value);

// Legacy I/O ports, one byte per access.
UINT8 IoRead8(UINT16 Port);
VOID IoWrite8(UINT16 Port, UINT8 Value);

// Plain memory reads of CPU physical memory (the flash window), Length bytes
// from Address upwards into Destination. Reads go through the data cache.
VOID ReadPhysicalMemory(UINT32 Address, VOID* Destination, UINT32 Length);

// Processor operations.
UINT64 ReadMsr64(UINT32 Index);
UINT64 ReadTsc(VOID);
VOID CpuPause(VOID);
// Spins on the time-stamp counter: reads it, and while the value read is at or
// below Target, pauses once and reads it again. One primitive rather than a
// loop in the logic, so that a backend that models time can answer the whole
// spin at once with the same reads, pauses and clock advance.
VOID SpinUntilTscAfter(UINT64 Target);
VOID CpuidLeaf1(UINT32* Ebx, UINT32* Edx);
VOID CpuFlushCacheLine(UINT32 Address);  // CLFLUSH of the line holding Address
VOID WriteBackInvalidateCache(VOID);     // WBINVD
VOID MemoryFence(VOID);                  // MFENCE

// The PEI services pointer published by the PEI Foundation: on IA32 the 32-bit
// value stored just below the interrupt descriptor table base.
const EFI_PEI_SERVICES** GetPeiServicesPointer(VOID);
