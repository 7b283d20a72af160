// Command sets, identification tables and identify routines.
#pragma once

#include "FlashPeim.h"

#define CMOS_INDEX_PORT 0x70u
#define CMOS_DATA_PORT 0x71u
#define CMOS_FLASH_VENDOR_REGISTER 0x7Au
#define CMOS_GIGADEVICE_FLAG 0x08u
#define PART_NAME_BUFFER_SIZE 48u

extern FLASH_COMMAND_SET gAtmelAdestoCommandSet;
extern FLASH_COMMAND_SET gEsmtSst25VfCommandSet;
extern FLASH_COMMAND_SET gJedecGenericCommandSet;
extern FLASH_COMMAND_SET gSst25LfCommandSet;
extern CHAR8 gPartNameBuffer[PART_NAME_BUFFER_SIZE];

extern UINT32 gFirstIdAnswer;

// Sends the active set's Write Enable; does not wait (the command has no
// internal cycle). Before identification the opcode is 0x00.
VOID SpiWriteEnable(VOID);
// Reads the identification with the set's ReadId opcode into *Id. FALSE, with
// *Id 0, once two 0x9F answers of the module's life have differed.
BOOLEAN SpiReadId(const FLASH_COMMAND_SET* CommandSet, UINT32* Id);

// The flash size the capacity byte of Id (bits 23 to 16) stands for in one
// maker's numbering; DEFAULT_FLASH_SIZE for a byte the numbering does not
// list. Never fails; sends nothing.
UINT32 DecodeJedecDensity(UINT32 Id);
UINT32 DecodeSpansionDensity(UINT32 Id);
UINT32 DecodeIntelDensity(UINT32 Id);
UINT32 DecodeSstDensity(UINT32 Id);

// Makes a recognised part the module's: copies Name into gPartNameBuffer
// (spelling out the packed " Series" ending, bounded by the buffer), copies
// CommandSet into gActiveCommandSet, stores Id in gFlashId, fills the device
// record's ProgramGranule, EraseBlockSize and PartName, and stores
// &gSpiFlashDevice in *Device. The caller has patched CommandSet and stored
// gFlashSize already.
VOID PublishIdentifiedPart(const FLASH_COMMAND_SET* CommandSet, UINT32 Id, const CHAR8* Name,
                           SPI_FLASH_DEVICE** Device);

// The identify routines of gIdentifyList, in its order. Each sends its
// family's identification command once (through SpiReadId) and looks the
// answer up in its own table. TRUE when the part is one of its rows: the
// family set is patched for it, gFlashSize set and the part published through
// Device. FALSE otherwise, with nothing changed but the command sent (the
// generic routine also reads CMOS byte 0x7A for every answer and writes it
// back only for a recognised part). FlashBaseAddress is not used.
BOOLEAN IdentifyEsmtSst25Vf(UINT32 FlashBaseAddress, SPI_FLASH_DEVICE** Device);
BOOLEAN IdentifyJedecGeneric(UINT32 FlashBaseAddress, SPI_FLASH_DEVICE** Device);
BOOLEAN IdentifyAtmelAdesto(UINT32 FlashBaseAddress, SPI_FLASH_DEVICE** Device);
BOOLEAN IdentifySst25Lf(UINT32 FlashBaseAddress, SPI_FLASH_DEVICE** Device);
