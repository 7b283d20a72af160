// TEMPORARY placeholders so the tree links before the flash access code lands.
// Delete this file (and its line in access/CMakeLists.txt) once real definitions exist.
#include "access/Access.h"

UINT8 gErase64kAllowed = 1;
UINT8 gWriteEnabledFlag = 0;
UINT32 gEraseBlockSizeCell = 0;
UINTN gSpiControllerBase = SPI_CONTROLLER_BASE;
VOID ReadFlash(UINT32, UINT8*, UINT32* Length, UINT8) { *Length = 0; }
BOOLEAN EraseSector(UINT32) { return FALSE; }
EFI_STATUS EraseRange(UINT32, UINT32, UINT8) { return EFI_DEVICE_ERROR; }
BOOLEAN ProgramFlash(UINT32, UINT8*, UINT32*, UINT8) { return FALSE; }
EFI_STATUS ClearBlockProtection(VOID) { return EFI_SUCCESS; }
VOID NoOperation(VOID) {}
VOID SetWriteEnabledFlag(VOID) {}
VOID ClearWriteEnabledFlag(VOID) {}
BOOLEAN GetEraseBlockSizes(UINT32**, UINT32*) { return FALSE; }
EFI_STATUS ConvertPointers(EFI_RUNTIME_SERVICES*) { return EFI_SUCCESS; }
