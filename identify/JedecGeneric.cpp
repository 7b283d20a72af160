// Generic JEDEC identification: the table that recognises most parts by the
// manufacturer and memory-type bytes of their 0x9F answer, and the publishing
// steps every identify routine ends a match with.
//
// The generic routine also keeps bit 3 of CMOS byte 0x7A in step with the
// maker: later boot code reads it to tell GigaDevice parts from Winbond ones.
#include "identify/PartTable.h"
#include "platform/Platform.h"
#include "platform/Primitives.h"

CHAR8 gPartNameBuffer[PART_NAME_BUFFER_SIZE] = {};

namespace {

typedef UINT32 (*CAPACITY_DECODER_FN)(UINT32 Id);

// What a row does to the held CMOS byte: (byte OR Set) AND Keep.
struct CMOS_UPDATE {
  UINT8 Set;
  UINT8 Keep;
};

constexpr CMOS_UPDATE kCmosUnchanged = {0x00, 0xFF};
constexpr CMOS_UPDATE kCmosGigaDevice = {CMOS_GIGADEVICE_FLAG, 0xFF};
constexpr CMOS_UPDATE kCmosWinbond = {0x00, (UINT8)~CMOS_GIGADEVICE_FLAG};

// Geometry and name a decoded size selects. Name null keeps the row's name.
struct SIZE_OUTCOME {
  UINT32 SectorSize;
  UINT8 Erase64K;
  const CHAR8* Name;
};

// A decision on the decoded size, for keys whose parts share an ID prefix but
// not a sector layout: Match applies at exactly Size, Other at any other size.
struct SIZE_RULE {
  UINT32 Size;
  SIZE_OUTCOME Match;
  SIZE_OUTCOME Other;
};

// The capacity decoder of a row, by its index in kDecoders: an index rather
// than a pointer, so that packing the table at compile time compares numbers.
enum DECODER : UINT8 { JEDEC_DENSITY, SPANSION_DENSITY, INTEL_DENSITY, SST_DENSITY };

struct JEDEC_PART_ROW {
  UINT16 Keys[PART_ROW_MAX_KEYS];
  const CHAR8* Name;  // null where the size rule names the part
  UINT32 SectorSize;
  UINT8 Erase;
  UINT8 Erase64K;
  DECODER Decode;
  CMOS_UPDATE Cmos;
  const SIZE_RULE* SizeRule;  // null for most rows
};

// Spansion key 0x0201: the 64 MiB FS-S parts have uniform 256 KiB sectors and no
// 64 KiB erase; the FL parts erase 64 KiB with 0xD8.
constexpr SIZE_RULE kSpansionBySize = {
    0x4000000,
    {0x40000, FLASH_OPCODE_ABSENT, "Cypress 25FS-S Series"},
    {0x10000, 0xD8, "Spansion 25FL Series"},
};

// Key 0x2020: the 16 MiB 25P part has 256 KiB sectors, the smaller ones 64 KiB.
constexpr SIZE_RULE kStm25PBySize = {
    0x1000000,
    {0x40000, 0xD8, nullptr},
    {0x10000, 0xD8, nullptr},
};

// The table as written. Only the compiler reads it: the image carries the
// packed form built from it below.
constexpr JEDEC_PART_ROW kJedecParts[] = {
    {.Keys = {0x0201},
     .Name = nullptr,
     .SectorSize = 0x10000,
     .Erase = 0xD8,
     .Erase64K = 0xD8,
     .Decode = SPANSION_DENSITY,
     .Cmos = kCmosUnchanged,
     .SizeRule = &kSpansionBySize},
    {.Keys = {0x2001},
     .Name = "Spansion 25FL(P) Series",
     .SectorSize = 0x10000,
     .Erase = 0xD8,
     .Erase64K = 0xD8,
     .Decode = JEDEC_DENSITY,
     .Cmos = kCmosUnchanged,
     .SizeRule = nullptr},
    {.Keys = {0x4001},
     .Name = "Spansion 25FL(K) Series",
     .SectorSize = 0x1000,
     .Erase = 0x20,
     .Erase64K = 0xD8,
     .Decode = JEDEC_DENSITY,
     .Cmos = kCmosUnchanged,
     .SizeRule = nullptr},
    {.Keys = {0x6001},
     .Name = "Spansion 25FL(L) Series",
     .SectorSize = 0x1000,
     .Erase = 0x20,
     .Erase64K = 0xD8,
     .Decode = JEDEC_DENSITY,
     .Cmos = kCmosUnchanged,
     .SizeRule = nullptr},
    {.Keys = {0x400B},
     .Name = "XTX 25F Series",
     .SectorSize = 0x1000,
     .Erase = 0x20,
     .Erase64K = 0xD8,
     .Decode = JEDEC_DENSITY,
     .Cmos = kCmosUnchanged,
     .SizeRule = nullptr},
    {.Keys = {0x201C},
     .Name = "EON 25P Series",
     .SectorSize = 0x10000,
     .Erase = 0xD8,
     .Erase64K = 0xD8,
     .Decode = JEDEC_DENSITY,
     .Cmos = kCmosUnchanged,
     .SizeRule = nullptr},
    {.Keys = {0x301C, 0x311C, 0x381C, 0x701C},
     .Name = "EON 25F/Q/S/QH Series",
     .SectorSize = 0x1000,
     .Erase = 0x20,
     .Erase64K = 0xD8,
     .Decode = JEDEC_DENSITY,
     .Cmos = kCmosUnchanged,
     .SizeRule = nullptr},
    {.Keys = {0x2020},
     .Name = "STM/Micron/Numonyx 25P Series",
     .SectorSize = 0x10000,
     .Erase = 0xD8,
     .Erase64K = 0xD8,
     .Decode = JEDEC_DENSITY,
     .Cmos = kCmosUnchanged,
     .SizeRule = &kStm25PBySize},
    {.Keys = {0x3820, 0x4120, 0x5020},
     .Name = "XMC 25QU Series",
     .SectorSize = 0x1000,
     .Erase = 0x20,
     .Erase64K = 0xD8,
     .Decode = JEDEC_DENSITY,
     .Cmos = kCmosUnchanged,
     .SizeRule = nullptr},
    {.Keys = {0x4020, 0x6020},
     .Name = "XMC 25QH Series",
     .SectorSize = 0x1000,
     .Erase = 0x20,
     .Erase64K = 0xD8,
     .Decode = JEDEC_DENSITY,
     .Cmos = kCmosUnchanged,
     .SizeRule = nullptr},
    {.Keys = {0x4320},
     .Name = "XMC 25RH Series",
     .SectorSize = 0x1000,
     .Erase = 0x20,
     .Erase64K = 0xD8,
     .Decode = JEDEC_DENSITY,
     .Cmos = kCmosUnchanged,
     .SizeRule = nullptr},
    {.Keys = {0x4420},
     .Name = "XMC 25RU Series",
     .SectorSize = 0x1000,
     .Erase = 0x20,
     .Erase64K = 0xD8,
     .Decode = JEDEC_DENSITY,
     .Cmos = kCmosUnchanged,
     .SizeRule = nullptr},
    {.Keys = {0x7020, 0x7120},
     .Name = "STM/Micron/Numonyx 25PF/PX Series",
     .SectorSize = 0x1000,
     .Erase = 0x20,
     .Erase64K = 0xD8,
     .Decode = JEDEC_DENSITY,
     .Cmos = kCmosUnchanged,
     .SizeRule = nullptr},
    // The 25PE parts erase 256-byte pages with 0xDB.
    {.Keys = {0x8020},
     .Name = "STM/Numonyx 25PE Series",
     .SectorSize = 0x100,
     .Erase = 0xDB,
     .Erase64K = 0xD8,
     .Decode = JEDEC_DENSITY,
     .Cmos = kCmosUnchanged,
     .SizeRule = nullptr},
    {.Keys = {0xBA20, 0xBB20},
     .Name = "Micron/Numonyx 25Q Series",
     .SectorSize = 0x1000,
     .Erase = 0x20,
     .Erase64K = 0xD8,
     .Decode = JEDEC_DENSITY,
     .Cmos = kCmosUnchanged,
     .SizeRule = nullptr},
    {.Keys = {0x3037, 0x4037},
     .Name = "AMIC 25L/LQ Series",
     .SectorSize = 0x1000,
     .Erase = 0x20,
     .Erase64K = 0xD8,
     .Decode = JEDEC_DENSITY,
     .Cmos = kCmosUnchanged,
     .SizeRule = nullptr},
    {.Keys = {0x377F},
     .Name = "AMIC 25L Series",
     .SectorSize = 0x1000,
     .Erase = 0x20,
     .Erase64K = 0xD8,
     .Decode = SPANSION_DENSITY,
     .Cmos = kCmosUnchanged,
     .SizeRule = nullptr},
    // The PMC parts erase 4 KiB sectors with 0xD7.
    {.Keys = {0x9D7F},
     .Name = "PMC 25LV/LQ Series",
     .SectorSize = 0x1000,
     .Erase = 0xD7,
     .Erase64K = 0xD8,
     .Decode = SPANSION_DENSITY,
     .Cmos = kCmosUnchanged,
     .SizeRule = nullptr},
    {.Keys = {0x8989},
     .Name = "Intel/Numonyx 25F160/320",
     .SectorSize = 0x10000,
     .Erase = 0xD8,
     .Erase64K = 0xD8,
     .Decode = INTEL_DENSITY,
     .Cmos = kCmosUnchanged,
     .SizeRule = nullptr},
    {.Keys = {0x408C, 0x418C},
     .Name = "ESMT 25L QA/PA Series",
     .SectorSize = 0x1000,
     .Erase = 0x20,
     .Erase64K = 0xD8,
     .Decode = JEDEC_DENSITY,
     .Cmos = kCmosUnchanged,
     .SizeRule = nullptr},
    {.Keys = {0x609D},
     .Name = "ISSI 25LP Series",
     .SectorSize = 0x1000,
     .Erase = 0x20,
     .Erase64K = 0xD8,
     .Decode = JEDEC_DENSITY,
     .Cmos = kCmosUnchanged,
     .SizeRule = nullptr},
    {.Keys = {0x709D},
     .Name = "ISSI 25WP Series",
     .SectorSize = 0x1000,
     .Erase = 0x20,
     .Erase64K = 0xD8,
     .Decode = JEDEC_DENSITY,
     .Cmos = kCmosUnchanged,
     .SizeRule = nullptr},
    {.Keys = {0x28A1},
     .Name = "Fudan FM25W Series",
     .SectorSize = 0x1000,
     .Erase = 0x20,
     .Erase64K = 0xD8,
     .Decode = JEDEC_DENSITY,
     .Cmos = kCmosUnchanged,
     .SizeRule = nullptr},
    {.Keys = {0x40A1},
     .Name = "Fudan FM25Q Series",
     .SectorSize = 0x1000,
     .Erase = 0x20,
     .Erase64K = 0xD8,
     .Decode = JEDEC_DENSITY,
     .Cmos = kCmosUnchanged,
     .SizeRule = nullptr},
    {.Keys = {0x26BF},
     .Name = "SST 26VF Series",
     .SectorSize = 0x1000,
     .Erase = 0x20,
     .Erase64K = 0xD8,
     .Decode = SST_DENSITY,
     .Cmos = kCmosUnchanged,
     .SizeRule = nullptr},
    {.Keys = {0x20C2, 0x24C2, 0x25C2, 0x5EC2},
     .Name = "MXIC 25L/U Series",
     .SectorSize = 0x1000,
     .Erase = 0x20,
     .Erase64K = 0xD8,
     .Decode = JEDEC_DENSITY,
     .Cmos = kCmosUnchanged,
     .SizeRule = nullptr},
    {.Keys = {0x28C2},
     .Name = "MXIC 25R Series",
     .SectorSize = 0x1000,
     .Erase = 0x20,
     .Erase64K = 0xD8,
     .Decode = JEDEC_DENSITY,
     .Cmos = kCmosUnchanged,
     .SizeRule = nullptr},
    {.Keys = {0x75C2},
     .Name = "MXIC 77L Series",
     .SectorSize = 0x1000,
     .Erase = 0x20,
     .Erase64K = 0xD8,
     .Decode = JEDEC_DENSITY,
     .Cmos = kCmosUnchanged,
     .SizeRule = nullptr},
    {.Keys = {0x40C8, 0x60C8},
     .Name = "GigaDevice 25Q Series",
     .SectorSize = 0x1000,
     .Erase = 0x20,
     .Erase64K = 0xD8,
     .Decode = JEDEC_DENSITY,
     .Cmos = kCmosGigaDevice,
     .SizeRule = nullptr},
    {.Keys = {0x67C8},
     .Name = "GigaDevice 25LB Series",
     .SectorSize = 0x1000,
     .Erase = 0x20,
     .Erase64K = 0xD8,
     .Decode = JEDEC_DENSITY,
     .Cmos = kCmosGigaDevice,
     .SizeRule = nullptr},
    {.Keys = {0x30EF, 0x40EF, 0x50EF, 0x60EF, 0x70EF, 0x71EF, 0x80EF},
     .Name = "Winbond 25X/Q Series",
     .SectorSize = 0x1000,
     .Erase = 0x20,
     .Erase64K = 0xD8,
     .Decode = JEDEC_DENSITY,
     .Cmos = kCmosWinbond,
     .SizeRule = nullptr},
    {.Keys = {0x32F8},
     .Name = "FIDELIX 25Q Series",
     .SectorSize = 0x1000,
     .Erase = 0x20,
     .Erase64K = 0xD8,
     .Decode = JEDEC_DENSITY,
     .Cmos = kCmosUnchanged,
     .SizeRule = nullptr},
    {.Keys = {0x43F8},
     .Name = "FIDELIX 25M Series",
     .SectorSize = 0x1000,
     .Erase = 0x20,
     .Erase64K = 0xD8,
     .Decode = JEDEC_DENSITY,
     .Cmos = kCmosUnchanged,
     .SizeRule = nullptr},
};

constexpr UINT32 kJedecPartCount = sizeof(kJedecParts) / sizeof(kJedecParts[0]);

constexpr bool JedecNamesFit() {
  for (const JEDEC_PART_ROW& Row : kJedecParts) {
    if (!PartNameFits(Row.Name) ||
        (Row.SizeRule != nullptr &&
         (!PartNameFits(Row.SizeRule->Match.Name) || !PartNameFits(Row.SizeRule->Other.Name)))) {
      return false;
    }
    if (Row.Name == nullptr && (Row.SizeRule == nullptr || Row.SizeRule->Match.Name == nullptr ||
                                Row.SizeRule->Other.Name == nullptr)) {
      return false;  // every outcome must name the part
    }
  }
  return true;
}

constexpr UINT32 kJedecKeyCount = TableKeyCount(kJedecParts);

static_assert(kJedecPartCount == 33, "generic table has 33 rows");
static_assert(kJedecKeyCount == 53, "generic table has 53 keys");
static_assert(JedecNamesFit(), "every generic part name fits the name buffer");
static_assert(KeysAreUnique(kJedecParts), "no key is listed by two generic rows");

// ---- The packed form of the table, the only one the image carries ----
//
// The table above is written for people and is only read by the compiler: it
// is turned, at compile time, into one block of name text, rows of eight
// bytes that refer to names by offset and to decoders, CMOS updates and size
// rules by index, and one list of keys in row order. No pointer is left in a
// row, so the rows need no base relocations either.

// Indexed by DECODER.
constexpr CAPACITY_DECODER_FN kDecoders[] = {DecodeJedecDensity, DecodeSpansionDensity,
                                             DecodeIntelDensity, DecodeSstDensity};
constexpr CMOS_UPDATE kCmosUpdates[] = {kCmosUnchanged, kCmosGigaDevice, kCmosWinbond};
constexpr const SIZE_RULE* kSizeRules[] = {&kSpansionBySize, &kStm25PBySize};
constexpr UINT32 kSizeRuleCount = sizeof(kSizeRules) / sizeof(kSizeRules[0]);
constexpr UINT16 kNoName = 0xFFFF;

struct PACKED_OUTCOME {
  UINT8 SectorShift;  // sector size 1 << SectorShift
  UINT8 Erase64K;
  UINT16 Name;  // offset in kJedecNames, or kNoName
};

struct PACKED_SIZE_RULE {
  UINT32 Size;
  PACKED_OUTCOME Match;
  PACKED_OUTCOME Other;
};

struct PACKED_PART_ROW {
  UINT16 Name;  // offset in kJedecNames, or kNoName
  UINT8 SectorShift;
  UINT8 Erase;
  UINT8 Erase64K;
  UINT8 Decoder;   // index in kDecoders
  UINT8 Cmos;      // index in kCmosUpdates
  UINT8 SizeRule;  // 1 + index in kSizeRules, 0 for none
};
static_assert(sizeof(PACKED_PART_ROW) == 8, "packed generic rows are eight bytes");

// The names in text order: the rows' names, then each size rule's two.
constexpr UINT32 kNameCount = kJedecPartCount + 2 * kSizeRuleCount;
constexpr const CHAR8* NameAt(UINT32 Index) {
  if (Index < kJedecPartCount) {
    return kJedecParts[Index].Name;
  }
  const SIZE_RULE& Rule = *kSizeRules[(Index - kJedecPartCount) / 2];
  return (Index - kJedecPartCount) % 2 == 0 ? Rule.Match.Name : Rule.Other.Name;
}

constexpr UINT16 NameOffset(UINT32 Index) {
  if (NameAt(Index) == nullptr) {
    return kNoName;
  }
  UINT32 Offset = 0;
  for (UINT32 Before = 0; Before < Index; Before++) {
    Offset += NameTextBytes(NameAt(Before));
  }
  return (UINT16)Offset;
}

constexpr UINT32 TotalNameBytes() {
  UINT32 Total = 0;
  for (UINT32 Index = 0; Index < kNameCount; Index++) {
    Total += NameTextBytes(NameAt(Index));
  }
  return Total;
}

struct JEDEC_NAME_TEXT {
  CHAR8 Text[TotalNameBytes()];
};

constexpr JEDEC_NAME_TEXT PackNames() {
  JEDEC_NAME_TEXT Names{};
  UINT32 At = 0;
  for (UINT32 Index = 0; Index < kNameCount; Index++) {
    const CHAR8* Name = NameAt(Index);
    if (Name != nullptr) {
      At += PackName(Names.Text, At, Name);
    }
  }
  return Names;
}

constexpr bool SectorSizesArePowersOfTwo() {
  for (const JEDEC_PART_ROW& Row : kJedecParts) {
    if (!IsPowerOfTwo(Row.SectorSize)) {
      return false;
    }
  }
  for (const SIZE_RULE* Rule : kSizeRules) {
    if (!IsPowerOfTwo(Rule->Match.SectorSize) || !IsPowerOfTwo(Rule->Other.SectorSize)) {
      return false;
    }
  }
  return true;
}
static_assert(SectorSizesArePowersOfTwo(), "sector sizes pack as shifts");
static_assert(TotalNameBytes() < kNoName, "name offsets fit 16 bits");

template <typename T, UINT32 N>
constexpr UINT8 IndexIn(const T (&List)[N], T Value) {
  for (UINT32 Index = 0; Index < N; Index++) {
    if (List[Index] == Value) {
      return (UINT8)Index;
    }
  }
  return 0xFF;
}

constexpr UINT8 CmosIndex(CMOS_UPDATE Update) {
  for (UINT32 Index = 0; Index < sizeof(kCmosUpdates) / sizeof(kCmosUpdates[0]); Index++) {
    if (kCmosUpdates[Index].Set == Update.Set && kCmosUpdates[Index].Keep == Update.Keep) {
      return (UINT8)Index;
    }
  }
  return 0xFF;
}

struct PACKED_TABLE {
  PACKED_PART_ROW Rows[kJedecPartCount];
  PACKED_SIZE_RULE Rules[kSizeRuleCount];
  PACKED_KEYS<kJedecKeyCount> Keys;
};

constexpr PACKED_TABLE PackTable() {
  PACKED_TABLE Table{};
  Table.Keys = PackKeys<kJedecKeyCount>(kJedecParts);
  for (UINT32 Index = 0; Index < kJedecPartCount; Index++) {
    const JEDEC_PART_ROW& Row = kJedecParts[Index];
    const UINT8 RuleIndex = Row.SizeRule == nullptr ? 0 : IndexIn(kSizeRules, Row.SizeRule);
    const UINT8 Rule = Row.SizeRule == nullptr
                           ? (UINT8)0
                           : (RuleIndex == 0xFF ? (UINT8)0xFF : (UINT8)(RuleIndex + 1));
    Table.Rows[Index] = {NameOffset(Index), SizeShift(Row.SectorSize), Row.Erase, Row.Erase64K,
                         (UINT8)Row.Decode, CmosIndex(Row.Cmos),       Rule};
  }
  for (UINT32 Index = 0; Index < kSizeRuleCount; Index++) {
    const SIZE_RULE& Rule = *kSizeRules[Index];
    const UINT32 Names = kJedecPartCount + 2 * Index;
    Table.Rules[Index] = {
        Rule.Size,
        {SizeShift(Rule.Match.SectorSize), Rule.Match.Erase64K, NameOffset(Names)},
        {SizeShift(Rule.Other.SectorSize), Rule.Other.Erase64K, NameOffset(Names + 1)}};
  }
  return Table;
}

constexpr JEDEC_NAME_TEXT kJedecNames = PackNames();
constexpr PACKED_TABLE kJedecTable = PackTable();

constexpr bool PackedTableSound() {
  for (const PACKED_PART_ROW& Row : kJedecTable.Rows) {
    if (Row.Decoder == 0xFF || Row.Cmos == 0xFF || Row.SizeRule == 0xFF) {
      return false;
    }
  }
  return true;
}
static_assert(PackedTableSound(), "every decoder and CMOS update of the table is listed");

// The first row, in table order, that lists Key.
const PACKED_PART_ROW* FindJedecPart(UINT16 Key) {
  for (UINT32 Index = 0; Index < kJedecKeyCount; Index++) {
    if (kJedecTable.Keys.Key[Index] == Key) {
      return &kJedecTable.Rows[kJedecTable.Keys.Row[Index]];
    }
  }
  return nullptr;
}

// The index is written before each data access so that the data port always
// reaches byte 0x7A, whatever last used the index port.
UINT8 ReadCmosVendorByte(VOID) {
  IoWrite8(CMOS_INDEX_PORT, CMOS_FLASH_VENDOR_REGISTER);
  return IoRead8(CMOS_DATA_PORT);
}

VOID WriteCmosVendorByte(UINT8 Value) {
  IoWrite8(CMOS_INDEX_PORT, CMOS_FLASH_VENDOR_REGISTER);
  IoWrite8(CMOS_DATA_PORT, Value);
}

}  // namespace

