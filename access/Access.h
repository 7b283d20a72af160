// Flash access: address resolution, 4-byte addressing and the operations
// behind the device record's slots.
#pragma once

#include "FlashPeim.h"

#define FLASH_16MIB 0x01000000u
#define FLASH_128MIB 0x08000000u

#define FLASH_OP_READ 0u
#define FLASH_OP_PROGRAM 1u
#define FLASH_OP_ERASE 2u

#define FLASH_TRANSFER_UNIT 64u
#define FLASH_PAGE_SIZE 0x100u
#define FLASH_STEP_64K 0x10000u
#define FLASH_STEP_4K 0x1000u
#define FLASH_MAX_ATTEMPTS 3u

extern UINT8 gErase64kAllowed;
extern UINT8 gWriteEnabledFlag;
extern UINT32 gEraseBlockSizeCell;
// Pointer-sized so that ConvertPointer can update it in place (32 bits on IA32).
extern UINTN gSpiControllerBase;

// ---- Address resolution against the ROM window (Window.cpp) ----
// Pure computations over gRomWindow and gFlashSize; none touches hardware.
// The chipset decodes a window address A as flash byte (A AND 0xFFFFFF),
// modulo the part's size.

// An address inside the window is itself; below 16 MiB with a window of at
// least 16 MiB, a flash offset is Base OR offset. TRUE with *WindowAddress set;
// FALSE (nothing written) when neither applies.
BOOLEAN TranslateToWindow(UINT32 Address, UINT32* WindowAddress);
// TranslateToWindow, after folding an address beyond the part and outside the
// window modulo the part's size (the part ignores its upper address bits).
BOOLEAN ResolveWindowAddress(UINT32 Address, UINT32* WindowAddress);
// The window address through which Address (a flash offset or a CPU address)
// can be read: TRUE with *WindowAddress set, FALSE with it untouched.
BOOLEAN IsWindowMapped(UINT32 Address, UINT32* WindowAddress);
// The flash offset the chipset decodes a resolvable address to (its low 24
// bits). FALSE, *FlashOffset untouched, when the address does not resolve.
BOOLEAN WindowToFlashOffset(UINT32 Address, UINT32* FlashOffset);
// The flash offset an SPI command takes for a caller's CPU address: below
// 128 MiB the address is already an offset; otherwise its window offset, or
// Address - FLASH_BASE_ADDRESS where it does not resolve. Never fails.
UINT32 ToFlashOffset(UINT32 Address);
// TRUE when the Length bytes from WindowAddress on all lie in the window and
// the chipset decodes them as the flash bytes from FlashOffset on.
BOOLEAN WindowReadsFlashRange(UINT32 WindowAddress, UINT32 FlashOffset, UINT32 Length);

// ---- Four-byte addressing (FourByte.cpp) ----

// Replaces *Opcode with the 4-byte-address opcode of its kind (0x13 read,
// 0x12 program; for an erase 0xDC where the step sends 0xD8 or is 64 KiB long,
// else 0x21) when the range [Offset, Offset + Length) reaches past 16 MiB on a
// part larger than 16 MiB. TRUE when replaced; FALSE, *Opcode unchanged, for a
// null Opcode, an unknown Kind, or a range or part that needs no 4-byte
// opcode. Sends nothing.
BOOLEAN SelectFourByteOpcode(UINT32 Offset, UINT32 Length, UINT32 Kind, UINT8* Opcode);
// 3 or 4 as the part of identification value Id reports its address mode, by
// the register read its maker provides (one command; 3 without a command for
// makers with no such register). ADDRESS_MODE_UNKNOWN when the answer cannot
// be trusted: the query's command failed, or it read 0xFF, the floating bus.
#define ADDRESS_MODE_UNKNOWN 0u
UINT8 QueryAddressMode(UINT32 Id);
// The number of address bytes the operations drive the part with by default:
// 3 for a part of 16 MiB or less (or none identified), otherwise what the part
// reports, ADDRESS_MODE_UNKNOWN included. A caller that would change the flash
// sends nothing on ADDRESS_MODE_UNKNOWN.
UINT8 ActiveAddressMode(VOID);
// TRUE when ActiveAddressMode is 4.
BOOLEAN IsFourByteModeActive(VOID);

// Where CompareFlash fetches the bytes it compares. A flash source is read
// through ReadFlash (the window or SPI, never as a host pointer); a host source
// is caller memory such as the data buffer handed to ProgramFlash. The two kinds
// of address never share a field, so one cannot be mistaken for the other.
typedef struct {
  UINT8 UseRead;          // nonzero: fetch through ReadFlash at Address; 0: copy from Host
  UINT8 AddressIsMemory;  // with UseRead: handed on to ReadFlash
  UINT32 Address;         // with UseRead: CPU address or flash offset
  const UINT8* Host;      // without UseRead: caller memory
} FLASH_COMPARE_SOURCE;

static inline FLASH_COMPARE_SOURCE FlashCompareSource(UINT32 Address, UINT8 AddressIsMemory) {
  FLASH_COMPARE_SOURCE Source = {1, AddressIsMemory, Address, NULL};
  return Source;
}

