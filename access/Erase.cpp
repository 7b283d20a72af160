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


UINT8 gErase64kAllowed = 1;

FLASH_COMPARE_SOURCE ChangedFlashSource(UINT32 Address, UINT32 FlashOffset, UINT32 Length,
                                        UINT8 AddressIsMemory) {
  // A CPU address that the window does not decode to the command's flash
  // bytes (outside the window, or in a window whose base is not 16 MiB
  // aligned) would check other bytes, or none: the command's offset is read.
  if (AddressIsMemory == 1 && !WindowReadsFlashRange(Address, FlashOffset, Length)) {
    return FlashCompareSource(FlashOffset, 0);
  }
  return FlashCompareSource(Address, AddressIsMemory);
}

VOID FlushChangedRange(UINT32 Address, UINT32 FlashOffset, UINT32 Length, UINT8 AddressIsMemory) {
  // The erase and program commands change the part behind the cache's back;
  // the verification that follows must read the window afresh. A CPU address
  // is flushed at the address itself; a flash offset, and a CPU address that
  // is read back at its flash offset (ChangedFlashSource), at the window
  // address the offset resolves to, and not at all otherwise.
  UINT32 WindowAddress;
  if (AddressIsMemory == 1) {
    FlushCacheRange(Address, Length);
    if (!WindowReadsFlashRange(Address, FlashOffset, Length) &&
        IsWindowMapped(FlashOffset, &WindowAddress)) {
      FlushCacheRange(WindowAddress, Length);
    }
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
//
// A ready read is believed only when the read before it said ready too: a
// status register that flickers (a busy part reading ready now and then)
// would otherwise let a window read of the still-busy part, 0xFF throughout,
// pass for an erased range. After an erase command the engine's own last
// read said ready, so one more ready read does; at the start of a call two
// are needed. A healthy part found ready at once therefore costs one read
// after an erase command and two at the start.
#define ERASE_READY_POLL_LIMIT 0x200000u

#define ERASE_STEP_DONE 0u
#define ERASE_STEP_FAILED 1u  // never verified: the part is ready, the bytes are not blank
#define ERASE_STEP_BUSY 2u    // the part stayed busy: nothing it reads can be trusted

// One step: blank check, then Write Enable and up to three erase commands,
// each followed by cache maintenance and a read back. The part is ready when
// it is called.
static UINT32 EraseStep(UINT32 Address, UINT32 Step, UINT8 AddressIsMemory, UINT32 BlockSize,
                        UINT8 AddressMode) {
  UINT32 FlashOffset = (AddressIsMemory == 1) ? ToFlashOffset(Address) : Address;
  FLASH_COMPARE_SOURCE Source = ChangedFlashSource(Address, FlashOffset, Step, AddressIsMemory);
  // Cached lines of the step may predate the part's last change: a caller's
  // window read while the part was busy (0xFF from the floating bus), or the
  // read back of an earlier step whose command erased more than its own
  // length (a 0xD8 over a 256 KiB sector). The blank check reads afresh.
  FlushChangedRange(Address, FlashOffset, Step, AddressIsMemory);
  if (CompareFlash(Source, NULL, Step)) {
    return ERASE_STEP_DONE;
  }
  SpiWriteEnable();
  UINT8 Opcode = (BlockSize == FLASH_STEP_64K || Step == FLASH_STEP_64K)
                     ? gActiveCommandSet.Erase64K.Opcode
                     : gActiveCommandSet.Erase.Opcode;
  BOOLEAN Replaced = SelectFourByteOpcode(FlashOffset, Step, FLASH_OP_ERASE, &Opcode);
  UINT8 AddressBytes = Replaced ? 4 : AddressMode;
  for (UINT32 Attempt = 0; Attempt < FLASH_MAX_ATTEMPTS; Attempt++) {
    // A repeated attempt re-sends the erase command alone, without a new
    // Write Enable.
    SpiCommand(Opcode, AddressBytes, 0, AddressBytes, FlashOffset, NULL, 1);
    BOOLEAN Finished = !EFI_ERROR(WaitForPartReady(ERASE_READY_POLL_LIMIT, 1, 2, NULL));
    FlushChangedRange(Address, FlashOffset, Step, AddressIsMemory);
    // A part still busy cannot be verified, nor can any later step be
    // checked for blank: the call ends.
    if (!Finished) {
      return ERASE_STEP_BUSY;
    }
    if (CompareFlash(Source, NULL, Step)) {
      return ERASE_STEP_DONE;
    }
  }
  return ERASE_STEP_FAILED;
}

EFI_STATUS EraseRange(UINT32 Address, UINT32 Size, UINT8 AddressIsMemory) {
  // Before identification there is no erase block size to test against and
  // the active command set holds no opcodes. Such a call is refused with
  // EFI_NOT_READY before any command goes out (the address-mode query
  // included), rather than read through the null device pointer.
  if (gDetectedDevice == NULL) {
    return EFI_NOT_READY;
  }
  UINT8 AddressMode = ActiveAddressMode();
  UINT32 BlockSize = gDetectedDevice->EraseBlockSize;
  // A zero block size would divide by zero; no identified part has one.
  if (BlockSize == 0 || Size % BlockSize != 0 || Address % BlockSize != 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (gErase64kAllowed == 1 && gActiveCommandSet.Erase64K.Opcode == FLASH_OPCODE_ABSENT) {
    gErase64kAllowed = 0;
  }
  if (Size == 0) {
    return EFI_SUCCESS;
  }
  // A part still busy with an earlier command reads 0xFF everywhere, which a
  // blank check would take for erased flash: the first check waits for it.
  UINT32 BusyPolls = 0;
  if (EFI_ERROR(WaitForPartReady(ERASE_READY_POLL_LIMIT, 2, 2, &BusyPolls))) {
    return EFI_DEVICE_ERROR;
  }
  // An address mode read from a part that was busy then, or not read at all,
  // is asked again of the part now ready. Without an answer to trust, no
  // erase command goes out: one address byte too many or too few erases a
  // block outside the range.
  if (BusyPolls != 0 || AddressMode == ADDRESS_MODE_UNKNOWN) {
    AddressMode = ActiveAddressMode();
    if (AddressMode == ADDRESS_MODE_UNKNOWN) {
      return EFI_DEVICE_ERROR;
    }
  }
  // Counted in 64 bits so that a range reaching the top of the 32-bit space
  // cannot wrap the count and loop for ever.
  UINT64 Done = 0;
  while (Done < Size) {
    UINT32 Step = FLASH_STEP_4K;
    if (gErase64kAllowed == 1 && (Address & 0xFFFFu) == 0 && Size - Done >= FLASH_STEP_64K) {
      Step = FLASH_STEP_64K;
    }
    UINT32 Result = EraseStep(Address, Step, AddressIsMemory, BlockSize, AddressMode);
    if (Result != ERASE_STEP_DONE) {
      if (Result == ERASE_STEP_BUSY || Step == FLASH_STEP_4K) {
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
