// The completion wait and the ready wait of platform/Primitives.h as the
// firmware image makes them: the loops of register reads, status reads and
// stalls that the primitives' contracts describe.
//
// They are the target backend of those primitives, built into the image only;
// the host build links platform/host/'s instead, which the simulated board
// answers in one step. They live here and not in platform/x86/ because they
// are made of the SPI command engine's registers and the stall, which sit
// above the seam: the x86 backend stays single instructions and accesses that
// call nothing of the module, and the loops stay beside the command engine
// they serve.
#include "platform/Platform.h"
#include "spi/SpiCommand.h"

// Unlike the start wait of SpiCommand, every stall is followed by a read,
// whose bit tells whether the command finished.
BOOLEAN WaitForCommandCompletion(VOID) {
  for (UINT32 Stalls = 0;; Stalls++) {
    if ((MmioRead8(SPI_REG_EXECUTE) & SPI_EXECUTE_START) == 0) {
      return TRUE;
    }
    if (Stalls == SPI_CONTROLLER_POLL_LIMIT) {
      return FALSE;
    }
    StallOneMicrosecond();
  }
}

EFI_STATUS WaitForPartReady(UINT32 Limit, UINT8 FirstReadyReads, UINT8 ReadyReadsAfterBusy,
                            UINT32* BusyPolls) {
  UINT32 Needed = FirstReadyReads;
  UINT32 Busy = 0;
  for (UINT32 Polls = 0; Polls < Limit; Polls++) {
    UINT8 Status = 0;
    if (EFI_ERROR(SpiCommand(SPI_OPCODE_READ_STATUS, 0, 1, 0, 0, &Status, 0))) {
      return EFI_DEVICE_ERROR;
    }
    if ((Status & SPI_STATUS_WIP) == 0) {
      if (--Needed == 0) {
        if (BusyPolls != NULL) {
          *BusyPolls = Busy;
        }
        return EFI_SUCCESS;
      }
      continue;
    }
    Needed = ReadyReadsAfterBusy;
    Busy++;
    StallOneMicrosecond();
  }
  return EFI_TIMEOUT;
}
