// The shipped firmware image, unchanged, on an emulated 32-bit x86 processor
// whose every bus and processor action is served by a sim::Board.
//
// What the image finds in the emulated machine:
//  - itself at kLoadAddress (not its linked base, so its relocations are
//    proven), writable, with a stack below it; only the image and the
//    service stubs are executable, all other RAM is data (a fetch there
//    stops the run, and stores there may skip unicorn's search for translated
//    code: emu/CodeFreeStores.h, store_path() says whether they do); a store
//    into the image's code sections, the guest's or a service's on its
//    behalf, stops the run;
//  - the board's devices above kRamSize: the SPI controller registers and PCI
//    Express configuration space reach the board's MMIO accessors with the
//    width of the instruction, every other address the board's physical-memory
//    read;
//  - RDTSC, RDMSR, CPUID, PAUSE, IN, OUT, WBINVD, CLFLUSH and MFENCE served at
//    their addresses, found once by decoding the image's code; SIDT runs as
//    the processor runs it, against an IDT base whose lower 4 bytes hold the
//    PEI services pointer;
//  - the counter spin primitive answered at its entry by the board's own loop
//    (the same reads and pauses, at host speed), the ready wait primitive by
//    the board's ready wait (the same commands, stalls and time), and the
//    plain-memory read primitive by one board read of the range, as the host
//    primitives make them; each returns to its caller as its RET would. All
//    three are only a speed-up and are found by the link map: with
//    EmulatorOptions::entry_hooks off (or FLASHPEIM_EMU_ENTRY_HOOKS=0), or for
//    an image loaded without its map, the image's own loops run, and the board
//    prices their accesses, reads and pauses the same;
//  - a PEI services table and the two PPIs it locates built of "INT3; RET"
//    stubs, each of which reaches the board's PEI Foundation with its
//    arguments carried across from guest memory; the same for a runtime
//    services table's ConvertPointer, handed to the device record's
//    ConvertPointers.
// Notifications the image registers are registered with the board's
// Foundation through host descriptors that run the guest callback when the
// Foundation dispatches them.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <initializer_list>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "emu/CodeFreeStores.h"
#include "emu/EmulatorOptions.h"
#include "emu/PeImage.h"
#include "emu/X86Decode.h"
#include "pi/PiPpis.h"
#include "pi/PiRuntimeServices.h"

namespace sim {
class Board;
}

struct uc_struct;

namespace emu {

class EmulationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Emulator {
 public:
  // A fresh copy of the image in a fresh machine on `board` (which must
  // outlive the emulator). Throws EmulationError when unicorn refuses.
  Emulator(std::shared_ptr<const Pe32Module> module, sim::Board& board,
           EmulatorOptions options = {});
  ~Emulator();
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  // Calls FlashPeimEntry as the PEI dispatcher does (null file handle, the
  // guest services pointer), then reaches the board Foundation's dispatch
  // point. Returns the entry's status.
  EFI_STATUS RunEntry();

  // Calls a guest function with the 32-bit cdecl convention and returns EAX.
  // Throws EmulationError, naming the fault and the guest's address, when
  // the guest faults, uses what is not served, or runs away: past
  // `modelled_limit_ns` of the board's time (stretched by as much as the
  // counter runs slower than the P-states say, as the module's stalls are),
  // or through kBlocksWithoutBoard blocks of code or kServicesWithoutBoard
  // service calls without reaching the board.
  uint32_t Call(uint32_t function, std::initializer_list<uint32_t> args,
                uint64_t modelled_limit_ns = kCallLimitNs);
  // A call's default bound: every wait the module makes is bounded, and a
  // boot or one small operation that waits out all of them stays far below.
  static constexpr uint64_t kCallLimitNs = 60'000'000'000ull;  // 60 s
  // The entry and the notification send a handful of commands and wait for
  // nothing but the controller: a healthy boot takes about 11 us of board
  // time, and one whose every command waited out the controller's bounds a
  // few milliseconds. A second of board time cuts short a damaged image that
  // loops through the board there, which at 60 s could take minutes of host
  // time.
  static constexpr uint64_t kStartupCallLimitNs = 1'000'000'000ull;  // 1 s
  // Code the module runs between two board accesses is short: the longest
  // stretch is a copy of a caller's buffer.
  static constexpr uint64_t kBlocksWithoutBoard = uint64_t{1} << 26;
  // The module calls a few PEI services at boot and none in a loop.
  static constexpr uint64_t kServicesWithoutBoard = uint64_t{1} << 14;

