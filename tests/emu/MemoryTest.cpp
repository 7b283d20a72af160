// Guest memory in the emulator: stores to the data regions (which skip
// unicorn's search for translated code) keep every value, code that rewrites
// itself is stopped at the store, and code placed in a data region is
// refused. The code under test is written over the image's entry point of a
// fresh machine.
#include <gtest/gtest.h>

#include <vector>

#include "Differential.h"

namespace emu_test {
namespace {

class EmulatorMemoryTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    image_ = ShippedImage(&why);
    if (image_ == nullptr) GTEST_SKIP() << why;
    emu_ = std::make_unique<emu::Emulator>(image_, board_);
    entry_ = image_->Address("FlashPeimEntry");
  }
  void Place(uint32_t at, std::vector<uint8_t> code) { emu_->Write(at, code.data(), code.size()); }
  static void Put32(std::vector<uint8_t>& code, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) code[at + i] = static_cast<uint8_t>(value >> (8 * i));
  }

  std::shared_ptr<const emu::Pe32Module> image_;
  sim::Board board_{sim::BoardConfig{}};
  std::unique_ptr<emu::Emulator> emu_;
  uint32_t entry_ = 0;
};

TEST_F(EmulatorMemoryTest, Call_StoresToStackAndScratch_EveryValueKept) {
  // (destination, count, seed): each dword goes through the stack (PUSH,
  // POP) to the destination, seed, seed + 1, ...
  Place(entry_, {0x8B, 0x7C, 0x24, 0x04,  // mov edi, [esp+4]
                 0x8B, 0x4C, 0x24, 0x08,  // mov ecx, [esp+8]
                 0x8B, 0x44, 0x24, 0x0C,  // mov eax, [esp+12]
                 0x50,                    // loop: push eax
                 0x5A,                    // pop edx
                 0x89, 0x17,              // mov [edi], edx
                 0x83, 0xC7, 0x04,        // add edi, 4
                 0x40,                    // inc eax
                 0x49,                    // dec ecx
                 0x75, 0xF5,              // jnz loop
                 0xC3});                  // ret
  constexpr uint32_t kCount = 3 * 1024;   // three pages, so later pages start clean
  const uint32_t destination = emu_->AllocateScratch(kCount * 4);
  for (uint32_t seed : {0x11111111u, 0xA0000000u}) {  // the second run finds the pages written
    emu_->Call(entry_, {destination, kCount, seed});
    std::vector<uint32_t> back(kCount);
    emu_->Read(destination, back.data(), kCount * 4);
    for (uint32_t i = 0; i < kCount; ++i) ASSERT_EQ(back[i], seed + i) << "dword " << i;
  }
}

// Stores into the image's code stop the run, before unicorn translates what
// they wrote: here the register form of the far jump, on which this unicorn
// aborts the process.
TEST_F(EmulatorMemoryTest, Call_CodeRewritesItself_StoppedAtTheStore) {
  std::vector<uint8_t> code = {0x66, 0xC7, 0x05, 0,    0,
                               0,    0,    0xFF, 0xE8,        // mov word [imm], 0xE8FF
                               0xB8, 0x01, 0x00, 0x00, 0x00,  // mov eax, 1
                               0xC3};                                     // ret
  Put32(code, 3, entry_ + 9);                                 // over the MOV EAX
  Place(entry_, code);
  try {
    emu_->Call(entry_, {});
    FAIL() << "the rewritten code ran";
  } catch (const emu::EmulationError& error) {
    EXPECT_NE(
        std::string(error.what()).find("a store to the image's code at " + emu::Hex(entry_ + 9)),
        std::string::npos)
        << error.what();
  }
}

TEST_F(EmulatorMemoryTest, Call_CodeInDataMemory_RefusedAsNonExecutable) {
  const uint32_t at = emu_->AllocateScratch(16);
  Place(at, {0xB8, 0x07, 0x00, 0x00, 0x00, 0xC3});  // mov eax, 7; ret
  try {
    emu_->Call(at, {});
    FAIL() << "code in the scratch memory ran";
  } catch (const emu::EmulationError& error) {
    EXPECT_NE(std::string(error.what()).find("non-executable"), std::string::npos) << error.what();
  }
  // A call from the image into data memory is refused the same way.
  std::vector<uint8_t> jump = {0xB8, 0, 0, 0, 0, 0xFF, 0xE0};  // mov eax, at; jmp eax
  Put32(jump, 1, at);
  Place(entry_, jump);
  EXPECT_THROW(emu_->Call(entry_, {}), emu::EmulationError);
}

}  // namespace
}  // namespace emu_test
