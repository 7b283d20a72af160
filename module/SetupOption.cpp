// The Setup option publisher: when the trigger PPI is installed, carries one
// byte of the "Setup" variable across to the Boolean dynamic PCD token 231.
//
// It keeps no state between calls and touches none of the flash state. The
// variable PPI is located through the services pointer the notification
// receives; the PCD PPI through the services pointer the platform publishes
// (GetPeiServicesPointer), which on IA32 is the value stored below the IDT base.
#include "module/Module.h"
#include "platform/Primitives.h"

// Every global is constant-initialised: the image has no C runtime to run
// constructors.
constinit SETUP_HOOK_FN gSetupHookList[SETUP_HOOK_LIST_LENGTH] = {nullptr};

constinit EFI_GUID gSetupVariableGuid = {
    0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};

constinit const CHAR16 gSetupVariableName[6] = u"Setup";

static constexpr EFI_GUID kReadOnlyVariable2PpiGuid = EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID_VALUE;
static constexpr EFI_GUID kPcdPpiGuid = PCD_PPI_GUID_VALUE;

// The value both Setup bytes take when the variable cannot be read.
#define SETUP_BYTE_DEFAULT 1u

// The hooks get the bytes that will be published and, when the variable was
// read, its data; a hook may change SetupBytes before they are published.
VOID RunSetupHooks(const EFI_PEI_SERVICES** PeiServices, UINT8* SetupBytes, UINT8* SetupBuffer) {
  for (UINT32 Index = 0; Index < SETUP_HOOK_LIST_LENGTH && gSetupHookList[Index] != nullptr;
       Index++) {
    gSetupHookList[Index](PeiServices, SetupBytes, SetupBuffer, 1);
  }
}

// Fills SetupBytes with bytes 237 and 238 of the "Setup" variable, or with the
// defaults 1 and 1 when it cannot be read, then runs the hooks. The buffer is
// deliberately not cleared: only bytes GetVariable reported as written are
// ever taken from it.
VOID ReadSetupBytes(const EFI_PEI_SERVICES** PeiServices, UINT8* SetupBytes) {
  UINT8 SetupBuffer[SETUP_VARIABLE_MAX_SIZE];
  EFI_PEI_READ_ONLY_VARIABLE2_PPI* VariablePpi = nullptr;

  EFI_STATUS Status =
      (*PeiServices)
          ->LocatePpi(PeiServices, &kReadOnlyVariable2PpiGuid, 0, nullptr, (VOID**)&VariablePpi);
  // A PPI reported found but null cannot be called; it counts as absent.
  if (!EFI_ERROR(Status) && VariablePpi != nullptr) {
    UINTN DataSize = SETUP_VARIABLE_MAX_SIZE;
    Status = VariablePpi->GetVariable(VariablePpi, gSetupVariableName, &gSetupVariableGuid, nullptr,
                                      &DataSize, SetupBuffer);
    // A variable too short to hold byte 238 leaves the bytes taken below as
    // uninitialised stack. Such a variable is treated as unreadable: the
    // defaults are published and the hooks see no buffer (they could not tell
    // how much of it is variable data).
    if (!EFI_ERROR(Status) && DataSize > SETUP_BYTE_OFFSET_1) {
      SetupBytes[0] = SetupBuffer[SETUP_BYTE_OFFSET_0];
      SetupBytes[1] = SetupBuffer[SETUP_BYTE_OFFSET_1];
      RunSetupHooks(PeiServices, SetupBytes, SetupBuffer);
      return;
    }
  }

  SetupBytes[0] = SETUP_BYTE_DEFAULT;
  SetupBytes[1] = SETUP_BYTE_DEFAULT;
  RunSetupHooks(PeiServices, SetupBytes, nullptr);
}

// Returns the PCD PPI, or null when it cannot be found: a failed LocatePpi
// leaves no pointer worth returning, so the failure is folded into null here
// and the caller skips the PCD rather than calling through garbage.
PCD_PPI* GetPcdPpi(VOID) {
  const EFI_PEI_SERVICES** PeiServices = GetPeiServicesPointer();
  if (PeiServices == nullptr || *PeiServices == nullptr) {
    return nullptr;
  }
  PCD_PPI* PcdPpi = nullptr;
  EFI_STATUS Status =
      (*PeiServices)->LocatePpi(PeiServices, &kPcdPpiGuid, 0, nullptr, (VOID**)&PcdPpi);
  if (EFI_ERROR(Status)) {
    return nullptr;
  }
  return PcdPpi;
}

// The trigger notification. Publishes SetupBytes[1] as it stands after the
// hooks, unfolded (any byte value is handed over). Returns success on every
// path: the PCD's status is not the notification's concern, and a missing PCD
// PPI simply means there is nowhere to publish.
EFI_STATUS EFIAPI OnSetupTrigger(const EFI_PEI_SERVICES** PeiServices, EFI_PEI_NOTIFY_DESCRIPTOR*,
                                 VOID*) {
  UINT8 SetupBytes[2];
  ReadSetupBytes(PeiServices, SetupBytes);

  PCD_PPI* PcdPpi = GetPcdPpi();
  if (PcdPpi != nullptr) {
    PcdPpi->SetBool(SETUP_OPTION_PCD_TOKEN, SetupBytes[1]);
  }
  return EFI_SUCCESS;
}
