// The SPI command engine: loads one command into the chipset controller's
// register block, starts it, waits for it and copies the reply out.
//
// Every wait is a counted poll paced by the one-microsecond stall. A command
// the controller never starts or never finishes is a failed command
// (EFI_DEVICE_ERROR): its FIFO holds no reply, only what earlier commands left
// there, so no reply is copied and no ready wait is made behind it. The
// completion wait and the ready wait are primitives (WaitForCommandCompletion,
// WaitForPartReady), whose loops in the image are in ReadyWait.cpp; the ready
// wait's is made of these commands. A part still busy at the end of
// the ready wait is not reported: the callers that change the flash verify by
// reading it back.
#include "spi/SpiCommand.h"

#include "platform/Platform.h"

// Starts the loaded command once the controller reports idle. A controller
// still busy after the last allowed stall is left alone: the command is not
// started, and no status read follows that stall. TRUE when it was started.
static BOOLEAN StartWhenIdle(VOID) {
  for (UINT32 Stalls = 0;;) {
    if ((MmioRead32(SPI_REG_STATUS) & SPI_STATUS_BUSY) == 0) {
      UINT8 Execute = MmioRead8(SPI_REG_EXECUTE);
      MmioWrite8(SPI_REG_EXECUTE, (UINT8)(Execute | SPI_EXECUTE_START));
      return TRUE;
    }
    StallOneMicrosecond();
    Stalls++;
    if (Stalls == SPI_CONTROLLER_POLL_LIMIT) {
      return FALSE;
    }
  }
}

EFI_STATUS SpiCommand(UINT8 Opcode, UINT8 TxCount, UINT8 RxCount, UINT8 AddressBytes,
                      UINT32 Address, UINT8* Buffer, UINT8 WaitReady) {
  MmioWrite8(SPI_REG_OPCODE, Opcode);
  MmioWrite8(SPI_REG_TX_COUNT, TxCount);
  MmioWrite8(SPI_REG_RX_COUNT, RxCount);

  // Most significant sent byte first; with 3 address bytes bits 31..24 are
  // simply not sent. At most 4 address bytes.
  UINT8 AddressBigEndian[4] = {(UINT8)(Address >> 24), (UINT8)(Address >> 16),
                               (UINT8)(Address >> 8), (UINT8)Address};
  MmioWriteBytes(SPI_REG_FIFO, AddressBigEndian + 4 - AddressBytes, AddressBytes);

  if (Buffer != NULL && TxCount > AddressBytes) {
    MmioWriteBytes(SPI_REG_FIFO + AddressBytes, Buffer, (UINT32)TxCount - AddressBytes);
  }

  BOOLEAN Started = StartWhenIdle();
  if (!WaitForCommandCompletion() || !Started) {
    return EFI_DEVICE_ERROR;
  }

  // A part still busy at the end of this wait is not reported here: the
  // callers that change the flash wait for it or read it back.
  if (WaitReady == 1 && WaitForPartReady(SPI_READY_POLL_LIMIT, 1, 1, NULL) == EFI_DEVICE_ERROR) {
    return EFI_DEVICE_ERROR;
  }

  // The reply is copied last, after any ready wait. No command asks for both,
  // because the nested status reads reuse the FIFO.
  if (RxCount > 0 && Buffer != NULL) {
    MmioReadBytes(SPI_REG_FIFO + TxCount, Buffer, RxCount);
  }
  return EFI_SUCCESS;
}
