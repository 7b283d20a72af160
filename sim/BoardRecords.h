// What the simulated board records about the accesses made to it: the wire
// log of the SPI bus, the legacy-port and MMIO logs, and the cache counters.
// Apart from Board.h so that the devices that produce them need not see the
// board.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace sim {

struct SpiTransaction {
  uint8_t opcode = 0;
  uint8_t address_bytes = 0;
  std::optional<uint32_t> address;  // none without address bytes
  std::vector<uint8_t> tx;          // data bytes after the address
  std::vector<uint8_t> rx;          // bytes received
  uint64_t start_ns = 0;
  uint64_t end_ns = 0;
};

struct PortAccess {
  uint16_t port = 0;
  bool write = false;
  uint8_t value = 0;
  uint64_t time_ns = 0;
};

// One memory-mapped register access, recorded while the MMIO log is on.
struct MmioAccess {
  uint32_t address = 0;
  uint8_t width = 0;  // bytes: 1, 2 or 4
  bool write = false;
  uint32_t value = 0;
  uint64_t time_ns = 0;
};

struct CacheStats {
  uint64_t line_flushes = 0;   // CLFLUSH executed
  uint64_t whole_flushes = 0;  // WBINVD executed
  uint64_t fences = 0;
  uint64_t line_fills = 0;
};

}  // namespace sim
