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

VOID SpiWriteEnable(VOID);
// Reads the identification with the set's ReadId opcode into *Id. FALSE, with
// *Id 0, once two 0x9F answers of the module's life have differed.
BOOLEAN SpiReadId(const FLASH_COMMAND_SET* CommandSet, UINT32* Id);

UINT32 DecodeJedecDensity(UINT32 Id);
UINT32 DecodeSpansionDensity(UINT32 Id);
UINT32 DecodeIntelDensity(UINT32 Id);
UINT32 DecodeSstDensity(UINT32 Id);

VOID PublishIdentifiedPart(const FLASH_COMMAND_SET* CommandSet, UINT32 Id, const CHAR8* Name,
                           SPI_FLASH_DEVICE** Device);

BOOLEAN IdentifyEsmtSst25Vf(UINT32 FlashBaseAddress, SPI_FLASH_DEVICE** Device);
BOOLEAN IdentifyJedecGeneric(UINT32 FlashBaseAddress, SPI_FLASH_DEVICE** Device);
BOOLEAN IdentifyAtmelAdesto(UINT32 FlashBaseAddress, SPI_FLASH_DEVICE** Device);
BOOLEAN IdentifySst25Lf(UINT32 FlashBaseAddress, SPI_FLASH_DEVICE** Device);
