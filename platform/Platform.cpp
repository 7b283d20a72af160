// Hardware services built on the primitives: the configuration-space read, the
// core frequency from the P-state registers, the one-microsecond stall, the
// cache-range write-back and the byte copy/fill helpers.
//
// The same code runs on the target and on the simulated board; only the
// primitives beneath it differ. Nothing here keeps state between calls: every
// stall reads the P-state registers again, every line flush asks CPUID again.
#include "platform/Platform.h"

#define PSTATE_ENABLED_BIT (1ull << 63)
#define PSTATE_NO_ENABLED_STATE_HZ 256u
#define HZ_PER_MHZ 1000000u

UINT64 DivU64x32(UINT64 Dividend, UINT32 Divisor, UINT32* Remainder) {
  // Long division in 32-bit steps: the high word with one native 32-bit
  // division, the low word bit by bit. The firmware image has no compiler
  // runtime, so a plain 64-bit '/' would leave an unresolved helper call.
  UINT32 High = (UINT32)(Dividend >> 32);
  UINT32 Low = (UINT32)Dividend;
  UINT32 QuotientHigh = High / Divisor;
  UINT64 Rest = High % Divisor;  // always below Divisor
  UINT32 QuotientLow = 0;
  for (INT32 Bit = 31; Bit >= 0; Bit--) {
    Rest = (Rest << 1) | ((Low >> Bit) & 1u);
    QuotientLow <<= 1;
    if (Rest >= Divisor) {
      Rest -= Divisor;
      QuotientLow |= 1u;
    }
  }
  if (Remainder != NULL) {
    *Remainder = (UINT32)Rest;
  }
  return ((UINT64)QuotientHigh << 32) | QuotientLow;
}

UINT16 PcieConfigRead16(UINT32 Address) {
  if (Address >= PCIE_CONFIG_SIZE) {
    return 0xFFFF;
  }
  return MmioRead16(PCIE_CONFIG_BASE + Address);
}

UINT64 GetCoreFrequencyHz(VOID) {
  UINT64 PState = 0;
  BOOLEAN Found = FALSE;
  for (UINT32 Index = 0; Index < PSTATE_MSR_COUNT; Index++) {
    PState = ReadMsr64(PSTATE_MSR_BASE + Index);
    if ((PState & PSTATE_ENABLED_BIT) != 0) {
      Found = TRUE;
      break;
    }
  }
  if (!Found) {
    // A plain number of hertz, so that a stall on such a processor waits for
    // no ticks rather than for a made-up frequency.
    return PSTATE_NO_ENABLED_STATE_HZ;
  }

  UINT32 Fid = (UINT32)(PState & 0xFFu);
  UINT32 Did = (UINT32)((PState >> 8) & 0x3Fu);
  UINT32 Mhz;
  if (Did == 0) {
    Mhz = 0;
  } else if (Did < 8 || Did > 60) {
    Mhz = Fid * 25u;
  } else {
    Mhz = (Fid * 200u) / Did;
  }
  return (UINT64)Mhz * HZ_PER_MHZ;
}

VOID WaitTscTicks(UINT64 Ticks) {
  SpinUntilTscAfter(ReadTsc() + Ticks);
}

// Every frequency GetCoreFrequencyHz gives is below 2^38 Hz: F is at most 255,
// so the MHz value is at most 255 x 25 = 6,375, and 256 Hz stands alone.
static_assert(0xFFull * 25u * HZ_PER_MHZ < (1ull << 38), "F x 25 MHz fits 38 bits");
static_assert(0xFFull * 200u / 8u * HZ_PER_MHZ < (1ull << 38), "F x 200 / D MHz fits 38 bits");
static_assert(HZ_PER_MHZ % 64u == 0, "a million is 64 x 15,625");

VOID StallOneMicrosecond(VOID) {
  UINT64 Hz = GetCoreFrequencyHz();
  // floor(floor(Hz / 64) / 15,625) = floor(Hz / 1,000,000), and Hz / 64 fits
  // 32 bits for every frequency above: one 32-bit division by a constant,
  // which compilers turn into a multiplication, gives the 64-bit quotient.
  UINT32 Ticks = (UINT32)(Hz >> 6) / (HZ_PER_MHZ / 64u);
  WaitTscTicks(Ticks);
}

UINT32 FlushCacheLine(UINT32 Address) {
  UINT32 Ebx;
  UINT32 Edx;
  CpuidLeaf1(&Ebx, &Edx);
  if ((Edx & CPUID1_EDX_CLFLUSH) != 0) {
    CpuFlushCacheLine(Address);
  } else {
    WriteBackInvalidateCache();
  }
  return Address;
}

UINT32 FlushCacheRange(UINT32 Address, UINT32 Length) {
  if (Length == 0) {
    return Address;
  }
  UINT32 Ebx;
  UINT32 Edx;
  CpuidLeaf1(&Ebx, &Edx);
  UINT32 LineSize = ((Ebx >> 8) & 0xFFu) * 8u;
  // A line size of 0 would flush one line, and one that is not a power of two
  // would misalign the walk so that it never meets its end before wrapping
  // the address space: both are treated as a missing flush instruction.
  if ((Edx & CPUID1_EDX_CLFLUSH) == 0 || LineSize == 0 || (LineSize & (LineSize - 1u)) != 0) {
    WriteBackInvalidateCache();
    return Address;
  }

  UINT32 Start = Address & ~(LineSize - 1u);
  UINT32 End = (Address + Length - 1u + LineSize) & ~(LineSize - 1u);
  // Equality, not "below": a range reaching the top of the 4 GiB space has an
  // end that wraps to 0, and the walk must still stop there.
  do {
    FlushCacheLine(Start);
    Start += LineSize;
  } while (Start != End);
  return Address;
}

VOID* CopyMemory(VOID* Destination, const VOID* Source, UINT32 Length) {
  UINT8* To = (UINT8*)Destination;
  const UINT8* From = (const UINT8*)Source;
  if ((UINTN)From < (UINTN)To && (UINTN)From + Length > (UINTN)To) {
    // The source lies below and overlaps: copying upwards would overwrite
    // bytes before they are read.
    for (UINT32 Index = Length; Index > 0; Index--) {
      To[Index - 1] = From[Index - 1];
    }
  } else {
    for (UINT32 Index = 0; Index < Length; Index++) {
      To[Index] = From[Index];
    }
  }
  return Destination;
}

VOID* SetMemory(VOID* Buffer, UINT32 Length, UINT8 Value) {
  UINT8* To = (UINT8*)Buffer;
  for (UINT32 Index = 0; Index < Length; Index++) {
    To[Index] = Value;
  }
  return Buffer;
}
