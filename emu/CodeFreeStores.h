// Guest stores to memory that can never hold translated code, without the
// translated-code check unicorn makes on every store.
//
// In the unicorn build this emulator runs on (2.0.1), guest RAM pages never
// become "dirty" for code: every store to RAM, even to a stack page that never
// held an instruction, looks for translated blocks to invalidate, and builds
// and frees a page collection (a balanced tree, several allocations) to do so.
// That check is most of the time the image spends in a flash operation.
//
// The store helpers reach the check through three exported functions, called
// through the library's PLT. This executable exports its own definitions of
// them (emu/CMakeLists.txt), which the dynamic linker binds in their place
// (the library's references look in the executable first, UnicornLibrary.cpp);
// they answer at once for a range registered here and forward everything else
// to the library's own functions. A range is registered only when it is a
// guest region mapped without execute permission: unicorn refuses to fetch
// from it (UC_ERR_FETCH_PROT), so no translated block can ever lie in it and
// the check it skips could only find nothing. Stores to executable regions
// (the image itself, whose data shares its pages with its code) keep the full
// check; the emulator watches those that meet the image's code
// (WatchCodeStores) and stops the guest there.
//
// A code-free page's first store also lifts the "not dirty" mark from the
// page's TLB entries (the library's own tlb_set_dirty, as it would for a page
// that holds no code), so that its later stores go straight to memory until
// the entry is refilled. Finding the processor for that follows three fields
// of the library's structures at this version's offsets: uc_struct::cpu, the
// processor's env_ptr and the state's uc, which must lead back to the engine.
// Each is read with a copy that cannot fault (an unreadable address makes it
// fail, not crash), and nothing read is used before the loop is closed.
//
// The shortcut depends on the library's internals (the functions' signatures
// and that nothing else receives the collection for a code-free range), so it
// is taken only with the library version it was made for, and only for an
// engine whose fields check out; otherwise every store takes the library's
// own path, unchanged. The executable's three definitions receive the
// library's calls whatever its version (the dynamic linker binds them before
// any check can run); outside a registered region they pass each call on to
// the library's function as it is.
//
// Which path an engine's stores take is never silent: UseCodeFreeStores
// returns it, StorePathInUse names it (flashsim prints it with --version and
// in the --pe32 JSON), and FLASHPEIM_EMU_CODE_FREE_STORES=0 in the
// environment turns the shortcut off, for a run that proves it changes
// nothing but speed.
#pragma once

#include <cstdint>
#include <span>

struct uc_struct;

namespace emu {

// The path an engine's guest stores to its data regions take.
enum class StorePath : uint8_t {
  kCodeFree,  // registered here: no search for translated code
  kUnicorn,   // the library's own path (another version, or a check failed)
  kOff,       // the library's own path, by the switch
};

// "code-free", "unicorn" or "off".
const char* StorePathName(StorePath path);

// The environment variable that turns the shortcut off when set to "0".
inline constexpr const char kCodeFreeStoresSwitch[] = "FLASHPEIM_EMU_CODE_FREE_STORES";

// Whether the switch leaves the shortcut on (read at each call).
bool CodeFreeStoresEnabled();

// Whether the loaded library is the version the shortcut was made for and
// has the functions it needs. Opens the library (throws EmulationError when
// it cannot).
bool CodeFreeStoresAvailable();

// A guest region of an engine, mapped without UC_PROT_EXEC.
struct CodeFreeRegion {
  uint32_t address;
  uint32_t size;
};

// Registers the regions of `uc` as code-free, all of them or none, and
// returns the path its stores take from now on: kOff when the switch is off
// and kUnicorn when the shortcut is not available, the engine's processor
// fields do not check out or a region's probe fails (nothing stays
// registered then). Finds each region's offset in unicorn's RAM space by two
// guest stores of a byte's own value (its first and its last), made by ten
// bytes of code run at `probe_code` in executable memory (its bytes are put
// back), so it must be called before the guest runs and before any hook is
// added. The result is also what StorePathInUse names from then on.
StorePath UseCodeFreeStores(uc_struct* uc, std::span<const CodeFreeRegion> regions,
                            uint32_t probe_code);

// Called for a guest store that meets a watched range, with the store's
// guest address, as the library looks for translated code to invalidate.
using CodeStoreCallback = void (*)(void* context, uint32_t address);

// Watches the guest's stores to `code` of `uc`, executable memory, through
// the same interposed functions: every store that looks for translated code
// there calls `callback` (in this library version every store does; whether
// another one sends stores to code that was never translated, or translated
// but not yet run, is that version's business). The region's RAM offsets are
// found by the same probe, so this too must be called before the guest runs
// and before any hook is added. Returns false, watching nothing, when a probe
// fails. Independent of the switch and of the library version: it changes no
// store's path. UnregisterCodeFreeRegions forgets the watch too.
bool WatchCodeStores(uc_struct* uc, CodeFreeRegion code, uint32_t probe_code,
                     CodeStoreCallback callback, void* context);

// Forgets every region and watch of `uc`; call before uc_close.
void UnregisterCodeFreeRegions(uc_struct* uc);

// The path the last engine set up in this process took; before any, the path
// one would take with this library and environment (which opens the
// library), or "unavailable" when the library cannot be opened. Never throws.
const char* StorePathInUse();

}  // namespace emu
