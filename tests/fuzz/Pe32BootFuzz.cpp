// Fuzz target: the shipped image, damaged as the input says, loaded and
// booted through the image engine on a default board (the variable and PCD
// PPIs installed, then the trigger PPI, whose notification runs the image
// again), its globals read as flashsim's boot reads them.
//
// The input is a list of damages to the built image rather than an image: a
// byte string of its own would nearly always be refused by the loader, which
// fuzz_pe32_loader explores, where a few bytes changed in a loadable image
// reach the emulator on most inputs. The first byte, when its low bit is set,
// truncates the file at the next 16 bits (modulo its size); then each three
// bytes are a 16-bit position and the byte to put there: with the top bit of
// the position clear, into the code section (modulo its size), set, anywhere
// in the file (headers included). An empty input boots the image as built.
//
// Allowed: the loader's refusal (ImageError), an engine fault (EngineFault)
// with a one-line reason, or a boot that completes. Anything else, an
// exception, a crash, a sanitizer's report, or a run past libFuzzer's
// timeout, is a finding. Each call's modelled time is capped at 10 ms (the
// healthy boot takes about 11 us) and its blocks without the board at 2^16
// (2^26 take seconds), so that a runaway ends in milliseconds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "emu/Emulator.h"
#include "emu/Engine.h"
#include "emu/PeImage.h"
#include "sim/Board.h"

#ifndef FLASHPEIM_FUZZ_IMAGE
#error "FLASHPEIM_FUZZ_IMAGE names the built image (its .map beside it)"
#endif

namespace {

// The trigger PPI carries no interface: only its installation matters.
constexpr EFI_GUID kTriggerGuid = {
    0x60DB76A0, 0x5D55, 0x47BB, {0x97, 0x0F, 0x34, 0xD8, 0xD0, 0xBE, 0x36, 0x9E}};
uint8_t gTriggerPayload = 0;

constexpr uint64_t kCallCapNs = 10'000'000;
constexpr uint64_t kBlocksCap = uint64_t{1} << 16;

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "pe32 boot fuzz: %s: %s\n", what, detail.c_str());
  std::abort();
}

void CheckOneLine(const char* what, const std::string& text) {
  if (text.empty() || text.find('\n') != std::string::npos) Fail(what, text);
}

struct Built {
  std::vector<uint8_t> file;
  std::string map;
  uint32_t code_offset = 0;  // the code section's raw data in the file
  uint32_t code_size = 0;
};

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail("cannot read", path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const Built& TheImage() {
  static const Built built = [] {
    Built b;
    const std::string path = FLASHPEIM_FUZZ_IMAGE;
    b.file = ReadFile(path);
    const std::vector<uint8_t> map = ReadFile(emu::Pe32Module::MapPathBeside(path));
    b.map.assign(map.begin(), map.end());
    const emu::LoadedImage image = emu::LoadPe32(b.file, emu::kLoadAddress, emu::kImageRoom);
    for (const emu::PeSection& s : image.sections) {
      if (s.executable && s.raw_size != 0) {
        b.code_offset = s.raw_offset;
        b.code_size = s.raw_size;
        break;
      }
    }
    if (b.code_size == 0) Fail("the built image has no code section", path);
    return b;
  }();
  return built;
}

std::vector<uint8_t> Damaged(const Built& built, const uint8_t* data, size_t size) {
  std::vector<uint8_t> file = built.file;
  fuzz::FuzzInput in(data, size);
  std::optional<size_t> truncate;
  if (in.Bit()) truncate = in.U16() % file.size();
  while (!in.empty()) {
    const uint16_t position = in.U16();
    const uint8_t value = in.Byte();
    const size_t at = (position & 0x8000) != 0
                          ? (position & 0x7FFFu) % file.size()
                          : built.code_offset + (position % built.code_size);
    if (at < file.size()) file[at] = value;
  }
  if (truncate) file.resize(*truncate);
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)TheImage();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Built& built = TheImage();
  std::shared_ptr<const emu::Pe32Module> module;
  try {
    module = emu::Pe32Module::FromBytes(Damaged(built, data, size), built.map);
  } catch (const emu::ImageError& error) {
    CheckOneLine("a refusal is not one line", error.what());
    return 0;
  } catch (const std::exception& error) {
    Fail("the load threw something other than a refusal", error.what());
  }
  try {
    sim::Board board{sim::BoardConfig{}};
    board.pei().InstallVariablePpi();
    board.pei().InstallPcdPpi();
    emu::EmulatorOptions options;
    options.call_limit_cap_ns = kCallCapNs;
    options.blocks_without_board_cap = kBlocksCap;
    const auto engine = emu::MakePe32Engine(module, board, options);
    try {
      engine->Boot();
      board.pei().InstallPpi(kTriggerGuid, &gTriggerPayload);
      (void)engine->Globals();
    } catch (const engine::EngineFault& fault) {
      CheckOneLine("an engine fault is not one line", fault.what());
    }
  } catch (const std::exception& error) {
    Fail("an exception other than an engine fault", error.what());
  }
  return 0;
}
