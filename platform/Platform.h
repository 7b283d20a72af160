// Hardware services built on the primitives: configuration reads, the core
// frequency, the one-microsecond stall, cache-range maintenance and the byte
// copy/fill helpers. Same code on the target and on the simulated board.
#pragma once

#include "FlashPeim.h"
#include "platform/Primitives.h"

#define PCIE_CONFIG_BASE 0xE0000000u
#define PCIE_CONFIG_SIZE 0x10000000u
#define PSTATE_MSR_BASE 0xC0010064u
#define PSTATE_MSR_COUNT 8u
#define CPUID1_EDX_CLFLUSH (1u << 19)

// 16-bit read of memory-mapped configuration space; 0xFFFF without any access
// for addresses at or beyond the 256-bus space.
UINT16 PcieConfigRead16(UINT32 Address);

// Core (and time-stamp counter) frequency from the first enabled P-state.
UINT64 GetCoreFrequencyHz(VOID);

// Spins until the counter is strictly above its starting value plus Ticks.
VOID WaitTscTicks(UINT64 Ticks);

VOID StallOneMicrosecond(VOID);

// Writes back and invalidates every cache line of [Address, Address + Length).
UINT32 FlushCacheRange(UINT32 Address, UINT32 Length);
UINT32 FlushCacheLine(UINT32 Address);

// 64-bit by 32-bit unsigned division without a compiler runtime helper.
// Remainder may be NULL.
UINT64 DivU64x32(UINT64 Dividend, UINT32 Divisor, UINT32* Remainder);

// Byte move that is correct for overlapping host ranges.
VOID* CopyMemory(VOID* Destination, const VOID* Source, UINT32 Length);
VOID* SetMemory(VOID* Buffer, UINT32 Length, UINT8 Value);