  // Guest memory.
  void Read(uint32_t address, void* out, size_t length) const;
  void Write(uint32_t address, const void* data, size_t length);
  [[nodiscard]] uint32_t Read32(uint32_t address) const;
  // Guest memory for call arguments, 16-byte aligned; ResetScratch frees all.
  uint32_t AllocateScratch(uint32_t length);
  void ResetScratch() { scratch_next_ = kScratchBase; }

  // A guest runtime services table whose ConvertPointer reaches `host`'s
  // with a host copy of the guest's pointer (written back when it fits 32
  // bits); the other services are absent (null). Null for a null `host`.
  uint32_t GuestRuntimeServices(EFI_RUNTIME_SERVICES* host);

  [[nodiscard]] const Pe32Module& module() const { return *module_; }
  [[nodiscard]] uint32_t services_pointer() const { return kServicesCell; }
  // The path the guest's stores to its data regions take.
  [[nodiscard]] StorePath store_path() const { return store_path_; }
  // Whether the primitives are served at their entries.
  [[nodiscard]] bool entry_hooks() const { return options_.entry_hooks; }

 private:
  static constexpr uint32_t kRamSize = 0x04000000u;
  static constexpr uint32_t kPcieConfigBase = 0xE0000000u;
  static constexpr uint32_t kPcieConfigSize = 0x10000000u;
  static constexpr uint32_t kIdtBase = 0x00002000u;
  static constexpr uint32_t kServicesCell = 0x00010000u;
  static constexpr uint32_t kServicesTable = 0x00010100u;
  static constexpr uint32_t kStubBase = 0x00011000u;
  static constexpr uint32_t kStopAddress = 0x00011FF0u;
  static constexpr uint32_t kStubPageEnd = 0x00012000u;  // the stubs' page is executable
  static constexpr uint32_t kVariablePpi = 0x00012000u;
  static constexpr uint32_t kPcdPpi = 0x00012100u;
  static constexpr uint32_t kGuestDataBase = 0x00013000u;
  static constexpr uint32_t kGuestDataEnd = 0x00100000u;
  static constexpr uint32_t kStackTop = 0x003FFFF0u;
  static constexpr uint32_t kScratchBase = kLoadAddress + kImageRoom;

  struct SiteHook {
    Emulator* self;
    SpecialSite site;
    uint32_t address;
  };
  // The results of a counter, MSR or CPUID read, served by the board at the
  // instruction and written over what the instruction left once it has run
  // (at the next instruction's address): the instruction runs natively and
  // the guest's flow is never redirected, which would end its translated
  // block and cost a restart of the emulation loop every time.
  struct Pending {
    uint32_t at = 0;  // the next instruction's address; 0 when nothing is pending
    int count = 0;
    int regs[4] = {};
    uint32_t values[4] = {};
  };
  struct NotifyProxy {
    uint32_t guest_descriptor;
    uint32_t guest_notify;
  };