// Publishes a recognised part: its name, the (patched) family set as the active
// set, the device record's geometry and the identification value. The caller
// has already patched CommandSet and stored gFlashSize.
VOID PublishIdentifiedPart(const FLASH_COMMAND_SET* CommandSet, UINT32 Id, const CHAR8* Name,
                           SPI_FLASH_DEVICE** Device) {
  // Every table name is checked at compile time to fit; the bound keeps a zero
  // behind the text even for a name that did not. Like a plain copy, this
  // writes no terminator: the buffer's own zeros end the text.
  UINT32 Length = 0;
  for (UINT32 Index = 0; Name[Index] != 0; Index++) {
    const CHAR8* Part = Name[Index] == PART_NAME_SERIES ? PART_NAME_SERIES_TEXT : &Name[Index];
    const UINT32 PartLength = Name[Index] == PART_NAME_SERIES ? kSeriesLength : 1;
    for (UINT32 Char = 0; Char < PartLength && Length < PART_NAME_BUFFER_SIZE - 1; Char++) {
      gPartNameBuffer[Length++] = Part[Char];
    }
  }
  CopyMemory(&gActiveCommandSet, CommandSet, sizeof(FLASH_COMMAND_SET));
  *Device = &gSpiFlashDevice;
  gFlashId = Id;
  gSpiFlashDevice.ProgramGranule = CommandSet->PageSize;
  gSpiFlashDevice.EraseBlockSize = CommandSet->SectorSize;
  gSpiFlashDevice.PartName = gPartNameBuffer;
}

