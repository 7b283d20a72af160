// The reading side of flash access: the read slot of the device record, the
// SPI read loop, and the compare that the erase and program operations verify
// with.
//
// Flash bytes are read from the memory-mapped window wherever the address
// resolves there, through the physical-memory primitive, and by SPI read
// commands of at most 64 bytes elsewhere. Caller memory is reached only through
// host pointers; a physical address is never dereferenced.
#include "access/Access.h"
#include "platform/Platform.h"
#include "spi/SpiCommand.h"

// Window counterpart of CopyBytes: plain memory reads of CPU physical
// addresses, through the data cache.
static VOID CopyFromWindow(UINT32 WindowAddress, UINT8* Destination, UINT32 Length) {
  ReadPhysicalMemory(WindowAddress, Destination, Length);
}

VOID CopyBytes(VOID* Destination, const VOID* Source, UINT32 Length) {
  if (Destination == Source) {
    return;
  }
  CopyMemory(Destination, Source, Length);
}

VOID SpiReadData(UINT32 Offset, UINT8* Buffer, UINT32* Length) {
  BOOLEAN FourByteMode = IsFourByteModeActive();
  UINT32 Total = *Length;
  for (UINT32 Done = 0; Done < Total;) {
    UINT32 Chunk = Total - Done;
    if (Chunk > FLASH_TRANSFER_UNIT) {
      Chunk = FLASH_TRANSFER_UNIT;
    }
    // The opcode is chosen for the whole call's range, not the chunk's, so
    // every command of one read goes out with the same opcode and width.
    UINT8 Opcode = gActiveCommandSet.Read.Opcode;
    BOOLEAN Replaced = SelectFourByteOpcode(Offset, Total, FLASH_OP_READ, &Opcode);
    UINT8 AddressBytes = (FourByteMode || Replaced) ? 4 : 3;
    SpiCommand(Opcode, AddressBytes, (UINT8)Chunk, AddressBytes, Offset + Done, Buffer + Done, 0);
    Done += Chunk;
  }
  *Length = 0;
}

VOID ReadFlash(UINT32 Address, UINT8* Buffer, UINT32* Length, UINT8 AddressIsMemory) {
  UINT32 WindowAddress;
  BOOLEAN Mapped = IsWindowMapped(Address, &WindowAddress);
  // A CPU address is read where the caller put it, even when it resolved only
  // by folding into the flash size (0xFE123456 with a 16 MiB window at
  // 0xFF000000 and a 32 MiB part): the caller named that CPU address. A flash
  // offset is read at the window address it resolved to. Either way the
  // window serves only a range that it holds whole, and a flash offset only
  // where the window decodes that address to the offset's bytes; the rest
  // goes by SPI (a copy past the window's end would read what is no flash).
  UINT32 From = (AddressIsMemory == 1) ? Address : WindowAddress;
  if (Mapped && AddressIsMemory == 1 && WindowReadsFlashRange(Address, Address, 0)) {
    Mapped = WindowReadsFlashRange(Address, Address, *Length);
  } else if (Mapped && AddressIsMemory != 1) {
    // The chipset decodes only the low 24 address bits: window addresses
    // past a 16 MiB boundary show the part's first bytes again, not the
    // offsets after 16 MiB of a larger part. Such a range goes by SPI (on a
    // smaller part, that reads the same bytes: its offsets wrap at its size).
    // For the same reason no window address shows an offset at or above
    // 16 MiB, although a window from below the part's size holds the number
    // (0x01000000 there is byte 0); only a number past the part that lies in
    // the window names that window address itself.
    Mapped = ((WindowAddress == Address && Address >= gFlashSize) ||
              (Address & (gFlashSize - 1u)) < FLASH_16MIB) &&
             WindowReadsFlashRange(WindowAddress, Address, *Length) &&
             *Length <= FLASH_16MIB - (WindowAddress & (FLASH_16MIB - 1u));
  }
  if (Mapped) {
    if (*Length != 0) {
      CopyFromWindow(From, Buffer, *Length);
    }
  } else {
    SpiReadData(AddressIsMemory == 1 ? ToFlashOffset(Address) : Address, Buffer, Length);
  }
  *Length = 0;
}

BOOLEAN CompareFlash(FLASH_COMPARE_SOURCE Source, const UINT8* Expected, UINT32 Length) {
  if (Length == 0) {
    return TRUE;
  }
  UINT8 Scratch[FLASH_TRANSFER_UNIT];
  UINT32 Done = 0;
  for (;;) {
    SetMemory(Scratch, sizeof(Scratch), 0x00);
    UINT32 Chunk = Length - Done;
    if (Chunk > FLASH_TRANSFER_UNIT) {
      Chunk = FLASH_TRANSFER_UNIT;
    }
    if (Source.UseRead != 0) {
      UINT32 ReadLength = Chunk;
      ReadFlash(Source.Address + Done, Scratch, &ReadLength, Source.AddressIsMemory);
    } else {
      CopyBytes(Scratch, Source.Host + Done, Chunk);
    }
    for (UINT32 Index = 0; Index < Chunk; Index++) {
      UINT8 Want = (Expected != NULL) ? Expected[Done + Index] : 0xFF;
      if (Scratch[Index] != Want) {
        return FALSE;
      }
    }
    Done += Chunk;
    if (Done >= Length) {
      return TRUE;
    }
  }
}
