// A small PEI Foundation for the simulated board: a PPI database, dispatch of
// notifications when a PPI is installed, the read-only variable PPI over a
// variable store, and the PCD PPI over a PCD database.
//
// The services table it hands out is laid out like the real one, so the module
// calls it exactly as it would on the board.
//
// Dispatch points. A dispatch-type notification never runs from inside the
// service call that makes it due (NotifyPpi, or an InstallPpi made through the
// services table by a PEIM); it is queued and runs at the next dispatch point,
// as a PEI dispatcher runs them between PEIMs:
//  - the board-side InstallPpi overloads below are dispatch points: they
//    install, then run everything queued (the new PPI's notifications included);
//  - Dispatch() is one too, for whoever runs a PEIM entry to call once it has
//    returned: a notification registered for a PPI that was already installed
//    runs then.
// Callback-type notifications run at once, inside the call that makes them due.

#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pi/PiPpis.h"

namespace sim {

struct GetVariableCall {
  std::u16string name;
  uint64_t data_size_in = 0;
  uint64_t data_size_out = 0;
  EFI_STATUS status = 0;
};

struct LocatePpiCall {
  EFI_GUID guid{};
  uint64_t instance = 0;
  EFI_STATUS status = 0;
};

struct SetBoolCall {
  uint32_t token = 0;
  uint8_t value = 0;
  EFI_STATUS status = 0;
};

class PeiFoundation {
 public:
  PeiFoundation();
  ~PeiFoundation();
  PeiFoundation(const PeiFoundation&) = delete;
  PeiFoundation& operator=(const PeiFoundation&) = delete;

  // The pointer handed to a PEIM entry point and to notifications.
  const EFI_PEI_SERVICES** services();

  // Installs PPIs (a descriptor list ending with the terminate flag) and runs
  // the dispatch notifications registered for them, as the dispatcher would.
  EFI_STATUS InstallPpi(const EFI_PEI_PPI_DESCRIPTOR* list);
  // Installs a PPI built by the board (descriptor kept alive by the foundation).
  EFI_STATUS InstallPpi(const EFI_GUID& guid, void* ppi);

  // Notifications registered through NotifyPpi, in registration order.
  [[nodiscard]] const std::vector<const EFI_PEI_NOTIFY_DESCRIPTOR*>& notifications() const;
  // Makes the next NotifyPpi calls fail with `status` (nothing is registered).
  void set_notify_status(EFI_STATUS status);

  // Board PPIs.
  void InstallVariablePpi();
  void InstallPcdPpi();

  // Variable store: name and vendor GUID to data.
  void SetVariable(const std::u16string& name, const EFI_GUID& guid, std::vector<uint8_t> data);
  void RemoveVariable(const std::u16string& name, const EFI_GUID& guid);

  // PCD database: values set through SetBool, and a status SetBool answers with.
  [[nodiscard]] const std::map<uint32_t, uint8_t>& pcd() const;
  void set_setbool_status(EFI_STATUS status);

  [[nodiscard]] const std::vector<GetVariableCall>& get_variable_calls() const;
  [[nodiscard]] const std::vector<SetBoolCall>& set_bool_calls() const;
  [[nodiscard]] int notifications_run() const;
  // The status each notification returned, in the order they ran.
  [[nodiscard]] const std::vector<EFI_STATUS>& notification_results() const;

  // A dispatch point: runs every queued dispatch notification, in the order
  // they became due, until none is left. Returns how many ran.
  int Dispatch();
  // Dispatch notifications due but not yet run.
  [[nodiscard]] size_t pending_notifications() const;

  // Installed PPIs with this GUID, and the PPI of the given instance (null when
  // there is none).
  [[nodiscard]] size_t ppi_count(const EFI_GUID& guid) const;
  [[nodiscard]] void* FindPpi(const EFI_GUID& guid, size_t instance = 0) const;

  // The variable store's data for a variable, if it is there.
  [[nodiscard]] std::optional<std::vector<uint8_t>> GetVariableData(const std::u16string& name,
                                                                    const EFI_GUID& guid) const;
  // Attributes reported by GetVariable for variables stored from now on.
  void set_variable_attributes(uint32_t attributes);

  // Logs of the services and PPI calls the module made.
  [[nodiscard]] const std::vector<LocatePpiCall>& locate_ppi_calls() const;
  void clear_logs();

  // The board PPIs as installed (null until installed).
  [[nodiscard]] const EFI_PEI_READ_ONLY_VARIABLE2_PPI* variable_ppi() const;
  [[nodiscard]] const PCD_PPI* pcd_ppi() const;

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace sim
