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
// check, so a guest that writes its own code still runs the new code.
//
// A code-free page's first store also lifts the "not dirty" mark from the
// page's TLB entries (the library's own tlb_set_dirty, as it would for a page
// that holds no code), so that its later stores go straight to memory until
// the entry is refilled. Finding the processor for that reads three fields of
// the library's structures at this version's offsets, checked against each
// other first.
//
// The shortcut depends on the library's internals (the functions' signatures
// and that nothing else receives the collection for a code-free range), so it
// is taken only with the library version it was made for; any other version
// gets the library's own path, unchanged.
#pragma once

#include <cstdint>

struct uc_struct;

namespace emu {

// Whether the shortcut is active: the loaded library is the version it was
// made for and its functions were found.
bool CodeFreeStoresAvailable();

// Registers the guest region [address, address + size) of `uc`, mapped
// without UC_PROT_EXEC, as code-free. Finds the region's offset in unicorn's
// RAM space by two guest stores of a byte's own value (its first and its
// last), made by ten bytes of code run at `probe_code` in executable memory
// (its bytes are put back), so it must be called before the guest runs and
// before any hook is added. Returns false (and registers nothing) when the
// shortcut is not available or the probes did not reach it.
bool RegisterCodeFreeRegion(uc_struct* uc, uint32_t address, uint32_t size, uint32_t probe_code);

// Forgets every region of `uc`; call before uc_close.
void UnregisterCodeFreeRegions(uc_struct* uc);

}  // namespace emu
