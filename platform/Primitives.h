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
// Count one-byte writes, Buffer[0] to Address, Buffer[1] to Address + 1 and so
// on, in that order: exactly MmioWrite8 in a loop. One primitive rather than
// a loop in the logic, so that a backend that models the bus can take a whole
// FIFO load at once, with the same writes and the same time.
VOID MmioWriteBytes(UINT32 Address, const UINT8* Buffer, UINT32 Count);
// Count one-byte reads, from Address into Buffer[0], Address + 1 into
// Buffer[1] and so on, in that order: exactly MmioRead8 in a loop (a
// command's reply, taken out of the FIFO at once by a modelling backend).
VOID MmioReadBytes(UINT32 Address, UINT8* Buffer, UINT32 Count);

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
// Waits for the flash part to end an internal cycle: reads its status register
// until it reads ready (bit 0, write in progress, clear) FirstReadyReads times
// in a row, or ReadyReadsAfterBusy times in a row once a read found it busy,
// for at most Limit reads, with a one-microsecond stall after each busy one.
// EFI_SUCCESS then, with the number of busy reads in *BusyPolls when given;
// EFI_TIMEOUT once Limit reads are made; EFI_DEVICE_ERROR at once when a read
// could not be made (*BusyPolls untouched in both).
//
// What it does on the bus and the processor, read by read:
//  - the status read is SpiCommand(0x05, 0, 1, 0, 0, &Status, 0): the opcode,
//    TX count 0 and RX count 1 written to the controller's registers; its
//    status register (32 bits) read until bit 31 is clear, at most 255 times,
//    a stall after each read that finds it set; then, unless it never
//    cleared, the execute register read and written back with bit 7 set; the
//    execute register read until bit 7 is clear, at most 256 times, a stall
//    between each two; the FIFO's first byte read, the status, only when the
//    command was started and finished;
//  - the stall is StallOneMicrosecond: the P-state registers read from
//    0xC0010064 up to the first enabled one (all eight when none is), the
//    counter read, and SpinUntilTscAfter(that value + the whole megahertz
//    the first enabled state gives, 0 when none is).
// One primitive rather than a loop in the logic, for the reason the spin is
// one: a backend that models time answers the whole wait in one step, with
// these very accesses, reads, pauses and clock advance.
EFI_STATUS WaitForPartReady(UINT32 Limit, UINT8 FirstReadyReads, UINT8 ReadyReadsAfterBusy,
                            UINT32* BusyPolls);
// Waits for the SPI controller to finish the command it was started on: reads
// its execute register (8 bits) until bit 7 is clear, at most 256 times, with
// a stall (StallOneMicrosecond, as above) between each two. TRUE when the bit
// cleared, FALSE after the 256th read found it set. One primitive for the
// reason the ready wait is one: every command waits so, most of them for a
// dozen stalls or more.
BOOLEAN WaitForCommandCompletion(VOID);
VOID CpuidLeaf1(UINT32* Ebx, UINT32* Edx);
VOID CpuFlushCacheLine(UINT32 Address);  // CLFLUSH of the line holding Address
VOID WriteBackInvalidateCache(VOID);     // WBINVD
VOID MemoryFence(VOID);                  // MFENCE

// The PEI services pointer published by the PEI Foundation: on IA32 the 32-bit
// value stored just below the interrupt descriptor table base.
const EFI_PEI_SERVICES** GetPeiServicesPointer(VOID);
