// Family identification: the ESMT 25L T/B and SST 25VF parts, the Atmel and
// Adesto parts, and the SST 25LF parts. Each family has its own command set and
// table; the three routines share one matcher, differing only in data.
#include "identify/PartTable.h"

namespace {

typedef UINT32 (*CAPACITY_DECODER_FN)(UINT32 Id);

// A patch a recognised part makes to its family set; FlashSize is the size
// already stored in gFlashSize.
typedef VOID (*FAMILY_PATCH_FN)(FLASH_COMMAND_SET* CommandSet, UINT32 FlashSize);

struct FAMILY_PART_ROW {
  UINT16 Keys[PART_ROW_MAX_KEYS];
  const CHAR8* Name;
  CAPACITY_DECODER_FN Decode;  // null: the part's size is FixedSize
  UINT32 FixedSize;
  FAMILY_PATCH_FN Patch;  // null: no patch
};

struct FAMILY_TABLE {
  FLASH_COMMAND_SET* CommandSet;
  const FAMILY_PART_ROW* Rows;
  UINT32 RowCount;
};

// These parts are not SST parts, so the status write never sends an enable
// opcode for them anyway; the zero records that they have none.
VOID PatchNoWriteStatusEnable(FLASH_COMMAND_SET* CommandSet, UINT32) {
  CommandSet->WriteStatusEnable.Opcode = 0x00;
}

// The SST 25VF parts of 8 MiB and more take page programs; the smaller ones
// program one byte per command.
VOID PatchPageProgramFrom8MiB(FLASH_COMMAND_SET* CommandSet, UINT32 FlashSize) {
  if (FlashSize >= 0x800000u) {
    CommandSet->PageSize = 0x100;
  }
}

// The 26DF041 has no 64 KiB block erase.
VOID PatchNo64KErase(FLASH_COMMAND_SET* CommandSet, UINT32) { CommandSet->Erase64K.Opcode = 0xFF; }

constexpr FAMILY_PART_ROW kEsmtSst25VfParts[] = {
    {{0x208C}, "ESMT 25L T Series", DecodeJedecDensity, 0, nullptr},
    {{0x218C}, "ESMT 25L B Series", DecodeJedecDensity, 0, PatchNoWriteStatusEnable},
    {{0x25BF}, "SST 25VF Series", DecodeSstDensity, 0, PatchPageProgramFrom8MiB},
};

// Sizes are fixed per key: these parts' capacity bytes do not follow a numbering
// the decoders know.
constexpr FAMILY_PART_ROW kAtmelAdestoParts[] = {
    {{0x441F}, "ATMEL 26DF041/25DF041", nullptr, 0x80000, PatchNo64KErase},
    {{0x451F}, "ATMEL 26DF081/25DF081", nullptr, 0x100000, nullptr},
    {{0x461F, 0x861F}, "ATMEL 26DF161/25DQ161", nullptr, 0x200000, nullptr},
    {{0x471F}, "ATMEL 26DF321/25DF321", nullptr, 0x400000, nullptr},
    {{0x481F}, "ATMEL 26DF641/25DF641", nullptr, 0x800000, nullptr},
    {{0x321F}, "ADESTO AT25SF641", nullptr, 0x800000, PatchNoWriteStatusEnable},
    {{0x431F}, "ADESTO AT25SL641", nullptr, 0x800000, PatchNoWriteStatusEnable},
    {{0x421F}, "ADESTO AT25SL128A", nullptr, 0x1000000, PatchNoWriteStatusEnable},
};

constexpr FAMILY_PART_ROW kSst25LfParts[] = {
    {{0x44BF}, "SST 25LF040", nullptr, 0x80000, nullptr},
    {{0x80BF}, "SST 25LF080", nullptr, 0x100000, nullptr},
};

template <UINT32 N>
constexpr FAMILY_TABLE MakeFamilyTable(FLASH_COMMAND_SET* CommandSet,
                                       const FAMILY_PART_ROW (&Rows)[N]) {
  return {CommandSet, Rows, N};
}

constexpr FAMILY_TABLE kEsmtSst25VfFamily =
    MakeFamilyTable(&gEsmtSst25VfCommandSet, kEsmtSst25VfParts);
constexpr FAMILY_TABLE kAtmelAdestoFamily =
    MakeFamilyTable(&gAtmelAdestoCommandSet, kAtmelAdestoParts);
constexpr FAMILY_TABLE kSst25LfFamily = MakeFamilyTable(&gSst25LfCommandSet, kSst25LfParts);

template <UINT32 N>
constexpr bool FamilyRowsSound(const FAMILY_PART_ROW (&Rows)[N]) {
  for (const FAMILY_PART_ROW& Row : Rows) {
    if (Row.Name == nullptr || !PartNameFits(Row.Name) || KeyListLength(Row.Keys) == 0) {
      return false;
    }
  }
  return true;
}

static_assert(FamilyRowsSound(kEsmtSst25VfParts), "ESMT/SST 25VF rows are complete");
static_assert(FamilyRowsSound(kAtmelAdestoParts), "Atmel/Adesto rows are complete");
static_assert(FamilyRowsSound(kSst25LfParts), "SST 25LF rows are complete");

// Reads the identification with the family's own opcode and, for a listed key,
// sets the size, patches the family set and publishes the part. An unlisted key
// changes nothing.
BOOLEAN IdentifyFromFamily(const FAMILY_TABLE& Family, SPI_FLASH_DEVICE** Device) {
  UINT32 Id = 0;
  SpiReadId(Family.CommandSet, &Id);
  const UINT16 Key = IdentifyKey(Id);
  for (UINT32 Index = 0; Index < Family.RowCount; Index++) {
    const FAMILY_PART_ROW& Row = Family.Rows[Index];
    if (!KeyListHas(Row.Keys, Key)) {
      continue;
    }
    const UINT32 FlashSize = Row.Decode != nullptr ? Row.Decode(Id) : Row.FixedSize;
    gFlashSize = FlashSize;
    if (Row.Patch != nullptr) {
      Row.Patch(Family.CommandSet, FlashSize);
    }
    PublishIdentifiedPart(Family.CommandSet, Id, Row.Name, Device);
    return TRUE;
  }
  return FALSE;
}

}  // namespace

BOOLEAN IdentifyEsmtSst25Vf(UINT32 FlashBaseAddress, SPI_FLASH_DEVICE** Device) {
  (void)FlashBaseAddress;
  return IdentifyFromFamily(kEsmtSst25VfFamily, Device);
}

BOOLEAN IdentifyAtmelAdesto(UINT32 FlashBaseAddress, SPI_FLASH_DEVICE** Device) {
  (void)FlashBaseAddress;
  return IdentifyFromFamily(kAtmelAdestoFamily, Device);
}

// SST 25LF parts are asked with 0x90, sent with no address bytes.
BOOLEAN IdentifySst25Lf(UINT32 FlashBaseAddress, SPI_FLASH_DEVICE** Device) {
  (void)FlashBaseAddress;
  return IdentifyFromFamily(kSst25LfFamily, Device);
}
