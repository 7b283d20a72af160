// The module image in an executable linked as flashsim is, with the
// link-time-optimised libraries: the module's globals are merged out of the
// state section the fresh-image snapshot copies, so the first board runs the
// module as usual, and a second board stops the process rather than run on the
// globals the first one left behind.
#include <gtest/gtest.h>

#include "module/Module.h"
#include "sim/Board.h"

namespace {

TEST(LtoModuleImageTest, FirstBoard_RunsTheModule) {
  sim::Board board;
  EXPECT_EQ(board.RunModuleEntry(), EFI_SUCCESS);
  EXPECT_NE(gDetectedDevice, nullptr);
}

TEST(LtoModuleImageDeathTest, SecondBoard_StopsTheProcessWithTheReason) {
  EXPECT_DEATH(
      {
        sim::Board first;
        first.RunModuleEntry();
        sim::Board second;
      },
      "a second board was built.*link-time optimisation");
}

}  // namespace
