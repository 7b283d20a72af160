// Which path the emulator's guest stores to its data regions take, and the
// switch that chooses it. With the unicorn build the code-free path was made
// for, an emulator that lost it would still give every result, only several
// times slower: the first test is what fails then.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "Differential.h"
#include "emu/CodeFreeStores.h"

namespace emu_test {
namespace {

// Sets the switch for one scope, then puts back what the environment had.
class ScopedSwitch {
 public:
  explicit ScopedSwitch(const char* value) {
    if (const char* old = std::getenv(emu::kCodeFreeStoresSwitch)) saved_ = old;
    if (value != nullptr)
      setenv(emu::kCodeFreeStoresSwitch, value, 1);
    else
      unsetenv(emu::kCodeFreeStoresSwitch);
  }
  ~ScopedSwitch() {
    if (saved_)
      setenv(emu::kCodeFreeStoresSwitch, saved_->c_str(), 1);
    else
      unsetenv(emu::kCodeFreeStoresSwitch);
  }
  ScopedSwitch(const ScopedSwitch&) = delete;
  ScopedSwitch& operator=(const ScopedSwitch&) = delete;

 private:
  std::optional<std::string> saved_;
};

bool PinnedUnicorn(std::string* version) {
  unsigned major = 0;
  unsigned minor = 0;
  const unsigned patch = (uc_version(&major, &minor) >> 8) & 0xFF;
  *version = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  return major == 2 && minor == 0 && patch == 1;
}

TEST(StorePathTest, PinnedUnicorn_SwitchOn_CodeFreePathActive) {
  std::string why;
  const auto image = ShippedImage(&why);
  if (image == nullptr) GTEST_SKIP() << why;
  if (!emu::CodeFreeStoresEnabled())
    GTEST_SKIP() << emu::kCodeFreeStoresSwitch << "=0 turns the code-free store path off";
  std::string version;
  if (!PinnedUnicorn(&version))
    GTEST_SKIP() << "unicorn " << version
                 << " is loaded; the code-free store path is made for Debian's 2.0.1 only";
  sim::Board board{sim::BoardConfig{}};
  const emu::Emulator emulator(image, board);
  EXPECT_EQ(emulator.store_path(), emu::StorePath::kCodeFree)
      << "unicorn 2.0.1 is loaded but the emulator's stores take the library's own path";
  EXPECT_STREQ(emu::StorePathInUse(), "code-free");
}

// The switch's values: only "0" turns the shortcut off; whatever the path,
// the same boot gives the same wire log and globals.
TEST(StorePathTest, Switch_EachValue_PathNamedAndSameBoot) {
  std::string why;
  const auto image = ShippedImage(&why);
  if (image == nullptr) GTEST_SKIP() << why;
  std::string version;
  const emu::StorePath unswitched =
      PinnedUnicorn(&version) ? emu::StorePath::kCodeFree : emu::StorePath::kUnicorn;
  const struct {
    const char* value;
    emu::StorePath path;
  } cases[] = {
      {nullptr, unswitched}, {"1", unswitched}, {"", unswitched}, {"0", emu::StorePath::kOff}};
  Scenario boot;
  boot.name = "boot";
  std::optional<Observation> first;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
    const ScopedSwitch set(c.value);
    {
      sim::Board board{sim::BoardConfig{}};
      const emu::Emulator emulator(image, board);
      EXPECT_EQ(emulator.store_path(), c.path);
      EXPECT_STREQ(emu::StorePathInUse(), emu::StorePathName(c.path));
    }
    const Observation seen = Observe(boot, Engine::kPe32, image);
    if (!first) first = seen;
    EXPECT_EQ(Differences(*first, seen), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace emu_test
