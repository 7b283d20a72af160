// The simulated PEI Foundation: PPI database, notification dispatch, the
// read-only variable PPI and the PCD PPI.
//
// The module holds only C pointers into this object: the services pointer, the
// PPI structures and the descriptors. Each of them lives inside the Impl, which
// stays put for the life of the foundation, and the C entry points find their
// way back to it from the pointer they were called through (the services
// pointer or the PPI's This). SetBool gets no This, so it reaches the
// foundation whose PCD PPI was installed last among those still alive: boards
// nest, and when an inner one goes away the outer one's PCD PPI must work again.
#include "sim/PeiFoundation.h"

#include <cstring>
#include <deque>

namespace sim {
namespace {

// Acts as the PEI core for module code: it keeps installed PPIs, registered notifications,
// variables and PCD flags, and offers them through C function tables. PPIs and notifications meet
// from either side: installing a PPI searches the registered notifications, and registering a
// notification searches the installed PPIs. A callback notification runs at once inside that call,
// while a dispatch one waits in a queue until Dispatch drains it. The public InstallPpi dispatches
// after installing; the C entry point only queues. Descriptors are kept by pointer, so a caller's
// list must stay in place as long as the foundation may use it.
constexpr uint64_t kPeiServicesSignature = 0x5652455320494550ull;  // "PEI SERV"
constexpr uint32_t kPeiServicesRevision = (1u << 16) | 70u;
// Stored right behind the table pointer in ServicesBlock, so that FromServices can tell this
// foundation's services pointer from another.
constexpr uint32_t kBlockMagic = 0x50454946u;
// A descriptor list is walked until its terminate flag; a list that runs this
// long without one is treated as malformed rather than walked off its end.
constexpr size_t kMaxDescriptorsPerList = 256;
constexpr uint32_t kDefaultVariableAttributes = 0x7;  // NV | BS | RT

constexpr EFI_GUID kVariablePpiGuid = EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID_VALUE;
constexpr EFI_GUID kPcdPpiGuid = PCD_PPI_GUID_VALUE;

// Compares by value, since each module usually has its own copy of a GUID. A GUID is 16 bytes
// without padding, so memcmp sees only meaningful bytes.
bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) {
  return std::memcmp(&a, &b, sizeof(EFI_GUID)) == 0;
}

// Copies code units up to the terminator, which is left out. A null name gives an empty string, so
// GetVariable can log the call before it rejects it.
std::u16string NameFrom(const CHAR16* name) {
  std::u16string result;
  if (name != nullptr) {
    for (const CHAR16* c = name; *c != 0; ++c) result.push_back(*c);
  }
  return result;
}

}  // namespace

struct PeiFoundation::Impl {
  // What the services pointer points at: the pointer to the table first, then
  // the way back to this Impl.
  struct ServicesBlock {
    // Must stay the first member: the module gets the address of this field, and FromServices
    // casts that address back to the whole block.
    const EFI_PEI_SERVICES* table;
    uint32_t magic;
    Impl* self;
  };
  struct VariablePpiBlock {
    // Must stay first for the same reason: the This pointer the module passes is cast to
    // VariablePpiBlock to find self.
    EFI_PEI_READ_ONLY_VARIABLE2_PPI ppi;
    Impl* self;
  };
  // Storage for a PPI installed by GUID and pointer alone. The descriptor's Guid points at the
  // guid beside it, so an element must not be copied or moved once filled in.
  struct OwnedPpi {
    EFI_GUID guid;
    EFI_PEI_PPI_DESCRIPTOR descriptor;
  };
  struct Installed {
    const EFI_PEI_PPI_DESCRIPTOR* descriptor;
  };
  struct Registered {
    const EFI_PEI_NOTIFY_DESCRIPTOR* descriptor;
  };
  // One dispatch notification that is due. The PPI pointer is taken when it is queued, so a later
  // Reinstall does not change what this run receives.
  struct Pending {
    const EFI_PEI_NOTIFY_DESCRIPTOR* notify;
    void* ppi;
  };
  struct Variable {
    std::u16string name;
    EFI_GUID guid;
    uint32_t attributes;
    std::vector<uint8_t> data;
  };

