// The three interposed functions and the registry of code-free regions.
#include "emu/CodeFreeStores.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unicorn/unicorn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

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
  SetDirtyFn set_dirty = nullptr;  // looked up only in the version the shortcut was made for
  bool shortcut = false;           // the version matches and all four were found
};

// Where this version keeps the engine's processor (uc_struct::cpu), the
// processor's architectural state (CPUState::env_ptr) and the state's engine
// (CPUX86State::uc), as its own code reads them (uc_emu_stop, tlb_set_dirty,
// the store helpers).
constexpr size_t kEngineCpuOffset = 0x180;
constexpr size_t kCpuEnvOffset = 0x128;
constexpr size_t kEnvEngineOffset = 0x1b38;

// Copies the pointer at `base + offset` without the risk of a fault: the
// kernel copies it into a pipe and answers EFAULT for an address this
// process cannot read, where a load would take a signal. So a field read at
// the wrong offset, or through a pointer that is not one, fails here.
bool ReadPointer(const void* base, size_t offset, void** value) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
  const auto* at = reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(base) + offset);
  constexpr auto kSize = static_cast<ssize_t>(sizeof *value);
  const bool read = write(pipe_fds[1], at, sizeof *value) == kSize &&
                    ::read(pipe_fds[0], value, sizeof *value) == kSize;
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  return read;
}

// The engine's processor, when its fields lead from the engine to the
// processor, to its state and back to the engine; null otherwise.
void* EngineCpu(uc_struct* uc) {
  void* cpu = nullptr;
  void* env = nullptr;
  void* engine = nullptr;
  if (!ReadPointer(uc, kEngineCpuOffset, &cpu) || cpu == nullptr) return nullptr;
  if (!ReadPointer(cpu, kCpuEnvOffset, &env) || env == nullptr) return nullptr;
  if (!ReadPointer(env, kEnvEngineOffset, &engine) || engine != uc) return nullptr;
  return cpu;
}

