// The module shell: entry, start-up and the Setup option publisher.
#pragma once

#include "FlashPeim.h"
#include "pi/PiPpis.h"

extern "C" EFI_STATUS EFIAPI FlashPeimEntry(EFI_PEI_FILE_HANDLE FileHandle,
                                            const EFI_PEI_SERVICES** PeiServices);

// The registers give the upper 16 address bits, end inclusive: 0xFF00 and 0xFFFF yield base
// 0xFF000000 and size 0x1000000.
VOID CaptureRomWindow(VOID);
VOID IdentifyFlashPart(VOID);
BOOLEAN IdentifyExternal(UINT32 FlashBaseAddress, SPI_FLASH_DEVICE** Device);

// Counts the closing null; order matters, as the first identifier to return non-FALSE ends the
// walk.
#define IDENTIFY_LIST_LENGTH 6u
extern FLASH_IDENTIFY_FN gIdentifyList[IDENTIFY_LIST_LENGTH];
extern FLASH_IDENTIFY_FN gExternalIdentifySlot;

extern EFI_GUID gFlashSetupTriggerGuid;
extern EFI_PEI_NOTIFY_DESCRIPTOR gFlashSetupTriggerNotify;

// Setup option publisher.
#define SETUP_VARIABLE_MAX_SIZE 1134u
#define SETUP_OPTION_PCD_TOKEN 231u
#define SETUP_BYTE_OFFSET_0 237u
// This byte goes to the PCD; a variable shorter than 239 bytes gives the default 1 instead.
#define SETUP_BYTE_OFFSET_1 238u

// SetupBuffer is null when the variable was unreadable or too short, so a hook must check it
// before reading.
typedef VOID (*SETUP_HOOK_FN)(const EFI_PEI_SERVICES** PeiServices, UINT8* SetupBytes,
                              UINT8* SetupBuffer, UINT32 Always1);

#define SETUP_HOOK_LIST_LENGTH 1u
extern SETUP_HOOK_FN gSetupHookList[SETUP_HOOK_LIST_LENGTH];
extern EFI_GUID gSetupVariableGuid;
extern const CHAR16 gSetupVariableName[6];

EFI_STATUS EFIAPI OnSetupTrigger(const EFI_PEI_SERVICES** PeiServices,
                                 EFI_PEI_NOTIFY_DESCRIPTOR* NotifyDescriptor, VOID* Ppi);
VOID ReadSetupBytes(const EFI_PEI_SERVICES** PeiServices, UINT8* SetupBytes);
VOID RunSetupHooks(const EFI_PEI_SERVICES** PeiServices, UINT8* SetupBytes, UINT8* SetupBuffer);
PCD_PPI* GetPcdPpi(VOID);
