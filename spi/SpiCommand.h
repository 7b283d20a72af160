// The SPI command engine: the one road to the flash part.
#pragma once

#include "FlashPeim.h"
#include "platform/Primitives.h"  // WaitForPartReady, the ready wait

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
EFI_STATUS SpiCommand(UINT8 Opcode, UINT8 TxCount, UINT8 RxCount, UINT8 AddressBytes,
                      UINT32 Address, UINT8* Buffer, UINT8 WaitReady);
