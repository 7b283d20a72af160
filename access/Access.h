// Flash access: address resolution, 4-byte addressing and the operations
// behind the device record's slots.
#pragma once

#include "FlashPeim.h"

#define FLASH_16MIB 0x01000000u
#define FLASH_128MIB 0x08000000u

#define FLASH_OP_READ 0u
#define FLASH_OP_PROGRAM 1u
#define FLASH_OP_ERASE 2u

#define FLASH_TRANSFER_UNIT 64u
#define FLASH_PAGE_SIZE 0x100u
#define FLASH_STEP_64K 0x10000u
#define FLASH_STEP_4K 0x1000u
#define FLASH_MAX_ATTEMPTS 3u

extern UINT8 gErase64kAllowed;
extern UINT8 gWriteEnabledFlag;
extern UINT32 gEraseBlockSizeCell;
// Pointer-sized so that ConvertPointer can update it in place (32 bits on IA32).
extern UINTN gSpiControllerBase;

// Address resolution against the ROM window.
BOOLEAN TranslateToWindow(UINT32 Address, UINT32* WindowAddress);
BOOLEAN ResolveWindowAddress(UINT32 Address, UINT32* WindowAddress);
BOOLEAN IsWindowMapped(UINT32 Address, UINT32* WindowAddress);
BOOLEAN WindowToFlashOffset(UINT32 Address, UINT32* FlashOffset);
UINT32 ToFlashOffset(UINT32 Address);
// TRUE when the Length bytes from WindowAddress on all lie in the window and
// the chipset decodes them as the flash bytes from FlashOffset on.
BOOLEAN WindowReadsFlashRange(UINT32 WindowAddress, UINT32 FlashOffset, UINT32 Length);

// Four-byte addressing.
BOOLEAN SelectFourByteOpcode(UINT32 Offset, UINT32 Length, UINT32 Kind, UINT8* Opcode);
// 3 or 4 as the part reports its address mode; ADDRESS_MODE_UNKNOWN when its
// answer cannot be trusted (the query failed, or read a floating bus).
#define ADDRESS_MODE_UNKNOWN 0u
UINT8 QueryAddressMode(UINT32 Id);
// The number of address bytes the operations drive the part with by default:
// 3 for a part of 16 MiB or less (or none identified), otherwise what the part
// reports, ADDRESS_MODE_UNKNOWN included. A caller that would change the flash
// sends nothing on ADDRESS_MODE_UNKNOWN.
UINT8 ActiveAddressMode(VOID);
// TRUE when ActiveAddressMode is 4.
BOOLEAN IsFourByteModeActive(VOID);

// Where CompareFlash fetches the bytes it compares. A flash source is read
// through ReadFlash (the window or SPI, never as a host pointer); a host source
// is caller memory such as the data buffer handed to ProgramFlash. The two kinds
// of address never share a field, so one cannot be mistaken for the other.
typedef struct {
  UINT8 UseRead;          // nonzero: fetch through ReadFlash at Address; 0: copy from Host
  UINT8 AddressIsMemory;  // with UseRead: handed on to ReadFlash
  UINT32 Address;         // with UseRead: CPU address or flash offset
  const UINT8* Host;      // without UseRead: caller memory
} FLASH_COMPARE_SOURCE;

static inline FLASH_COMPARE_SOURCE FlashCompareSource(UINT32 Address, UINT8 AddressIsMemory) {
  FLASH_COMPARE_SOURCE Source = {1, AddressIsMemory, Address, NULL};
  return Source;
}

static inline FLASH_COMPARE_SOURCE HostCompareSource(const UINT8* Host) {
  FLASH_COMPARE_SOURCE Source = {0, 0, 0, Host};
  return Source;
}

// Read and compare helpers of the erase and program operations.
BOOLEAN CompareFlash(FLASH_COMPARE_SOURCE Source, const UINT8* Expected, UINT32 Length);
VOID CopyBytes(VOID* Destination, const VOID* Source, UINT32 Length);

// Where the erase and program operations read back the bytes their command at
// FlashOffset changed: at the caller's address, or at FlashOffset where the
// window would not decode the caller's CPU address to those bytes.
FLASH_COMPARE_SOURCE ChangedFlashSource(UINT32 Address, UINT32 FlashOffset, UINT32 Length,
                                        UINT8 AddressIsMemory);

// Cache maintenance after a change of the flash: flushes the range wherever a
// CPU address for it is known, then fences.
VOID FlushChangedRange(UINT32 Address, UINT32 FlashOffset, UINT32 Length, UINT8 AddressIsMemory);

// The operations of the device record.
VOID ReadFlash(UINT32 Address, UINT8* Buffer, UINT32* Length, UINT8 AddressIsMemory);
VOID SpiReadData(UINT32 Offset, UINT8* Buffer, UINT32* Length);
BOOLEAN EraseSector(UINT32 Address);
EFI_STATUS EraseRange(UINT32 Address, UINT32 Size, UINT8 AddressIsMemory);
BOOLEAN ProgramFlash(UINT32 Address, UINT8* Buffer, UINT32* Length, UINT8 AddressIsMemory);
EFI_STATUS ClearBlockProtection(VOID);
VOID WriteStatusZero(UINT8 Opcode, UINT8 UseEnableOpcode);
VOID NoOperation(VOID);
VOID SetWriteEnabledFlag(VOID);
VOID ClearWriteEnabledFlag(VOID);
BOOLEAN GetEraseBlockSizes(UINT32** Sizes, UINT32* Count);
EFI_STATUS ConvertPointers(EFI_RUNTIME_SERVICES* RuntimeServices);
