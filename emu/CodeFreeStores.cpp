// The three interposed functions and the registry of code-free regions.
#include "emu/CodeFreeStores.h"

#include <dlfcn.h>
#include <unicorn/unicorn.h>

#include <atomic>
#include <cstddef>
#include <mutex>

namespace emu {
namespace {

// The library's own functions, as this version declares them (ram_addr_t and
// tb_page_addr_t are 64-bit there; the collection is opaque here).
using LockFn = void* (*)(uc_struct* uc, uint64_t start, uint64_t end);
using FastFn = void (*)(uc_struct* uc, void* pages, uint64_t start, int length, uintptr_t retaddr);
using UnlockFn = void (*)(void* pages);

struct Library {
  LockFn lock = nullptr;
  FastFn fast = nullptr;
  UnlockFn unlock = nullptr;
  bool shortcut = false;  // the version matches and all three were found
};

const Library& Real() {
  static const Library library = [] {
    Library l;
    l.lock = reinterpret_cast<LockFn>(dlsym(RTLD_NEXT, "page_collection_lock_x86_64"));
    l.fast = reinterpret_cast<FastFn>(dlsym(RTLD_NEXT, "tb_invalidate_phys_page_fast_x86_64"));
    l.unlock = reinterpret_cast<UnlockFn>(dlsym(RTLD_NEXT, "page_collection_unlock_x86_64"));
    unsigned major = 0;
    unsigned minor = 0;
    const unsigned version = uc_version(&major, &minor);
    const unsigned patch = (version >> 8) & 0xFF;
    l.shortcut = major == 2 && minor == 0 && patch == 1 && l.lock != nullptr &&
                 l.fast != nullptr && l.unlock != nullptr;
    return l;
  }();
  return library;
}

// Handed out in place of a collection for a code-free range; only the two
// functions below ever see it. Its address is all that matters.
char gCodeFreeCollection;
void* const kCodeFree = &gCodeFreeCollection;

// Registered regions, in unicorn's RAM offsets. Read on every guest store
// without a lock: a slot's bounds are written before its engine is published
// (release) and an engine's slots are cleared before its engine is closed.
struct Slot {
  std::atomic<uc_struct*> uc{nullptr};
  std::atomic<uint64_t> begin{0};
  std::atomic<uint64_t> end{0};
};
constexpr size_t kSlots = 256;  // beyond this many live regions, the plain path
Slot gSlots[kSlots];
std::atomic<size_t> gSlotsUsed{0};  // high-water mark of the slots in use
std::mutex gRegistryMutex;

bool CodeFree(uc_struct* uc, uint64_t start, uint64_t end) {
  const size_t used = gSlotsUsed.load(std::memory_order_acquire);
  for (size_t i = 0; i < used; ++i) {
    const Slot& slot = gSlots[i];
    if (slot.uc.load(std::memory_order_acquire) != uc) continue;
    if (start >= slot.begin.load(std::memory_order_relaxed) &&
        end <= slot.end.load(std::memory_order_relaxed))
      return true;
  }
  return false;
}

// The probe that finds a region's RAM offset: the first one-byte range the
// library locks for this engine while it is armed.
thread_local uc_struct* tProbeEngine = nullptr;
thread_local bool tProbeSeen = false;
thread_local uint64_t tProbeStart = 0;

// One guest store of a byte's own value at `address`, by code run at `code`,
// the way the image's stores reach the library; the code's bytes are put back.
bool Probe(uc_struct* uc, uint32_t code, uint32_t address, uint64_t* ram_offset) {
  uint8_t snippet[10] = {0xA0, 0, 0, 0, 0, 0xA2, 0, 0, 0, 0};  // MOV AL,[a]; MOV [a],AL
  for (int i = 0; i < 4; ++i) {
    snippet[1 + i] = static_cast<uint8_t>(address >> (8 * i));
    snippet[6 + i] = static_cast<uint8_t>(address >> (8 * i));
  }
  uint8_t saved[sizeof snippet];
  if (uc_mem_read(uc, code, saved, sizeof saved) != UC_ERR_OK ||
      uc_mem_write(uc, code, snippet, sizeof snippet) != UC_ERR_OK)
    return false;
  tProbeEngine = uc;
  tProbeSeen = false;
  const bool ran = uc_emu_start(uc, code, code + sizeof snippet, 0, 0) == UC_ERR_OK;
  tProbeEngine = nullptr;
  uc_ctl_remove_cache(uc, code, code + sizeof snippet);
  if (uc_mem_write(uc, code, saved, sizeof saved) != UC_ERR_OK || !ran || !tProbeSeen) return false;
  *ram_offset = tProbeStart;
  return true;
}

}  // namespace

bool CodeFreeStoresAvailable() { return Real().shortcut; }

bool RegisterCodeFreeRegion(uc_struct* uc, uint32_t address, uint32_t size, uint32_t probe_code) {
  if (!Real().shortcut || size == 0) return false;
  // The first and the last byte: the region must be one run of RAM offsets.
  uint64_t first = 0;
  uint64_t last = 0;
  if (!Probe(uc, probe_code, address, &first) ||
      !Probe(uc, probe_code, address + size - 1, &last) || last != first + size - 1)
    return false;
  const std::lock_guard lock(gRegistryMutex);
  const size_t used = gSlotsUsed.load(std::memory_order_relaxed);
  for (size_t i = 0; i < kSlots; ++i) {
    Slot& slot = gSlots[i];
    if (slot.uc.load(std::memory_order_relaxed) != nullptr) continue;
    slot.begin.store(first, std::memory_order_relaxed);
    slot.end.store(first + size, std::memory_order_relaxed);
    slot.uc.store(uc, std::memory_order_release);
    if (i >= used) gSlotsUsed.store(i + 1, std::memory_order_release);
    return true;
  }
  return false;
}

void UnregisterCodeFreeRegions(uc_struct* uc) {
  const std::lock_guard lock(gRegistryMutex);
  for (Slot& slot : gSlots) {
    if (slot.uc.load(std::memory_order_relaxed) == uc)
      slot.uc.store(nullptr, std::memory_order_release);
  }
}

}  // namespace emu

// ---- The interposed functions ---------------------------------------------
// Exported from the executable (see emu/CMakeLists.txt), so that the
// library's calls through its PLT reach these.

extern "C" {

__attribute__((visibility("default"))) void* page_collection_lock_x86_64(uc_struct* uc,
                                                                         uint64_t start,
                                                                         uint64_t end) {
  using namespace emu;
  const Library& real = Real();
  if (tProbeEngine == uc && !tProbeSeen && end - start == 1) {
    tProbeSeen = true;
    tProbeStart = start;
  }
  if (real.shortcut && CodeFree(uc, start, end)) return kCodeFree;
  return real.lock(uc, start, end);
}

__attribute__((visibility("default"))) void tb_invalidate_phys_page_fast_x86_64(
    uc_struct* uc, void* pages, uint64_t start, int length, uintptr_t retaddr) {
  using namespace emu;
  if (pages == kCodeFree) return;  // no translated block can lie there
  Real().fast(uc, pages, start, length, retaddr);
}

__attribute__((visibility("default"))) void page_collection_unlock_x86_64(void* pages) {
  using namespace emu;
  if (pages == kCodeFree) return;
  Real().unlock(pages);
}

}  // extern "C"
