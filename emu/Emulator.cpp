// The emulated machine: memory layout, hooks and the PEI service stubs.
#include "emu/Emulator.h"

#include <sys/mman.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

#include "emu/CodeFreeStores.h"
#include "sim/Board.h"
#include "sim/SpiController.h"

namespace emu {
namespace {

constexpr size_t kMaxDescriptors = 256;  // a list without a terminator is not walked further
constexpr size_t kMaxNameChars = 4096;

// Stub numbers: the 28 services of the PEI services table, then the variable
// PPI's two members, then the PCD PPI's 31, then the runtime's ConvertPointer.
constexpr unsigned kServiceCount = 28;
constexpr unsigned kLocatePpiStub = 2;
constexpr unsigned kNotifyPpiStub = 3;
constexpr unsigned kGetVariableStub = kServiceCount;
constexpr unsigned kVariableStubCount = 2;
constexpr unsigned kPcdFirstStub = kServiceCount + kVariableStubCount;
constexpr unsigned kPcdStubCount = 31;
constexpr unsigned kSetBoolStub = kPcdFirstStub + 20;
constexpr unsigned kConvertPointerStub = kPcdFirstStub + kPcdStubCount;
constexpr unsigned kStubCount = kConvertPointerStub + 1;
constexpr unsigned kRuntimeServiceCount = 14;  // slots of the runtime services table
constexpr unsigned kConvertPointerSlot = 5;
constexpr uint32_t kStubSize = 4;

// A service table as the IA32 image sees it: the host table's signature and
// revision in a 24-byte header sized for `slots` 32-bit pointers, which
// follow it zeroed.
std::vector<uint32_t> GuestTable(const EFI_TABLE_HEADER& host, unsigned slots) {
  std::vector<uint32_t> table(6 + slots, 0);
  std::memcpy(table.data(), &host.Signature, 8);
  table[2] = host.Revision;
  table[3] = 24 + slots * 4;
  return table;
}

std::vector<uint8_t> ReadFile(const std::string& path, const char* what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ImageError(std::string("cannot open the ") + what + " " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}


}  // namespace

// ---- The image ------------------------------------------------------------

std::shared_ptr<const Pe32Module> Pe32Module::Load(const std::string& image_path,
                                                   std::string map_path) {
  if (map_path.empty()) {
    const auto slash = image_path.find_last_of('/');
    const auto dot = image_path.find_last_of('.');
    map_path = (dot != std::string::npos && (slash == std::string::npos || dot > slash))
                   ? image_path.substr(0, dot) + ".map"
                   : image_path + ".map";
  }
  std::vector<uint8_t> file = ReadFile(image_path, "image");
  std::ifstream map_in(map_path);
  if (!map_in)
    throw ImageError("the link map " + map_path +
                     " is missing: the module's globals and entry are found through it");
  const std::string map_text{std::istreambuf_iterator<char>(map_in),
                             std::istreambuf_iterator<char>()};
  return FromBytes(std::move(file), map_text);
}

std::shared_ptr<const Pe32Module> Pe32Module::FromBytes(std::vector<uint8_t> file,
                                                        const std::string& map_text) {
  auto module = std::make_shared<Pe32Module>();
  module->image_ = LoadPe32(file, kLoadAddress, kImageRoom);
  module->map_ = ParseLinkMap(map_text);
  CheckMapMatchesImage(module->map_, module->image_);
  module->sha256_ = Sha256Hex(file);
  std::vector<uint32_t> restarts;
  for (const auto& [name, rva] : module->map_.symbols) restarts.push_back(rva);
  for (const PeSection& section : module->image_.sections) {
    if (!section.executable) continue;
    const uint32_t length = section.virtual_size != 0 ? std::min(section.virtual_size,
                                                                 section.raw_size)
                                                      : section.raw_size;
    auto found = FindSpecialInstructions(module->image_.memory, section.rva,
                                         section.rva + length, restarts);
    module->sites_.insert(module->sites_.end(), found.begin(), found.end());
  }
  return module;
}

// ---- Hooks: unicorn's C callbacks back into the emulator ------------------

struct Hooks {
  // No exception may cross unicorn's C frames: one thrown by the board (power
  // loss) or by a guest access stops the emulation and is rethrown by Call.
  template <typename F>
  static void Guarded(Emulator* self, F&& f) {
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
  static void Spin(uc_engine*, uint64_t address, uint32_t, void* user) {
    auto* self = static_cast<Emulator*>(user);
    Guarded(self, [&] {
      self->ApplyPending(static_cast<uint32_t>(address));
      self->ServeSpin();
    });
  }
  static void PhysicalRead(uc_engine*, uint64_t address, uint32_t, void* user) {
    auto* self = static_cast<Emulator*>(user);
    Guarded(self, [&] {
      self->ApplyPending(static_cast<uint32_t>(address));
      self->ServePhysicalRead();
    });
  }
  static void Interrupt(uc_engine*, uint32_t number, void* user) {
    auto* self = static_cast<Emulator*>(user);
    const uint32_t eip = self->Reg(UC_X86_REG_EIP);
    if (number != 3) return self->Fail("interrupt " + std::to_string(number) + " at " + Hex(eip));
    const uint32_t stub = eip - 1;
    if (stub < Emulator::kStubBase || stub >= Emulator::kStubBase + kStubCount * kStubSize ||
        (stub - Emulator::kStubBase) % kStubSize != 0)
      return self->Fail("INT3 outside the service stubs at " + Hex(stub));
    Guarded(self, [&] { self->ServeStub((stub - Emulator::kStubBase) / kStubSize); });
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

// Emulators alive, so that a notification trampoline finds the one whose
// descriptor the Foundation hands it.
std::vector<Emulator*>& Live() {
  static std::vector<Emulator*> live;
  return live;
}

void Check(uc_err err, const char* what) {
  if (err != UC_ERR_OK)
    throw EmulationError(std::string("unicorn: ") + what + ": " + uc_strerror(err));
}

}  // namespace

// ---- The machine ----------------------------------------------------------

Emulator::Emulator(std::shared_ptr<const Pe32Module> module, sim::Board& board)
    : module_(std::move(module)), board_(board) {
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
    // RAM in five regions: only the service stubs' page and the image may
    // be executed. The rest (the tables, the stack, the guest data and the
    // call arguments) is mapped without execute permission, so that unicorn
    // can never hold translated code there and stores to it skip the search
    // for code to invalidate (emu/CodeFreeStores.h).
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
    for (const auto& region : regions) {
      Check(uc_mem_map_ptr(uc_, region.begin, region.end - region.begin,
                           region.code ? UC_PROT_ALL : UC_PROT_READ | UC_PROT_WRITE,
                           ram_ + region.begin),
            "map RAM");
    }
    for (const auto& region : regions) {
      if (!region.code)
        RegisterCodeFreeRegion(uc_, region.begin, region.end - region.begin, kStopAddress - 0x10);
    }
    Check(uc_mmio_map(uc_, kRamSize, kPcieConfigBase - kRamSize, &Hooks::MmioRead, &low_devices_,
                      &Hooks::MmioWrite, &low_devices_),
          "map devices");
    Check(uc_mmio_map(uc_, kPcieConfigBase, 0x100000000ull - kPcieConfigBase, &Hooks::MmioRead,
                      &high_devices_, &Hooks::MmioWrite, &high_devices_),
          "map devices");

    const LoadedImage& image = module_->image();
    Write(kLoadAddress, image.memory.data(), image.memory.size());

    // Service stubs, then the table and the PPIs that point at them.
    for (unsigned i = 0; i < kStubCount; ++i) {
      const uint8_t stub[kStubSize] = {0xCC, 0xC3, 0x90, 0x90};  // INT3; RET
      Write(kStubBase + i * kStubSize, stub, kStubSize);
    }
    const uint8_t hlt = 0xF4;
    Write(kStopAddress, &hlt, 1);
    const EFI_PEI_SERVICES* host_table = *board_.pei().services();
    std::vector<uint32_t> table = GuestTable(host_table->Hdr, kServiceCount);
    for (unsigned i = 0; i < kServiceCount; ++i) table[6 + i] = kStubBase + i * kStubSize;
    Write(kServicesTable, table.data(), table.size() * 4);
    const uint32_t table_address = kServicesTable;
    Write(kServicesCell, &table_address, 4);
    for (unsigned i = 0; i < kVariableStubCount; ++i) {
      const uint32_t stub = kStubBase + (kGetVariableStub + i) * kStubSize;
      Write(kVariablePpi + i * 4, &stub, 4);
    }
    for (unsigned i = 0; i < kPcdStubCount; ++i) {
      const uint32_t stub = kStubBase + (kPcdFirstStub + i) * kStubSize;
      Write(kPcdPpi + i * 4, &stub, 4);
    }
    // The services pointer in the 4 bytes below the IDT base.
    const uint32_t services = kServicesCell;
    Write(kIdtBase - 4, &services, 4);
    uc_x86_mmr idtr{};
    idtr.base = kIdtBase;
    idtr.limit = 0x7FF;
    Check(uc_reg_write(uc_, UC_X86_REG_IDTR, &idtr), "set IDTR");

    uc_hook handle;
    for (const SpecialSite& site : module_->sites()) {
      if (site.kind == SpecialKind::kSidt) continue;  // runs natively against the IDTR above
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
    const uint32_t spin = module_->Address("SpinUntilTscAfter");
    Check(uc_hook_add(uc_, &handle, UC_HOOK_CODE, reinterpret_cast<void*>(&Hooks::Spin), this,
                      spin, spin),
          "hook the counter spin");
    const uint32_t physical = module_->Address("ReadPhysicalMemory");
    Check(uc_hook_add(uc_, &handle, UC_HOOK_CODE, reinterpret_cast<void*>(&Hooks::PhysicalRead),
                      this, physical, physical),
          "hook the physical-memory read");
    Check(uc_hook_add(uc_, &handle, UC_HOOK_INTR, reinterpret_cast<void*>(&Hooks::Interrupt), this,
                      1, 0),
          "hook interrupts");
    Check(uc_hook_add(uc_, &handle, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&Hooks::Unmapped),
                      this, 1, 0),
          "hook unmapped memory");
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
  if (InRam(address, length)) {
    std::memcpy(out, ram_ + address, length);
    return;
  }
  if (length != 0 && uc_mem_read(uc_, address, out, length) != UC_ERR_OK)
    throw EmulationError("guest memory " + Hex(address) + "+" + std::to_string(length) +
                         " cannot be read");
}

bool Emulator::TryRead(uint32_t address, void* out, size_t length) const {
  if (InRam(address, length)) {
    std::memcpy(out, ram_ + address, length);
    return true;
  }
  return length == 0 || uc_mem_read(uc_, address, out, length) == UC_ERR_OK;
}

void Emulator::Write(uint32_t address, const void* data, size_t length) {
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

uint32_t Emulator::Call(uint32_t function, std::initializer_list<uint32_t> args) {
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
  running_ = true;
  const uc_err err = uc_emu_start(uc_, function, kStopAddress, 0, 0);
  running_ = false;
  if (exception_) std::rethrow_exception(std::exchange(exception_, nullptr));
  if (!error_.empty()) throw EmulationError(error_);
  const uint32_t eip = Reg(UC_X86_REG_EIP);
  if (err != UC_ERR_OK)
    throw EmulationError(std::string("the guest stopped at ") + Hex(eip) + ": " +
                         uc_strerror(err));
  if (eip != kStopAddress) throw EmulationError("the guest stopped at " + Hex(eip));
  return Reg(UC_X86_REG_EAX);
}

EFI_STATUS Emulator::RunEntry() {
  const EFI_STATUS status = Call(module_->Address("FlashPeimEntry"), {0, kServicesCell});
  board_.pei().Dispatch();
  return status;
}

// ---- Processor instructions and the counter spin ---------------------------

void Emulator::Defer(const SiteHook& hook,
                     std::initializer_list<std::pair<int, uint32_t>> results) {
  pending_.at = hook.address + hook.site.length;
  pending_.count = 0;
  for (const auto& [reg, value] : results) {
    pending_.regs[pending_.count] = reg;
    pending_.values[pending_.count] = value;
    ++pending_.count;
  }
}

void Emulator::ApplyPending(uint32_t address) {
  if (pending_.at == 0 || pending_.at != address) return;
  void* values[4];
  for (int i = 0; i < pending_.count; ++i) values[i] = &pending_.values[i];
  uc_reg_write_batch(uc_, pending_.regs, values, pending_.count);
  pending_.at = 0;
}

void Emulator::ServeSite(const SiteHook& hook) {
  ApplyPending(hook.address);  // a read just before this instruction
  const SpecialSite& site = hook.site;
  switch (site.kind) {
    // The three reads run natively and their results are overwritten (see
    // Pending): the guest runs at ring 0, where unicorn's RDTSC and RDMSR do
    // not fault (an MSR it does not know reads as 0), and CPUID is served
    // for leaf 1 only.
    case SpecialKind::kRdtsc: {
      const uint64_t tsc = board_.ReadTsc();
      return Defer(hook, {{UC_X86_REG_EAX, static_cast<uint32_t>(tsc)},
                          {UC_X86_REG_EDX, static_cast<uint32_t>(tsc >> 32)}});
    }
    case SpecialKind::kRdmsr: {
      const uint64_t value = board_.ReadMsr(Reg(UC_X86_REG_ECX));
      return Defer(hook, {{UC_X86_REG_EAX, static_cast<uint32_t>(value)},
                          {UC_X86_REG_EDX, static_cast<uint32_t>(value >> 32)}});
    }
    case SpecialKind::kCpuid: {
      const uint32_t leaf = Reg(UC_X86_REG_EAX);
      if (leaf != 1) return Fail("CPUID leaf " + std::to_string(leaf) + " has no board model");
      uint32_t ebx = 0;
      uint32_t edx = 0;
      board_.Cpuid1(&ebx, &edx);
      return Defer(hook, {{UC_X86_REG_EAX, 0}, {UC_X86_REG_EBX, ebx}, {UC_X86_REG_ECX, 0},
                          {UC_X86_REG_EDX, edx}});
    }
    case SpecialKind::kPause:
      board_.Pause();
      break;
    case SpecialKind::kInByteDx:
    case SpecialKind::kInByteImm: {
      const uint16_t port = site.kind == SpecialKind::kInByteDx
                                ? static_cast<uint16_t>(Reg(UC_X86_REG_EDX))
                                : site.imm8;
      const uint8_t value = board_.IoRead8(port);
      SetReg(UC_X86_REG_EAX, (Reg(UC_X86_REG_EAX) & ~0xFFu) | value);
      break;
    }
    case SpecialKind::kOutByteDx:
    case SpecialKind::kOutByteImm: {
      const uint16_t port = site.kind == SpecialKind::kOutByteDx
                                ? static_cast<uint16_t>(Reg(UC_X86_REG_EDX))
                                : site.imm8;
      board_.IoWrite8(port, static_cast<uint8_t>(Reg(UC_X86_REG_EAX)));
      break;
    }
    case SpecialKind::kWbinvd:
      board_.Wbinvd();
      break;
    // The fence and the line flush run natively too: to the emulated
    // processor they are no-ops, and the board has seen them here.
    case SpecialKind::kMfence:
      return board_.Fence();
    case SpecialKind::kClflush: {
      static constexpr int kRegs[8] = {UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX,
                                       UC_X86_REG_EBX, UC_X86_REG_ESP, UC_X86_REG_EBP,
                                       UC_X86_REG_ESI, UC_X86_REG_EDI};
      uint32_t address = static_cast<uint32_t>(site.displacement);
      if (site.base >= 0) address += Reg(kRegs[site.base]);
      if (site.index >= 0) address += Reg(kRegs[site.index]) * site.scale;
      return board_.ClflushLine(address);
    }
    case SpecialKind::kSidt:
      return;
  }
  SetReg(UC_X86_REG_EIP, hook.address + site.length);
}

// The counter spin: the board answers it in one step, with the very reads,
// pauses and clock advance the loop makes, as it does for the host build; the
// guest then returns to its caller as RET would.
void Emulator::ServeSpin() {
  const uint32_t esp = Reg(UC_X86_REG_ESP);
  uint32_t frame[3];  // the return address, then the 64-bit target
  Read(esp, frame, sizeof frame);
  board_.SpinUntilTscAfter(frame[1] | uint64_t{frame[2]} << 32);
  ReturnTo(esp, frame[0]);
}

// The plain-memory read primitive: one board read of the whole range, as the
// host primitive makes it. Per-byte loads would reach the board as many
// one-byte reads, which it prices differently outside the window (one access
// per line, not per byte), and a window that overlaps a device's registers
// would read the device instead of the flash.
void Emulator::ServePhysicalRead() {
  const uint32_t address = Arg(0);
  const uint32_t destination = Arg(1);
  const uint32_t length = Arg(2);
  physical_buffer_.resize(length);  // kept between calls: no allocation per read
  board_.ReadPhysical(address, physical_buffer_.data(), length);
  Write(destination, physical_buffer_.data(), length);
  ReturnToCaller();
}

// ---- Devices --------------------------------------------------------------

uint64_t Emulator::MmioRead(uint32_t address, unsigned size) {
  if (sim::SpiController::Contains(address) || address - kPcieConfigBase < kPcieConfigSize) {
    switch (size) {
      case 1:
        return board_.MmioRead8(address);
      case 2:
        return board_.MmioRead16(address);
      case 4:
        return board_.MmioRead32(address);
      default:
        Fail("a " + std::to_string(size) + "-byte device read at " + Hex(address));
        return 0;
    }
  }
  // Anything else is plain memory: the ROM window through the data cache.
  uint8_t bytes[8] = {};
  board_.ReadPhysical(address, bytes, size);
  uint64_t value = 0;
  for (unsigned i = 0; i < size && i < 8; ++i) value |= uint64_t{bytes[i]} << (8 * i);
  return value;
}

void Emulator::MmioWrite(uint32_t address, unsigned size, uint64_t value) {
  switch (size) {
    case 1:
      return board_.MmioWrite8(address, static_cast<uint8_t>(value));
    case 4:
      return board_.MmioWrite32(address, static_cast<uint32_t>(value));
    default:
      Fail("a " + std::to_string(size) + "-byte write at " + Hex(address) +
           " has no board model");
  }
}

// ---- PEI services ---------------------------------------------------------

const EFI_PEI_SERVICES** Emulator::HostServices(uint32_t guest_services) const {
  return guest_services == kServicesCell ? board_.pei().services() : nullptr;
}

void Emulator::ServeStub(unsigned stub) {
  EFI_STATUS status;
  if (stub == kLocatePpiStub) {
    status = ServeLocatePpi();
  } else if (stub == kNotifyPpiStub) {
    status = ServeNotifyPpi();
  } else if (stub == kGetVariableStub) {
    status = ServeGetVariable();
  } else if (stub == kSetBoolStub) {
    status = ServeSetBool();
  } else if (stub == kConvertPointerStub) {
    status = ServeConvertPointer();
  } else {
    return Fail("the image called a service the emulator does not serve (stub " +
                std::to_string(stub) + ")");
  }
  SetReg(UC_X86_REG_EAX, status);
}

uint32_t Emulator::ToGuestPpi(const void* host_ppi) {
  if (host_ppi == nullptr) return 0;
  if (host_ppi == board_.pei().variable_ppi()) return kVariablePpi;
  if (host_ppi == board_.pei().pcd_ppi()) return kPcdPpi;
  // A PPI the image has no interface for (the trigger PPI): a distinct,
  // zero-filled guest address stands for it.
  auto [it, added] = guest_ppis_.emplace(host_ppi, 0);
  if (added) it->second = AllocateGuestData(16);
  return it->second;
}

uint32_t Emulator::ToGuestDescriptor(const EFI_PEI_PPI_DESCRIPTOR* descriptor) {
  if (descriptor == nullptr) return 0;
  auto [it, added] = guest_descriptors_.emplace(descriptor, 0);
  if (added) {
    const uint32_t at = AllocateGuestData(12 + sizeof(EFI_GUID));
    const uint32_t fields[3] = {static_cast<uint32_t>(descriptor->Flags), at + 12,
                                ToGuestPpi(descriptor->Ppi)};
    Write(at, fields, sizeof fields);
    if (descriptor->Guid != nullptr) Write(at + 12, descriptor->Guid, sizeof(EFI_GUID));
    it->second = at;
  }
  return it->second;
}

EFI_STATUS Emulator::ServeLocatePpi() {
  const EFI_PEI_SERVICES** services = HostServices(Arg(0));
  const uint32_t guid_at = Arg(1);
  const uint32_t instance = Arg(2);
  const uint32_t descriptor_at = Arg(3);
  const uint32_t ppi_at = Arg(4);
  if (services == nullptr) return EFI_INVALID_PARAMETER;
  EFI_GUID guid{};
  if (guid_at != 0) Read(guid_at, &guid, sizeof guid);
  EFI_PEI_PPI_DESCRIPTOR* descriptor = nullptr;
  void* ppi = nullptr;
  const EFI_STATUS status =
      (*services)->LocatePpi(services, guid_at != 0 ? &guid : nullptr, instance,
                             descriptor_at != 0 ? &descriptor : nullptr,
                             ppi_at != 0 ? &ppi : nullptr);
  if (status == EFI_SUCCESS) {
    if (ppi_at != 0) {
      const uint32_t guest = ToGuestPpi(ppi);
      Write(ppi_at, &guest, 4);
    }
    if (descriptor_at != 0) {
      const uint32_t guest = ToGuestDescriptor(descriptor);
      Write(descriptor_at, &guest, 4);
    }
  }
  return status;
}

EFI_STATUS Emulator::ServeNotifyPpi() {
  const EFI_PEI_SERVICES** services = HostServices(Arg(0));
  const uint32_t list_at = Arg(1);
  if (services == nullptr) return EFI_INVALID_PARAMETER;
  if (list_at == 0) return (*services)->NotifyPpi(services, nullptr);
  // The host copy of the list, entry for entry up to its terminator; the
  // Foundation keeps pointers into it, so it lives as long as the emulator.
  auto& list = host_notify_lists_.emplace_back();
  std::vector<NotifyProxy> guests;
  for (size_t i = 0; i < kMaxDescriptors; ++i) {
    uint32_t fields[3];
    const uint32_t at = list_at + static_cast<uint32_t>(i * sizeof fields);
    if (!TryRead(at, fields, sizeof fields)) break;
    EFI_PEI_NOTIFY_DESCRIPTOR host{};
    host.Flags = fields[0];
    if (fields[1] != 0) {
      EFI_GUID& guid = host_guids_.emplace_back();
      if (TryRead(fields[1], &guid, sizeof guid)) host.Guid = &guid;
    }
    host.Notify = fields[2] != 0 ? &Emulator::NotifyTrampoline : nullptr;
    list.push_back(host);
    guests.push_back({at, fields[2]});
    if ((fields[0] & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) break;
  }
  if (list.empty()) return EFI_INVALID_PARAMETER;
  for (size_t i = 0; i < list.size(); ++i) proxies_[&list[i]] = guests[i];
  return (*services)->NotifyPpi(services, list.data());
}

EFI_STATUS Emulator::ServeGetVariable() {
  const uint32_t this_at = Arg(0);
  const uint32_t name_at = Arg(1);
  const uint32_t guid_at = Arg(2);
  const uint32_t attributes_at = Arg(3);
  const uint32_t size_at = Arg(4);
  const uint32_t data_at = Arg(5);
  const EFI_PEI_READ_ONLY_VARIABLE2_PPI* ppi =
      this_at == kVariablePpi ? board_.pei().variable_ppi() : nullptr;
  if (ppi == nullptr) return EFI_INVALID_PARAMETER;

  std::u16string name;
  if (name_at != 0) {
    for (size_t i = 0; i < kMaxNameChars; ++i) {
      char16_t c = 0;
      Read(name_at + static_cast<uint32_t>(2 * i), &c, 2);
      if (c == 0) break;
      name.push_back(c);
    }
  }
  EFI_GUID guid{};
  if (guid_at != 0) Read(guid_at, &guid, sizeof guid);
  UINT32 attributes = 0;
  if (attributes_at != 0) Read(attributes_at, &attributes, 4);
  UINTN size = 0;
  if (size_at != 0) size = Read32(size_at);
  // The guest's buffer as it is, so that bytes the call does not write keep
  // what the guest had there, as they would in place.
  std::vector<uint8_t> data;
  if (data_at != 0) {
    data.resize(size);
    Read(data_at, data.data(), data.size());
  }
  const EFI_STATUS status = ppi->GetVariable(
      ppi, name_at != 0 ? name.c_str() : nullptr, guid_at != 0 ? &guid : nullptr,
      attributes_at != 0 ? &attributes : nullptr, size_at != 0 ? &size : nullptr,
      data_at != 0 ? data.data() : nullptr);
  if (data_at != 0) Write(data_at, data.data(), data.size());
  if (size_at != 0) {
    const uint32_t size32 = static_cast<uint32_t>(size);
    Write(size_at, &size32, 4);
  }
  if (attributes_at != 0) Write(attributes_at, &attributes, 4);
  return status;
}

EFI_STATUS Emulator::ServeSetBool() {
  const PCD_PPI* ppi = board_.pei().pcd_ppi();
  if (ppi == nullptr) return EFI_NOT_READY;
  return ppi->SetBool(Arg(0), static_cast<BOOLEAN>(Arg(1)));
}

uint32_t Emulator::GuestRuntimeServices(EFI_RUNTIME_SERVICES* host) {
  host_runtime_ = host;
  if (host == nullptr) return 0;
  if (guest_runtime_ == 0) guest_runtime_ = AllocateGuestData(24 + kRuntimeServiceCount * 4);
  std::vector<uint32_t> table = GuestTable(host->Hdr, kRuntimeServiceCount);  // this call's header
  table[6 + kConvertPointerSlot] = kStubBase + kConvertPointerStub * kStubSize;
  Write(guest_runtime_, table.data(), table.size() * 4);
  return guest_runtime_;
}

// ConvertPointer(DebugDisposition, Address): the host service converts a host
// copy of the guest's 32-bit pointer and the result goes back to the guest's
// cell, whatever status the service returns (the module leaves the status to
// its caller). A result beyond 32 bits cannot be a pointer of the image: the
// cell keeps its value and the run stops with the reason.
EFI_STATUS Emulator::ServeConvertPointer() {
  const uint32_t disposition = Arg(0);
  const uint32_t address_at = Arg(1);
  if (host_runtime_ == nullptr || host_runtime_->ConvertPointer == nullptr) {
    Fail("the image called ConvertPointer without a runtime services table");
    return EFI_UNSUPPORTED;
  }
  if (address_at == 0) return host_runtime_->ConvertPointer(disposition, nullptr);
  VOID* pointer = reinterpret_cast<VOID*>(static_cast<uintptr_t>(Read32(address_at)));
  const EFI_STATUS status = host_runtime_->ConvertPointer(disposition, &pointer);
  const auto converted = reinterpret_cast<uintptr_t>(pointer);
  if (converted > 0xFFFFFFFFu) {
    Fail("ConvertPointer gave " + Hex(converted) + ", beyond the image's 32-bit pointers");
    return status;
  }
  const uint32_t converted32 = static_cast<uint32_t>(converted);
  Write(address_at, &converted32, 4);
  return status;
}

EFI_STATUS EFIAPI Emulator::NotifyTrampoline(const EFI_PEI_SERVICES**,
                                             EFI_PEI_NOTIFY_DESCRIPTOR* descriptor, VOID* ppi) {
  for (Emulator* self : Live()) {
    if (auto it = self->proxies_.find(descriptor); it != self->proxies_.end())
      return self->RunNotification(it->second, ppi);
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS Emulator::RunNotification(const NotifyProxy& proxy, void* ppi) {
  if (running_) {
    // A callback-type notification made due by a service the guest called:
    // unicorn cannot enter the guest from inside a hook.
    Fail("a notification fell due inside a service call; only dispatch-type notifications, "
         "run at a dispatch point, can be emulated");
    return EFI_UNSUPPORTED;
  }
  return Call(proxy.guest_notify, {kServicesCell, proxy.guest_descriptor, ToGuestPpi(ppi)});
}

}  // namespace emu
