// The processor instructions the board serves in the image's code, the three
// primitives served at their entries (the counter spin, the ready wait, the
// plain-memory read), and the device regions above guest RAM.
#include <unicorn/unicorn.h>

#include <algorithm>
#include <string>

#include "emu/Emulator.h"
#include "sim/Board.h"
#include "sim/SpiController.h"

namespace emu {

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
  const uint64_t target = frame[1] | uint64_t{frame[2]} << 32;
  // A target past the call's bound (a damaged image's) is a runaway: the
  // loop would spin that long, or for ever.
  const uint64_t now_tsc = board_.tsc_now();
  if (target >= now_tsc) {
    const uint64_t now = board_.clock().now_ns();
    const double room_ticks = static_cast<double>(call_end_ns_ - std::min(call_end_ns_, now)) *
                              static_cast<double>(board_.tsc_hz()) / 1e9;
    if (static_cast<double>(target - now_tsc) > room_ticks)
      return Fail("the counter spin's target " + Hex(target) +
                  " lies past its call's bound of modelled time");
  }
  board_.SpinUntilTscAfter(target);
  ReturnTo(esp, frame[0]);
}

// The completion wait: the board answers it in one step, as for the host
// build. Its reads are at most 256 and its stalls bounded; a stall that a
// damaged counter rate makes long is caught by the call's bound at the next
// block.
void Emulator::ServeCommandCompletion() {
  SetReg(UC_X86_REG_EAX, board_.WaitForCommandCompletion() ? 1u : 0u);
  ReturnToCaller();
}

// The ready wait: the board answers it in one step, with the commands,
// stalls and clock advance of the image's loop, as it does for the host
// build; *BusyPolls (when given) and EAX are set as the loop sets them, and
// the guest returns as RET would. The loop's reads are bounded, but a damaged
// image's bound may be far past its call's: the board stops at the call's
// bound, and the call fails as the loop's would.
void Emulator::ServeReadyWait() {
  const uint32_t limit = Arg(0);
  // Byte arguments take a whole stack slot, whose upper bytes the caller
  // need not clear.
  const auto first_ready_reads = static_cast<uint8_t>(Arg(1));
  const auto ready_reads_after_busy = static_cast<uint8_t>(Arg(2));
  const uint32_t busy_polls = Arg(3);
  const sim::Board::ReadyWaitResult result =
      board_.WaitForPartReady(limit, first_ready_reads, ready_reads_after_busy, call_end_ns_);
  EFI_STATUS status = EFI_TIMEOUT;
  switch (result.outcome) {
    case sim::Board::ReadyWait::kReady:
      if (busy_polls != 0) Write(busy_polls, &result.busy_polls, sizeof result.busy_polls);
      status = EFI_SUCCESS;
      break;
    case sim::Board::ReadyWait::kDeviceError:
      status = EFI_DEVICE_ERROR;
      break;
    case sim::Board::ReadyWait::kTimeout:
      break;
    case sim::Board::ReadyWait::kPastDeadline:
      return Fail("the ready wait ran past its call's bound of modelled time");
  }
  SetReg(UC_X86_REG_EAX, status);
  ReturnToCaller();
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
  if (!InRam(destination, length))  // a damaged image's length or pointer
    return Fail("the physical-memory read's destination of " + std::to_string(length) +
                " bytes at " + Hex(destination) + " is not in the guest's RAM");
  physical_buffer_.resize(length);  // kept between calls: no allocation per read
  board_.ReadPhysical(address, physical_buffer_.data(), length);
  Write(destination, physical_buffer_.data(), length);
  ReturnToCaller();
}

// The byte-run register write (a command's FIFO load): the board takes the
// whole run at once, as the host primitive hands it over; the image's loop
// would make the same one-byte writes one MMIO exit at a time.
void Emulator::ServeFifoLoad() {
  const uint32_t address = Arg(0);
  const uint32_t source = Arg(1);
  const uint32_t count = Arg(2);
  if (!InRam(source, count))  // a damaged image's count or pointer
    return Fail("the register write's " + std::to_string(count) + " bytes at " + Hex(source) +
                " are not in the guest's RAM");
  physical_buffer_.resize(count);
  Read(source, physical_buffer_.data(), count);
  board_.MmioWriteBytes(address, physical_buffer_.data(), count);
  ReturnToCaller();
}

// The byte-run register read (a command's reply), the same way round.
void Emulator::ServeFifoReply() {
  const uint32_t address = Arg(0);
  const uint32_t destination = Arg(1);
  const uint32_t count = Arg(2);
  if (!InRam(destination, count))
    return Fail("the register read's destination of " + std::to_string(count) + " bytes at " +
                Hex(destination) + " is not in the guest's RAM");
  physical_buffer_.resize(count);
  board_.MmioReadBytes(address, physical_buffer_.data(), count);
  Write(destination, physical_buffer_.data(), count);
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

}  // namespace emu
