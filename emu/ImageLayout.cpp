// The layouts of the module's globals in the image, as the image's own
// compiler lays them out: compiled for the image's target (i686) to assembly
// only, never linked, and read into the generated header emu/ImageLayout.h
// (emu/ImageLayout.cmake). The image engine reads the image's globals by these
// offsets, so a record that changes shape changes them with it; and the host
// compile cannot give them, since the device record's slots are 4-byte
// pointers in the image and 8-byte ones on a 64-bit host.
#include <stddef.h>

#include "FlashPeim.h"

// One "@layout NAME VALUE@" string per value in the assembly text.
#define FLASHPEIM_LAYOUT(name, value) \
  asm volatile(".ascii \"@layout " #name " %c0@\"" ::"i"(static_cast<unsigned>(value)))

void FlashPeimImageLayout() {
  FLASHPEIM_LAYOUT(kPointerSize, sizeof(void*));
  FLASHPEIM_LAYOUT(kUintnSize, sizeof(UINTN));
  FLASHPEIM_LAYOUT(kRomWindowBase, offsetof(ROM_WINDOW, Base));
  FLASHPEIM_LAYOUT(kRomWindowSize, offsetof(ROM_WINDOW, Size));
  FLASHPEIM_LAYOUT(kActiveCommandSet, offsetof(FLASH_ACTIVE_STATE, CommandSet));
  FLASHPEIM_LAYOUT(kActiveCommandSetSize, sizeof(FLASH_COMMAND_SET));
  FLASHPEIM_LAYOUT(kActiveFlashSize, offsetof(FLASH_ACTIVE_STATE, FlashSize));
  FLASHPEIM_LAYOUT(kActiveFlashId, offsetof(FLASH_ACTIVE_STATE, FlashId));
  FLASHPEIM_LAYOUT(kDeviceReadFlash, offsetof(SPI_FLASH_DEVICE, ReadFlash));
  FLASHPEIM_LAYOUT(kDeviceEraseSector, offsetof(SPI_FLASH_DEVICE, EraseSector));
  FLASHPEIM_LAYOUT(kDeviceEraseRange, offsetof(SPI_FLASH_DEVICE, EraseRange));
  FLASHPEIM_LAYOUT(kDeviceProgramFlash, offsetof(SPI_FLASH_DEVICE, ProgramFlash));
  FLASHPEIM_LAYOUT(kDeviceClearBlockProtection, offsetof(SPI_FLASH_DEVICE, ClearBlockProtection));
  FLASHPEIM_LAYOUT(kDeviceNoOperation, offsetof(SPI_FLASH_DEVICE, NoOperation));
  FLASHPEIM_LAYOUT(kDeviceSetWriteEnabledFlag, offsetof(SPI_FLASH_DEVICE, SetWriteEnabledFlag));
  FLASHPEIM_LAYOUT(kDeviceClearWriteEnabledFlag, offsetof(SPI_FLASH_DEVICE, ClearWriteEnabledFlag));
  FLASHPEIM_LAYOUT(kDeviceGetEraseBlockSizes, offsetof(SPI_FLASH_DEVICE, GetEraseBlockSizes));
  FLASHPEIM_LAYOUT(kDeviceConvertPointers, offsetof(SPI_FLASH_DEVICE, ConvertPointers));
  FLASHPEIM_LAYOUT(kDeviceProgramGranule, offsetof(SPI_FLASH_DEVICE, ProgramGranule));
  FLASHPEIM_LAYOUT(kDeviceEraseBlockSize, offsetof(SPI_FLASH_DEVICE, EraseBlockSize));
  FLASHPEIM_LAYOUT(kDevicePartName, offsetof(SPI_FLASH_DEVICE, PartName));
}
