// A fresh module image for every scenario.
//
// The linker script gathers all writable data of the module library into one
// section. Its bytes are copied once, before any module code runs, and copied
// back whenever the host engine is put on a board: one mechanism that cannot
// forget a global.
//
// Link-time optimisation merges the module's objects before the linker script
// sees them, so an executable linked that way (flashsim) has an empty section.
// Its first engine needs nothing restored; a second one cannot be given a fresh
// image, and the process stops rather than run on stale module globals.
#include "engine/ModuleImage.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

extern "C" {
extern unsigned char __flashpeim_state_start[];
extern unsigned char __flashpeim_state_end[];
}

namespace engine {
namespace {

// AddressSanitizer keeps redzones between globals inside this section; a
// copy that does not ask the sanitizer is the only way to move them. It moves
// 8-byte words where both sides allow (the section is 64-byte aligned and
// sized, and a sanitized build's section runs to tens of KiB, copied for
// every board), and bytes elsewhere.
__attribute__((no_sanitize("address"))) void CopyBytes(unsigned char* to, const unsigned char* from,
                                                       size_t length) {
  using Word = uint64_t __attribute__((may_alias));
  size_t i = 0;
  if (((reinterpret_cast<uintptr_t>(to) | reinterpret_cast<uintptr_t>(from)) %
       alignof(uint64_t)) == 0) {
    for (; i + sizeof(Word) <= length; i += sizeof(Word)) {
      // volatile keeps the compiler from turning the loop into an
      // instrumented memcpy call.
      *reinterpret_cast<volatile Word*>(to + i) = *reinterpret_cast<const Word*>(from + i);
    }
  }
  for (; i < length; ++i) static_cast<volatile unsigned char*>(to)[i] = from[i];
}

std::vector<unsigned char>& Snapshot() {
  static std::vector<unsigned char> snapshot = [] {
    const size_t length = static_cast<size_t>(__flashpeim_state_end - __flashpeim_state_start);
    std::vector<unsigned char> bytes(length);
    CopyBytes(bytes.data(), __flashpeim_state_start, length);
    return bytes;
  }();
  return snapshot;
}

// Taken during static initialisation, before any test or tool can call into
// the module; the module's own globals are all constant
// initialised, so they already hold their image values then.
[[maybe_unused]] const bool kSnapshotTaken = (Snapshot(), true);

}  // namespace

void ResetModuleImage() {
  static bool first_engine = true;
  const std::vector<unsigned char>& snapshot = Snapshot();
  if (snapshot.empty() && !first_engine) {
    std::fprintf(stderr,
                 "engine::ResetModuleImage: a second board was built for the host module, but "
                 "this executable's module state section is empty (the module was linked with "
                 "link-time optimisation), so the module's globals cannot be restored; build one "
                 "board per process, or link the plain module library\n");
    std::abort();
  }
  first_engine = false;
  CopyBytes(__flashpeim_state_start, snapshot.data(), snapshot.size());
}

}  // namespace engine
