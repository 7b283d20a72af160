// The module entry and start-up on the simulated board: the captured ROM
// window, the walk of the identification list, and the registration of the
// Setup trigger notification whose status the entry returns.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "access/Access.h"
#include "identify/Identify.h"
#include "module/Module.h"
#include "engine/HostBoard.h"

namespace {

// ---- CaptureRomWindow ----

struct WindowCase {
  const char* name;
  // Raw 16-bit register values, each the upper half of a 32-bit address. The end register names
  // the last 64 KiB block inside the window, so equal values still give a window of 0x10000 bytes.
  uint16_t start_reg;
  uint16_t end_reg;
  uint32_t base;
  uint32_t size;
};

void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

class CaptureRomWindowTest : public testing::TestWithParam<WindowCase> {};

// The base is the start value shifted left by 16; the size is the end value shifted left by 16,
// plus 0x10000, minus the base, in 32-bit arithmetic. For 0xFE00 and 0xFFFF that is 0 - 0xFE000000
// = 0x02000000. The full 4 GiB does not fit and becomes 0, and end 0x0000 below start 0xFF00 gives
// 0x00010000 - 0xFF000000 = 0x01010000.
TEST_P(CaptureRomWindowTest, Registers_DecodeToBaseAndWrappingSize) {
  const WindowCase& c = GetParam();
  sim::BoardConfig config;
  config.window_start_reg = c.start_reg;
  config.window_end_reg = c.end_reg;
  engine::HostBoard board(config);

  board.RunModuleEntry();

  EXPECT_EQ(gRomWindow.Base, c.base);
  EXPECT_EQ(gRomWindow.Size, c.size);
}

INSTANTIATE_TEST_SUITE_P(
    RegisterPairs, CaptureRomWindowTest,
    testing::Values(WindowCase{"SixteenMiBAtTop", 0xFF00, 0xFFFF, 0xFF000000u, 0x01000000u},
                    WindowCase{"ThirtyTwoMiBAtTop", 0xFE00, 0xFFFF, 0xFE000000u, 0x02000000u},
                    WindowCase{"LastSixtyFourKiB", 0xFFFF, 0xFFFF, 0xFFFF0000u, 0x10000u},
                    WindowCase{"AllFourGiBReadsAsZero", 0x0000, 0xFFFF, 0u, 0u},
                    WindowCase{"EndBelowStartWraps", 0xFF00, 0x0000, 0xFF000000u, 0x01010000u},
                    WindowCase{"SingleBlockLow", 0x0010, 0x0010, 0x00100000u, 0x10000u}),
    [](const auto& info) { return info.param.name; });

// Calls the routine directly instead of through the entry, and turns the log on just before, so
// the log holds this routine's accesses alone. The count of two also rules out a repeated read of
// either register.
TEST(CaptureRomWindowTest, StartRegisterIsReadBeforeEndRegister) {
  engine::HostBoard board;
  board.set_mmio_log(true);
  CaptureRomWindow();
  ASSERT_EQ(board.mmio_log().size(), 2u);
  EXPECT_EQ(board.mmio_log()[0].address, 0xE00A306Cu);
  EXPECT_EQ(board.mmio_log()[1].address, 0xE00A306Eu);
}

// ---- The identification walk ----

// Stand-in identify routines, recording the order they run in.
std::vector<int> gCalls;
// Keeps the address the walk passed as Device, not what it points to, so a test can tell whether
// the module's own gDetectedDevice or a local pointer was handed over.
SPI_FLASH_DEVICE** gDeviceArgument = nullptr;
uint32_t gBaseArgument = 0;

// The number and the result are template arguments because the list takes plain function pointers,
// which cannot carry state; each instantiation is a separate function. The result is a BOOLEAN and
// not a bool, so a value such as 2 gets through unchanged. *Device is left unwritten, so a fake
// that returns true still detects no part.
template <int kId, BOOLEAN kResult>
BOOLEAN FakeIdentify(UINT32 FlashBaseAddress, SPI_FLASH_DEVICE** Device) {
  gCalls.push_back(kId);
  gBaseArgument = FlashBaseAddress;
  gDeviceArgument = Device;
  return kResult;
}

class IdentifyFlashPartTest : public testing::Test {
 protected:
  // The recorders are file-level variables that outlive a test, and the fakes append to gCalls, so
  // calls left from an earlier test would break the exact comparisons.
  void SetUp() override {
    gCalls.clear();
    gDeviceArgument = nullptr;
    gBaseArgument = 0;
  }
  // A part that answers nothing any family table holds: the bus floats high.
  static sim::BoardConfig UnknownPartBoard() {
    sim::BoardConfig config;
    config.chip = sim::GenericChip({0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF}, 3, 16u << 20);
    return config;
  }
  // Reduces the wire log to the opcodes in the order they were sent, which shows which family
  // routines ran without looking at their answers.
  static std::vector<uint8_t> Opcodes(const sim::Board& board) {
    std::vector<uint8_t> ops;
    for (const auto& t : board.wire_log()) ops.push_back(t.opcode);
    return ops;
  }
};

struct WalkCase {
  const char* name;
  // A case may list fewer entries than the array holds: aggregate initialization makes the
  // remaining ones null, which the walk takes as the end.
  std::array<FLASH_IDENTIFY_FN, IDENTIFY_LIST_LENGTH> list;
  std::vector<int> calls;
};

void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }

