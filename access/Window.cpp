// Address resolution against the captured ROM window.
//
// The flash operations accept either a CPU address or a flash offset. These
// pure computations over gRomWindow and gFlashSize find the CPU address through
// which a flash byte can be read (for window reads and cache maintenance) and
// the flash offset that goes into SPI commands. They touch no hardware.
//
// The chipset decodes a CPU address A of the window as flash byte
// (A AND 0xFFFFFF), taken modulo the part's size; every mapping below keeps
// that relation, so a TRUE result always names a CPU address that reads the
// flash byte the caller meant.
#include "access/Access.h"

#define FLASH_OFFSET_MASK_24 0x00FFFFFFu

static BOOLEAN InsideWindow(UINT32 Address) {
  // Subtracting first keeps the test free of overflow for a window that
  // reaches the top of the 4 GiB space.
  return (BOOLEAN)(Address >= gRomWindow.Base && Address - gRomWindow.Base < gRomWindow.Size);
}

BOOLEAN TranslateToWindow(UINT32 Address, UINT32* WindowAddress) {
  if (InsideWindow(Address)) {
    *WindowAddress = Address;
    return TRUE;
  }
  if (gRomWindow.Size >= FLASH_16MIB && Address < FLASH_16MIB) {
    // A 24-bit flash offset, read through the window's first 16 MiB: the
    // first window address whose low 24 bits are the offset. With a Base that
    // is a multiple of 16 MiB this is Base OR Address. A plain OR with an
    // unaligned Base would set Base's low bits in the result and name a CPU
    // address that decodes another flash byte, so the offset is placed by its
    // distance from Base modulo 16 MiB instead. The window spans 16 MiB, so
    // that address lies inside it, unless a window whose end register wrapped
    // would put it beyond 4 GiB: then no CPU address holds the byte.
    UINT32 Candidate = gRomWindow.Base + ((Address - gRomWindow.Base) & FLASH_OFFSET_MASK_24);
    if (Candidate >= gRomWindow.Base) {
      *WindowAddress = Candidate;
      return TRUE;
    }
  }
  return FALSE;
}

BOOLEAN ResolveWindowAddress(UINT32 Address, UINT32* WindowAddress) {
  if (Address < gFlashSize) {
    return TranslateToWindow(Address, WindowAddress);
  }
  if (InsideWindow(Address)) {
    *WindowAddress = Address;
    return TRUE;
  }
  // Beyond the part and outside the window: the part ignores address bits
  // above its size, so the address is taken modulo the size first. This is
  // done also where the address alone would map as a 24-bit offset (below
  // 16 MiB with a part smaller than 16 MiB): wrapping first gives the window
  // address of the byte the part actually holds there.
  return TranslateToWindow(Address & (gFlashSize - 1u), WindowAddress);
}

BOOLEAN IsWindowMapped(UINT32 Address, UINT32* WindowAddress) {
  UINT32 Resolved;
  if (!ResolveWindowAddress(Address, &Resolved)) {
    return FALSE;
  }
  *WindowAddress = Resolved;
  return TRUE;
}

BOOLEAN WindowToFlashOffset(UINT32 Address, UINT32* FlashOffset) {
  UINT32 Resolved;
  if (!ResolveWindowAddress(Address, &Resolved)) {
    return FALSE;
  }
  *FlashOffset = Resolved & FLASH_OFFSET_MASK_24;
  return TRUE;
}

UINT32 ToFlashOffset(UINT32 Address) {
  if (Address < FLASH_128MIB) {
    return Address;
  }
  UINT32 Offset;
  if (WindowToFlashOffset(Address, &Offset)) {
    return Offset;
  }
  return Address - FLASH_BASE_ADDRESS;
}
