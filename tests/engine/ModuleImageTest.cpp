// The host engine: every board it is put on starts the module from a fresh
// image, and the same scenario boots to the same modelled time and wire log.
#include <gtest/gtest.h>

#include <vector>

#include "engine/HostBoard.h"
#include "module/Module.h"

namespace {

SPI_FLASH_DEVICE* FakeDetected = reinterpret_cast<SPI_FLASH_DEVICE*>(0x1);
BOOLEAN FakeExternal(UINT32, SPI_FLASH_DEVICE**) { return TRUE; }

TEST(ModuleImageTest, NewBoard_RestoresEveryGlobalToItsImageValue) {
  {
    engine::HostBoard board;
    board.RunModuleEntry();
    gRomWindow = {0x1234, 0x5678};
    gDetectedDevice = FakeDetected;
    gExternalIdentifySlot = FakeExternal;
    gSpiFlashDevice.EraseBlockSize = 7;
    gIdentifyList[0] = nullptr;
  }
  engine::HostBoard fresh;
  EXPECT_EQ(gRomWindow.Base, 0u);
  EXPECT_EQ(gRomWindow.Size, 0u);
  EXPECT_EQ(gDetectedDevice, nullptr);
  EXPECT_EQ(gExternalIdentifySlot, nullptr);
  EXPECT_EQ(gSpiFlashDevice.EraseBlockSize, 0x1000u);
  EXPECT_NE(gIdentifyList[0], nullptr);
  EXPECT_EQ(gFlashSize, 0x02000000u);
}

TEST(ModuleImageTest, SameScenario_SameModelledTimeAndWireLog) {
  std::vector<std::vector<uint64_t>> runs;
  for (int run = 0; run < 2; ++run) {
    engine::HostBoard board;
    board.RunModuleEntry();
    std::vector<uint64_t> figures{board.clock().now_ns()};
    for (const auto& t : board.wire_log()) {
      figures.push_back(t.start_ns);
      figures.push_back(t.end_ns);
    }
    runs.push_back(figures);
  }
  EXPECT_EQ(runs[0], runs[1]);
}

}  // namespace