  std::shared_ptr<const Pe32Module> module_;
  sim::Board& board_;
  EmulatorOptions options_;
  uc_struct* uc_ = nullptr;
  uint8_t* ram_ = nullptr;  // guest RAM, [0, kRamSize), as unicorn's backing memory
  // The two MMIO regions above guest RAM, each with the guest address its
  // offsets count from: everything below PCI Express configuration space,
  // and from it to the top of the 4 GiB space.
  std::pair<Emulator*, uint32_t> low_devices_{this, kRamSize};
  std::pair<Emulator*, uint32_t> high_devices_{this, kPcieConfigBase};
  StorePath store_path_ = StorePath::kUnicorn;
  bool running_ = false;
  uint64_t call_end_ns_ = 0;      // the running call's bound on the board's clock
  uint64_t blocks_ = 0;           // blocks run since the guest last reached the board
  uint64_t services_ = 0;         // service calls made since then
  std::exception_ptr exception_;  // thrown inside a hook, rethrown by Call
  std::string error_;
  uint32_t scratch_next_ = kScratchBase;
  uint32_t guest_data_next_ = kGuestDataBase;
  std::deque<SiteHook> site_hooks_;
  std::vector<std::pair<uint32_t, uint32_t>> code_;  // the image's code sections, [begin, end)
  std::deque<std::pair<Emulator*, uint32_t>> result_hooks_;  // at the next instructions
  Pending pending_;
  std::deque<std::vector<EFI_PEI_NOTIFY_DESCRIPTOR>> host_notify_lists_;
  std::deque<EFI_GUID> host_guids_;
  std::unordered_map<const EFI_PEI_NOTIFY_DESCRIPTOR*, NotifyProxy> proxies_;
  std::map<const void*, uint32_t> guest_ppis_;
  std::map<const void*, uint32_t> guest_descriptors_;
  std::vector<uint8_t> physical_buffer_;  // the bytes of ServePhysicalRead and the FIFO runs
  EFI_RUNTIME_SERVICES* host_runtime_ = nullptr;
  uint32_t guest_runtime_ = 0;

  // Emulators alive, so that a notification trampoline finds the one whose
  // descriptor the Foundation hands it.
  static std::vector<Emulator*>& Live();

  // The constructor's steps, in this order.
  void NoteCode();
  void MapMemory();
  void WriteServiceStubs();
  void WriteServiceTables();
  void SetIdt();
  void AddHooks();

  void Fail(std::string message);
  // Whether [address, address + length) meets a code section of the image.
  [[nodiscard]] bool MeetsCode(uint32_t address, uint64_t length) const;
  // Stops the guest when it runs past its call's bound (at a block's start).
  void CheckBound(uint32_t address);
  uint32_t AllocateGuestData(uint32_t length);
  bool TryRead(uint32_t address, void* out, size_t length) const;
  static bool InRam(uint32_t address, size_t length);
  [[nodiscard]] uint32_t Reg(int reg) const;
  void SetReg(int reg, uint32_t value);
  [[nodiscard]] uint32_t Arg(unsigned index) const;  // at a stub or an entry: [esp + 4 + 4*index]
  void ReturnToCaller();  // at a function's entry, as its RET would
  void ReturnTo(uint32_t esp, uint32_t return_address);  // the same, the frame read

  void ServeSite(const SiteHook& hook);
  void Defer(const SiteHook& hook, std::initializer_list<std::pair<int, uint32_t>> results);
  void ApplyPending(uint32_t address);
  void ServeSpin();
  void ServePhysicalRead();
  void ServeFifoLoad();
  void ServeFifoReply();
  void ServeReadyWait();
  void ServeCommandCompletion();
  void ServeInterrupt(uint32_t number);
  void ServeStub(unsigned stub);
  EFI_STATUS ServeLocatePpi();
  EFI_STATUS ServeNotifyPpi();
  EFI_STATUS ServeGetVariable();
  EFI_STATUS ServeSetBool();
  EFI_STATUS ServeConvertPointer();
  uint32_t ToGuestPpi(const void* host_ppi);
  uint32_t ToGuestDescriptor(const EFI_PEI_PPI_DESCRIPTOR* descriptor);
  const EFI_PEI_SERVICES** HostServices(uint32_t guest_services) const;
  EFI_STATUS RunNotification(const NotifyProxy& proxy, void* ppi);
  uint64_t MmioRead(uint32_t address, unsigned size);
  void MmioWrite(uint32_t address, unsigned size, uint64_t value);

  static EFI_STATUS EFIAPI NotifyTrampoline(const EFI_PEI_SERVICES** services,
                                            EFI_PEI_NOTIFY_DESCRIPTOR* descriptor, VOID* ppi);
  friend struct Hooks;
};

}  // namespace emu
