// Fuzz target: start-up and identification on a board whose part answers any
// bytes to 0x9F and 0x90, with any window registers, power-on status, CMOS
// bank and processor frequency. Checked: the entry comes back within a
// bounded modelled time; the device record is either unpublished or the one
// record with every slot filled; the flash size is a power of two; a read
// through the record afterwards comes back too.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "FlashPeim.h"
#include "FuzzInput.h"
#include "engine/HostBoard.h"
#include "sim/ChipInfo.h"

namespace {

using fuzz::FuzzInput;

// Start-up sends a handful of commands and stalls for microseconds; even a
// part that never answers is given up on long before this.
constexpr uint64_t kEntryBoundNs = 60'000'000'000ull;  // 60 s

[[noreturn]] void Fail(const char* what, uint64_t value) {
  std::fprintf(stderr, "identify fuzz: %s (0x%llX)\n", what,
               static_cast<unsigned long long>(value));
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const std::array<uint8_t, 3> jedec = {in.Byte(), in.Byte(), in.Byte()};
  const std::array<uint8_t, 3> id90 = {in.Byte(), in.Byte(), in.Byte()};
  const uint8_t id90_len = in.Byte() % 4;
  // The simulated array stays small whatever size the answer claims: only
  // the answer matters to identification.
  sim::BoardConfig config;
  config.chip = sim::GenericChip(jedec, id90, id90_len, 64 * 1024);
  config.window_start_reg = in.U16();
  config.window_end_reg = in.U16();
  config.power_on_status = in.Byte();
  const uint8_t cmos_bytes = in.Byte() % 8;
  for (uint8_t i = 0; i < cmos_bytes; ++i) {
    const uint8_t index = in.Byte() & 0x7F;
    config.cmos[index] = in.Byte();
  }
  if (in.Bit()) config.pstate_msrs[0] = in.U64();
  if (in.Bit()) config.cpuid1_ebx = in.U32();
  engine::HostBoard board(config);
  board.set_wire_log_detail(false);

  board.RunModuleEntry();
  if (board.clock().now_ns() > kEntryBoundNs) Fail("start-up took too long", board.clock().now_ns());
  if (gDetectedDevice == nullptr) return 0;
  if (gDetectedDevice != &gSpiFlashDevice) Fail("another device record was published", 0);
  const SPI_FLASH_DEVICE& device = *gDetectedDevice;
  if (device.ReadFlash == nullptr || device.EraseSector == nullptr ||
      device.EraseRange == nullptr || device.ProgramFlash == nullptr ||
      device.ClearBlockProtection == nullptr || device.NoOperation == nullptr ||
      device.SetWriteEnabledFlag == nullptr || device.ClearWriteEnabledFlag == nullptr ||
      device.GetEraseBlockSizes == nullptr || device.ConvertPointers == nullptr)
    Fail("a slot of the device record is empty", 0);
  if (gFlashSize == 0 || (gFlashSize & (gFlashSize - 1)) != 0)
    Fail("the flash size is not a power of two", gFlashSize);

  // One read through the record, at an address the input picks.
  const uint32_t address = in.U32();
  const uint8_t memory = in.Byte() & 1;
  uint32_t length = in.Byte();
  std::vector<uint8_t> buffer(length);
  const uint64_t start_ns = board.clock().now_ns();
  device.ReadFlash(address, buffer.data(), &length, memory);
  if (board.clock().now_ns() - start_ns > kEntryBoundNs) Fail("a read took too long", address);
  if (length != 0) Fail("ReadFlash left a length", length);
  return 0;
}
