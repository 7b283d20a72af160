// Status-register block-protection clearing and the remaining slots of the
// device record: no-op, the write-enabled flag, the erase block sizes and the
// runtime pointer conversion.
#include "access/Access.h"
#include "identify/Identify.h"
#include "spi/SpiCommand.h"

UINT8 gWriteEnabledFlag = 0;
UINT32 gEraseBlockSizeCell = 0;
UINTN gSpiControllerBase = SPI_CONTROLLER_BASE;

// Which status bits count as block protection for a maker, and whether its
// status write is enabled by the command set's WriteStatusEnable opcode
// instead of Write Enable.
typedef struct {
  UINT8 Maker;
  UINT8 Mask;
  UINT8 UseEnableOpcode;
} PROTECTION_RULE;

static constexpr PROTECTION_RULE kProtectionRules[] = {
    {0x1F, 0x0C, 0},  // Atmel, Adesto: BP0-BP1
    {0xBF, 0x1C, 1},  // SST: BP0-BP2, status write enabled by its own command
};

// Every other maker, unidentified parts (code 0x00) included.
static constexpr PROTECTION_RULE kDefaultProtectionRule = {0x00, 0x1C, 0};

static const PROTECTION_RULE* FindProtectionRule(UINT8 Maker) {
  for (UINT32 Index = 0; Index < sizeof(kProtectionRules) / sizeof(kProtectionRules[0]); Index++) {
    if (kProtectionRules[Index].Maker == Maker) {
      return &kProtectionRules[Index];
    }
  }
  return &kDefaultProtectionRule;
}

VOID WriteStatusZero(UINT8 Opcode, UINT8 UseEnableOpcode) {
  if (UseEnableOpcode != 0) {
    SpiCommand(gActiveCommandSet.WriteStatusEnable.Opcode, 0, 0, 0, 0, NULL, 0);
  } else {
    SpiWriteEnable();
  }
  UINT8 Zero = 0x00;
  SpiCommand(Opcode, 1, 0, 0, 0, &Zero, 1);
}

// The status register through the command set's read opcode; FALSE when the
// controller did not carry the read out.
static BOOLEAN ReadStatusRegister(UINT8* Status) {
  return (BOOLEAN)!EFI_ERROR(
      SpiCommand(gActiveCommandSet.ReadStatus.Opcode, 0, 1, 0, 0, Status, 0));
}

EFI_STATUS ClearBlockProtection(VOID) {
  UINT8 Status = 0;
  if (!ReadStatusRegister(&Status)) {
    return EFI_DEVICE_ERROR;
  }
  const PROTECTION_RULE* Rule = FindProtectionRule((UINT8)(gFlashId & 0xFFu));
  if ((Status & Rule->Mask) == 0) {
    return EFI_SUCCESS;
  }
  // The whole register is written as 0x00, bits outside the mask included.
  WriteStatusZero(gActiveCommandSet.WriteStatus.Opcode, Rule->UseEnableOpcode);
  // A part that stayed busy, a latch that did not set or a register that is
  // write-protected all leave the bits set: read them back.
  if (!ReadStatusRegister(&Status) || (Status & Rule->Mask) != 0) {
    return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

VOID NoOperation(VOID) {}

VOID SetWriteEnabledFlag(VOID) {
  if (gWriteEnabledFlag == 0) {
    gWriteEnabledFlag = 1;
  }
}

VOID ClearWriteEnabledFlag(VOID) { gWriteEnabledFlag = 0; }

BOOLEAN GetEraseBlockSizes(UINT32** Sizes, UINT32* Count) {
  if (Sizes == NULL || Count == NULL) {
    return FALSE;
  }
  *Count = 1;
  gEraseBlockSizeCell = gSpiFlashDevice.EraseBlockSize;
  *Sizes = &gEraseBlockSizeCell;
  return TRUE;
}

EFI_STATUS ConvertPointers(EFI_RUNTIME_SERVICES* RuntimeServices) {
  // Only the stored copy changes: the command engine keeps addressing the
  // controller through its constant physical base.
  return RuntimeServices->ConvertPointer(0, (VOID**)&gSpiControllerBase);
}
