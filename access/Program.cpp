// The program slot of the device record: one chunk per call.
//
// A chunk is one byte on parts programmed byte by byte, otherwise at most 64
// bytes that never cross a 256-byte page. All-0xFF data is already what erased
// flash holds and costs nothing. Every other chunk is sent after its own Write
// Enable, the cache is flushed over it and it is read back, up to three
// attempts in all.
#include "access/Access.h"
#include "identify/Identify.h"
#include "spi/SpiCommand.h"

static UINT32 ChunkLength(UINT32 Address, UINT32 Remaining) {
  if (gSpiFlashDevice.ProgramGranule == 1) {
    return 1;
  }
  UINT32 Chunk = FLASH_TRANSFER_UNIT;
  if (Remaining < Chunk) {
    Chunk = Remaining;
  }
  UINT32 ToPageEnd = FLASH_PAGE_SIZE - (Address & (FLASH_PAGE_SIZE - 1u));
  if (ToPageEnd < Chunk) {
    Chunk = ToPageEnd;
  }
  return Chunk;
}

BOOLEAN ProgramFlash(UINT32 Address, UINT8* Buffer, UINT32* Length, UINT8 AddressIsMemory) {
  // Nothing left to program: done, whatever the granule. This check comes
  // first so that such a call sends nothing (not even the address-mode query)
  // and reads nothing from Buffer; on a byte-programmed part the chunk rule
  // would otherwise take a byte the caller does not have and lower *Length
  // below 0.
  if (*Length == 0) {
    return TRUE;
  }
  UINT8 AddressMode = ActiveAddressMode();
  UINT32 Chunk = ChunkLength(Address, *Length);

  // The data do not change between attempts, so they are looked at once.
  if (CompareFlash(HostCompareSource(Buffer), NULL, Chunk)) {
    *Length -= Chunk;
    return TRUE;
  }
  // Without an address mode to trust, nothing is sent: a wrong number of
  // address bytes programs the data elsewhere.
  if (AddressMode == ADDRESS_MODE_UNKNOWN) {
    return FALSE;
  }

  UINT32 FlashOffset = (AddressIsMemory == 1) ? ToFlashOffset(Address) : Address;
  FLASH_COMPARE_SOURCE Flash = ChangedFlashSource(Address, FlashOffset, Chunk, AddressIsMemory);
  for (UINT32 Attempt = 0; Attempt < FLASH_MAX_ATTEMPTS; Attempt++) {
    SpiWriteEnable();
    UINT8 Opcode = gActiveCommandSet.Program.Opcode;
    BOOLEAN Replaced = SelectFourByteOpcode(FlashOffset, Chunk, FLASH_OP_PROGRAM, &Opcode);
    UINT8 AddressBytes = Replaced ? 4 : AddressMode;
    // A command the controller did not carry out leaves the data in its FIFO,
    // where a read command that is not carried out either would find them:
    // such an attempt is not verified.
    if (EFI_ERROR(SpiCommand(Opcode, (UINT8)(Chunk + AddressBytes), 0, AddressBytes, FlashOffset,
                             Buffer, 1))) {
      continue;
    }
    FlushChangedRange(Address, FlashOffset, Chunk, AddressIsMemory);
    if (CompareFlash(Flash, Buffer, Chunk)) {
      *Length -= Chunk;
      return TRUE;
    }
  }
  return FALSE;
}
