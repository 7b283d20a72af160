// TEMPORARY placeholders so the tree links before the identification code lands.
// Delete this file (and its line in identify/CMakeLists.txt) once real definitions exist.
#include "identify/Identify.h"

FLASH_ACTIVE_STATE gActiveState = {{}, DEFAULT_FLASH_SIZE, 0};
CHAR8 gPartNameBuffer[PART_NAME_BUFFER_SIZE] = {};
FLASH_COMMAND_SET gAtmelAdestoCommandSet = {};
FLASH_COMMAND_SET gEsmtSst25VfCommandSet = {};
FLASH_COMMAND_SET gJedecGenericCommandSet = {};
FLASH_COMMAND_SET gSst25LfCommandSet = {};
VOID SpiWriteEnable(VOID) {}
BOOLEAN IdentifyEsmtSst25Vf(UINT32, SPI_FLASH_DEVICE**) { return FALSE; }
BOOLEAN IdentifyJedecGeneric(UINT32, SPI_FLASH_DEVICE**) { return FALSE; }
BOOLEAN IdentifyAtmelAdesto(UINT32, SPI_FLASH_DEVICE**) { return FALSE; }
BOOLEAN IdentifySst25Lf(UINT32, SPI_FLASH_DEVICE**) { return FALSE; }
