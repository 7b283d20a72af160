// The module image in an executable linked as flashsim is, with the
// link-time-optimised libraries: the module's globals are merged out of the
// state section the fresh-image snapshot copies, so the first board the host
// engine is put on runs the module as usual, and a second one stops the
// process rather than run on the globals the first one left behind.
#include <gtest/gtest.h>

#include "engine/HostBoard.h"
#include "module/Module.h"

namespace {

TEST(LtoModuleImageTest, FirstBoard_RunsTheModule) {
  engine::HostBoard board;
  EXPECT_EQ(board.RunModuleEntry(), EFI_SUCCESS);
  EXPECT_NE(gDetectedDevice, nullptr);
}

TEST(LtoModuleImageDeathTest, SecondBoard_StopsTheProcessWithTheReason) {
  EXPECT_DEATH(
      {
        engine::HostBoard first;
        first.RunModuleEntry();
        engine::HostBoard second;
      },
      "a second board was built for the host module.*link-time optimisation");
}

}  // namespace