class IdentifyWalkTest : public IdentifyFlashPartTest,
                         public testing::WithParamInterface<WalkCase> {};

// The list is replaced after the board is built, since building a board puts the module globals
// back to their start-up values and would undo the copy. IdentifyFlashPart is called without the
// entry, yet the fakes must still receive the window base 0xFF000000.
TEST_P(IdentifyWalkTest, WalksInOrderUntilTrueOrTheEndEntry) {
  const WalkCase& c = GetParam();
  engine::HostBoard board;
  std::copy(c.list.begin(), c.list.end(), gIdentifyList);

  IdentifyFlashPart();

  EXPECT_EQ(gCalls, c.calls);
  EXPECT_EQ(gBaseArgument, 0xFF000000u);
  EXPECT_EQ(gDeviceArgument, &gDetectedDevice);
}

// The fakes placed after the expected stop matter: in StopsAtTheEndEntry the third would return
// true, so a walk that skipped the null entry would record 3. TwoCountsAsTrue fails if the result
// is compared with TRUE instead of tested for nonzero.
INSTANTIATE_TEST_SUITE_P(
    Lists, IdentifyWalkTest,
    testing::Values(WalkCase{"FirstMatchStops",
                             {FakeIdentify<1, 1>, FakeIdentify<2, 1>, FakeIdentify<3, 0>, nullptr},
                             {1}},
                    WalkCase{"TwoCountsAsTrue",
                             {FakeIdentify<1, 0>, FakeIdentify<2, 2>, FakeIdentify<3, 1>, nullptr},
                             {1, 2}},
                    WalkCase{"NoneMatchAllCalled",
                             {FakeIdentify<1, 0>, FakeIdentify<2, 0>, FakeIdentify<3, 0>,
                              FakeIdentify<4, 0>, FakeIdentify<5, 0>, nullptr},
                             {1, 2, 3, 4, 5}},
                    WalkCase{"StopsAtTheEndEntry",
                             {FakeIdentify<1, 0>, nullptr, FakeIdentify<3, 1>, nullptr},
                             {1}}),
    [](const auto& info) { return info.param.name; });

// The external slot is filled after the board is built, because a fresh board empties it. The fake
// sends nothing on the wire, so its turn shows in gCalls and not among the opcodes. A failed
// identification is not an error for the entry: it still registers its notification and returns
// that status.
TEST_F(IdentifyFlashPartTest, NoPartMatches_AllFourFamiliesAskedThenExternalAndDefaultsKept) {
  engine::HostBoard board(UnknownPartBoard());
  gExternalIdentifySlot = FakeIdentify<5, 0>;

  const EFI_STATUS status = board.RunModuleEntry();

  EXPECT_EQ(status, EFI_SUCCESS);
  // One identification command per family routine, in list order: three
  // JEDEC reads, then the SST 25LF read; the external routine runs last.
  EXPECT_EQ(Opcodes(board), (std::vector<uint8_t>{0x9F, 0x9F, 0x9F, 0x90}));
  EXPECT_EQ(gCalls, (std::vector<int>{5}));
  EXPECT_EQ(gDetectedDevice, nullptr);
  EXPECT_EQ(gSpiFlashDevice.ProgramGranule, 1u);
  EXPECT_EQ(gSpiFlashDevice.EraseBlockSize, 0x1000u);
  EXPECT_EQ(gSpiFlashDevice.PartName, nullptr);
  EXPECT_EQ(gFlashSize, 0x02000000u);
  EXPECT_EQ(gFlashId, 0u);
  ASSERT_EQ(board.pei().notifications().size(), 1u);
}