  EFI_PEI_SERVICES table{};
  ServicesBlock block{};
  VariablePpiBlock variable_ppi{};
  PCD_PPI pcd_ppi{};
  bool variable_ppi_installed = false;
  bool pcd_ppi_installed = false;

  std::deque<OwnedPpi> owned;  // deque: elements never move once added
  std::vector<Installed> installed;
  std::vector<const EFI_PEI_NOTIFY_DESCRIPTOR*> notifications;
  std::deque<Pending> pending;
  // True while the loop in Dispatch runs; a nested call sees it and leaves the work to that loop.
  bool dispatching = false;
  int notifications_run = 0;
  std::vector<EFI_STATUS> notification_results;
  // Anything but EFI_SUCCESS makes Notify return this status and register nothing.
  EFI_STATUS notify_status = EFI_SUCCESS;

  std::vector<Variable> variables;
  // Given to a variable when it is stored; changing it leaves the variables already stored as they
  // are.
  uint32_t variable_attributes = kDefaultVariableAttributes;
  // Keyed by the low 32 bits of the token. A token that was never set has no entry, which differs
  // from one set to FALSE.
  std::map<uint32_t, uint8_t> pcd;
  EFI_STATUS setbool_status = EFI_SUCCESS;

  std::vector<GetVariableCall> get_variable_calls;
  std::vector<SetBoolCall> set_bool_calls;
  std::vector<LocatePpiCall> locate_calls;

  // Foundations with their PCD PPI installed, the most recent last.
  static inline std::vector<Impl*> pcd_owners;

  // Works because the table pointer is the block's first member, so both share one address. A null
  // pointer or a wrong magic gives null, which the entry points turn into EFI_INVALID_PARAMETER.
  static Impl* FromServices(const EFI_PEI_SERVICES** services) {
    if (services == nullptr) return nullptr;
    auto* block = reinterpret_cast<const ServicesBlock*>(services);
    return block->magic == kBlockMagic ? block->self : nullptr;
  }

  // --- PPI database -------------------------------------------------------

