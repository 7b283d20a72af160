// The host backend of platform/Primitives.h: every primitive is one access to
// the current simulated board, which models its effect and its cost.
//
// The primitives the module's polling loops make, hundreds of millions of
// times in a whole-part write, are marked always-inline. They keep their
// external definitions, which the module's objects call in an ordinary build;
// where the module and this file are optimised together at link time
// (flashsim), every call is inlined into the loop that makes it, as it would be
// in one firmware image, and a register address the module passes as a
// constant selects its device path at compile time.
#include "platform/Primitives.h"
#include "sim/Board.h"

using sim::Board;

#if defined(__GNUC__) && !defined(__clang__)
// GCC warns that a function not declared inline might not be inlinable: these
// are inlined only where link-time optimisation lets it see the callers.
#pragma GCC diagnostic ignored "-Wattributes"
#endif
#define HOT_PRIMITIVE __attribute__((always_inline))

HOT_PRIMITIVE UINT8 MmioRead8(UINT32 Address) { return Board::Current().MmioRead8(Address); }
HOT_PRIMITIVE VOID MmioWrite8(UINT32 Address, UINT8 Value) {
  Board::Current().MmioWrite8(Address, Value);
}
UINT16 MmioRead16(UINT32 Address) { return Board::Current().MmioRead16(Address); }
HOT_PRIMITIVE UINT32 MmioRead32(UINT32 Address) { return Board::Current().MmioRead32(Address); }
VOID MmioWrite32(UINT32 Address, UINT32 Value) { Board::Current().MmioWrite32(Address, Value); }
HOT_PRIMITIVE VOID MmioWriteBytes(UINT32 Address, const UINT8* Buffer, UINT32 Count) {
  Board::Current().MmioWriteBytes(Address, Buffer, Count);
}
HOT_PRIMITIVE VOID MmioReadBytes(UINT32 Address, UINT8* Buffer, UINT32 Count) {
  Board::Current().MmioReadBytes(Address, Buffer, Count);
}

UINT8 IoRead8(UINT16 Port) { return Board::Current().IoRead8(Port); }
VOID IoWrite8(UINT16 Port, UINT8 Value) { Board::Current().IoWrite8(Port, Value); }

VOID ReadPhysicalMemory(UINT32 Address, VOID* Destination, UINT32 Length) {
  Board::Current().ReadPhysical(Address, Destination, Length);
}

HOT_PRIMITIVE UINT64 ReadMsr64(UINT32 Index) { return Board::Current().ReadMsr(Index); }
HOT_PRIMITIVE UINT64 ReadTsc(VOID) { return Board::Current().ReadTsc(); }
HOT_PRIMITIVE VOID CpuPause(VOID) { Board::Current().Pause(); }
// The board answers the whole spin at once, with the reads, pauses and time
// the loop would have taken.
HOT_PRIMITIVE VOID SpinUntilTscAfter(UINT64 Target) { Board::Current().SpinUntilTscAfter(Target); }
// The board answers the whole completion wait at once, and the whole ready
// wait, with the bus cycles, processor actions and time the image's loops
// (spi/ReadyWait.cpp) make.
HOT_PRIMITIVE BOOLEAN WaitForCommandCompletion(VOID) {
  return Board::Current().WaitForCommandCompletion() ? TRUE : FALSE;
}
EFI_STATUS WaitForPartReady(UINT32 Limit, UINT8 FirstReadyReads, UINT8 ReadyReadsAfterBusy,
                            UINT32* BusyPolls) {
  const Board::ReadyWaitResult result =
      Board::Current().WaitForPartReady(Limit, FirstReadyReads, ReadyReadsAfterBusy);
  switch (result.outcome) {
    case Board::ReadyWait::kReady:
      if (BusyPolls != NULL) *BusyPolls = result.busy_polls;
      return EFI_SUCCESS;
    case Board::ReadyWait::kDeviceError:
      return EFI_DEVICE_ERROR;
    case Board::ReadyWait::kTimeout:
    case Board::ReadyWait::kPastDeadline:  // no deadline is given
      break;
  }
  return EFI_TIMEOUT;
}
VOID CpuidLeaf1(UINT32* Ebx, UINT32* Edx) { Board::Current().Cpuid1(Ebx, Edx); }
VOID CpuFlushCacheLine(UINT32 Address) { Board::Current().ClflushLine(Address); }
VOID WriteBackInvalidateCache(VOID) { Board::Current().Wbinvd(); }
VOID MemoryFence(VOID) { Board::Current().Fence(); }

const EFI_PEI_SERVICES** GetPeiServicesPointer(VOID) { return Board::Current().pei().services(); }