struct KnownPartCase {
  const char* name;
  std::array<uint8_t, 3> jedec;
  std::vector<uint8_t> opcodes;  // every command start-up sends, in order
};

void PrintTo(const KnownPartCase& c, std::ostream* os) { *os << c.name; }

class KnownPartTest : public IdentifyFlashPartTest,
                      public testing::WithParamInterface<KnownPartCase> {};

// The external fake would return true if it were asked, so a walk that ran past the matching
// routine shows in gCalls as well as in extra opcodes. The chip is 2 MiB, the size that capacity
// byte 0x15 of the Winbond answer stands for.
TEST_P(KnownPartTest, MatchingRoutine_EndsTheWalkAfterItsOwnCommand) {
  const KnownPartCase& c = GetParam();
  sim::BoardConfig config;
  config.chip = sim::GenericChip(c.jedec, {0xFF, 0xFF, 0xFF}, 3, 2u << 20);
  engine::HostBoard board(config);
  gExternalIdentifySlot = FakeIdentify<5, 1>;

  board.RunModuleEntry();

  // A match is published by pointing gDetectedDevice at the module's single static record; with no
  // match the pointer stays null.
  EXPECT_EQ(gDetectedDevice, &gSpiFlashDevice);
  EXPECT_EQ(Opcodes(board), c.opcodes);
  EXPECT_TRUE(gCalls.empty());  // the external routine was never reached
}

INSTANTIATE_TEST_SUITE_P(
    Parts, KnownPartTest,
    testing::Values(
        // An SST 25VF part is the first family's: one identification command only.
        KnownPartCase{"FirstRoutineMatches", {0xBF, 0x25, 0x41}, {0x9F}},
        // A Winbond part is the generic table's: the first family's read, then its own.
        KnownPartCase{"SecondRoutineMatches", {0xEF, 0x40, 0x15}, {0x9F, 0x9F}}),
    [](const auto& info) { return info.param.name; });

// ---- IdentifyExternal ----

TEST_F(IdentifyFlashPartTest, IdentifyExternal_EmptySlotIsFalseAndSendsNothing) {
  engine::HostBoard board;
  SPI_FLASH_DEVICE* device = nullptr;
  EXPECT_EQ(IdentifyExternal(0xFF000000u, &device), FALSE);
  EXPECT_TRUE(board.wire_log().empty());
  EXPECT_EQ(device, nullptr);
}

// The base and the local device pointer differ from what the walk would pass, so the routine must
// forward its own arguments. The result 2 must come back as it is, not folded to TRUE.
TEST_F(IdentifyFlashPartTest, IdentifyExternal_FilledSlotGetsArgumentsAndItsResultIsReturned) {
  engine::HostBoard board;
  gExternalIdentifySlot = FakeIdentify<9, 2>;
  SPI_FLASH_DEVICE* device = nullptr;
  EXPECT_EQ(IdentifyExternal(0x12345678u, &device), 2);
  EXPECT_EQ(gCalls, (std::vector<int>{9}));
  EXPECT_EQ(gBaseArgument, 0x12345678u);
  EXPECT_EQ(gDeviceArgument, &device);
}

// ---- FlashPeimEntry and the notification ----

class FlashPeimEntryStatusTest : public testing::TestWithParam<EFI_STATUS> {};

// The simulated foundation is told which status to give for the registration, and the entry must
// return exactly that. An error does not roll back what start-up did: the window and the detected
// part remain in the globals.
TEST_P(FlashPeimEntryStatusTest, ReturnsNotifyPpiStatusWithStartUpDone) {
  engine::HostBoard board;
  board.pei().set_notify_status(GetParam());

  EXPECT_EQ(board.RunModuleEntry(), GetParam());

  // Start-up ran to completion whatever the registration's outcome.
  EXPECT_EQ(gRomWindow.Base, 0xFF000000u);
  EXPECT_EQ(gRomWindow.Size, 0x01000000u);
  EXPECT_EQ(gDetectedDevice, &gSpiFlashDevice);
}

