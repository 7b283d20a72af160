// Records and constants shared by every part of the flash module.
//
// Everything here is plain data: the device record with its ten operation
// slots, the captured ROM window, the command-set record and the status codes.
// The module is freestanding, so only <stdint.h>/<stddef.h> types are used.
#pragma once

#include "pi/PiBase.h"
#include "pi/PiPeiServices.h"
#include "pi/PiRuntimeServices.h"

// Identify routines receive this as their first argument; ToFlashOffset falls
// back to subtracting it from addresses it cannot translate otherwise.
#define FLASH_BASE_ADDRESS 0xFF000000u

// Physical base of the chipset's SPI controller register block.
#define SPI_CONTROLLER_BASE 0xFEC10000u

// Flash size assumed until a part is identified, and for unlisted capacity bytes.
#define DEFAULT_FLASH_SIZE 0x02000000u

// An opcode a command set holds for a command the part does not have (the
// 64 KiB erase of parts that erase only 4 KiB sectors or 256 KiB ones).
#define FLASH_OPCODE_ABSENT 0xFFu

// The flash decode window of the chipset: [Base, Base + Size).
typedef struct {
  UINT32 Base;
  UINT32 Size;  // 32-bit: a window spanning all 4 GiB reads as 0
} ROM_WINDOW;

struct SPI_FLASH_DEVICE;

// An identify routine: recognises the part, fills the device record and the
// active command-set state, stores &gSpiFlashDevice through Device and returns
// TRUE; otherwise returns FALSE and stores nothing.
typedef BOOLEAN (*FLASH_IDENTIFY_FN)(UINT32 FlashBaseAddress, SPI_FLASH_DEVICE** Device);

// Operation slots of the device record.
typedef VOID (*FLASH_READ_FN)(UINT32 Address, UINT8* Buffer, UINT32* Length, UINT8 AddressIsMemory);
typedef BOOLEAN (*FLASH_ERASE_SECTOR_FN)(UINT32 Address);
typedef EFI_STATUS (*FLASH_ERASE_RANGE_FN)(UINT32 Address, UINT32 Size, UINT8 AddressIsMemory);
typedef BOOLEAN (*FLASH_PROGRAM_FN)(UINT32 Address, UINT8* Buffer, UINT32* Length,
                                    UINT8 AddressIsMemory);
typedef EFI_STATUS (*FLASH_CLEAR_PROTECTION_FN)(VOID);
typedef VOID (*FLASH_VOID_FN)(VOID);
typedef BOOLEAN (*FLASH_GET_ERASE_BLOCK_SIZES_FN)(UINT32** Sizes, UINT32* Count);
typedef EFI_STATUS (*FLASH_CONVERT_POINTERS_FN)(EFI_RUNTIME_SERVICES* RuntimeServices);

// The device record: ten operation slots, then the identified part's geometry.
typedef struct SPI_FLASH_DEVICE {
  FLASH_READ_FN ReadFlash;
  FLASH_ERASE_SECTOR_FN EraseSector;
  FLASH_ERASE_RANGE_FN EraseRange;
  FLASH_PROGRAM_FN ProgramFlash;
  FLASH_CLEAR_PROTECTION_FN ClearBlockProtection;
  FLASH_VOID_FN NoOperation;
  FLASH_VOID_FN SetWriteEnabledFlag;
  FLASH_VOID_FN ClearWriteEnabledFlag;
  FLASH_GET_ERASE_BLOCK_SIZES_FN GetEraseBlockSizes;
  FLASH_CONVERT_POINTERS_FN ConvertPointers;
  UINT32 ProgramGranule;
  UINT32 EraseBlockSize;
  const CHAR8* PartName;
} SPI_FLASH_DEVICE;

#if defined(__i386__)
static_assert(sizeof(SPI_FLASH_DEVICE) == 13 * 4, "device record layout on IA32");
#endif

// One command entry of a command set: the opcode and a type code nobody reads.
typedef struct __attribute__((packed)) {
  UINT8 Opcode;
  UINT8 Type;
} FLASH_OPCODE;

// The 26-byte command-set record: nine opcode entries, then page and sector size.
typedef struct __attribute__((packed)) {
  FLASH_OPCODE Program;
  FLASH_OPCODE Read;
  FLASH_OPCODE Erase;
  FLASH_OPCODE Erase64K;  // opcode 0xFF: the part has no 64 KiB erase
  FLASH_OPCODE ReadStatus;
  FLASH_OPCODE ReadId;
  FLASH_OPCODE WriteStatus;
  FLASH_OPCODE WriteStatusEnable;
  FLASH_OPCODE WriteEnable;
  UINT32 PageSize;    // 0x100, or 1 for parts programmed a byte per command
  UINT32 SectorSize;  // erase block size in bytes
} FLASH_COMMAND_SET;

static_assert(sizeof(FLASH_OPCODE) == 2, "FLASH_OPCODE is two bytes");
static_assert(sizeof(FLASH_COMMAND_SET) == 26, "FLASH_COMMAND_SET is 26 bytes with no gaps");

// The identified part's active state. The three values live together, in this
// order and with no gaps, so the state is one packed record; the names below
// are how the code refers to its members.
typedef struct __attribute__((packed)) {
  FLASH_COMMAND_SET CommandSet;
  UINT32 FlashSize;
  UINT32 FlashId;  // identification bytes, first received byte lowest
} FLASH_ACTIVE_STATE;

static_assert(sizeof(FLASH_ACTIVE_STATE) == 34, "active state is packed");

extern FLASH_ACTIVE_STATE gActiveState;
#define gActiveCommandSet (gActiveState.CommandSet)
#define gFlashSize (gActiveState.FlashSize)
#define gFlashId (gActiveState.FlashId)

// Module-global state (initial values are in the module image).
extern SPI_FLASH_DEVICE gSpiFlashDevice;
extern SPI_FLASH_DEVICE* gDetectedDevice;
extern ROM_WINDOW gRomWindow;
