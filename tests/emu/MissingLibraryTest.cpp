// The emulator on a machine without the unicorn library: the library is
// opened on the first emulator call, so that call, not the process start,
// must fail, with a message that names the library. This executable's
// forwarders are built to open a path that does not exist.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <string>

#include "emu/Emulator.h"

namespace {

TEST(UnicornLibraryTest, FirstCall_LibraryMissing_ThrowsNamingIt) {
  // Twice: a failed opening is tried again, not remembered as a null handle.
  for (int attempt = 0; attempt < 2; ++attempt) {
    uc_engine* uc = nullptr;
    try {
      (void)uc_open(UC_ARCH_X86, UC_MODE_32, &uc);
      FAIL() << "uc_open returned without the library";
    } catch (const emu::EmulationError& error) {
      const std::string what = error.what();
      EXPECT_NE(what.find("the emulator needs the unicorn library"), std::string::npos) << what;
      EXPECT_NE(what.find(FLASHPEIM_UNICORN_LIBRARY), std::string::npos) << what;
    }
    EXPECT_EQ(uc, nullptr);
  }
}

}  // namespace