INSTANTIATE_TEST_SUITE_P(Statuses, FlashPeimEntryStatusTest,
                         testing::Values(EFI_SUCCESS, EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER,
                                         EFI_DEVICE_ERROR),
                         [](const testing::TestParamInfo<EFI_STATUS>& info) -> std::string {
                           switch (info.param) {
                             case EFI_SUCCESS: return "Success";
                             case EFI_OUT_OF_RESOURCES: return "OutOfResources";
                             case EFI_INVALID_PARAMETER: return "InvalidParameter";
                             case EFI_DEVICE_ERROR: return "DeviceError";
                           }
                           // EFI_STATUS is an integer type and not an enum, so the switch cannot
                           // cover its whole range. Using the index keeps the name unique, which
                           // the test framework requires within a suite.
                           return "Status" + std::to_string(info.index);
                         });

// Spelled out here instead of taken from the module's descriptor, so that a changed GUID in the
// module fails the comparison.
const EFI_GUID kTriggerGuid = {
    0x60DB76A0, 0x5D55, 0x47BB, {0x97, 0x0F, 0x34, 0xD8, 0xD0, 0xBE, 0x36, 0x9E}};

TEST(FlashPeimEntryTest, RegistersDispatchNotificationForTheSetupTrigger) {
  engine::HostBoard board;
  board.RunModuleEntry();

  ASSERT_EQ(board.pei().notifications().size(), 1u);
  const EFI_PEI_NOTIFY_DESCRIPTOR* notify = board.pei().notifications()[0];
  // The high bit marks the last descriptor of the list, without which the foundation would read on
  // past it. Bit 0x40 asks for dispatch-level notification, which is queued, where 0x20 would ask
  // for an immediate callback.
  EXPECT_EQ(notify->Flags, 0x80000040u);
  EXPECT_TRUE(GuidsEqual(notify->Guid, &kTriggerGuid));
  EXPECT_EQ(notify->Notify, &OnSetupTrigger);
}

// Installing the trigger first is the case that separates the two notification kinds: a callback
// would already run inside NotifyPpi, while the entry is still active. The PPI's content plays no
// part here, so the address of a plain int serves as its interface.
TEST(FlashPeimEntryTest, TriggerAlreadyInstalled_PublisherRunsOnlyAfterTheEntryReturns) {
  engine::HostBoard board;
  int trigger_ppi = 0;
  board.pei().InstallPpi(kTriggerGuid, &trigger_ppi);

  EXPECT_EQ(FlashPeimEntry(nullptr, board.pei().services()), EFI_SUCCESS);
  EXPECT_EQ(board.pei().notifications_run(), 0);  // not from inside NotifyPpi

  EXPECT_EQ(board.pei().Dispatch(), 1);  // the dispatcher's next dispatch point
}

// A services table of our own: only NotifyPpi is filled, and it records what it got.
const EFI_PEI_SERVICES** gNotifyServicesSeen = nullptr;
const EFI_PEI_NOTIFY_DESCRIPTOR* gNotifyListSeen = nullptr;
int gNotifyCalls = 0;

// A services table holds plain function pointers, so the arguments go into file-level variables.
// The error it returns lets the test see that the entry passes the status on.
EFI_STATUS EFIAPI RecordingNotifyPpi(const EFI_PEI_SERVICES** PeiServices,
                                     const EFI_PEI_NOTIFY_DESCRIPTOR* NotifyList) {
  ++gNotifyCalls;
  gNotifyServicesSeen = PeiServices;
  gNotifyListSeen = NotifyList;
  return EFI_OUT_OF_RESOURCES;
}

TEST(FlashPeimEntryTest, NotifyPpi_CalledOnceThroughTheServicesHandedToTheEntry) {
  engine::HostBoard board;  // its own foundation must see nothing
  // Value initialization leaves the other services null, so the entry can use nothing but
  // NotifyPpi from this table.
  EFI_PEI_SERVICES table{};
  table.NotifyPpi = RecordingNotifyPpi;
  const EFI_PEI_SERVICES* services = &table;
  gNotifyCalls = 0;

  EXPECT_EQ(FlashPeimEntry(nullptr, &services), EFI_OUT_OF_RESOURCES);

  EXPECT_EQ(gNotifyCalls, 1);
  // Compares the double pointer itself: the entry must pass on the pointer it was given, not the
  // address of a copy of the table pointer.
  EXPECT_EQ(gNotifyServicesSeen, &services);
  EXPECT_EQ(gNotifyListSeen, &gFlashSetupTriggerNotify);
  EXPECT_TRUE(board.pei().notifications().empty());
}

