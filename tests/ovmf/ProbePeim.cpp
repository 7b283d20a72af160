// The probe: a PEIM that makes the flash module's run inside real firmware
// visible on QEMU's debug console (port 0x402), for the firmware tests only.
//
// It waits for the variable PPI, the PCD PPI and installed memory. Then it
// replaces both PPIs (LocatePpi, then ReInstallPpi) with wrappers that log the
// calls the flash module makes: GetVariable of "Setup" is answered here with
// the two Setup bytes QEMU hands in through fw_cfg ("opt/flashpeim/setup", byte
// 237 then byte 238); SetBool of token 231 is logged and kept away from this
// firmware's own PCD database, where token 231 is some unrelated PCD. Every
// other call goes on to the platform's PPI unchanged. Last, the probe installs
// the trigger PPI twice, so the PEI Foundation dispatches the module's
// notification twice: the first read of "Setup" gets the whole variable, the
// second a variable of 238 bytes, one too short to hold byte 238. The second
// read lands in a buffer where the first one left byte 238, so a module that
// took the byte regardless of the size would publish the first value again
// rather than its default.
//
// At the end of PEI the probe reports whether the notification published the
// option and ends QEMU through isa-debug-exit (port 0xF4), so a run needs no
// timeout to finish; the exit value says whether SetBool(231) was seen. It
// also logs how much stack the module's notification took down to its
// GetVariable call.
#include <stddef.h>

#include "pi/PiPpis.h"

