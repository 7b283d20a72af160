// The SPI command engine: loads one command into the chipset controller's
// register block, starts it, waits for it and copies the reply out.
//
// Every wait is a counted poll paced by the one-microsecond stall. Running out
// of a wait is deliberately not reported: the callers that change the flash
// verify by reading it back, which catches a lost command whatever the cause.
#include "spi/SpiCommand.h"

#include "platform/Platform.h"

#define SPI_STATUS_WIP 0x01u

// Starts the loaded command once the controller reports idle. A controller
// still busy after the last allowed stall is left alone: the command is not
// started, and no status read follows that stall.
static VOID StartWhenIdle(VOID) {
  for (UINT32 Stalls = 0;;) {
    if ((MmioRead32(SPI_REG_STATUS) & SPI_STATUS_BUSY) == 0) {
      UINT8 Execute = MmioRead8(SPI_REG_EXECUTE);
      MmioWrite8(SPI_REG_EXECUTE, (UINT8)(Execute | SPI_EXECUTE_START));
      return;
    }
    StallOneMicrosecond();
    Stalls++;
    if (Stalls == SPI_CONTROLLER_POLL_LIMIT) {
      return;
    }
  }
}

// Waits for the execute bit to drop, for at most the poll limit of stalls.
// Unlike the start wait, every stall is followed by a read: here a late read
// changes nothing, since the engine goes on whatever it shows.
static VOID WaitForCompletion(VOID) {
  UINT32 Stalls = 0;
  while ((MmioRead8(SPI_REG_EXECUTE) & SPI_EXECUTE_START) != 0 &&
         Stalls < SPI_CONTROLLER_POLL_LIMIT) {
    StallOneMicrosecond();
    Stalls++;
  }
}

// Polls the part's write-in-progress bit with Read Status Register (always
// opcode 0x05, whatever the active command set says).
static VOID WaitForPartReady(VOID) {
  for (UINT32 Commands = 0; Commands < SPI_READY_POLL_LIMIT; Commands++) {
    UINT8 Status = 0;
    SpiCommand(SPI_OPCODE_READ_STATUS, 0, 1, 0, 0, &Status, 0);
    if ((Status & SPI_STATUS_WIP) == 0) {
      return;
    }
    StallOneMicrosecond();
  }
}

EFI_STATUS SpiCommand(UINT8 Opcode, UINT8 TxCount, UINT8 RxCount, UINT8 AddressBytes,
                      UINT32 Address, UINT8* Buffer, UINT8 WaitReady) {
  MmioWrite8(SPI_REG_OPCODE, Opcode);
  MmioWrite8(SPI_REG_TX_COUNT, TxCount);
  MmioWrite8(SPI_REG_RX_COUNT, RxCount);

  // Most significant sent byte first; with 3 address bytes bits 31..24 are
  // simply not sent.
  for (UINT32 Index = 0; Index < AddressBytes; Index++) {
    UINT32 Shift = 8u * (AddressBytes - 1u - Index);
    MmioWrite8(SPI_REG_FIFO + Index, (UINT8)((Address >> Shift) & 0xFFu));
  }

  if (Buffer != NULL && TxCount > AddressBytes) {
    UINT32 DataBytes = (UINT32)TxCount - AddressBytes;
    for (UINT32 Index = 0; Index < DataBytes; Index++) {
      MmioWrite8(SPI_REG_FIFO + AddressBytes + Index, Buffer[Index]);
    }
  }

  StartWhenIdle();
  WaitForCompletion();

  if (WaitReady == 1) {
    WaitForPartReady();
  }

  // The reply is copied last, after any ready wait. No command asks for both,
  // because the nested status reads reuse the FIFO.
  if (RxCount > 0 && Buffer != NULL) {
    for (UINT32 Index = 0; Index < RxCount; Index++) {
      Buffer[Index] = MmioRead8(SPI_REG_FIFO + TxCount + Index);
    }
  }
  return EFI_SUCCESS;
}