// Recognises the parts of the generic table by their 0x9F answer. CMOS byte 0x7A
// is read for every answer but written back only for a recognised part, with
// its maker's bit 3 and the other seven bits as read.
BOOLEAN IdentifyJedecGeneric(UINT32 FlashBaseAddress, SPI_FLASH_DEVICE** Device) {
  (void)FlashBaseAddress;
  UINT32 Id = 0;
  SpiReadId(&gJedecGenericCommandSet, &Id);
  UINT8 CmosByte = ReadCmosVendorByte();

  const PACKED_PART_ROW* Row = FindJedecPart(IdentifyKey(Id));
  if (Row == nullptr) {
    return FALSE;
  }

  gJedecGenericCommandSet.SectorSize = 1u << Row->SectorShift;
  gJedecGenericCommandSet.Erase.Opcode = Row->Erase;
  gJedecGenericCommandSet.Erase64K.Opcode = Row->Erase64K;
  gFlashSize = kDecoders[Row->Decoder](Id);

  UINT16 Name = Row->Name;
  if (Row->SizeRule != 0) {
    const PACKED_SIZE_RULE& Rule = kJedecTable.Rules[Row->SizeRule - 1];
    const PACKED_OUTCOME& Outcome = gFlashSize == Rule.Size ? Rule.Match : Rule.Other;
    gJedecGenericCommandSet.SectorSize = 1u << Outcome.SectorShift;
    gJedecGenericCommandSet.Erase64K.Opcode = Outcome.Erase64K;
    if (Outcome.Name != kNoName) {
      Name = Outcome.Name;
    }
  }

  const CMOS_UPDATE& Cmos = kCmosUpdates[Row->Cmos];
  CmosByte = (UINT8)((CmosByte | Cmos.Set) & Cmos.Keep);
  WriteCmosVendorByte(CmosByte);

  PublishIdentifiedPart(&gJedecGenericCommandSet, Id, &kJedecNames.Text[Name], Device);
  return TRUE;
}
