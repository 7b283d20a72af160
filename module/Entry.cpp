// The module entry and its start-up sequence, and the module-global records
// the other parts work on: the device record, the captured ROM window, the
// identification list and the Setup trigger notification.
//
// Every global here is constant-initialised (constinit): the firmware image has
// no C runtime to run constructors, so the values must sit in the image.
#include "access/Access.h"
#include "identify/Identify.h"
#include "module/Module.h"
#include "platform/Platform.h"

#define ROM_WINDOW_START_REG 0xA306Cu  // bus 0, device 20, function 3, register 0x6C
#define ROM_WINDOW_END_REG 0xA306Eu    // same function, register 0x6E

constinit SPI_FLASH_DEVICE gSpiFlashDevice = {
    ReadFlash,
    EraseSector,
    EraseRange,
    ProgramFlash,
    ClearBlockProtection,
    NoOperation,
    SetWriteEnabledFlag,
    ClearWriteEnabledFlag,
    GetEraseBlockSizes,
    ConvertPointers,
    1,        // ProgramGranule
    0x1000,   // EraseBlockSize
    nullptr,  // PartName
};

constinit SPI_FLASH_DEVICE* gDetectedDevice = nullptr;

constinit ROM_WINDOW gRomWindow = {0, 0};

constinit FLASH_IDENTIFY_FN gExternalIdentifySlot = nullptr;

constinit FLASH_IDENTIFY_FN gIdentifyList[IDENTIFY_LIST_LENGTH] = {
    IdentifyEsmtSst25Vf, IdentifyJedecGeneric, IdentifyAtmelAdesto,
    IdentifySst25Lf,     IdentifyExternal,     nullptr,
};

// {60DB76A0-5D55-47BB-970F-34D8D0BE369E}
constinit EFI_GUID gFlashSetupTriggerGuid = {
    0x60DB76A0, 0x5D55, 0x47BB, {0x97, 0x0F, 0x34, 0xD8, 0xD0, 0xBE, 0x36, 0x9E}};

constinit EFI_PEI_NOTIFY_DESCRIPTOR gFlashSetupTriggerNotify = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    &gFlashSetupTriggerGuid,
    OnSetupTrigger,
};

VOID CaptureRomWindow(VOID) {
  // The start register is read first. Both are taken as read: an end below
  // the start yields a wrapped size, which address resolution copes with.
  UINT32 Start = PcieConfigRead16(ROM_WINDOW_START_REG);
  UINT32 End = PcieConfigRead16(ROM_WINDOW_END_REG);
  gRomWindow.Base = Start << 16;
  gRomWindow.Size = ((End << 16) | 0xFFFFu) - gRomWindow.Base + 1u;
}

BOOLEAN IdentifyExternal(UINT32 FlashBaseAddress, SPI_FLASH_DEVICE** Device) {
  if (gExternalIdentifySlot == nullptr) {
    return FALSE;
  }
  return gExternalIdentifySlot(FlashBaseAddress, Device);
}

VOID IdentifyFlashPart(VOID) {
  // The list is null-terminated; its length bounds the walk as well, so a
  // list that lost its end entry still stops.
  for (UINT32 Index = 0; Index < IDENTIFY_LIST_LENGTH; Index++) {
    FLASH_IDENTIFY_FN Identify = gIdentifyList[Index];
    if (Identify == nullptr) {
      return;
    }
    if (Identify(FLASH_BASE_ADDRESS, &gDetectedDevice) != FALSE) {
      return;
    }
  }
}

extern "C" EFI_STATUS EFIAPI FlashPeimEntry(EFI_PEI_FILE_HANDLE FileHandle,
                                            const EFI_PEI_SERVICES** PeiServices) {
  (void)FileHandle;
  CaptureRomWindow();
  IdentifyFlashPart();
  // A failed identification does not change the result: the entry reports
  // only whether its notification was registered.
  return (*PeiServices)->NotifyPpi(PeiServices, &gFlashSetupTriggerNotify);
}