static inline FLASH_COMPARE_SOURCE HostCompareSource(const UINT8* Host) {
  FLASH_COMPARE_SOURCE Source = {0, 0, 0, Host};
  return Source;
}

// ---- Read and compare helpers of the erase and program operations (Read.cpp) ----

// TRUE when the Length bytes of Source equal Expected (every byte 0xFF when
// Expected is null); TRUE at once for Length 0. Fetches and compares 64 bytes
// at a time and stops at the first difference. A failed read is not told
// from different contents: both are FALSE.
BOOLEAN CompareFlash(FLASH_COMPARE_SOURCE Source, const UINT8* Expected, UINT32 Length);
// Moves Length bytes (nonzero), overlapping ranges correctly; nothing when the
// two pointers are equal.
VOID CopyBytes(VOID* Destination, const VOID* Source, UINT32 Length);

// Where the erase and program operations read back the bytes their command at
// FlashOffset changed: at the caller's address, or at FlashOffset where the
// window would not decode the caller's CPU address to those bytes.
FLASH_COMPARE_SOURCE ChangedFlashSource(UINT32 Address, UINT32 FlashOffset, UINT32 Length,
                                        UINT8 AddressIsMemory);

// Cache maintenance after a change of the flash: flushes the range wherever a
// CPU address for it is known, then fences.
VOID FlushChangedRange(UINT32 Address, UINT32 FlashOffset, UINT32 Length, UINT8 AddressIsMemory);

// ---- The operations of the device record ----
// Address is a CPU address when AddressIsMemory is 1 and a flash offset for any
// other value. Every wait inside is bounded; none is reported by itself.

// Copies *Length bytes into Buffer: from the window where the whole range
// resolves there (a CPU address is read where the caller named it), else by
// SPI reads of at most 64 bytes. Sets *Length to 0 on every path. Reports
// nothing: a read the controller did not carry out leaves Buffer as its FIFO
// held it.
VOID ReadFlash(UINT32 Address, UINT8* Buffer, UINT32* Length, UINT8 AddressIsMemory);
// SPI reads of *Length bytes from flash offset Offset, one command per 64
// bytes, all with the opcode and address width the whole range needs. Sets
// *Length to 0.
VOID SpiReadData(UINT32 Offset, UINT8* Buffer, UINT32* Length);
// EraseRange of one 4 KiB sector at CPU address Address. TRUE on success;
// FALSE also on parts whose erase block is larger than 4 KiB (nothing sent).
BOOLEAN EraseSector(UINT32 Address);
// Erases [Address, Address + Size) in 64 KiB and 4 KiB steps, skipping steps
// that read blank, verifying each by reading it back, up to three erase
// commands per step; a 64 KiB step that never verifies turns 64 KiB erases off
// for the module's life and is redone in 4 KiB steps.
//   EFI_SUCCESS: every byte of the range reads 0xFF (Size 0 included).
//   EFI_INVALID_PARAMETER: Address or Size not a multiple of the erase block
//     size; nothing sent but the address-mode query.
//   EFI_NOT_READY: no part identified; nothing sent.
//   EFI_DEVICE_ERROR: the part stayed busy, a status read failed, its address
//     mode could not be trusted (no erase command sent then), or a 4 KiB step
//     did not verify after three commands. Steps done before stay erased.
EFI_STATUS EraseRange(UINT32 Address, UINT32 Size, UINT8 AddressIsMemory);
// Programs one chunk of Buffer at Address: one byte on byte-programmed parts,
// otherwise at most 64 bytes that do not cross a 256-byte page. A chunk of all
// 0xFF costs nothing. TRUE when the chunk reads back as the data, with *Length
// lowered by the chunk (TRUE at once for *Length 0); FALSE with *Length
// unchanged after three attempts, or with nothing sent when the part's address
// mode could not be trusted. The caller loops until *Length is 0 or a call
// fails, on flash it has erased.
BOOLEAN ProgramFlash(UINT32 Address, UINT8* Buffer, UINT32* Length, UINT8 AddressIsMemory);
// Clears the status register's block-protection bits (the maker's mask) by
// writing 0x00 to it. EFI_SUCCESS when a read of the register shows none set,
// before or after the write; EFI_DEVICE_ERROR when a read fails or the bits
// stay set (a busy part, a latch that did not set, a locked register).
EFI_STATUS ClearBlockProtection(VOID);
// Write Enable (or the set's status-write enable), then Opcode with one data
// byte 0x00 and the ready wait. Reports nothing.
VOID WriteStatusZero(UINT8 Opcode, UINT8 UseEnableOpcode);
VOID NoOperation(VOID);
// SetWriteEnabledFlag sets gWriteEnabledFlag to 1, ClearWriteEnabledFlag to 0;
// the module itself never reads the flag.
VOID SetWriteEnabledFlag(VOID);
VOID ClearWriteEnabledFlag(VOID);
// The one erase block size, through a module cell: *Sizes points at it and
// *Count is 1. FALSE, nothing written, when either pointer is null.
BOOLEAN GetEraseBlockSizes(UINT32** Sizes, UINT32* Count);
// Hands gSpiControllerBase to the runtime's ConvertPointer and returns its
// status; the command engine keeps using the constant physical base.
EFI_STATUS ConvertPointers(EFI_RUNTIME_SERVICES* RuntimeServices);
