// Address resolution against the captured ROM window.
//
// The flash operations accept either a CPU address or a flash offset. These
// pure computations over gRomWindow and gFlashSize find the CPU address through
// which a flash byte can be read (for window reads and cache maintenance) and
// the flash offset that goes into SPI commands. They touch no hardware.
//
// The chipset decodes a CPU address A of the window as flash byte
// (A AND 0xFFFFFF), taken modulo the part's size.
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
    // A 24-bit flash offset, read through the window's first 16 MiB. The
    // offset is combined with Base by OR, not added: the two agree when Base
    // is a multiple of 16 MiB, as chipset windows are.
    *WindowAddress = gRomWindow.Base | Address;
    return TRUE;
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

BOOLEAN WindowReadsFlashRange(UINT32 WindowAddress, UINT32 FlashOffset, UINT32 Length) {
  // The chipset decodes only the low 24 address bits, modulo the part size;
  // with a base that is not a multiple of 16 MiB, Base OR offset names other
  // bytes than the offset.
  UINT32 Inside = WindowAddress - gRomWindow.Base;
  return (BOOLEAN)(Inside < gRomWindow.Size && Length <= gRomWindow.Size - Inside &&
                   ((WindowAddress ^ FlashOffset) & FLASH_OFFSET_MASK_24 & (gFlashSize - 1u)) == 0);
}
