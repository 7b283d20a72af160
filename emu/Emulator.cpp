// The emulated machine: its memory map, the image in it, the hooks that
// reach the board, guest memory and guest calls. The served instructions and
// devices are in Instructions.cpp, the PEI service stubs in ServiceStubs.cpp.
#include "emu/Emulator.h"

#include <sys/mman.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <utility>

#include "sim/Board.h"

namespace emu {

// ---- Hooks: unicorn's C callbacks back into the emulator ------------------

struct Hooks {
  // No exception may cross unicorn's C frames: one thrown by the board (power
  // loss) or by a guest access stops the emulation and is rethrown by Call.
  template <typename F>
  static void Guarded(Emulator* self, F&& f) {
    self->blocks_ = 0;
    self->services_ = 0;
    try {
      f();
    } catch (...) {
      if (!self->exception_) self->exception_ = std::current_exception();
      uc_emu_stop(self->uc_);
    }
  }
  static void Site(uc_engine*, uint64_t, uint32_t, void* user) {
    auto* hook = static_cast<Emulator::SiteHook*>(user);
    Guarded(hook->self, [&] { hook->self->ServeSite(*hook); });
  }
  static void Result(uc_engine*, uint64_t, uint32_t, void* user) {
    auto* hook = static_cast<std::pair<Emulator*, uint32_t>*>(user);
    Guarded(hook->first, [&] { hook->first->ApplyPending(hook->second); });
  }
  // A primitive served at its entry: what was pending from the instruction
  // before is applied, then the board answers the whole routine.
  template <void (Emulator::*Serve)()>
  static void Entry(uc_engine*, uint64_t address, uint32_t, void* user) {
    auto* self = static_cast<Emulator*>(user);
    Guarded(self, [&] {
      self->ApplyPending(static_cast<uint32_t>(address));
      (self->*Serve)();
    });
  }
  static void Block(uc_engine*, uint64_t address, uint32_t, void* user) {
    static_cast<Emulator*>(user)->CheckBound(static_cast<uint32_t>(address));
  }
  // A service call (the stubs' INT3) is no board access: it leaves the count
  // of blocks as it was, and counts itself, so that a guest calling services
  // in a loop, whose modelled time never moves, is stopped too.
  static void Interrupt(uc_engine*, uint32_t number, void* user) {
    auto* self = static_cast<Emulator*>(user);
    const uint64_t blocks = self->blocks_;
    const uint64_t services = self->services_ + 1;
    if (services > Emulator::kServicesWithoutBoard)
      return self->Fail("the guest made " + std::to_string(Emulator::kServicesWithoutBoard) +
                        " service calls without reaching the board");
    Guarded(self, [&] { self->ServeInterrupt(number); });
    self->blocks_ = blocks;
    self->services_ = services;
  }
  static bool Unmapped(uc_engine* uc, uc_mem_type type, uint64_t address, int size, int64_t,
                       void* user) {
    auto* self = static_cast<Emulator*>(user);
    uint32_t eip = 0;
    uc_reg_read(uc, UC_X86_REG_EIP, &eip);
    if (type == UC_MEM_FETCH_PROT)
      self->Fail("code fetched from non-executable memory at " + Hex(address) +
                 " (only the image and the service stubs may run)");
    else
      self->Fail("access of " + std::to_string(size) + " bytes at unmapped " + Hex(address) +
                 " from " + Hex(eip));
    return false;
  }
  static void CodeStore(void* user, uint32_t address) {
    auto* self = static_cast<Emulator*>(user);
    if (self->running_) self->Fail("a store to the image's code at " + Hex(address));
  }
  static uint64_t MmioRead(uc_engine*, uint64_t offset, unsigned size, void* user) {
    auto* region = static_cast<std::pair<Emulator*, uint32_t>*>(user);
    uint64_t value = 0;
    Guarded(region->first, [&] {
      value = region->first->MmioRead(static_cast<uint32_t>(region->second + offset), size);
    });
    return value;
  }
  static void MmioWrite(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user) {
    auto* region = static_cast<std::pair<Emulator*, uint32_t>*>(user);
    Guarded(region->first, [&] {
      region->first->MmioWrite(static_cast<uint32_t>(region->second + offset), size, value);
    });
  }
};

namespace {

void Check(uc_err err, const char* what) {
  if (err != UC_ERR_OK)
    throw EmulationError(std::string("unicorn: ") + what + ": " + uc_strerror(err));
}

}  // namespace

std::vector<Emulator*>& Emulator::Live() {
  static std::vector<Emulator*> live;
  return live;
}

// ---- The machine ----------------------------------------------------------

bool EntryHooksEnabled() {
  const char* value = std::getenv(kEntryHooksSwitch);
  return value == nullptr || std::strcmp(value, "0") != 0;
}

Emulator::Emulator(std::shared_ptr<const Pe32Module> module, sim::Board& board,
                   EmulatorOptions options)
    : module_(std::move(module)), board_(board), options_(options) {
  // Guest RAM is this process's memory (zero pages until touched), so that
  // the hooks read guest memory directly instead of through unicorn's
  // address-space walk.
  void* ram = mmap(nullptr, kRamSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (ram == MAP_FAILED) throw EmulationError("no host memory for the guest's RAM");
  ram_ = static_cast<uint8_t*>(ram);
  if (const uc_err err = uc_open(UC_ARCH_X86, UC_MODE_32, &uc_); err != UC_ERR_OK) {
    munmap(ram_, kRamSize);
    Check(err, "open");
  }
  try {
    NoteCode();
    MapMemory();
    const LoadedImage& image = module_->image();
    Write(kLoadAddress, image.memory.data(), image.memory.size());
    WriteServiceStubs();
    WriteServiceTables();
    SetIdt();
    AddHooks();
  } catch (...) {
    UnregisterCodeFreeRegions(uc_);
    uc_close(uc_);
    munmap(ram_, kRamSize);
    throw;
  }
  Live().push_back(this);
}

Emulator::~Emulator() {
  std::erase(Live(), this);
  UnregisterCodeFreeRegions(uc_);
  uc_close(uc_);
  munmap(ram_, kRamSize);
}

// RAM in five regions: only the service stubs' page and the image may be
// executed. The rest (the tables, the stack, the guest data and the call
// arguments) is mapped without execute permission, so that unicorn can never
// hold translated code there and stores to it may skip the search for code
// to invalidate (emu/CodeFreeStores.h), which is set up before any hook, as
// its probes need. Above RAM, the devices.
void Emulator::MapMemory() {
  // The loader refused any image larger than kImageRoom, so the image's
  // pages end at or below the scratch memory, inside RAM.
  static_assert(kImageRoom % 0x1000 == 0 && kScratchBase <= kRamSize);
  const uint32_t image_end =
      kLoadAddress + ((static_cast<uint32_t>(module_->image().memory.size()) + 0xFFFu) & ~0xFFFu);
  const struct {
    uint32_t begin;
    uint32_t end;
    bool code;
  } regions[] = {{0, kStubBase, false},
                 {kStubBase, kStubPageEnd, true},
                 {kStubPageEnd, kLoadAddress, false},
                 {kLoadAddress, image_end, true},
                 {image_end, kRamSize, false}};
  std::vector<CodeFreeRegion> data;
  for (const auto& region : regions) {
    Check(uc_mem_map_ptr(uc_, region.begin, region.end - region.begin,
                         region.code ? UC_PROT_ALL : UC_PROT_READ | UC_PROT_WRITE,
                         ram_ + region.begin),
          "map RAM");
    if (!region.code) data.push_back({region.begin, region.end - region.begin});
  }
  store_path_ = UseCodeFreeStores(uc_, data, kStopAddress - 0x10);
  if (!code_.empty()) {
    const uint32_t low = code_.front().first;
    const uint32_t high = code_.back().second;
    (void)WatchCodeStores(uc_, {low, high - low}, kStopAddress - 0x10, &Hooks::CodeStore, this);
  }
  Check(uc_mmio_map(uc_, kRamSize, kPcieConfigBase - kRamSize, &Hooks::MmioRead, &low_devices_,
                    &Hooks::MmioWrite, &low_devices_),
        "map devices");
  Check(uc_mmio_map(uc_, kPcieConfigBase, 0x100000000ull - kPcieConfigBase, &Hooks::MmioRead,
                    &high_devices_, &Hooks::MmioWrite, &high_devices_),
        "map devices");
}

// The services pointer in the 4 bytes below the IDT base, where the image's
// SIDT finds it.
void Emulator::SetIdt() {
  const uint32_t services = kServicesCell;
  Write(kIdtBase - 4, &services, 4);
  uc_x86_mmr idtr{};
  idtr.base = kIdtBase;
  idtr.limit = 0x7FF;
  Check(uc_reg_write(uc_, UC_X86_REG_IDTR, &idtr), "set IDTR");
}

// A hook at each instruction the board serves (and after each read whose
// results it writes back), at the three primitives served at their entries,
// and for interrupts (the stubs' INT3) and accesses that fault.
void Emulator::AddHooks() {
  uc_hook handle;
  for (const SpecialSite& site : module_->sites()) {
    if (site.kind == SpecialKind::kSidt) continue;  // runs natively against the IDTR
    SiteHook& hook = site_hooks_.emplace_back(SiteHook{this, site, kLoadAddress + site.rva});
    Check(uc_hook_add(uc_, &handle, UC_HOOK_CODE, reinterpret_cast<void*>(&Hooks::Site), &hook,
                      hook.address, hook.address),
          "hook instruction");
    if (site.kind == SpecialKind::kRdtsc || site.kind == SpecialKind::kRdmsr ||
        site.kind == SpecialKind::kCpuid) {
      auto& next = result_hooks_.emplace_back(this, hook.address + site.length);
      Check(uc_hook_add(uc_, &handle, UC_HOOK_CODE, reinterpret_cast<void*>(&Hooks::Result),
                        &next, next.second, next.second),
            "hook the instruction after a read");
    }
  }
  // Without the map these primitives cannot be found, and with the entry
  // hooks off they are not wanted: either way they run as the image's own
  // code (the spin's RDTSC and PAUSE served at their sites, the read's loads
  // as plain-memory reads of the board, the FIFO runs as one-byte device
  // accesses, the completion and ready waits' reads, commands and stalls as
  // the image makes them).
  if (options_.entry_hooks && module_->has_map()) {
    const struct {
      const char* primitive;
      void (*hook)(uc_engine*, uint64_t, uint32_t, void*);
    } entries[] = {
        {"SpinUntilTscAfter", &Hooks::Entry<&Emulator::ServeSpin>},
        {"ReadPhysicalMemory", &Hooks::Entry<&Emulator::ServePhysicalRead>},
        {"MmioWriteBytes", &Hooks::Entry<&Emulator::ServeFifoLoad>},
        {"MmioReadBytes", &Hooks::Entry<&Emulator::ServeFifoReply>},
        {"WaitForPartReady", &Hooks::Entry<&Emulator::ServeReadyWait>},
        {"WaitForCommandCompletion", &Hooks::Entry<&Emulator::ServeCommandCompletion>},
    };
    for (const auto& entry : entries) {
      const uint32_t address = module_->Address(entry.primitive);
      Check(uc_hook_add(uc_, &handle, UC_HOOK_CODE, reinterpret_cast<void*>(entry.hook), this,
                        address, address),
            (std::string("hook the entry of ") + entry.primitive).c_str());
    }
  }
  Check(uc_hook_add(uc_, &handle, UC_HOOK_BLOCK, reinterpret_cast<void*>(&Hooks::Block), this,
                    kLoadAddress, kLoadAddress + kImageRoom - 1),
        "hook the image's blocks");
  Check(uc_hook_add(uc_, &handle, UC_HOOK_INTR, reinterpret_cast<void*>(&Hooks::Interrupt), this,
                    1, 0),
        "hook interrupts");
  Check(uc_hook_add(uc_, &handle, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&Hooks::Unmapped),
                    this, 1, 0),
        "hook unmapped memory");
}

// The image's code sections, in address order. The image never writes its
// code. A damaged one that does (a runaway copy over it, a stray pointer)
// would have unicorn translate whatever it wrote, and this unicorn aborts the
// process on some byte sequences it cannot translate (emu/X86Decode.cpp)
// instead of raising the processor's exception. So a store there stops the
// run: the guest's own, watched as unicorn looks for translated code to
// invalidate (emu/CodeFreeStores.h; the store lands, and the run stops before
// the next block is translated), and a service's, refused in Write.
void Emulator::NoteCode() {
  for (const PeSection& section : module_->image().sections) {
    const uint32_t size = section.virtual_size != 0 ? section.virtual_size : section.raw_size;
    if (section.executable && size != 0)
      code_.emplace_back(kLoadAddress + section.rva, kLoadAddress + section.rva + size);
  }
  std::sort(code_.begin(), code_.end());
}

bool Emulator::MeetsCode(uint32_t address, uint64_t length) const {
  return std::any_of(code_.begin(), code_.end(), [&](const auto& range) {
    return address < range.second && uint64_t{address} + length > range.first;
  });
}

void Emulator::CheckBound(uint32_t address) {
  const uint64_t limit = options_.blocks_without_board_cap != 0
                             ? std::min(kBlocksWithoutBoard, options_.blocks_without_board_cap)
                             : kBlocksWithoutBoard;
  if (++blocks_ > limit)
    return Fail("the guest ran " + std::to_string(limit) +
                " blocks of code without reaching the board, at " + Hex(address));
  if (board_.clock().now_ns() > call_end_ns_)
    Fail("the guest ran past its call's bound of modelled time, at " + Hex(address));
}

void Emulator::Fail(std::string message) {
  if (error_.empty()) error_ = std::move(message);
  uc_emu_stop(uc_);
}

uint32_t Emulator::Reg(int reg) const {
  uint32_t value = 0;
  uc_reg_read(uc_, reg, &value);
  return value;
}

void Emulator::SetReg(int reg, uint32_t value) { uc_reg_write(uc_, reg, &value); }

bool Emulator::InRam(uint32_t address, size_t length) {
  return length <= kRamSize && address <= kRamSize - length;
}

void Emulator::Read(uint32_t address, void* out, size_t length) const {
  if (length == 0) return;  // `out` may be an empty buffer's null
  if (InRam(address, length)) {
    std::memcpy(out, ram_ + address, length);
    return;
  }
  if (length != 0 && uc_mem_read(uc_, address, out, length) != UC_ERR_OK)
    throw EmulationError("guest memory " + Hex(address) + "+" + std::to_string(length) +
                         " cannot be read");
}

bool Emulator::TryRead(uint32_t address, void* out, size_t length) const {
  if (length == 0) return true;
  if (InRam(address, length)) {
    std::memcpy(out, ram_ + address, length);
    return true;
  }
  return length == 0 || uc_mem_read(uc_, address, out, length) == UC_ERR_OK;
}

void Emulator::Write(uint32_t address, const void* data, size_t length) {
  // A service writing where the guest pointed it (a damaged image's
  // pointer) never writes the image's code (NoteCode says why).
  if (running_ && MeetsCode(address, length))
    throw EmulationError("a service was asked to write " + std::to_string(length) +
                         " bytes to the image's code at " + Hex(address));
  if (length != 0 && uc_mem_write(uc_, address, data, length) != UC_ERR_OK)
    throw EmulationError("guest memory " + Hex(address) + "+" + std::to_string(length) +
                         " cannot be written");
}

uint32_t Emulator::Read32(uint32_t address) const {
  uint32_t value = 0;
  Read(address, &value, 4);
  return value;
}

uint32_t Emulator::AllocateScratch(uint32_t length) {
  const uint32_t at = scratch_next_;
  const uint64_t next = (uint64_t{at} + length + 15) & ~uint64_t{15};
  if (next > kRamSize)
    throw EmulationError("call arguments of " + std::to_string(length) +
                         " bytes do not fit the emulator's scratch memory");
  scratch_next_ = static_cast<uint32_t>(next);
  return at;
}

uint32_t Emulator::AllocateGuestData(uint32_t length) {
  const uint32_t at = guest_data_next_;
  const uint32_t next = (at + length + 15) & ~15u;
  if (next > kGuestDataEnd) throw EmulationError("guest data area exhausted");
  guest_data_next_ = next;
  return at;
}

void Emulator::ReturnToCaller() {
  const uint32_t esp = Reg(UC_X86_REG_ESP);
  ReturnTo(esp, Read32(esp));
}

void Emulator::ReturnTo(uint32_t esp, uint32_t return_address) {
  int regs[2] = {UC_X86_REG_ESP, UC_X86_REG_EIP};
  uint32_t values[2] = {esp + 4, return_address};
  void* const pointers[2] = {&values[0], &values[1]};
  uc_reg_write_batch(uc_, regs, pointers, 2);
}

uint32_t Emulator::Arg(unsigned index) const {
  return Read32(Reg(UC_X86_REG_ESP) + 4 + 4 * index);
}

uint32_t Emulator::Call(uint32_t function, std::initializer_list<uint32_t> args,
                        uint64_t modelled_limit_ns) {
  if (running_)
    throw EmulationError("a guest call was made while the guest was running (from inside a "
                         "service call): the emulator cannot nest them");
  uint32_t esp = kStackTop;
  for (auto it = std::rbegin(args); it != std::rend(args); ++it) {
    esp -= 4;
    Write(esp, &*it, 4);
  }
  esp -= 4;
  Write(esp, &kStopAddress, 4);
  SetReg(UC_X86_REG_ESP, esp);
  SetReg(UC_X86_REG_EBP, 0);
  error_.clear();
  exception_ = nullptr;
  pending_ = {};
  if (options_.call_limit_cap_ns != 0)
    modelled_limit_ns = std::min(modelled_limit_ns, options_.call_limit_cap_ns);
  // On a counter slower than the P-states say, each of the module's stalls
  // lasts that many times longer, and so may the call.
  const uint64_t tsc_hz = board_.tsc_hz();
  const uint64_t stretch =
      std::max<uint64_t>(1, tsc_hz == 0 ? 1 : (board_.pstate_hz() + tsc_hz - 1) / tsc_hz);
  const uint64_t limit =
      modelled_limit_ns > ~uint64_t{0} / stretch ? ~uint64_t{0} : modelled_limit_ns * stretch;
  const uint64_t now = board_.clock().now_ns();
  call_end_ns_ = limit > ~uint64_t{0} - now ? ~uint64_t{0} : now + limit;
  blocks_ = 0;
  services_ = 0;
  running_ = true;
  const uc_err err = uc_emu_start(uc_, function, kStopAddress, 0, 0);
  running_ = false;
  const uint32_t eip = Reg(UC_X86_REG_EIP);
  if (exception_) {
    try {
      std::rethrow_exception(std::exchange(exception_, nullptr));
    } catch (const EmulationError& error) {
      throw EmulationError(std::string(error.what()) + " (guest at " + Hex(eip) + ")");
    }
  }
  if (!error_.empty()) throw EmulationError(error_ + " (guest at " + Hex(eip) + ")");
  if (err != UC_ERR_OK)
    throw EmulationError(std::string("the guest stopped at ") + Hex(eip) + ": " +
                         uc_strerror(err));
  if (eip != kStopAddress) throw EmulationError("the guest stopped at " + Hex(eip));
  return Reg(UC_X86_REG_EAX);
}

EFI_STATUS Emulator::RunEntry() {
  const EFI_STATUS status =
      Call(module_->EntryAddress(), {0, kServicesCell}, kStartupCallLimitNs);
  board_.pei().Dispatch();
  return status;
}

}  // namespace emu
