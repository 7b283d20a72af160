// Four-byte addressing for parts larger than 16 MiB.
//
// Such a part is reached above its first 16 MiB either because it is already
// in 4-byte address mode (ordinary opcodes then take 4 address bytes) or by the
// dedicated 4-byte-address opcodes, which take 4 address bytes in either mode.
// The module never changes the part's mode; it asks for it at the start of
// every read, erase and program operation, with the register read that the
// part's maker provides.
#include "access/Access.h"
#include "spi/SpiCommand.h"

#define OPCODE_ERASE_64K 0xD8u
#define OPCODE_READ_4B 0x13u
#define OPCODE_PROGRAM_4B 0x12u
#define OPCODE_ERASE_64K_4B 0xDCu
#define OPCODE_ERASE_4K_4B 0x21u

// One way of asking a part for its address mode: the register read and the
// bit that is set in 4-byte mode. A row with AnyId matches every part of its
// maker; the others only the 16-bit identification value given.
typedef struct {
  UINT8 Maker;
  BOOLEAN AnyId;
  UINT16 Id16;
  UINT8 Opcode;
  UINT8 Mask;
} ADDRESS_MODE_QUERY;

// Walked in order, the first matching row wins: the rows for single parts come
// before their maker's general row.
static constexpr ADDRESS_MODE_QUERY kAddressModeQueries[] = {
    {0x20, FALSE, 0x4320, 0x15, 0x01},  // XMC
    {0x20, FALSE, 0x6020, 0x16, 0x80},  // XMC
    {0x20, FALSE, 0x7020, 0x16, 0x80},  // Micron/Numonyx
    {0x20, TRUE, 0, 0x70, 0x01},        // Micron/Numonyx, XMC: flag status register
    {0x9D, TRUE, 0, 0x16, 0x80},        // ISSI
    {0xC2, TRUE, 0, 0x15, 0x20},        // MXIC: configuration register
    {0xC8, FALSE, 0x40C8, 0x35, 0x01},  // GigaDevice
    {0xC8, TRUE, 0, 0x70, 0x01},        // GigaDevice
    {0xEF, TRUE, 0, 0x15, 0x01},        // Winbond: status register 3
};

BOOLEAN SelectFourByteOpcode(UINT32 Offset, UINT32 Length, UINT32 Kind, UINT8* Opcode) {
  if (Opcode == NULL) {
    return FALSE;
  }
  if (Kind != FLASH_OP_READ && Kind != FLASH_OP_PROGRAM && Kind != FLASH_OP_ERASE) {
    return FALSE;
  }
  // Summed in 64 bits: a range whose end would wrap past 4 GiB reaches past
  // 16 MiB all the same.
  if ((UINT64)Offset + Length <= FLASH_16MIB) {
    return FALSE;
  }
  if (gFlashSize <= FLASH_16MIB) {
    return FALSE;
  }
  if (Kind == FLASH_OP_READ) {
    *Opcode = OPCODE_READ_4B;
  } else if (Kind == FLASH_OP_PROGRAM) {
    *Opcode = OPCODE_PROGRAM_4B;
  } else {
    // The 4-byte form of the erase the step sends: a 4 KiB step may send the
    // 64 KiB-class opcode (a part whose smallest erase is 0xD8 over a larger
    // sector), and its 4-byte form is 0xDC, not the 4 KiB erase 0x21 such a
    // part may lack.
    *Opcode = (*Opcode == OPCODE_ERASE_64K || Length == FLASH_STEP_64K) ? OPCODE_ERASE_64K_4B
                                                                        : OPCODE_ERASE_4K_4B;
  }
  return TRUE;
}

UINT8 QueryAddressMode(UINT32 Id) {
  UINT8 Maker = (UINT8)(Id & 0xFFu);
  UINT16 Id16 = (UINT16)(Id & 0xFFFFu);
  for (UINT32 Index = 0; Index < sizeof(kAddressModeQueries) / sizeof(kAddressModeQueries[0]);
       Index++) {
    const ADDRESS_MODE_QUERY* Query = &kAddressModeQueries[Index];
    if (Query->Maker != Maker || (!Query->AnyId && Query->Id16 != Id16)) {
      continue;
    }
    UINT8 Register = 0;
    // A reply counts only when its command completed (a failed one copies
    // nothing, and the local's 0 would read as 3-byte mode). 0xFF is what
    // the bus reads when nothing drives it, as from a part still busy, which
    // answers status reads only: no register of the table reads so, and
    // taking it for 4-byte mode would send a part in 3-byte mode an address
    // byte too many, so that an erase or a program lands 8 bits lower.
    if (EFI_ERROR(SpiCommand(Query->Opcode, 0, 1, 0, 0, &Register, 0)) || Register == 0xFF) {
      return ADDRESS_MODE_UNKNOWN;
    }
    return (Register & Query->Mask) != 0 ? 4 : 3;
  }
  return 3;
}

UINT8 ActiveAddressMode(VOID) {
  if (gFlashId == 0 || gFlashSize <= FLASH_16MIB) {
    return 3;
  }
  return QueryAddressMode(gFlashId);
}

BOOLEAN IsFourByteModeActive(VOID) { return (BOOLEAN)(ActiveAddressMode() == 4); }
