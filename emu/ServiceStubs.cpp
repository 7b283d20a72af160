// The PEI services the image reaches: the guest services table, the variable
// and PCD PPIs and a runtime services table, built of "INT3; RET" stubs, and
// each stub's service, which carries its arguments across from guest memory
// to the board's PEI Foundation and its results back.
#include <unicorn/unicorn.h>

#include <cstring>
#include <string>
#include <vector>

#include "emu/Emulator.h"
#include "engine/Engine.h"
#include "sim/Board.h"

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

}  // namespace

// ---- The tables and their stubs --------------------------------------------

void Emulator::WriteServiceStubs() {
  for (unsigned i = 0; i < kStubCount; ++i) {
    const uint8_t stub[kStubSize] = {0xCC, 0xC3, 0x90, 0x90};  // INT3; RET
    Write(kStubBase + i * kStubSize, stub, kStubSize);
  }
  const uint8_t hlt = 0xF4;
  Write(kStopAddress, &hlt, 1);
}

void Emulator::WriteServiceTables() {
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
}

// An INT3 is a service call only at a stub; any other interrupt, or an INT3
// elsewhere, stops the run with where it happened.
void Emulator::ServeInterrupt(uint32_t number) {
  const uint32_t eip = Reg(UC_X86_REG_EIP);
  if (number != 3) return Fail("interrupt " + std::to_string(number) + " at " + Hex(eip));
  const uint32_t stub = eip - 1;
  if (stub < kStubBase || stub >= kStubBase + kStubCount * kStubSize ||
      (stub - kStubBase) % kStubSize != 0)
    return Fail("INT3 outside the service stubs at " + Hex(stub));
  ServeStub((stub - kStubBase) / kStubSize);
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
    // A buffer is the guest's memory: one that runs past RAM (a damaged
    // image's size or pointer) would be copied from the devices above it,
    // byte by byte, gigabytes of them.
    if (!InRam(data_at, size))
      throw EmulationError("GetVariable's buffer of " + std::to_string(size) + " bytes at " +
                           Hex(data_at) + " is not in the guest's RAM");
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
  // The board's Foundation runs the notification, called by whoever
  // installed the PPI (a tool, not the engine): this is the engine's edge too.
  for (Emulator* self : Live()) {
    if (auto it = self->proxies_.find(descriptor); it != self->proxies_.end()) {
      try {
        return self->RunNotification(it->second, ppi);
      } catch (const EmulationError& error) {
        throw engine::EngineFault(error.what());
      }
    }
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
  return Call(proxy.guest_notify, {kServicesCell, proxy.guest_descriptor, ToGuestPpi(ppi)},
              kStartupCallLimitNs);
}

}  // namespace emu