namespace {

constexpr UINT16 kDebugConsolePort = 0x402;
constexpr UINT16 kDebugExitPort = 0xF4;
constexpr UINT8 kExitSeen = 0x10;     // QEMU exits with (0x10 << 1) | 1 = 33
constexpr UINT8 kExitMissing = 0x11;  // 35
constexpr UINT16 kFwCfgSelectorPort = 0x510;
constexpr UINT16 kFwCfgDataPort = 0x511;
constexpr UINT16 kFwCfgFileDirectory = 0x19;
constexpr char kSetupBytesFile[] = "opt/flashpeim/setup";

constexpr UINTN kSetupVariableSize = 1134;
constexpr UINTN kShortSetupVariableSize = 238;  // holds byte 237, not byte 238
constexpr UINTN kSetupOffset0 = 237;
constexpr UINTN kSetupOffset1 = 238;
constexpr UINTN kSetupPcdToken = 231;
constexpr UINT32 kVariableAttributes = 0x7;  // non-volatile, boot and runtime access

EFI_GUID gVariablePpiGuid = EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID_VALUE;
EFI_GUID gPcdPpiGuid = PCD_PPI_GUID_VALUE;
EFI_GUID gSetupVariableGuid = {
    0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
EFI_GUID gTriggerGuid = {
    0x60DB76A0, 0x5D55, 0x47BB, {0x97, 0x0F, 0x34, 0xD8, 0xD0, 0xBE, 0x36, 0x9E}};
EFI_GUID gEndOfPeiGuid = {
    0x605EA650, 0xC65C, 0x42E1, {0xBA, 0x80, 0x91, 0xA5, 0x2A, 0xB6, 0x18, 0xC6}};

// --- Port I/O and the debug console ------------------------------------------

void Out8(UINT16 Port, UINT8 Value) {
  __asm__ __volatile__("outb %b0, %w1" : : "a"(Value), "Nd"(Port) : "memory");
}

void Out16(UINT16 Port, UINT16 Value) {
  __asm__ __volatile__("outw %w0, %w1" : : "a"(Value), "Nd"(Port) : "memory");
}

UINT8 In8(UINT16 Port) {
  UINT8 Value;
  __asm__ __volatile__("inb %w1, %b0" : "=a"(Value) : "Nd"(Port) : "memory");
  return Value;
}

void Put(const char* Text) {
  while (*Text != '\0') {
    Out8(kDebugConsolePort, static_cast<UINT8>(*Text++));
  }
}

void PutHex(UINT32 Value, UINT32 Digits) {
  for (UINT32 Shift = Digits * 4; Shift != 0; Shift -= 4) {
    Out8(kDebugConsolePort, static_cast<UINT8>("0123456789ABCDEF"[(Value >> (Shift - 4)) & 0xF]));
  }
}

void PutDecimal(UINT32 Value) {
  char Digits[10];
  UINT32 Count = 0;
  do {
    Digits[Count++] = static_cast<char>('0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  while (Count != 0) {
    Out8(kDebugConsolePort, static_cast<UINT8>(Digits[--Count]));
  }
}

void PutStatus(EFI_STATUS Status) {
  Put("0x");
  PutHex(Status, 8);
}

void PutGuid(const EFI_GUID* Guid) {
  PutHex(Guid->Data1, 8);
  Put("-");
  PutHex(Guid->Data2, 4);
  Put("-");
  PutHex(Guid->Data3, 4);
  Put("-");
  for (UINT32 Index = 0; Index < 8; Index++) {
    if (Index == 2) {
      Put("-");
    }
    PutHex(Guid->Data4[Index], 2);
  }
}

// --- The Setup bytes from fw_cfg ------------------------------------------------

UINT32 ReadBigEndian(UINT32 Bytes) {
  UINT32 Value = 0;
  for (UINT32 Index = 0; Index < Bytes; Index++) {
    Value = (Value << 8) | In8(kFwCfgDataPort);
  }
  return Value;
}

// Finds a fw_cfg file by name and selects it for reading; FALSE when absent.
BOOLEAN SelectFwCfgFile(const char* Name) {
  Out16(kFwCfgSelectorPort, kFwCfgFileDirectory);
  UINT32 Count = ReadBigEndian(4);
  for (UINT32 Entry = 0; Entry < Count; Entry++) {
    ReadBigEndian(4);  // size
    UINT16 Select = static_cast<UINT16>(ReadBigEndian(2));
    ReadBigEndian(2);  // reserved
    // The 56 name bytes are read in full to reach the next entry; the name
    // matches when it agrees up to and including its terminating zero.
    BOOLEAN Match = TRUE;
    BOOLEAN Ended = FALSE;
    for (UINT32 Index = 0; Index < 56; Index++) {
      char Byte = static_cast<char>(In8(kFwCfgDataPort));
      if (Ended) {
        continue;
      }
      if (Byte != Name[Index]) {
        Match = FALSE;
      }
      Ended = Name[Index] == '\0';
    }
    if (Match) {
      Out16(kFwCfgSelectorPort, Select);
      return TRUE;
    }
  }
  return FALSE;
}

UINT8 gSetupByte0 = 0;
UINT8 gSetupByte1 = 1;
BOOLEAN gSetBoolSeen = FALSE;
UINT32 gSetupReads = 0;

// Frame addresses for a measure of the module's stack: the Foundation calls
// every notification on the trigger from the same place, so the probe's own
// notification frame stands where the module's starts; the distance down to
// the frame of the GetVariable wrapper is what the module's deepest path
// (the 1134-byte variable buffer) takes.
UINTN gTriggerNotifyFrame = 0;
UINTN gGetVariableFrame = 0;

// --- The wrapped variable PPI ------------------------------------------------

EFI_PEI_READ_ONLY_VARIABLE2_PPI* gPlatformVariablePpi = nullptr;

BOOLEAN IsSetupName(const CHAR16* Name) {
  static const CHAR16 kSetup[] = u"Setup";
  for (UINT32 Index = 0; Index < 6; Index++) {
    if (Name[Index] != kSetup[Index]) {
      return FALSE;
    }
  }
  return TRUE;
}

EFI_STATUS EFIAPI ProbeGetVariable(const EFI_PEI_READ_ONLY_VARIABLE2_PPI*, const CHAR16* Name,
                                   const EFI_GUID* Guid, UINT32* Attributes, UINTN* DataSize,
                                   VOID* Data) {
  if (Name == nullptr || Guid == nullptr || DataSize == nullptr || !IsSetupName(Name) ||
      !GuidsEqual(Guid, &gSetupVariableGuid)) {
    return gPlatformVariablePpi->GetVariable(gPlatformVariablePpi, Name, Guid, Attributes, DataSize,
                                             Data);
  }
  gGetVariableFrame = reinterpret_cast<UINTN>(__builtin_frame_address(0));
  Put("probe: GetVariable(\"Setup\", ");
  PutGuid(Guid);
  Put(", DataSize ");
  PutDecimal(static_cast<UINT32>(*DataSize));
  Put(") = ");
  // The first read gets the whole variable, every later one the short one.
  const UINTN Size = gSetupReads++ == 0 ? kSetupVariableSize : kShortSetupVariableSize;
  EFI_STATUS Status = EFI_SUCCESS;
  if (*DataSize < Size || Data == nullptr) {
    Status = EFI_BUFFER_TOO_SMALL;
  } else {
    // Only the variable's own bytes are written, as a variable store does.
    UINT8* Bytes = static_cast<UINT8*>(Data);
    for (UINTN Index = 0; Index < Size; Index++) {
      Bytes[Index] = 0;
    }
    Bytes[kSetupOffset0] = gSetupByte0;
    if (Size > kSetupOffset1) {
      Bytes[kSetupOffset1] = gSetupByte1;
    }
    if (Attributes != nullptr) {
      *Attributes = kVariableAttributes;
    }
  }
  *DataSize = Size;
  PutStatus(Status);
  Put(", ");
  PutDecimal(static_cast<UINT32>(Size));
  Put(" bytes\n");
  return Status;
}

EFI_STATUS EFIAPI ProbeNextVariableName(const EFI_PEI_READ_ONLY_VARIABLE2_PPI*,
                                        UINTN* VariableNameSize, CHAR16* VariableName,
                                        EFI_GUID* VariableGuid) {
  return gPlatformVariablePpi->NextVariableName(gPlatformVariablePpi, VariableNameSize,
                                                VariableName, VariableGuid);
}

EFI_PEI_READ_ONLY_VARIABLE2_PPI gProbeVariablePpi = {ProbeGetVariable, ProbeNextVariableName};
EFI_PEI_PPI_DESCRIPTOR gProbeVariableDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gVariablePpiGuid,
    &gProbeVariablePpi};

// --- The wrapped PCD PPI -----------------------------------------------------------

PCD_PPI* gPlatformPcdPpi = nullptr;
PCD_PPI gProbePcdPpi;

EFI_STATUS EFIAPI ProbeSetBool(UINTN TokenNumber, BOOLEAN Value) {
  if (TokenNumber != kSetupPcdToken) {
    return gPlatformPcdPpi->SetBool(TokenNumber, Value);
  }
  gSetBoolSeen = TRUE;
  Put("probe: SetBool(");
  PutDecimal(static_cast<UINT32>(TokenNumber));
  Put(", ");
  PutDecimal(Value);
  Put(")\n");
  return EFI_SUCCESS;
}

EFI_PEI_PPI_DESCRIPTOR gProbePcdDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gPcdPpiGuid,
    &gProbePcdPpi};

// --- Trigger and end of PEI ---------------------------------------------------------

// Two installations of the trigger, each its own descriptor and interface.
UINT32 gTriggerPpi[2] = {0, 1};
EFI_PEI_PPI_DESCRIPTOR gTriggerDescriptors[2] = {
    {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gTriggerGuid,
     &gTriggerPpi[0]},
    {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gTriggerGuid,
     &gTriggerPpi[1]}};

EFI_STATUS EFIAPI OnTrigger(const EFI_PEI_SERVICES**, EFI_PEI_NOTIFY_DESCRIPTOR*, VOID*) {
  gTriggerNotifyFrame = reinterpret_cast<UINTN>(__builtin_frame_address(0));
  return EFI_SUCCESS;
}

EFI_PEI_NOTIFY_DESCRIPTOR gTriggerNotify = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gTriggerGuid,
    OnTrigger};