  // Walks a descriptor list to its terminate flag, checking each entry with
  // `valid`. Returns the number of entries, or 0 when the list is malformed.
  template <typename Descriptor, typename Check>
  static size_t ListLength(const Descriptor* list, Check valid) {
    if (list == nullptr) return 0;
    for (size_t i = 0; i < kMaxDescriptorsPerList; ++i) {
      if (!valid(list[i])) return 0;
      // The flag sits on the last real entry, not on an empty one after it: A, then B with the
      // flag, gives 2. The entry is checked first, so a bad last entry still voids the whole list.
      if ((list[i].Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) return i + 1;
    }
    return 0;
  }

  // Adds the PPIs and queues (dispatch) or runs (callback) the notifications
  // that match them. All of the list is installed, or none of it.
  EFI_STATUS Install(const EFI_PEI_PPI_DESCRIPTOR* list) {
    // The whole list is checked before anything is stored, which is what makes the install all or
    // nothing.
    size_t count = ListLength(list, [](const EFI_PEI_PPI_DESCRIPTOR& d) {
      return (d.Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) != 0 && d.Guid != nullptr;
    });
    if (count == 0) return EFI_INVALID_PARAMETER;
    for (size_t i = 0; i < count; ++i) {
      installed.push_back({&list[i]});
      // Announced one by one, so a callback for the first PPI of a list cannot locate the second
      // one yet.
      Announce(list[i]);
    }
    return EFI_SUCCESS;
  }

  // Finds the old PPI by the address of its descriptor, not by its GUID. The new one takes over
  // its slot, so with the same GUID it keeps its instance number in Locate.
  EFI_STATUS Reinstall(const EFI_PEI_PPI_DESCRIPTOR* old_ppi,
                       const EFI_PEI_PPI_DESCRIPTOR* new_ppi) {
    if (old_ppi == nullptr || new_ppi == nullptr || new_ppi->Guid == nullptr ||
        (new_ppi->Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0) {
      return EFI_INVALID_PARAMETER;
    }
    for (auto& entry : installed) {
      if (entry.descriptor == old_ppi) {
        entry.descriptor = new_ppi;
        Announce(*new_ppi);
        // Returning right after Announce matters: a callback may have installed more PPIs and so
        // moved the vector's storage, and neither the loop nor entry is touched again.
        return EFI_SUCCESS;
      }
    }
    return EFI_NOT_FOUND;
  }

  // Goes through the notifications in the order they were registered; one registered twice is due
  // twice.
  void Announce(const EFI_PEI_PPI_DESCRIPTOR& ppi) {
    for (const auto* notify : notifications) {
      if (SameGuid(*notify->Guid, *ppi.Guid)) Due(notify, ppi.Ppi);
    }
  }

  // The two flags are tested separately, so a descriptor with both set is queued and also run now.
  void Due(const EFI_PEI_NOTIFY_DESCRIPTOR* notify, void* ppi) {
    if ((notify->Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH) != 0) {
      pending.push_back({notify, ppi});
    }
    if ((notify->Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK) != 0) {
      Run(notify, ppi);
    }
  }

  // The count goes up before the call and the result is stored after it. If notification A
  // installs a PPI whose callback B runs inside it, the results are therefore in the order B, A. A
  // null Notify function counts as a run that succeeded.
  void Run(const EFI_PEI_NOTIFY_DESCRIPTOR* notify, void* ppi) {
    ++notifications_run;
    EFI_STATUS status = EFI_SUCCESS;
    if (notify->Notify != nullptr) {
      status = notify->Notify(block_pointer(), const_cast<EFI_PEI_NOTIFY_DESCRIPTOR*>(notify), ppi);
    }
    notification_results.push_back(status);
  }

  // Instances count from 0 among the PPIs with this GUID, in install order: with two of them,
  // instance 1 gives the second and instance 2 gives EFI_NOT_FOUND. Either output may be null and
  // is then skipped, and neither is written on failure. Each outcome is logged.
  EFI_STATUS Locate(const EFI_GUID* guid, UINTN instance, EFI_PEI_PPI_DESCRIPTOR** descriptor,
                    void** ppi) {
    if (guid == nullptr) {
      locate_calls.push_back({EFI_GUID{}, instance, EFI_INVALID_PARAMETER});
      return EFI_INVALID_PARAMETER;
    }
    UINTN seen = 0;
    for (const auto& entry : installed) {
      if (!SameGuid(*entry.descriptor->Guid, *guid)) continue;
      // The increment happens on every GUID match, so PPIs with other GUIDs do not use up an
      // instance number.
      if (seen++ != instance) continue;
      if (descriptor != nullptr)
        *descriptor = const_cast<EFI_PEI_PPI_DESCRIPTOR*>(entry.descriptor);
      if (ppi != nullptr) *ppi = entry.descriptor->Ppi;
      locate_calls.push_back({*guid, instance, EFI_SUCCESS});
      return EFI_SUCCESS;
    }
    locate_calls.push_back({*guid, instance, EFI_NOT_FOUND});
    return EFI_NOT_FOUND;
  }

  // Registers the list. Nothing runs here for a dispatch notification: one
  // whose PPI is already installed is queued for the next dispatch point.
  EFI_STATUS Notify(const EFI_PEI_NOTIFY_DESCRIPTOR* list) {
    if (notify_status != EFI_SUCCESS) return notify_status;
    size_t count = ListLength(list, [](const EFI_PEI_NOTIFY_DESCRIPTOR& d) {
      return (d.Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES) != 0 && d.Guid != nullptr;
    });
    if (count == 0) return EFI_INVALID_PARAMETER;
    for (size_t i = 0; i < count; ++i) {
      const EFI_PEI_NOTIFY_DESCRIPTOR* notify = &list[i];
      // Registered before the snapshot is taken, so a PPI that a callback installs during the loop
      // below reaches this notification through Announce. The snapshot does not hold it, so it is
      // not delivered a second time.
      notifications.push_back(notify);
      // Snapshot of the installed list: a callback may install more PPIs.
      std::vector<Installed> now = installed;
      for (const auto& entry : now) {
        if (SameGuid(*entry.descriptor->Guid, *notify->Guid)) Due(notify, entry.descriptor->Ppi);
      }
    }
    return EFI_SUCCESS;
  }

  // Drains the queue in first-in order and returns how many it ran; callbacks run along the way
  // are not counted. Work queued by a running notification is picked up by the same loop.
  int Dispatch() {
    if (dispatching) return 0;  // the outer dispatch loop picks up whatever is queued
    dispatching = true;
    int ran = 0;
    while (!pending.empty()) {
      // Copied and popped before the run, because the notification may add to the queue while it
      // executes.
      Pending next = pending.front();
      pending.pop_front();
      Run(next.notify, next.ppi);
      ++ran;
    }
    dispatching = false;
    return ran;
  }

  const EFI_PEI_SERVICES** block_pointer() { return &block.table; }

  // --- Variable store -----------------------------------------------------

  Variable* FindVariable(const std::u16string& name, const EFI_GUID& guid) {
    for (auto& v : variables) {
      if (v.name == name && SameGuid(v.guid, guid)) return &v;
    }
    return nullptr;
  }
  const Variable* FindVariable(const std::u16string& name, const EFI_GUID& guid) const {
    return const_cast<Impl*>(this)->FindVariable(name, guid);
  }

  // The size check comes before the null-data check, so the usual probe with size 0 and no buffer
  // learns the size needed. For a 4-byte variable, such a call sets the size to 4 and returns
  // EFI_BUFFER_TOO_SMALL; attributes are written only on success. A variable of zero length
  // succeeds even with null data.
  EFI_STATUS GetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes,
                         UINTN* data_size, void* data) {
    GetVariableCall call;
    call.name = NameFrom(name);
    // Taken now because the caller's size is overwritten below, and the log shows both values.
    call.data_size_in = data_size != nullptr ? *data_size : 0;
    EFI_STATUS status = EFI_SUCCESS;
    if (name == nullptr || guid == nullptr || data_size == nullptr) {
      status = EFI_INVALID_PARAMETER;
    } else if (Variable* v = FindVariable(call.name, *guid); v == nullptr) {
      status = EFI_NOT_FOUND;
    } else if (*data_size < v->data.size()) {
      *data_size = v->data.size();
      status = EFI_BUFFER_TOO_SMALL;
    } else if (data == nullptr && !v->data.empty()) {
      status = EFI_INVALID_PARAMETER;
    } else {
      if (!v->data.empty()) std::memcpy(data, v->data.data(), v->data.size());
      *data_size = v->data.size();
      if (attributes != nullptr) *attributes = v->attributes;
    }
    call.data_size_out = data_size != nullptr ? *data_size : 0;
    call.status = status;
    // Every path ends here, so failed calls are logged too.
    get_variable_calls.push_back(std::move(call));
    return status;
  }

  // Names are enumerated in the order the variables were stored; an empty
  // name starts the walk.
  EFI_STATUS NextVariableName(UINTN* name_size, CHAR16* name, EFI_GUID* guid) {
    if (name_size == nullptr || name == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
    size_t next = 0;
    if (name[0] != 0) {
      std::u16string current = NameFrom(name);
      size_t i = 0;
      while (i < variables.size() &&
             !(variables[i].name == current && SameGuid(variables[i].guid, *guid))) {
        ++i;
      }
      if (i == variables.size()) return EFI_NOT_FOUND;
      next = i + 1;
    }
    if (next >= variables.size()) return EFI_NOT_FOUND;
    const Variable& v = variables[next];
    // Sizes are in bytes and include the terminator: a name of 4 characters needs (4 + 1) * 2 =
    // 10. A smaller buffer gets that number back and its name is left as it was, so the caller can
    // retry from the same position.
    UINTN needed = (v.name.size() + 1) * sizeof(CHAR16);
    if (*name_size < needed) {
      *name_size = needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(name, v.name.c_str(), needed);
    *guid = v.guid;
    *name_size = needed;
    return EFI_SUCCESS;
  }

  // --- PCD database -------------------------------------------------------

  // A failing SetBool leaves the database as it was; the call is logged either way.
  EFI_STATUS SetBool(UINTN token, BOOLEAN value) {
    EFI_STATUS status = setbool_status;
    if (status == EFI_SUCCESS) pcd[static_cast<uint32_t>(token)] = value;
    // The log keeps the token as cut to 32 bits, matching the key in the database.
    set_bool_calls.push_back({static_cast<uint32_t>(token), value, status});
    return status;
  }

  // --- C entry points -----------------------------------------------------

  static EFI_STATUS EFIAPI InstallPpiEntry(const EFI_PEI_SERVICES** services,
                                           const EFI_PEI_PPI_DESCRIPTOR* list) {
    Impl* self = FromServices(services);
    return self != nullptr ? self->Install(list) : EFI_INVALID_PARAMETER;
  }
  static EFI_STATUS EFIAPI ReinstallPpiEntry(const EFI_PEI_SERVICES** services,
                                             const EFI_PEI_PPI_DESCRIPTOR* old_ppi,
                                             const EFI_PEI_PPI_DESCRIPTOR* new_ppi) {
    Impl* self = FromServices(services);
    return self != nullptr ? self->Reinstall(old_ppi, new_ppi) : EFI_INVALID_PARAMETER;
  }
  static EFI_STATUS EFIAPI LocatePpiEntry(const EFI_PEI_SERVICES** services, const EFI_GUID* guid,
                                          UINTN instance, EFI_PEI_PPI_DESCRIPTOR** descriptor,
                                          VOID** ppi) {
    Impl* self = FromServices(services);
    return self != nullptr ? self->Locate(guid, instance, descriptor, ppi) : EFI_INVALID_PARAMETER;
  }
  static EFI_STATUS EFIAPI NotifyPpiEntry(const EFI_PEI_SERVICES** services,
                                          const EFI_PEI_NOTIFY_DESCRIPTOR* list) {
    Impl* self = FromServices(services);
    return self != nullptr ? self->Notify(list) : EFI_INVALID_PARAMETER;
  }
  static EFI_STATUS EFIAPI GetVariableEntry(const EFI_PEI_READ_ONLY_VARIABLE2_PPI* This,
                                            const CHAR16* name, const EFI_GUID* guid,
                                            UINT32* attributes, UINTN* data_size, VOID* data) {
    // Only null is refused here; any other This must be the one inside a live foundation, since
    // self is read straight from behind it.
    if (This == nullptr) return EFI_INVALID_PARAMETER;
    Impl* self = reinterpret_cast<const VariablePpiBlock*>(This)->self;
    return self->GetVariable(name, guid, attributes, data_size, data);
  }
  static EFI_STATUS EFIAPI NextVariableNameEntry(const EFI_PEI_READ_ONLY_VARIABLE2_PPI* This,
                                                 UINTN* name_size, CHAR16* name, EFI_GUID* guid) {
    if (This == nullptr) return EFI_INVALID_PARAMETER;
    Impl* self = reinterpret_cast<const VariablePpiBlock*>(This)->self;
    return self->NextVariableName(name_size, name, guid);
  }
  // With no foundation in the list the call gives EFI_NOT_READY and is logged nowhere.
  static EFI_STATUS EFIAPI SetBoolEntry(UINTN token, BOOLEAN value) {
    return pcd_owners.empty() ? EFI_NOT_READY : pcd_owners.back()->SetBool(token, value);
  }
};

// The tables point into the Impl itself, which is why it lives on the heap and is never moved.
// Services not set here stay null from the table's initialiser.
PeiFoundation::PeiFoundation() : impl_(new Impl) {
  Impl& d = *impl_;
  d.table.Hdr.Signature = kPeiServicesSignature;
  d.table.Hdr.Revision = kPeiServicesRevision;
  d.table.Hdr.HeaderSize = sizeof(EFI_PEI_SERVICES);
  d.table.InstallPpi = &Impl::InstallPpiEntry;
  d.table.ReInstallPpi = &Impl::ReinstallPpiEntry;
  d.table.LocatePpi = &Impl::LocatePpiEntry;
  d.table.NotifyPpi = &Impl::NotifyPpiEntry;
  d.block.table = &d.table;
  d.block.magic = kBlockMagic;
  d.block.self = &d;
  d.variable_ppi.ppi.GetVariable = &Impl::GetVariableEntry;
  d.variable_ppi.ppi.NextVariableName = &Impl::NextVariableNameEntry;
  d.variable_ppi.self = &d;
  d.pcd_ppi.SetBool = &Impl::SetBoolEntry;
}

PeiFoundation::~PeiFoundation() {
  // Comes before the delete, so that SetBoolEntry cannot reach a freed Impl. If this one was last,
  // the owner before it becomes current again.
  std::erase(Impl::pcd_owners, impl_);
  delete impl_;
}

const EFI_PEI_SERVICES** PeiFoundation::services() { return impl_->block_pointer(); }

EFI_STATUS PeiFoundation::InstallPpi(const EFI_PEI_PPI_DESCRIPTOR* list) {
  EFI_STATUS status = impl_->Install(list);
  // Runs even when the install failed, so notifications queued earlier are drained as well. Called
  // from inside a dispatched notification, it does nothing and the outer loop carries on.
  impl_->Dispatch();
  return status;
}

// Builds a list of one entry, which therefore carries the terminate flag itself. Each call adds
// another instance, even for a GUID already installed.
EFI_STATUS PeiFoundation::InstallPpi(const EFI_GUID& guid, void* ppi) {
  Impl::OwnedPpi& owned = impl_->owned.emplace_back();
  owned.guid = guid;
  owned.descriptor.Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  owned.descriptor.Guid = &owned.guid;
  owned.descriptor.Ppi = ppi;
  return InstallPpi(&owned.descriptor);
}

const std::vector<const EFI_PEI_NOTIFY_DESCRIPTOR*>& PeiFoundation::notifications() const {
  return impl_->notifications;
}

void PeiFoundation::set_notify_status(EFI_STATUS status) { impl_->notify_status = status; }

void PeiFoundation::InstallVariablePpi() {
  if (impl_->variable_ppi_installed) return;
  // Set before the install, so a notification that runs during it already gets the PPI from
  // variable_ppi(), and a nested call does not install it twice.
  impl_->variable_ppi_installed = true;
  InstallPpi(kVariablePpiGuid, &impl_->variable_ppi.ppi);
}

void PeiFoundation::InstallPcdPpi() {
  // Removing and adding again moves this foundation to the end, so a repeated call makes it the
  // target of SetBool without installing the PPI a second time.
  std::erase(Impl::pcd_owners, impl_);
  Impl::pcd_owners.push_back(impl_);
  if (impl_->pcd_ppi_installed) return;
  impl_->pcd_ppi_installed = true;
  InstallPpi(kPcdPpiGuid, &impl_->pcd_ppi);
}

void PeiFoundation::SetVariable(const std::u16string& name, const EFI_GUID& guid,
                                std::vector<uint8_t> data) {
  // Replacing keeps the variable's place in the enumeration order but gives it the current
  // attributes. Empty data stores a variable of zero length; it does not remove it.
  if (Impl::Variable* v = impl_->FindVariable(name, guid)) {
    v->data = std::move(data);
    v->attributes = impl_->variable_attributes;
    return;
  }
  impl_->variables.push_back({name, guid, impl_->variable_attributes, std::move(data)});
}

// Stops at the first match, which is enough because SetVariable keeps one entry per name and GUID.
// An unknown variable is ignored.
void PeiFoundation::RemoveVariable(const std::u16string& name, const EFI_GUID& guid) {
  auto& vars = impl_->variables;
  for (auto it = vars.begin(); it != vars.end(); ++it) {
    if (it->name == name && SameGuid(it->guid, guid)) {
      vars.erase(it);
      return;
    }
  }
}

std::optional<std::vector<uint8_t>> PeiFoundation::GetVariableData(const std::u16string& name,
                                                                   const EFI_GUID& guid) const {
  // Returns a copy, and unlike a read through the PPI it leaves no entry in the log.
  if (const Impl::Variable* v = impl_->FindVariable(name, guid)) return v->data;
  return std::nullopt;
}

void PeiFoundation::set_variable_attributes(uint32_t attributes) {
  impl_->variable_attributes = attributes;
}

const std::map<uint32_t, uint8_t>& PeiFoundation::pcd() const { return impl_->pcd; }

void PeiFoundation::set_setbool_status(EFI_STATUS status) { impl_->setbool_status = status; }

const std::vector<GetVariableCall>& PeiFoundation::get_variable_calls() const {
  return impl_->get_variable_calls;
}

const std::vector<SetBoolCall>& PeiFoundation::set_bool_calls() const {
  return impl_->set_bool_calls;
}

const std::vector<LocatePpiCall>& PeiFoundation::locate_ppi_calls() const {
  return impl_->locate_calls;
}

// Clears the call logs only; the notification count and results, the variables and the PCD values
// stay.
void PeiFoundation::clear_logs() {
  impl_->get_variable_calls.clear();
  impl_->set_bool_calls.clear();
  impl_->locate_calls.clear();
}

int PeiFoundation::notifications_run() const { return impl_->notifications_run; }

const std::vector<EFI_STATUS>& PeiFoundation::notification_results() const {
  return impl_->notification_results;
}

int PeiFoundation::Dispatch() { return impl_->Dispatch(); }

size_t PeiFoundation::pending_notifications() const { return impl_->pending.size(); }

size_t PeiFoundation::ppi_count(const EFI_GUID& guid) const {
  size_t count = 0;
  for (const auto& entry : impl_->installed) {
    if (SameGuid(*entry.descriptor->Guid, guid)) ++count;
  }
  return count;
}

void* PeiFoundation::FindPpi(const EFI_GUID& guid, size_t instance) const {
  for (const auto& entry : impl_->installed) {
    // The countdown happens only on a GUID match, because && skips it otherwise. For instance 1,
    // the first match lowers it to 0 and the second is returned. Unlike Locate, this is not
    // logged.
    if (SameGuid(*entry.descriptor->Guid, guid) && instance-- == 0) return entry.descriptor->Ppi;
  }
  return nullptr;
}

const EFI_PEI_READ_ONLY_VARIABLE2_PPI* PeiFoundation::variable_ppi() const {
  return impl_->variable_ppi_installed ? &impl_->variable_ppi.ppi : nullptr;
}

const PCD_PPI* PeiFoundation::pcd_ppi() const {
  return impl_->pcd_ppi_installed ? &impl_->pcd_ppi : nullptr;
}

}  // namespace sim
