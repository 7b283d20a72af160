// Range erase and the 4 KiB sector erase slot of the device record, and the
// cache maintenance that every change of the flash is followed by.
//
// A range is erased in 64 KiB or 4 KiB steps. Each step is skipped when it
// already reads blank; otherwise it gets Write Enable and an erase command,
// the cache is flushed over it and it is read back. An erase command is sent
// up to three times per step. A 64 KiB step that never verifies turns 64 KiB
// erases off for the rest of the module's life, and the block is done again in
// 4 KiB steps.
#include "access/Access.h"
#include "identify/Identify.h"
#include "platform/Platform.h"
#include "spi/SpiCommand.h"

#define ERASE64K_ABSENT 0xFFu
#define SPI_STATUS_WIP 0x01u

UINT8 gErase64kAllowed = 1;

VOID FlushChangedRange(UINT32 Address, UINT32 FlashOffset, UINT32 Length, UINT8 AddressIsMemory) {
  // The erase and program commands change the part behind the cache's back;
  // the verification that follows must read the window afresh. A CPU address
  // is flushed where ReadFlash reads it back, at the address itself; a flash
  // offset at the window address it resolves to, and not at all otherwise.
  UINT32 WindowAddress;
  if (AddressIsMemory == 1) {
    FlushCacheRange(Address, Length);
    MemoryFence();
  } else if (IsWindowMapped(FlashOffset, &WindowAddress)) {
    FlushCacheRange(WindowAddress, Length);
    MemoryFence();
  }
}

// Status reads allowed after the command engine's own ready wait. That wait
// (65535 reads) lasts some 0.3 s on this platform, less than the typical
// 64 KiB erase of some parts (0.5 s) and far less than the worst-case erase
// times datasheets give (several seconds for 256 KiB sectors). A busy part
// answers no reads: the window then reads as a floating bus, 0xFF, and a
// verification would take the unfinished erase for done. About 2M more reads
// cover those worst cases.
#define ERASE_READY_POLL_LIMIT 0x200000u

// TRUE once the part reports no write in progress; FALSE when it is still
// busy after the limit. The first read usually finds it ready, since the
// engine has waited already.
static BOOLEAN WaitForEraseToFinish(VOID) {
  for (UINT32 Polls = 0; Polls < ERASE_READY_POLL_LIMIT; Polls++) {
    UINT8 Status = 0;
    SpiCommand(SPI_OPCODE_READ_STATUS, 0, 1, 0, 0, &Status, 0);
    if ((Status & SPI_STATUS_WIP) == 0) {
      return TRUE;
    }
    StallOneMicrosecond();
  }
  return FALSE;
}

// One step: blank check, then Write Enable and up to three erase commands,
// each followed by cache maintenance and a read back. TRUE when the step reads
// blank in the end.
static BOOLEAN EraseStep(UINT32 Address, UINT32 Step, UINT8 AddressIsMemory, UINT32 BlockSize,
                         BOOLEAN FourByteMode) {
  FLASH_COMPARE_SOURCE Source = FlashCompareSource(Address, AddressIsMemory);
  if (CompareFlash(Source, NULL, Step)) {
    return TRUE;
  }
  UINT32 FlashOffset = (AddressIsMemory == 1) ? ToFlashOffset(Address) : Address;
  SpiWriteEnable();
  UINT8 Opcode = (BlockSize == FLASH_STEP_64K || Step == FLASH_STEP_64K)
                     ? gActiveCommandSet.Erase64K.Opcode
                     : gActiveCommandSet.Erase.Opcode;
  BOOLEAN Replaced = SelectFourByteOpcode(FlashOffset, Step, FLASH_OP_ERASE, &Opcode);
  UINT8 AddressBytes = (FourByteMode || Replaced) ? 4 : 3;
  for (UINT32 Attempt = 0; Attempt < FLASH_MAX_ATTEMPTS; Attempt++) {
    // A repeated attempt re-sends the erase command alone, without a new
    // Write Enable.
    SpiCommand(Opcode, AddressBytes, 0, AddressBytes, FlashOffset, NULL, 1);
    BOOLEAN Finished = WaitForEraseToFinish();
    FlushChangedRange(Address, FlashOffset, Step, AddressIsMemory);
    // A part still busy cannot be verified: the attempt counts as failed.
    if (Finished && CompareFlash(Source, NULL, Step)) {
      return TRUE;
    }
  }
  return FALSE;
}

EFI_STATUS EraseRange(UINT32 Address, UINT32 Size, UINT8 AddressIsMemory) {
  // Before identification there is no erase block size to test against and
  // the active command set holds no opcodes. Such a call is refused with
  // EFI_NOT_READY before any command goes out (the address-mode query
  // included), rather than read through the null device pointer.
  if (gDetectedDevice == NULL) {
    return EFI_NOT_READY;
  }
  BOOLEAN FourByteMode = IsFourByteModeActive();
  UINT32 BlockSize = gDetectedDevice->EraseBlockSize;
  // A zero block size would divide by zero; no identified part has one.
  if (BlockSize == 0 || Size % BlockSize != 0 || Address % BlockSize != 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (gErase64kAllowed == 1 && gActiveCommandSet.Erase64K.Opcode == ERASE64K_ABSENT) {
    gErase64kAllowed = 0;
  }
  // Counted in 64 bits so that a range reaching the top of the 32-bit space
  // cannot wrap the count and loop for ever.
  UINT64 Done = 0;
  while (Done < Size) {
    UINT32 Step = FLASH_STEP_4K;
    if (gErase64kAllowed == 1 && (Address & 0xFFFFu) == 0 && Size - Done >= FLASH_STEP_64K) {
      Step = FLASH_STEP_64K;
    }
    if (!EraseStep(Address, Step, AddressIsMemory, BlockSize, FourByteMode)) {
      if (Step == FLASH_STEP_4K) {
        return EFI_DEVICE_ERROR;
      }
      // The same block again, now in 4 KiB steps with their own blank checks:
      // they skip whatever the failed 64 KiB commands did clear.
      gErase64kAllowed = 0;
      continue;
    }
    Address += Step;
    Done += Step;
  }
  return EFI_SUCCESS;
}

BOOLEAN EraseSector(UINT32 Address) {
  return (BOOLEAN)!EFI_ERROR(EraseRange(Address, FLASH_STEP_4K, 1));
}
