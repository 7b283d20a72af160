// The target backend of the hardware seam: 32-bit x86 in protected mode with a
// flat address space, as the PEI phase runs it.
//
// This is the one place where a 32-bit physical address becomes a pointer:
// during PEI physical and linear addresses coincide, so a volatile access
// through the address is exactly one bus access of the stated width. Every
// asm statement is volatile and the ones that order memory clobber it, so the
// compiler neither drops, merges nor reorders these actions around the code
// that depends on them.
#include "platform/Primitives.h"

namespace {

template <typename T>
volatile T* PhysicalPointer(UINT32 Address) {
  return reinterpret_cast<volatile T*>(static_cast<UINTN>(Address));
}

// The six bytes SIDT stores: the table limit, then its linear base address.
struct __attribute__((packed)) IDT_REGISTER {
  UINT16 Limit;
  UINT32 Base;
};
static_assert(sizeof(IDT_REGISTER) == 6, "SIDT stores six bytes in 32-bit mode");

}  // namespace

UINT8 MmioRead8(UINT32 Address) { return *PhysicalPointer<UINT8>(Address); }

VOID MmioWrite8(UINT32 Address, UINT8 Value) { *PhysicalPointer<UINT8>(Address) = Value; }

UINT16 MmioRead16(UINT32 Address) { return *PhysicalPointer<UINT16>(Address); }

UINT32 MmioRead32(UINT32 Address) { return *PhysicalPointer<UINT32>(Address); }

VOID MmioWrite32(UINT32 Address, UINT32 Value) { *PhysicalPointer<UINT32>(Address) = Value; }

// Byte by byte and volatile on both sides, so that no access to the device
// is widened, merged with a neighbour or served from a value the compiler
// kept: the copy of both MmioWriteBytes and ReadPhysicalMemory.
static void CopyBytesVolatile(volatile UINT8* To, const volatile UINT8* From, UINT32 Count) {
  while (Count-- != 0) {
    *To++ = *From++;
  }
}

VOID MmioWriteBytes(UINT32 Address, const UINT8* Buffer, UINT32 Count) {
  CopyBytesVolatile(PhysicalPointer<UINT8>(Address), Buffer, Count);
}

VOID MmioReadBytes(UINT32 Address, UINT8* Buffer, UINT32 Count) {
  CopyBytesVolatile(Buffer, PhysicalPointer<UINT8>(Address), Count);
}

UINT8 IoRead8(UINT16 Port) {
  UINT8 Value;
  __asm__ __volatile__("inb %w1, %b0" : "=a"(Value) : "Nd"(Port) : "memory");
  return Value;
}

VOID IoWrite8(UINT16 Port, UINT8 Value) {
  __asm__ __volatile__("outb %b0, %w1" : : "a"(Value), "Nd"(Port) : "memory");
}

VOID ReadPhysicalMemory(UINT32 Address, VOID* Destination, UINT32 Length) {
  CopyBytesVolatile(static_cast<UINT8*>(Destination), PhysicalPointer<UINT8>(Address), Length);
}

UINT64 ReadMsr64(UINT32 Index) {
  UINT32 Low;
  UINT32 High;
  __asm__ __volatile__("rdmsr" : "=a"(Low), "=d"(High) : "c"(Index));
  return (static_cast<UINT64>(High) << 32) | Low;
}

UINT64 ReadTsc(VOID) {
  UINT32 Low;
  UINT32 High;
  __asm__ __volatile__("rdtsc" : "=a"(Low), "=d"(High));
  return (static_cast<UINT64>(High) << 32) | Low;
}

VOID CpuPause(VOID) { __asm__ __volatile__("pause" : : : "memory"); }

VOID SpinUntilTscAfter(UINT64 Target) {
  while (ReadTsc() <= Target) {
    CpuPause();
  }
}

VOID CpuidLeaf1(UINT32* Ebx, UINT32* Edx) {
  UINT32 Eax = 1;
  UINT32 Ecx = 0;
  UINT32 B;
  UINT32 D;
  __asm__ __volatile__("cpuid" : "+a"(Eax), "=b"(B), "+c"(Ecx), "=d"(D));
  *Ebx = B;
  *Edx = D;
}

VOID CpuFlushCacheLine(UINT32 Address) {
  __asm__ __volatile__("clflush %0" : "+m"(*PhysicalPointer<UINT8>(Address)) : : "memory");
}

VOID WriteBackInvalidateCache(VOID) { __asm__ __volatile__("wbinvd" : : : "memory"); }

VOID MemoryFence(VOID) { __asm__ __volatile__("mfence" : : : "memory"); }

// The PEI Foundation keeps its services pointer in the four bytes just below
// the interrupt descriptor table on IA32.
const EFI_PEI_SERVICES** GetPeiServicesPointer(VOID) {
  IDT_REGISTER Idtr;
  __asm__ __volatile__("sidt %0" : "=m"(Idtr));
  const UINT32 Slot = Idtr.Base - static_cast<UINT32>(sizeof(UINT32));
  const UINT32 Value = *PhysicalPointer<UINT32>(Slot);
  return reinterpret_cast<const EFI_PEI_SERVICES**>(static_cast<UINTN>(Value));
}
