// Address resolution against the ROM window: which CPU address reads a flash
// byte, and which flash offset an address names. Pure computations over the
// captured window and the flash size, checked as tables; then the same rules
// seen from outside, as the bytes a read returns.
#include <gtest/gtest.h>

#include <cstdio>

#include "AccessFixture.h"
#include "access/Access.h"

namespace access_test {
namespace {

constexpr uint32_t kUnmapped = 0;  // marker in the tables: IsWindowMapped is FALSE
constexpr uint32_t kSentinel = 0xA5A5A5A5;

struct ResolveCase {
  uint32_t base;
  uint32_t size;
  uint32_t flash_size;
  uint32_t address;
  bool mapped;
  uint32_t window_address;  // when mapped
  uint32_t flash_offset;    // ToFlashOffset
};

std::string CaseName(const ResolveCase& c) {
  char text[96];
  std::snprintf(text, sizeof(text), "Base%08X_Size%08X_Flash%08X_At%08X", c.base, c.size,
                c.flash_size, c.address);
  return text;
}
void PrintTo(const ResolveCase& c, std::ostream* os) { *os << CaseName(c); }

std::string Name(const testing::TestParamInfo<ResolveCase>& info) { return CaseName(info.param); }

class ResolveTest : public testing::TestWithParam<ResolveCase> {
 protected:
  void SetUp() override {
    board_ = std::make_unique<engine::HostBoard>();  // fresh module image
    gRomWindow.Base = GetParam().base;
    gRomWindow.Size = GetParam().size;
    gFlashSize = GetParam().flash_size;
  }
  std::unique_ptr<engine::HostBoard> board_;
};

TEST_P(ResolveTest, IsWindowMappedAndToFlashOffset_Address_MatchTable) {
  const ResolveCase& c = GetParam();
  uint32_t window = kSentinel;
  EXPECT_EQ(IsWindowMapped(c.address, &window) != 0, c.mapped);
  EXPECT_EQ(window, c.mapped ? c.window_address : kSentinel);  // untouched on FALSE
  EXPECT_EQ(ToFlashOffset(c.address), c.flash_offset);
  uint32_t offset = kSentinel;
  EXPECT_EQ(WindowToFlashOffset(c.address, &offset) != 0, c.mapped);
  EXPECT_EQ(offset, c.mapped ? (c.window_address & 0xFFFFFF) : kSentinel);
}

constexpr uint32_t k8M = 0x00800000;
constexpr uint32_t k16M = 0x01000000;
constexpr uint32_t k32M = 0x02000000;

// A 16 MiB window at 0xFF000000, with an 8 MiB and a 32 MiB part.
INSTANTIATE_TEST_SUITE_P(
    Window16MiB, ResolveTest,
    testing::Values(ResolveCase{0xFF000000, k16M, k8M, 0x00123456, true, 0xFF123456, 0x00123456},
                    ResolveCase{0xFF000000, k16M, k8M, 0x01123456, true, 0xFF123456, 0x01123456},
                    ResolveCase{0xFF000000, k16M, k8M, 0x02123456, true, 0xFF123456, 0x02123456},
                    ResolveCase{0xFF000000, k16M, k8M, 0x07FFFFFF, true, 0xFF7FFFFF, 0x07FFFFFF},
                    ResolveCase{0xFF000000, k16M, k8M, 0x08000000, true, 0xFF000000, 0x00000000},
                    ResolveCase{0xFF000000, k16M, k8M, 0x10123456, true, 0xFF123456, 0x00123456},
                    ResolveCase{0xFF000000, k16M, k8M, 0xFE123456, true, 0xFF123456, 0x00123456},
                    ResolveCase{0xFF000000, k16M, k8M, 0xFF123456, true, 0xFF123456, 0x00123456},
                    ResolveCase{0xFF000000, k16M, k8M, 0xFFFFFFFF, true, 0xFFFFFFFF, 0x00FFFFFF},
                    ResolveCase{0xFF000000, k16M, k32M, 0x00123456, true, 0xFF123456, 0x00123456},
                    ResolveCase{0xFF000000, k16M, k32M, 0x01123456, false, kUnmapped, 0x01123456},
                    ResolveCase{0xFF000000, k16M, k32M, 0x02123456, true, 0xFF123456, 0x02123456},
                    ResolveCase{0xFF000000, k16M, k32M, 0x07FFFFFF, false, kUnmapped, 0x07FFFFFF},
                    ResolveCase{0xFF000000, k16M, k32M, 0x08000000, true, 0xFF000000, 0x00000000},
                    ResolveCase{0xFF000000, k16M, k32M, 0x10123456, true, 0xFF123456, 0x00123456},
                    ResolveCase{0xFF000000, k16M, k32M, 0xFE123456, true, 0xFF123456, 0x00123456},
                    ResolveCase{0xFF000000, k16M, k32M, 0xFF123456, true, 0xFF123456, 0x00123456},
                    ResolveCase{0xFF000000, k16M, k32M, 0xFFFFFFFF, true, 0xFFFFFFFF, 0x00FFFFFF},
                    // Beyond an 8 MiB part but below 16 MiB: taken modulo the part
                    // first, so the result is the CPU address of the byte the part holds.
                    ResolveCase{0xFF000000, k16M, k8M, 0x00923456, true, 0xFF123456, 0x00923456}),
    Name);

// An 8 MiB window at 0xFF800000: no flash offset resolves, whatever the part size.
INSTANTIATE_TEST_SUITE_P(
    Window8MiB, ResolveTest,
    testing::Values(ResolveCase{0xFF800000, k8M, k8M, 0x00123456, false, kUnmapped, 0x00123456},
                    ResolveCase{0xFF800000, k8M, k8M, 0x08000000, false, kUnmapped, 0x09000000},
                    ResolveCase{0xFF800000, k8M, k8M, 0x10123456, false, kUnmapped, 0x11123456},
                    ResolveCase{0xFF800000, k8M, k8M, 0xFE123456, false, kUnmapped, 0xFF123456},
                    ResolveCase{0xFF800000, k8M, k8M, 0xFF123456, false, kUnmapped, 0x00123456},
                    ResolveCase{0xFF800000, k8M, k8M, 0xFF923456, true, 0xFF923456, 0x00923456},
                    ResolveCase{0xFF800000, k8M, k8M, 0xFFFFFFFF, true, 0xFFFFFFFF, 0x00FFFFFF},
                    ResolveCase{0xFF800000, k8M, k32M, 0x00123456, false, kUnmapped, 0x00123456},
                    ResolveCase{0xFF800000, k8M, k32M, 0x08000000, false, kUnmapped, 0x09000000},
                    ResolveCase{0xFF800000, k8M, k32M, 0x10123456, false, kUnmapped, 0x11123456},
                    ResolveCase{0xFF800000, k8M, k32M, 0xFE123456, false, kUnmapped, 0xFF123456},
                    ResolveCase{0xFF800000, k8M, k32M, 0xFF123456, false, kUnmapped, 0x00123456},
                    ResolveCase{0xFF800000, k8M, k32M, 0xFF923456, true, 0xFF923456, 0x00923456},
                    ResolveCase{0xFF800000, k8M, k32M, 0xFFFFFFFF, true, 0xFFFFFFFF, 0x00FFFFFF}),
    Name);

INSTANTIATE_TEST_SUITE_P(
    OtherWindows, ResolveTest,
    testing::Values(
        // A base that is not a multiple of 16 MiB combines with an offset by OR.
        ResolveCase{0xFE800000, 0x01800000, k32M, 0x00923456, true, 0xFE923456, 0x00923456},
        ResolveCase{0xFE800000, 0x01800000, k32M, 0x00123456, true, 0xFE923456, 0x00123456},
        // An empty window maps nothing.
        ResolveCase{0x00000000, 0, k32M, 0x00123456, false, kUnmapped, 0x00123456},
        ResolveCase{0x00000000, 0, k32M, 0x07FFFFFF, false, kUnmapped, 0x07FFFFFF},
        ResolveCase{0x00000000, 0, k32M, 0xFF123456, false, kUnmapped, 0x00123456},
        ResolveCase{0x00000000, 0, k32M, 0x08000000, false, kUnmapped, 0x09000000},
        // A wrapped end register: 0xFF80..0x0080 gives a 16 MiB+ window that
        // stops at 4 GiB; offsets are still ORed into its base.
        ResolveCase{0xFF800000, 0x01010000, k32M, 0x00123456, true, 0xFF923456, 0x00123456},
        ResolveCase{0xFF800000, 0x01010000, k32M, 0x00923456, true, 0xFF923456, 0x00923456}),
    Name);

}  // namespace
}  // namespace access_test
