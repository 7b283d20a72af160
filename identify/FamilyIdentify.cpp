// Family identification: the ESMT 25L T/B and SST 25VF parts, the Atmel and
// Adesto parts, and the SST 25LF parts. Each family has its own command set and
// table; the three routines share one matcher, differing only in data.
#include "identify/PartTable.h"

namespace {

typedef UINT32 (*CAPACITY_DECODER_FN)(UINT32 Id);

// A patch a recognised part makes to its family set; FlashSize is the size
// already stored in gFlashSize.
typedef VOID (*FAMILY_PATCH_FN)(FLASH_COMMAND_SET* CommandSet, UINT32 FlashSize);

// A row's decoder and patch, by their indexes in kFamilyDecoders and
// kFamilyPatches: numbers rather than pointers, so that packing the tables at
// compile time compares numbers.
enum FAMILY_DECODER : UINT8 { FIXED_SIZE, JEDEC_DENSITY, SST_DENSITY };
enum FAMILY_PATCH : UINT8 {
  NO_PATCH,
  NO_WRITE_STATUS_ENABLE,
  PAGE_PROGRAM_FROM_8MIB,
  NO_64K_ERASE
};

struct FAMILY_PART_ROW {
  UINT16 Keys[PART_ROW_MAX_KEYS];
  const CHAR8* Name;
  FAMILY_DECODER Decode;  // FIXED_SIZE: the part's size is FixedSize
  UINT32 FixedSize;
  FAMILY_PATCH Patch;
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
VOID PatchNo64KErase(FLASH_COMMAND_SET* CommandSet, UINT32) {
  CommandSet->Erase64K.Opcode = FLASH_OPCODE_ABSENT;
}

constexpr FAMILY_PART_ROW kEsmtSst25VfParts[] = {
    {.Keys = {0x208C},
     .Name = "ESMT 25L T Series",
     .Decode = JEDEC_DENSITY,
     .FixedSize = 0,
     .Patch = NO_PATCH},
    {.Keys = {0x218C},
     .Name = "ESMT 25L B Series",
     .Decode = JEDEC_DENSITY,
     .FixedSize = 0,
     .Patch = NO_WRITE_STATUS_ENABLE},
    {.Keys = {0x25BF},
     .Name = "SST 25VF Series",
     .Decode = SST_DENSITY,
     .FixedSize = 0,
     .Patch = PAGE_PROGRAM_FROM_8MIB},
};

// Sizes are fixed per key: these parts' capacity bytes do not follow a numbering
// the decoders know.
constexpr FAMILY_PART_ROW kAtmelAdestoParts[] = {
    {.Keys = {0x441F},
     .Name = "ATMEL 26DF041/25DF041",
     .Decode = FIXED_SIZE,
     .FixedSize = 0x80000,
     .Patch = NO_64K_ERASE},
    {.Keys = {0x451F},
     .Name = "ATMEL 26DF081/25DF081",
     .Decode = FIXED_SIZE,
     .FixedSize = 0x100000,
     .Patch = NO_PATCH},
    {.Keys = {0x461F, 0x861F},
     .Name = "ATMEL 26DF161/25DQ161",
     .Decode = FIXED_SIZE,
     .FixedSize = 0x200000,
     .Patch = NO_PATCH},
    {.Keys = {0x471F},
     .Name = "ATMEL 26DF321/25DF321",
     .Decode = FIXED_SIZE,
     .FixedSize = 0x400000,
     .Patch = NO_PATCH},
    {.Keys = {0x481F},
     .Name = "ATMEL 26DF641/25DF641",
     .Decode = FIXED_SIZE,
     .FixedSize = 0x800000,
     .Patch = NO_PATCH},
    {.Keys = {0x321F},
     .Name = "ADESTO AT25SF641",
     .Decode = FIXED_SIZE,
     .FixedSize = 0x800000,
     .Patch = NO_WRITE_STATUS_ENABLE},
    {.Keys = {0x431F},
     .Name = "ADESTO AT25SL641",
     .Decode = FIXED_SIZE,
     .FixedSize = 0x800000,
     .Patch = NO_WRITE_STATUS_ENABLE},
    {.Keys = {0x421F},
     .Name = "ADESTO AT25SL128A",
     .Decode = FIXED_SIZE,
     .FixedSize = 0x1000000,
     .Patch = NO_WRITE_STATUS_ENABLE},
};

constexpr FAMILY_PART_ROW kSst25LfParts[] = {
    {.Keys = {0x44BF},
     .Name = "SST 25LF040",
     .Decode = FIXED_SIZE,
     .FixedSize = 0x80000,
     .Patch = NO_PATCH},
    {.Keys = {0x80BF},
     .Name = "SST 25LF080",
     .Decode = FIXED_SIZE,
     .FixedSize = 0x100000,
     .Patch = NO_PATCH},
};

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
static_assert(KeysAreUnique(kEsmtSst25VfParts) && KeysAreUnique(kAtmelAdestoParts) &&
                  KeysAreUnique(kSst25LfParts),
              "no key is listed twice in a family table");

// ---- The packed form of the tables, the only one the image carries ----
//
// The rows above are only read by the compiler. Each family becomes one record
// of name text, rows of four bytes (name by offset, decoder and patch by index,
// a fixed size as a power of two) and its keys in row order: no pointers, so no
// base relocations, in the rows.

// Indexed by FAMILY_DECODER and FAMILY_PATCH.
constexpr CAPACITY_DECODER_FN kFamilyDecoders[] = {nullptr, DecodeJedecDensity, DecodeSstDensity};
constexpr FAMILY_PATCH_FN kFamilyPatches[] = {nullptr, PatchNoWriteStatusEnable,
                                              PatchPageProgramFrom8MiB, PatchNo64KErase};

struct PACKED_FAMILY_ROW {
  UINT8 Name;       // offset in the family's name text
  UINT8 Decoder;    // index in kFamilyDecoders (0: the size is fixed)
  UINT8 SizeShift;  // fixed size 1 << SizeShift
  UINT8 Patch;      // index in kFamilyPatches (0: no patch)
};

template <UINT32 N>
constexpr UINT32 FamilyNameBytes(const FAMILY_PART_ROW (&Rows)[N]) {
  UINT32 Total = 0;
  for (const FAMILY_PART_ROW& Row : Rows) {
    Total += NameTextBytes(Row.Name);
  }
  return Total;
}

template <UINT32 Rows, UINT32 Keys, UINT32 NameBytes>
struct PACKED_FAMILY {
  PACKED_FAMILY_ROW Row[Rows];
  PACKED_KEYS<Keys> KeyList;
  CHAR8 Names[NameBytes];
};

template <UINT32 Rows, UINT32 Keys, UINT32 NameBytes>
constexpr PACKED_FAMILY<Rows, Keys, NameBytes> PackFamily(const FAMILY_PART_ROW (&Source)[Rows]) {
  PACKED_FAMILY<Rows, Keys, NameBytes> Family{};
  Family.KeyList = PackKeys<Keys>(Source);
  UINT32 Name = 0;
  for (UINT32 Index = 0; Index < Rows; Index++) {
    const FAMILY_PART_ROW& Row = Source[Index];
    Family.Row[Index] = {(UINT8)Name, (UINT8)Row.Decode, SizeShift(Row.FixedSize),
                         (UINT8)Row.Patch};
    Name += PackName(Family.Names, Name, Row.Name);
  }
  return Family;
}

template <UINT32 N>
constexpr bool PackableFamily(const FAMILY_PART_ROW (&Rows)[N]) {
  if (FamilyNameBytes(Rows) > 0x100) {
    return false;  // name offsets are one byte
  }
  for (const FAMILY_PART_ROW& Row : Rows) {
    if (Row.Decode == FIXED_SIZE && !IsPowerOfTwo(Row.FixedSize)) {
      return false;
    }
  }
  return true;
}

static_assert(PackableFamily(kEsmtSst25VfParts), "ESMT/SST 25VF rows pack");
static_assert(PackableFamily(kAtmelAdestoParts), "Atmel/Adesto rows pack");
static_assert(PackableFamily(kSst25LfParts), "SST 25LF rows pack");

#define PACK_FAMILY(Rows) \
  PackFamily<sizeof(Rows) / sizeof(Rows[0]), TableKeyCount(Rows), FamilyNameBytes(Rows)>(Rows)

constexpr auto kEsmtSst25VfPacked = PACK_FAMILY(kEsmtSst25VfParts);
constexpr auto kAtmelAdestoPacked = PACK_FAMILY(kAtmelAdestoParts);
constexpr auto kSst25LfPacked = PACK_FAMILY(kSst25LfParts);

// What the shared matcher needs of a family, and where its packed record is.
struct FAMILY_TABLE {
  FLASH_COMMAND_SET* CommandSet;
  const PACKED_FAMILY_ROW* Rows;
  const UINT16* Keys;
  const UINT8* KeyRows;
  const CHAR8* Names;
  UINT32 KeyCount;
};

template <typename PACKED>
constexpr FAMILY_TABLE MakeFamilyTable(FLASH_COMMAND_SET* CommandSet, const PACKED& Packed) {
  return {CommandSet,         Packed.Row,
          Packed.KeyList.Key, Packed.KeyList.Row,
          Packed.Names,       sizeof(Packed.KeyList.Key) / sizeof(Packed.KeyList.Key[0])};
}

constexpr FAMILY_TABLE kEsmtSst25VfFamily =
    MakeFamilyTable(&gEsmtSst25VfCommandSet, kEsmtSst25VfPacked);
constexpr FAMILY_TABLE kAtmelAdestoFamily =
    MakeFamilyTable(&gAtmelAdestoCommandSet, kAtmelAdestoPacked);
constexpr FAMILY_TABLE kSst25LfFamily = MakeFamilyTable(&gSst25LfCommandSet, kSst25LfPacked);

// Reads the identification with the family's own opcode and, for a listed key,
// sets the size, patches the family set and publishes the part. An unlisted key
// changes nothing. Keys are in row order, so the first row listing the key wins.
BOOLEAN IdentifyFromFamily(const FAMILY_TABLE& Family, SPI_FLASH_DEVICE** Device) {
  UINT32 Id = 0;
  SpiReadId(Family.CommandSet, &Id);
  const UINT16 Key = IdentifyKey(Id);
  for (UINT32 Index = 0; Index < Family.KeyCount; Index++) {
    if (Family.Keys[Index] != Key) {
      continue;
    }
    const PACKED_FAMILY_ROW& Row = Family.Rows[Family.KeyRows[Index]];
    const UINT32 FlashSize =
        Row.Decoder != 0 ? kFamilyDecoders[Row.Decoder](Id) : 1u << Row.SizeShift;
    gFlashSize = FlashSize;
    if (Row.Patch != 0) {
      kFamilyPatches[Row.Patch](Family.CommandSet, FlashSize);
    }
    PublishIdentifiedPart(Family.CommandSet, Id, &Family.Names[Row.Name], Device);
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