// The library's own definitions: looked up in the library itself (its
// handle searches it and its dependencies, never this executable), which is
// open by then, as only the library calls the functions below and the
// emulator sets up its stores after opening an engine. The three that the
// executable's definitions pass calls on to are needed whatever the version;
// tlb_set_dirty is called only by the shortcut, so it is looked up only once
// the version is the one the shortcut was made for.
const Library& Real() {
  static const Library library = [] {
    Library l;
    unsigned major = 0;
    unsigned minor = 0;
    const unsigned version = uc_version(&major, &minor);  // opens the library
    const unsigned patch = (version >> 8) & 0xFF;
    const bool pinned = major == 2 && minor == 0 && patch == 1;
    // Opened under another name (linked, say), the library is the next
    // definition after this executable's.
    void* opened = dlopen(FLASHPEIM_UNICORN_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    void* handle = opened != nullptr ? opened : RTLD_NEXT;
    l.lock = reinterpret_cast<LockFn>(dlsym(handle, "page_collection_lock_x86_64"));
    l.fast = reinterpret_cast<FastFn>(dlsym(handle, "tb_invalidate_phys_page_fast_x86_64"));
    l.unlock = reinterpret_cast<UnlockFn>(dlsym(handle, "page_collection_unlock_x86_64"));
    if (pinned) l.set_dirty = reinterpret_cast<SetDirtyFn>(dlsym(handle, "tlb_set_dirty_x86_64"));
    if (opened != nullptr) dlclose(opened);  // the reference NOLOAD took; the library stays
    l.shortcut = pinned && l.lock != nullptr && l.fast != nullptr && l.unlock != nullptr &&
                 l.set_dirty != nullptr;
    return l;
  }();
  return library;
}

// A library whose calls reach one of the definitions below without having
// the function itself cannot be served; stopping says so, where a call
// through the null pointer would only crash.
[[noreturn]] void NoLibraryFunction(const char* name) {
  std::fprintf(stderr, "emulator: the unicorn library calls %s but does not define it\n", name);
  std::abort();
}

// The path the last engine set up took; -1 before any.
std::atomic<int> gLastPath{-1};

StorePath Took(StorePath path) {
  gLastPath.store(static_cast<int>(path), std::memory_order_relaxed);
  return path;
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

// Watched code ranges: the same lock-free reading as the slots.
struct Watch {
  std::atomic<uc_struct*> uc{nullptr};
  std::atomic<uint64_t> begin{0};  // RAM offsets
  std::atomic<uint64_t> end{0};
  std::atomic<uint32_t> guest{0};
  std::atomic<CodeStoreCallback> callback{nullptr};
  std::atomic<void*> context{nullptr};
};
constexpr size_t kWatches = 64;
Watch gWatches[kWatches];
std::atomic<size_t> gWatchesUsed{0};

void ReportCodeStore(uc_struct* uc, uint64_t start, uint64_t end) {
  const size_t used = gWatchesUsed.load(std::memory_order_acquire);
  for (size_t i = 0; i < used; ++i) {
    const Watch& watch = gWatches[i];
    if (watch.uc.load(std::memory_order_acquire) != uc) continue;
    const uint64_t begin = watch.begin.load(std::memory_order_relaxed);
    if (start < watch.end.load(std::memory_order_relaxed) && end > begin) {
      const uint64_t first = std::max(start, begin);
      watch.callback.load(std::memory_order_relaxed)(
          watch.context.load(std::memory_order_relaxed),
          watch.guest.load(std::memory_order_relaxed) + static_cast<uint32_t>(first - begin));
    }
  }
}

// A store reached a code-free page through its TLB entry's "not dirty" mark:
// lifts the mark, as the library itself does once a page holds no code
// (tlb_set_dirty), so that the page's later stores go straight to memory
// until the entry is refilled. The TLB is indexed by linear address, which
// is the guest physical address only while paging is off; with paging on the
// mark stays and every store keeps coming here.
void MarkDirty(uc_struct* uc, const Slot& slot, uint64_t start) {
  void* cpu = slot.cpu.load(std::memory_order_relaxed);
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

const char* StorePathName(StorePath path) {
  switch (path) {
    case StorePath::kCodeFree:
      return "code-free";
    case StorePath::kUnicorn:
      return "unicorn";
    case StorePath::kOff:
      return "off";
  }
  return "unknown";
}

bool CodeFreeStoresEnabled() {
  const char* value = std::getenv(kCodeFreeStoresSwitch);
  return value == nullptr || std::strcmp(value, "0") != 0;
}

bool CodeFreeStoresAvailable() { return Real().shortcut; }

StorePath UseCodeFreeStores(uc_struct* uc, std::span<const CodeFreeRegion> regions,
                            uint32_t probe_code) {
  if (!CodeFreeStoresEnabled()) return Took(StorePath::kOff);
  if (!Real().shortcut) return Took(StorePath::kUnicorn);
  void* const cpu = EngineCpu(uc);
  if (cpu == nullptr) return Took(StorePath::kUnicorn);
  // Each region's first and last byte: it must be one run of RAM offsets.
  std::vector<uint64_t> firsts;
  for (const CodeFreeRegion& region : regions) {
    uint64_t first = 0;
    uint64_t last = 0;
    if (region.size == 0 || !Probe(uc, probe_code, region.address, &first) ||
        !Probe(uc, probe_code, region.address + region.size - 1, &last) ||
        last != first + region.size - 1)
      return Took(StorePath::kUnicorn);
    firsts.push_back(first);
  }
  const std::lock_guard lock(gRegistryMutex);
  size_t free_slots = 0;
  for (const Slot& slot : gSlots) free_slots += slot.uc.load(std::memory_order_relaxed) == nullptr;
  if (free_slots < regions.size()) return Took(StorePath::kUnicorn);
  size_t used = gSlotsUsed.load(std::memory_order_relaxed);
  size_t next = 0;
  for (size_t r = 0; r < regions.size(); ++r) {
    while (gSlots[next].uc.load(std::memory_order_relaxed) != nullptr) ++next;
    Slot& slot = gSlots[next];
    slot.begin.store(firsts[r], std::memory_order_relaxed);
    slot.end.store(firsts[r] + regions[r].size, std::memory_order_relaxed);
    slot.guest.store(regions[r].address, std::memory_order_relaxed);
    slot.cpu.store(cpu, std::memory_order_relaxed);
    slot.uc.store(uc, std::memory_order_release);
    if (next >= used) gSlotsUsed.store(used = next + 1, std::memory_order_release);
  }
  return Took(StorePath::kCodeFree);
}

bool WatchCodeStores(uc_struct* uc, CodeFreeRegion code, uint32_t probe_code,
                     CodeStoreCallback callback, void* context) {
  uint64_t first = 0;
  uint64_t last = 0;
  if (code.size == 0 || !Probe(uc, probe_code, code.address, &first) ||
      !Probe(uc, probe_code, code.address + code.size - 1, &last) || last != first + code.size - 1)
    return false;
  const std::lock_guard lock(gRegistryMutex);
  for (size_t i = 0; i < kWatches; ++i) {
    Watch& watch = gWatches[i];
    if (watch.uc.load(std::memory_order_relaxed) != nullptr) continue;
    watch.begin.store(first, std::memory_order_relaxed);
    watch.end.store(first + code.size, std::memory_order_relaxed);
    watch.guest.store(code.address, std::memory_order_relaxed);
    watch.callback.store(callback, std::memory_order_relaxed);
    watch.context.store(context, std::memory_order_relaxed);
    watch.uc.store(uc, std::memory_order_release);
    if (i >= gWatchesUsed.load(std::memory_order_relaxed))
      gWatchesUsed.store(i + 1, std::memory_order_release);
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
  for (Watch& watch : gWatches) {
    if (watch.uc.load(std::memory_order_relaxed) == uc)
      watch.uc.store(nullptr, std::memory_order_release);
  }
}

const char* StorePathInUse() {
  const int last = gLastPath.load(std::memory_order_relaxed);
  if (last >= 0) return StorePathName(static_cast<StorePath>(last));
  if (!CodeFreeStoresEnabled()) return StorePathName(StorePath::kOff);
  try {
    return StorePathName(CodeFreeStoresAvailable() ? StorePath::kCodeFree : StorePath::kUnicorn);
  } catch (...) {  // the library cannot be opened
    return "unavailable";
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
  ReportCodeStore(uc, start, end);
  if (real.lock == nullptr) NoLibraryFunction("page_collection_lock_x86_64");
  return real.lock(uc, start, end);
}

__attribute__((visibility("default"))) void tb_invalidate_phys_page_fast_x86_64(
    uc_struct* uc, void* pages, uint64_t start, int length, uintptr_t retaddr) {
  using namespace emu;
  if (pages == kCodeFree) return;  // no translated block can lie there
  const Library& real = Real();
  if (real.fast == nullptr) NoLibraryFunction("tb_invalidate_phys_page_fast_x86_64");
  real.fast(uc, pages, start, length, retaddr);
}

__attribute__((visibility("default"))) void page_collection_unlock_x86_64(void* pages) {
  using namespace emu;
  if (pages == kCodeFree) return;
  const Library& real = Real();
  if (real.unlock == nullptr) NoLibraryFunction("page_collection_unlock_x86_64");
  real.unlock(pages);
}

}  // extern "C"
