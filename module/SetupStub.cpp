// TEMPORARY placeholder so the tree links before the Setup option publisher lands.
// Delete this file (and its line in module/CMakeLists.txt) once OnSetupTrigger exists.
#include "module/Module.h"

EFI_STATUS EFIAPI OnSetupTrigger(const EFI_PEI_SERVICES**, EFI_PEI_NOTIFY_DESCRIPTOR*, VOID*) {
  return EFI_SUCCESS;
}