EFI_STATUS EFIAPI OnEndOfPei(const EFI_PEI_SERVICES**, EFI_PEI_NOTIFY_DESCRIPTOR*, VOID*) {
  if (gTriggerNotifyFrame != 0 && gGetVariableFrame != 0 &&
      gGetVariableFrame < gTriggerNotifyFrame) {
    Put("probe: module stack from its notification to GetVariable: ");
    PutDecimal(static_cast<UINT32>(gTriggerNotifyFrame - gGetVariableFrame));
    Put(" bytes\n");
  }
  Put(gSetBoolSeen ? "probe: end of PEI, option published\n"
                   : "probe: end of PEI, option never published\n");
  Out8(kDebugExitPort, gSetBoolSeen ? kExitSeen : kExitMissing);
  return EFI_SUCCESS;
}

EFI_PEI_NOTIFY_DESCRIPTOR gEndOfPeiNotify = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gEndOfPeiGuid,
    OnEndOfPei};

// The services pointer a 32-bit PEI Foundation keeps below the IDT base: the
// module finds the PCD PPI through it, so the probe reports whether it holds.
const EFI_PEI_SERVICES** ServicesBelowIdt() {
  struct __attribute__((packed)) {
    UINT16 Limit;
    UINT32 Base;
  } Idtr;
  __asm__ __volatile__("sidt %0" : "=m"(Idtr));
  return *reinterpret_cast<const EFI_PEI_SERVICES***>(static_cast<UINTN>(Idtr.Base - 4));
}

