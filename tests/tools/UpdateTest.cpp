// The updater's read-back after the last block, on a device record of the
// test's own: a part whose programs of the second 64 KiB region flip a bit of
// the first, which that region's own read-back had already found right. The
// simulated board has no such fault; the record shows the disturbance the
// final read-back is there to catch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "tools/flashsim/Update.h"

namespace {

constexpr uint32_t kSize = 0x20000;
constexpr uint32_t kBlock = 0x1000;
constexpr uint32_t kDisturbed = 0x0123;  // in the first region

std::vector<uint8_t> gArray;
bool gDisturb = false;
UINT32 gSizes[] = {kBlock};

VOID FakeRead(UINT32 address, UINT8* buffer, UINT32* length, UINT8) {
  std::memcpy(buffer, gArray.data() + address, *length);
  *length = 0;
}
EFI_STATUS FakeEraseRange(UINT32 address, UINT32 size, UINT8) {
  std::fill_n(gArray.begin() + address, size, 0xFF);
  return 0;
}
BOOLEAN FakeProgram(UINT32 address, UINT8* buffer, UINT32* length, UINT8) {
  const uint32_t chunk = std::min<uint32_t>(*length, 64);
  for (uint32_t i = 0; i < chunk; ++i) gArray[address + i] &= buffer[i];
  // Program disturb: a cell of another page loses charge, a 1 bit reads 0.
  if (gDisturb && address >= 0x10000) gArray[kDisturbed] &= static_cast<uint8_t>(~0x02);
  *length -= chunk;
  return TRUE;
}
BOOLEAN FakeSizes(UINT32** sizes, UINT32* count) {
  *sizes = gSizes;
  *count = 1;
  return TRUE;
}

SPI_FLASH_DEVICE FakeDevice() {
  SPI_FLASH_DEVICE device{};
  device.ReadFlash = &FakeRead;
  device.EraseRange = &FakeEraseRange;
  device.ProgramFlash = &FakeProgram;
  device.GetEraseBlockSizes = &FakeSizes;
  device.ProgramGranule = 256;
  device.EraseBlockSize = kBlock;
  return device;
}

TEST(UpdateTest, WriteImage_LaterProgramDisturbsVerifiedRegion_ReadBackFailsAtIt) {
  struct Case {
    bool disturb;
    bool verify_all;
    bool ok;
  };
  for (const Case& c :
       {Case{false, true, true}, Case{true, true, false}, Case{true, false, true}}) {
    SCOPED_TRACE(testing::Message() << "disturb " << c.disturb << " verify_all " << c.verify_all);
    gArray.assign(kSize, 0xFF);
    gDisturb = c.disturb;
    std::vector<uint8_t> image(kSize, 0x5A);
    SPI_FLASH_DEVICE device = FakeDevice();
    flashsim::ProgressBar progress(nullptr, "", kSize);
    int evictions = 0;
    const flashsim::WriteOutcome outcome =
        flashsim::WriteImage(device, image, progress, c.verify_all, [&] { ++evictions; });
    EXPECT_EQ(outcome.ok, c.ok) << outcome.failure;
    EXPECT_EQ(outcome.verified_all, c.verify_all);
    EXPECT_EQ(evictions, c.verify_all ? 1 : 0);
    if (c.ok) continue;
    EXPECT_EQ(outcome.failed, flashsim::WriteOutcome::Failed::kVerifyAll);
    EXPECT_EQ(outcome.failed_at, kDisturbed);
    // Every block had been erased or programmed, and each was done.
    EXPECT_EQ(outcome.programmed, kSize / kBlock);
  }
}

}  // namespace
