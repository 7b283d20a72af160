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
using SetDirtyFn = void (*)(void* cpu, uint64_t vaddr);

struct Library {
  LockFn lock = nullptr;
  FastFn fast = nullptr;
  UnlockFn unlock = nullptr;
  SetDirtyFn set_dirty = nullptr;
  bool shortcut = false;  // the version matches and all four were found
};

// Where this version keeps the engine's processor (uc_struct::cpu), the
// processor's architectural state (CPUState::env_ptr) and the state's engine
// (CPUX86State::uc), as its own code reads them (uc_emu_stop, tlb_set_dirty,
// the store helpers). Checked against each other before use.
constexpr size_t kEngineCpuOffset = 0x180;
constexpr size_t kCpuEnvOffset = 0x128;
constexpr size_t kEnvEngineOffset = 0x1b38;

template <typename T>
T Field(const void* base, size_t offset) {
  T value;
  __builtin_memcpy(&value, static_cast<const char*>(base) + offset, sizeof value);
  return value;
}

// The engine's processor, when the three fields agree; null otherwise.
void* EngineCpu(uc_struct* uc) {
  void* cpu = Field<void*>(uc, kEngineCpuOffset);
  if (cpu == nullptr) return nullptr;
  void* env = Field<void*>(cpu, kCpuEnvOffset);
  if (env == nullptr || Field<uc_struct*>(env, kEnvEngineOffset) != uc) return nullptr;
  return cpu;
}

// The library's own definitions: looked up in the library itself (its
// handle searches it and its dependencies, never this executable), which is
// open by then, as only the library calls the functions below and the
// emulator registers regions after opening an engine.
const Library& Real() {
  static const Library library = [] {
    Library l;
    unsigned major = 0;
    unsigned minor = 0;
    const unsigned version = uc_version(&major, &minor);  // opens the library
    // Opened under another name (linked, say), the library is the next
    // definition after this executable's.
    void* opened = dlopen(FLASHPEIM_UNICORN_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    void* handle = opened != nullptr ? opened : RTLD_NEXT;
    l.lock = reinterpret_cast<LockFn>(dlsym(handle, "page_collection_lock_x86_64"));
    l.fast = reinterpret_cast<FastFn>(dlsym(handle, "tb_invalidate_phys_page_fast_x86_64"));
    l.unlock = reinterpret_cast<UnlockFn>(dlsym(handle, "page_collection_unlock_x86_64"));
    l.set_dirty = reinterpret_cast<SetDirtyFn>(dlsym(handle, "tlb_set_dirty_x86_64"));
    if (opened != nullptr) dlclose(opened);  // the reference NOLOAD took; the library stays
    const unsigned patch = (version >> 8) & 0xFF;
    l.shortcut = major == 2 && minor == 0 && patch == 1 && l.lock != nullptr &&
                 l.fast != nullptr && l.unlock != nullptr && l.set_dirty != nullptr;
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
  std::atomic<uint64_t> begin{0};  // RAM offsets
  std::atomic<uint64_t> end{0};
  std::atomic<uint32_t> guest{0};  // the guest address of `begin`
  std::atomic<void*> cpu{nullptr};
};
constexpr size_t kSlots = 256;  // beyond this many live regions, the plain path
Slot gSlots[kSlots];
std::atomic<size_t> gSlotsUsed{0};  // high-water mark of the slots in use
std::mutex gRegistryMutex;

const Slot* CodeFree(uc_struct* uc, uint64_t start, uint64_t end) {
  const size_t used = gSlotsUsed.load(std::memory_order_acquire);
  for (size_t i = 0; i < used; ++i) {
    const Slot& slot = gSlots[i];
    if (slot.uc.load(std::memory_order_acquire) != uc) continue;
    if (start >= slot.begin.load(std::memory_order_relaxed) &&
        end <= slot.end.load(std::memory_order_relaxed))
      return &slot;
  }
  return nullptr;
}

// A store reached a code-free page through its TLB entry's "not dirty" mark:
// lifts the mark, as the library itself does once a page holds no code
// (tlb_set_dirty), so that the page's later stores go straight to memory
// until the entry is refilled. The TLB is indexed by linear address, which
// is the guest physical address only while paging is off; with paging on the
// mark stays and every store keeps coming here.
void MarkDirty(uc_struct* uc, const Slot& slot, uint64_t start) {
  void* cpu = slot.cpu.load(std::memory_order_relaxed);
  if (cpu == nullptr) return;
  uint32_t cr0 = 0;
  if (uc_reg_read(uc, UC_X86_REG_CR0, &cr0) != UC_ERR_OK || (cr0 & 0x80000000u) != 0) return;
  Real().set_dirty(cpu, slot.guest.load(std::memory_order_relaxed) +
                            (start - slot.begin.load(std::memory_order_relaxed)));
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
    slot.guest.store(address, std::memory_order_relaxed);
    slot.cpu.store(EngineCpu(uc), std::memory_order_relaxed);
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
  if (real.shortcut) {
    if (const Slot* slot = CodeFree(uc, start, end)) {
      MarkDirty(uc, *slot, start);
      return kCodeFree;
    }
  }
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