// The inner scope destroys the first board before the second is built, while the module globals
// live on. Each value written there differs from its start-up value, so a global that is not
// restored shows up below instead of matching by chance.
TEST(FlashPeimEntryTest, FreshImage_HoldsTheStartUpValuesOfEveryModuleGlobal) {
  {
    engine::HostBoard used;
    used.RunModuleEntry();  // identification writes the record and the active state
    gErase64kAllowed = 0;
    gWriteEnabledFlag = 1;
    gEraseBlockSizeCell = 0x10000;
    gSpiControllerBase = 0x1234;
    gSetupHookList[0] = [](const EFI_PEI_SERVICES**, UINT8*, UINT8*, UINT32) {};
    gIdentifyList[4] = nullptr;
  }
  engine::HostBoard board;

  EXPECT_EQ(gSpiFlashDevice.ProgramGranule, 1u);
  EXPECT_EQ(gSpiFlashDevice.EraseBlockSize, 0x1000u);
  EXPECT_EQ(gSpiFlashDevice.PartName, nullptr);
  EXPECT_EQ(gDetectedDevice, nullptr);
  EXPECT_EQ(gRomWindow.Base, 0u);
  EXPECT_EQ(gRomWindow.Size, 0u);
  const std::vector<FLASH_IDENTIFY_FN> list(gIdentifyList, gIdentifyList + IDENTIFY_LIST_LENGTH);
  EXPECT_EQ(list, (std::vector<FLASH_IDENTIFY_FN>{IdentifyEsmtSst25Vf, IdentifyJedecGeneric,
                                                  IdentifyAtmelAdesto, IdentifySst25Lf,
                                                  IdentifyExternal, nullptr}));
  EXPECT_EQ(gExternalIdentifySlot, nullptr);
  // The command set is compared as 26 raw bytes, which covers its fields without naming them.
  const auto* active = reinterpret_cast<const uint8_t*>(&gActiveCommandSet);
  EXPECT_EQ(std::vector<uint8_t>(active, active + 26), std::vector<uint8_t>(26, 0));
  EXPECT_EQ(gFlashSize, 0x02000000u);
  EXPECT_EQ(gFlashId, 0u);
  // This must stop the test on failure, because the next check reads 48 bytes from the buffer and
  // would run past a shorter one.
  ASSERT_EQ(sizeof gPartNameBuffer, 48u);
  EXPECT_EQ(std::vector<uint8_t>(gPartNameBuffer, gPartNameBuffer + 48),
            std::vector<uint8_t>(48, 0));
  EXPECT_EQ(gErase64kAllowed, 1);
  EXPECT_EQ(gWriteEnabledFlag, 0);
  EXPECT_EQ(gEraseBlockSizeCell, 0u);
  EXPECT_EQ(gSpiControllerBase, 0xFEC10000u);
  EXPECT_EQ(gSetupHookList[0], nullptr);
}

// Only the board is built and no identification runs, so the slots must be filled in the start-up
// image itself. Callers reach the operations through these slots, and two exchanged functions of
// the same signature would still compile.
TEST(FlashPeimEntryTest, DeviceRecordSlots_LeadToTheFlashOperationsInOrder) {
  engine::HostBoard board;
  const SPI_FLASH_DEVICE& d = gSpiFlashDevice;
  EXPECT_EQ(d.ReadFlash, &ReadFlash);
  EXPECT_EQ(d.EraseSector, &EraseSector);
  EXPECT_EQ(d.EraseRange, &EraseRange);
  EXPECT_EQ(d.ProgramFlash, &ProgramFlash);
  EXPECT_EQ(d.ClearBlockProtection, &ClearBlockProtection);
  EXPECT_EQ(d.NoOperation, &NoOperation);
  EXPECT_EQ(d.SetWriteEnabledFlag, &SetWriteEnabledFlag);
  EXPECT_EQ(d.ClearWriteEnabledFlag, &ClearWriteEnabledFlag);
  EXPECT_EQ(d.GetEraseBlockSizes, &GetEraseBlockSizes);
  EXPECT_EQ(d.ConvertPointers, &ConvertPointers);
}

}  // namespace
