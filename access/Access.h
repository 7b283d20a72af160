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

// Four-byte addressing.
BOOLEAN SelectFourByteOpcode(UINT32 Offset, UINT32 Length, UINT32 Kind, UINT8* Opcode);
UINT8 QueryAddressMode(UINT32 Id);
BOOLEAN IsFourByteModeActive(VOID);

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
