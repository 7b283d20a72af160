// The updater's read-back after the last block, on an engine of the test's
// own: a part whose programs of the second 64 KiB region flip a bit of
// the first, which that region's own read-back had already found right. The
// simulated board has no such fault; the engine shows the disturbance the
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

// A part of the test's own behind the engine interface: reads, erases and
// programs of an array, with the disturbance when it is switched on.
class FakeEngine final : public engine::ModuleEngine {
 public:
  std::vector<uint8_t> array;
  bool disturb = false;

  const char* kind() const override { return "fake"; }
  EFI_STATUS Boot() override { return 0; }
  void ReadFlash(uint32_t address, uint8_t* buffer, uint32_t* length, uint8_t) override {
    std::memcpy(buffer, array.data() + address, *length);
    *length = 0;
  }
  BOOLEAN EraseSector(uint32_t) override { return FALSE; }
  EFI_STATUS EraseRange(uint32_t address, uint32_t size, uint8_t) override {
    std::fill_n(array.begin() + address, size, 0xFF);
    return 0;
  }
  BOOLEAN ProgramFlash(uint32_t address, uint8_t* buffer, uint32_t* length, uint8_t) override {
    const uint32_t chunk = std::min<uint32_t>(*length, 64);
    for (uint32_t i = 0; i < chunk; ++i) array[address + i] &= buffer[i];
    // Program disturb: a cell of another page loses charge, a 1 bit reads 0.
    if (disturb && address >= 0x10000) array[kDisturbed] &= static_cast<uint8_t>(~0x02);
    *length -= chunk;
    return TRUE;
  }
  EFI_STATUS ClearBlockProtection() override { return 0; }
  void NoOperation() override {}
  void SetWriteEnabledFlag() override {}
  void ClearWriteEnabledFlag() override {}
  BOOLEAN GetEraseBlockSizes(std::vector<uint32_t>* sizes) override {
    *sizes = {kBlock};
    return TRUE;
  }
  EFI_STATUS ConvertPointers(EFI_RUNTIME_SERVICES*) override { return 0; }
  uint32_t ToFlashOffset(uint32_t address) override { return address; }
  engine::ModuleGlobals Globals() const override {
    engine::ModuleGlobals g;
    g.program_granule = 256;
    g.erase_block_size = kBlock;
    return g;
  }
};

TEST(UpdateTest, WriteImage_LaterProgramDisturbsVerifiedRegion_ReadBackFailsAtIt) {
  struct Case {
    bool disturb;
    bool verify_all;
    bool ok;
  };
  for (const Case& c :
       {Case{false, true, true}, Case{true, true, false}, Case{true, false, true}}) {
    SCOPED_TRACE(testing::Message() << "disturb " << c.disturb << " verify_all " << c.verify_all);
    FakeEngine device;
    device.array.assign(kSize, 0xFF);
    device.disturb = c.disturb;
    std::vector<uint8_t> image(kSize, 0x5A);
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
