// The four family command sets, the active state of the identified part, and
// the two commands sent straight from a command set (Write Enable and the
// identification read).
//
// The family sets are writable: the routine that recognises a part patches its
// own set before publishing it, and the patched values stay there.
#include "identify/Identify.h"
#include "spi/SpiCommand.h"

// Opcode, Type pairs in field order: Program, Read, Erase, Erase64K, ReadStatus,
// ReadId, WriteStatus, WriteStatusEnable, WriteEnable; then PageSize, SectorSize.
FLASH_COMMAND_SET gAtmelAdestoCommandSet = {
    {0x02, 3}, {0x03, 2}, {0x20, 3}, {0xD8, 3}, {0x05, 0}, {0x9F, 0},
    {0x01, 1}, {0x39, 0}, {0x06, 0}, 0x100,     0x1000,
};

FLASH_COMMAND_SET gEsmtSst25VfCommandSet = {
    {0x02, 3}, {0x03, 2}, {0x20, 3}, {0xD8, 3}, {0x05, 0}, {0x9F, 2},
    {0x01, 1}, {0x50, 0}, {0x06, 1}, 1,         0x1000,
};

FLASH_COMMAND_SET gJedecGenericCommandSet = {
    {0x02, 3}, {0x03, 2}, {0x20, 3}, {0xD8, 3}, {0x05, 0}, {0x9F, 0},
    {0x01, 1}, {0x00, 0}, {0x06, 0}, 0x100,     0x10000,
};

// SST 25LF parts answer only the older 0x90 identification command.
FLASH_COMMAND_SET gSst25LfCommandSet = {
    {0x02, 3}, {0x03, 2}, {0x20, 3}, {0xD8, 3}, {0x05, 0}, {0x90, 2},
    {0x01, 1}, {0x50, 1}, {0x06, 0}, 1,         0x1000,
};

// All-zero command set, 32 MiB and no identification value until a part is
// identified; if none is, these stay for the life of the module.
FLASH_ACTIVE_STATE gActiveState = {{}, DEFAULT_FLASH_SIZE, 0};

// Sends the active set's Write Enable and does not wait for the part: the
// command has no internal cycle. Before identification the opcode is 0x00.
VOID SpiWriteEnable(VOID) { SpiCommand(gActiveCommandSet.WriteEnable.Opcode, 0, 0, 0, 0, 0, 0); }

// The first 0x9F answer of the boot, with ID_ANSWER_SEEN set (0 before it),
// or ID_ANSWERS_DISAGREE once a later answer differed from it.
#define SPI_OPCODE_READ_JEDEC_ID 0x9Fu
#define ID_ANSWER_SEEN 0x80000000u
#define ID_ANSWERS_DISAGREE 0x40000000u
UINT32 gFirstIdAnswer = 0;

// Sends the family set's identification opcode with no address or dummy byte
// and packs the three reply bytes first-received-lowest. The reply buffer is
// zeroed first so that the unused fourth byte can never leak into the value.
//
// Several identify routines ask 0x9F in one boot. A part answers it the same
// every time; two answers that differ mean a glitch on the bus, and then no
// answer can be trusted, the first included: taking a 16 MiB part for a
// 32 MiB one makes erases in its window land twice. From then on every answer
// reads as 0, which names no part, and FALSE is returned.
BOOLEAN SpiReadId(const FLASH_COMMAND_SET* CommandSet, UINT32* Id) {
  UINT8 Reply[4] = {0, 0, 0, 0};
  SpiCommand(CommandSet->ReadId.Opcode, 0, 3, 0, 0, Reply, 0);
  *Id = ((UINT32)Reply[0] | ((UINT32)Reply[1] << 8) | ((UINT32)Reply[2] << 16)) & 0x00FFFFFFu;
  if (CommandSet->ReadId.Opcode == SPI_OPCODE_READ_JEDEC_ID) {
    const UINT32 Seen = *Id | ID_ANSWER_SEEN;
    if (gFirstIdAnswer == 0) {
      gFirstIdAnswer = Seen;
    } else if (gFirstIdAnswer != Seen) {
      gFirstIdAnswer = ID_ANSWERS_DISAGREE;
    }
  }
  if (gFirstIdAnswer == ID_ANSWERS_DISAGREE) {
    *Id = 0;
    return FALSE;
  }
  return TRUE;
}
