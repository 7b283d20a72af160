// The ready wait of platform/Primitives.h as the firmware image makes it: the
// loop of status reads and stalls that the primitive's contract describes.
//
// It is the target backend of that primitive, built into the image only; the
// host build links platform/host/'s instead, which the simulated board answers
// in one step. It lives here and not in platform/x86/ because it is made of
// the SPI command engine and the stall, which sit above the seam: the x86
// backend stays single instructions and accesses that call nothing of the
// module, and the loop stays beside the command engine it drives.
#include "platform/Platform.h"
#include "spi/SpiCommand.h"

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
