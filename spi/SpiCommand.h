// The SPI command engine: the one road to the flash part.
#pragma once

#include "FlashPeim.h"

#define SPI_REG_OPCODE (SPI_CONTROLLER_BASE + 0x45u)
#define SPI_REG_EXECUTE (SPI_CONTROLLER_BASE + 0x47u)
#define SPI_REG_TX_COUNT (SPI_CONTROLLER_BASE + 0x48u)
#define SPI_REG_RX_COUNT (SPI_CONTROLLER_BASE + 0x4Bu)
#define SPI_REG_STATUS (SPI_CONTROLLER_BASE + 0x4Cu)
#define SPI_REG_FIFO (SPI_CONTROLLER_BASE + 0x80u)

#define SPI_EXECUTE_START 0x80u
#define SPI_STATUS_BUSY 0x80000000u
#define SPI_OPCODE_READ_STATUS 0x05u
#define SPI_STATUS_WIP 0x01u
#define SPI_CONTROLLER_POLL_LIMIT 255u
#define SPI_READY_POLL_LIMIT 65535u

// Sends one command. EFI_DEVICE_ERROR when the controller never started or
// never finished it (or a status read of the ready wait): no reply is copied
// then. A part still busy after the ready wait is not reported; every wait is
// bounded.
// Polls Read Status Register (opcode 0x05, whatever the active command set
// says) until the part reports no write in progress, for at most `Limit`
// reads, a stall after each busy one. The wait ends after `FirstReadyReads`
// ready reads in a row, or `ReadyReadsAfterBusy` once a read found the part
// busy (2 where a status register that flickers must not be believed on one
// read). EFI_SUCCESS then, with the number of busy reads in *BusyPolls when
// given; EFI_TIMEOUT when the limit ran out; EFI_DEVICE_ERROR at once when a
// status read failed (a hung controller: its FIFO byte is no status).
EFI_STATUS WaitForPartReady(UINT32 Limit, UINT8 FirstReadyReads, UINT8 ReadyReadsAfterBusy,
                            UINT32* BusyPolls);

EFI_STATUS SpiCommand(UINT8 Opcode, UINT8 TxCount, UINT8 RxCount, UINT8 AddressBytes,
                      UINT32 Address, UINT8* Buffer, UINT8 WaitReady);