// Finds the PPI named by Guid: its descriptor and the PPI, or null.
VOID* Locate(const EFI_PEI_SERVICES** PeiServices, EFI_GUID* Guid, const char* What,
             EFI_PEI_PPI_DESCRIPTOR** Descriptor) {
  VOID* Ppi = nullptr;
  *Descriptor = nullptr;
  EFI_STATUS Status = (*PeiServices)->LocatePpi(PeiServices, Guid, 0, Descriptor, &Ppi);
  Put("probe: LocatePpi(");
  Put(What);
  Put(") = ");
  PutStatus(Status);
  Put("\n");
  return EFI_ERROR(Status) || *Descriptor == nullptr ? nullptr : Ppi;
}

// Puts the wrapper in place of the descriptor found. The wrapper's forwarding
// pointer is set before this: installing may already dispatch notifications
// that call it.
BOOLEAN Replace(const EFI_PEI_SERVICES** PeiServices, EFI_PEI_PPI_DESCRIPTOR* Found,
                EFI_PEI_PPI_DESCRIPTOR* Wrapper, const char* What) {
  EFI_STATUS Status = (*PeiServices)->ReInstallPpi(PeiServices, Found, Wrapper);
  Put("probe: ReInstallPpi(");
  Put(What);
  Put(") = ");
  PutStatus(Status);
  Put("\n");
  return !EFI_ERROR(Status);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI ProbePeimEntry(EFI_PEI_FILE_HANDLE,
                                            const EFI_PEI_SERVICES** PeiServices) {
  Put("probe: entry\n");
  if (SelectFwCfgFile(kSetupBytesFile)) {
    gSetupByte0 = In8(kFwCfgDataPort);
    gSetupByte1 = In8(kFwCfgDataPort);
  } else {
    Put("probe: no fw_cfg file opt/flashpeim/setup, serving the bytes 0 and 1\n");
  }
  Put("probe: Setup byte 237 = ");
  PutDecimal(gSetupByte0);
  Put(", byte 238 = ");
  PutDecimal(gSetupByte1);
  Put("\n");
  Put(ServicesBelowIdt() == PeiServices ? "probe: services pointer below the IDT matches\n"
                                        : "probe: services pointer below the IDT differs\n");

  EFI_PEI_PPI_DESCRIPTOR* VariableDescriptor;
  EFI_PEI_PPI_DESCRIPTOR* PcdDescriptor;
  gPlatformVariablePpi = static_cast<EFI_PEI_READ_ONLY_VARIABLE2_PPI*>(
      Locate(PeiServices, &gVariablePpiGuid, "variable", &VariableDescriptor));
  gPlatformPcdPpi = static_cast<PCD_PPI*>(Locate(PeiServices, &gPcdPpiGuid, "PCD", &PcdDescriptor));
  BOOLEAN Wrapped = gPlatformVariablePpi != nullptr && gPlatformPcdPpi != nullptr;
  if (Wrapped) {
    // Every member of the PCD PPI but SetBool goes to the platform unchanged.
    gProbePcdPpi = *gPlatformPcdPpi;
    gProbePcdPpi.SetBool = ProbeSetBool;
    Wrapped = Replace(PeiServices, VariableDescriptor, &gProbeVariableDescriptor, "variable") &&
              Replace(PeiServices, PcdDescriptor, &gProbePcdDescriptor, "PCD");
  }

  EFI_STATUS Status = (*PeiServices)->NotifyPpi(PeiServices, &gEndOfPeiNotify);
  Put("probe: NotifyPpi(end of PEI) = ");
  PutStatus(Status);
  Put("\n");
  if (!Wrapped) {
    Put("probe: a PPI could not be wrapped; trigger not installed\n");
    return EFI_SUCCESS;
  }
  (*PeiServices)->NotifyPpi(PeiServices, &gTriggerNotify);
  for (EFI_PEI_PPI_DESCRIPTOR& Descriptor : gTriggerDescriptors) {
    Status = (*PeiServices)->InstallPpi(PeiServices, &Descriptor);
    Put("probe: InstallPpi(trigger) = ");
    PutStatus(Status);
    Put("\n");
  }
  return EFI_SUCCESS;
}
