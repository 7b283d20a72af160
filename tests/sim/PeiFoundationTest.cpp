// The simulated PEI Foundation seen from a PEIM: every call goes through the
// services table or the PPI structures, the way module code reaches them.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "sim/PeiFoundation.h"

namespace {

// kGuidA and kGuidB differ in the last byte alone, 8 against 9, so a GUID comparison that stopped
// short of all 16 bytes would mix up their PPIs and fail the tests below.
constexpr EFI_GUID kGuidA = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kGuidB = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}};
constexpr EFI_GUID kVariablePpiGuid = {
    0x2AB86EF5, 0xECB5, 0x4134, {0xB5, 0x56, 0x38, 0x54, 0xCA, 0x1F, 0xE1, 0xB4}};
constexpr EFI_GUID kPcdPpiGuid = {
    0x06E81C58, 0x4AD7, 0x44BC, {0x83, 0x90, 0xF1, 0x02, 0x65, 0xF7, 0x24, 0x80}};
constexpr EFI_GUID kVendorGuid = {
    0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};

// What the notification callbacks saw, in call order.
struct NotifyRecord {
  // The three pointers are kept as received and compared by address, so a test can tell that it
  // was handed the very object it registered and not an equal copy.
  const EFI_PEI_SERVICES** services;
  EFI_PEI_NOTIFY_DESCRIPTOR* descriptor;
  void* ppi;
};
// The record is global because a notification is a plain function pointer with no context argument
// through which to reach the fixture.
std::vector<NotifyRecord> gNotified;
// Set by a test that wants a notification to install a PPI from inside itself.
const EFI_PEI_PPI_DESCRIPTOR* gInstallFromNotify = nullptr;

// Shared by all the notify descriptors here. It logs the call first and installs afterwards, so
// gNotified keeps call order even if the install leads to another notification.
EFI_STATUS EFIAPI RecordNotify(const EFI_PEI_SERVICES** services,
                               EFI_PEI_NOTIFY_DESCRIPTOR* descriptor, void* ppi) {
  gNotified.push_back({services, descriptor, ppi});
  if (gInstallFromNotify != nullptr) {
    const EFI_PEI_PPI_DESCRIPTOR* list = gInstallFromNotify;
    // Cleared before the install so that the request works once. The installed PPI can trigger
    // this same function again, and a pointer still set would make each run install the list once
    // more without end.
    gInstallFromNotify = nullptr;
    (*services)->InstallPpi(services, list);
  }
  return EFI_DEVICE_ERROR;  // a status only the dispatcher sees
}

class PeiFoundationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These globals outlive the fixture object, so records or an unused install request from one
    // test would otherwise leak into the next.
    gNotified.clear();
    gInstallFromNotify = nullptr;
  }

  // Calls the services the way a PEIM does.
  EFI_STATUS Locate(const EFI_GUID& guid, UINTN instance, void** ppi,
                    EFI_PEI_PPI_DESCRIPTOR** descriptor = nullptr) {
    const EFI_PEI_SERVICES** s = pei.services();
    return (*s)->LocatePpi(s, &guid, instance, descriptor, ppi);
  }
  // Takes a list, not a single descriptor: it must end with an entry carrying the terminate flag,
  // or be null for the refusal test.
  EFI_STATUS Notify(const EFI_PEI_NOTIFY_DESCRIPTOR* list) {
    const EFI_PEI_SERVICES** s = pei.services();
    return (*s)->NotifyPpi(s, list);
  }
  // Installs through the services table, which leaves dispatch notifications queued until
  // Dispatch. The tests also call pei.InstallPpi directly, and that runs the matching
  // notifications before it returns, so the two are not interchangeable.
  EFI_STATUS PeimInstall(const EFI_PEI_PPI_DESCRIPTOR* list) {
    const EFI_PEI_SERVICES** s = pei.services();
    return (*s)->InstallPpi(s, list);
  }

  sim::PeiFoundation pei;
  // Only the addresses of these ints matter; each stands for a distinct PPI structure and its
  // value is never read.
  int ppi_a = 0, ppi_a2 = 0, ppi_b = 0;
  // Mutable copies, because the descriptors hold a non-const GUID pointer and the constants above
  // cannot be used for it.
  EFI_GUID guid_a = kGuidA;
  EFI_GUID guid_b = kGuidB;
  EFI_PEI_NOTIFY_DESCRIPTOR dispatch_a{
      EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &guid_a,
      &RecordNotify};
};

TEST_F(PeiFoundationTest, LocatePpi_ByGuidAndInstance_FindsInstallOrder) {
  // The two kGuidA entries have a kGuidB entry between them, which shows that the instance number
  // counts matching entries only: instance 1 of kGuidA is the third entry, ppi_a2.
  EFI_PEI_PPI_DESCRIPTOR list[] = {
      {EFI_PEI_PPI_DESCRIPTOR_PPI, &guid_a, &ppi_a},
      {EFI_PEI_PPI_DESCRIPTOR_PPI, &guid_b, &ppi_b},
      {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &guid_a, &ppi_a2},
  };
  ASSERT_EQ(PeimInstall(list), EFI_SUCCESS);

  void* ppi = nullptr;
  EFI_PEI_PPI_DESCRIPTOR* descriptor = nullptr;
  EXPECT_EQ(Locate(kGuidA, 0, &ppi, &descriptor), EFI_SUCCESS);
  EXPECT_EQ(ppi, &ppi_a);
  // The lookup hands back the caller's own list entry, so the list has to stay alive as long as
  // its PPIs can be located.
  EXPECT_EQ(descriptor, &list[0]);
  EXPECT_EQ(Locate(kGuidA, 1, &ppi), EFI_SUCCESS);
  EXPECT_EQ(ppi, &ppi_a2);
  EXPECT_EQ(Locate(kGuidB, 0, &ppi), EFI_SUCCESS);
  EXPECT_EQ(ppi, &ppi_b);

  ppi = &ppi_b;
  // Two kGuidA entries give instances 0 and 1, so 2 is the first one past the end.
  EXPECT_EQ(Locate(kGuidA, 2, &ppi), EFI_NOT_FOUND);
  EXPECT_EQ(ppi, &ppi_b) << "a failed lookup writes nothing";
  EXPECT_EQ(Locate(kVariablePpiGuid, 0, &ppi), EFI_NOT_FOUND);
  const EFI_PEI_SERVICES** s = pei.services();
  EXPECT_EQ((*s)->LocatePpi(s, nullptr, 0, nullptr, &ppi), EFI_INVALID_PARAMETER);
  // Failed lookups are logged too: three found, two not found and one with a null GUID make six.
  EXPECT_EQ(pei.locate_ppi_calls().size(), 6u);
}

TEST_F(PeiFoundationTest, InstallPpi_EntryWithoutPpiFlag_InstallsNothing) {
  // The faulty entry comes second, after a valid one, so the zero counts below prove that a list
  // is installed whole or not at all.
  EFI_PEI_PPI_DESCRIPTOR list[] = {
      {EFI_PEI_PPI_DESCRIPTOR_PPI, &guid_a, &ppi_a},
      {EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &guid_b, &ppi_b},
  };
  EXPECT_EQ(PeimInstall(list), EFI_INVALID_PARAMETER);
  EXPECT_EQ(pei.ppi_count(kGuidA), 0u);
  EXPECT_EQ(pei.ppi_count(kGuidB), 0u);
  const EFI_PEI_SERVICES** s = pei.services();
  EXPECT_EQ((*s)->InstallPpi(s, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(PeiFoundationTest, InstallPpi_AfterDispatchNotify_RunsItWithServicesAndPpi) {
  ASSERT_EQ(Notify(&dispatch_a), EFI_SUCCESS);
  EXPECT_TRUE(gNotified.empty());

  pei.InstallPpi(kGuidB, &ppi_b);
  EXPECT_TRUE(gNotified.empty()) << "another GUID does not trigger it";

  pei.InstallPpi(kGuidA, &ppi_a);
  ASSERT_EQ(gNotified.size(), 1u);
  EXPECT_EQ(gNotified[0].services, pei.services());
  EXPECT_EQ(gNotified[0].descriptor, &dispatch_a);
  EXPECT_EQ(gNotified[0].ppi, &ppi_a);
  // The status returned by the notification is collected here and goes no further; the descriptor
  // stays registered despite the error, as the next installation shows.
  EXPECT_EQ(pei.notification_results(), std::vector<EFI_STATUS>{EFI_DEVICE_ERROR});

  pei.InstallPpi(kGuidA, &ppi_a2);
  ASSERT_EQ(gNotified.size(), 2u) << "every installation is dispatched";
  EXPECT_EQ(gNotified[1].ppi, &ppi_a2);
  EXPECT_EQ(pei.notifications_run(), 2);
}

TEST_F(PeiFoundationTest, NotifyPpi_PpiAlreadyInstalled_RunsAtNextDispatchPointOnly) {
  // The PPI is installed before the notification is registered, so it is registration that has to
  // find the match and queue it.
  pei.InstallPpi(kGuidA, &ppi_a);
  ASSERT_EQ(Notify(&dispatch_a), EFI_SUCCESS);
  EXPECT_TRUE(gNotified.empty()) << "never from inside NotifyPpi";
  EXPECT_EQ(pei.pending_notifications(), 1u);

  // Dispatch returns how many notifications it ran, and an entry leaves the queue once run, hence
  // 1 and then 0.
  EXPECT_EQ(pei.Dispatch(), 1);
  ASSERT_EQ(gNotified.size(), 1u);
  EXPECT_EQ(gNotified[0].ppi, &ppi_a);
  EXPECT_EQ(pei.Dispatch(), 0) << "runs once";
}

TEST_F(PeiFoundationTest, InstallPpi_FromPeimCode_QueuesDispatchNotify) {
  ASSERT_EQ(Notify(&dispatch_a), EFI_SUCCESS);
  EFI_PEI_PPI_DESCRIPTOR ppi{EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                             &guid_a, &ppi_a};
  // The match is queued and not run, since control is still in the calling PEIM; the callback
  // waits for Dispatch.
  ASSERT_EQ(PeimInstall(&ppi), EFI_SUCCESS);
  EXPECT_TRUE(gNotified.empty());
  EXPECT_EQ(pei.Dispatch(), 1);
  EXPECT_EQ(gNotified.size(), 1u);
}

TEST_F(PeiFoundationTest, Dispatch_NotifyInstallsMatchingPpi_RunsAgainInSameDispatch) {
  ASSERT_EQ(Notify(&dispatch_a), EFI_SUCCESS);
  EFI_PEI_PPI_DESCRIPTOR second{EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                &guid_a, &ppi_a2};
  gInstallFromNotify = &second;
  // Installing ppi_a runs RecordNotify, which installs ppi_a2 through the services table and so
  // queues a second match. The same dispatch has to keep going until the queue is empty, giving
  // two records and nothing pending.
  pei.InstallPpi(kGuidA, &ppi_a);
  ASSERT_EQ(gNotified.size(), 2u);
  EXPECT_EQ(gNotified[0].ppi, &ppi_a);
  EXPECT_EQ(gNotified[1].ppi, &ppi_a2);
  EXPECT_EQ(pei.pending_notifications(), 0u);
}

TEST_F(PeiFoundationTest, NotifyPpi_ListUpToTerminateFlag_RegistersEachEntry) {
  EFI_PEI_NOTIFY_DESCRIPTOR list[] = {
      {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH, &guid_a, &RecordNotify},
      {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &guid_b,
       &RecordNotify},
  };
  ASSERT_EQ(Notify(list), EFI_SUCCESS);
  ASSERT_EQ(pei.notifications().size(), 2u);
  // Triggers the second entry only, which proves that reading went past the first entry and that
  // each is matched by its own GUID.
  pei.InstallPpi(kGuidB, &ppi_b);
  ASSERT_EQ(gNotified.size(), 1u);
  EXPECT_EQ(gNotified[0].descriptor, &list[1]);
}

TEST_F(PeiFoundationTest, NotifyPpi_CallbackType_RunsAtOnceForInstalledPpi) {
  pei.InstallPpi(kGuidA, &ppi_a);
  EFI_PEI_NOTIFY_DESCRIPTOR callback{
      EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &guid_a,
      &RecordNotify};
  // A callback-type entry runs inside NotifyPpi itself, so no Dispatch is needed and nothing is
  // queued, unlike the dispatch type.
  ASSERT_EQ(Notify(&callback), EFI_SUCCESS);
  EXPECT_EQ(gNotified.size(), 1u);
  EXPECT_EQ(pei.pending_notifications(), 0u);
}

TEST_F(PeiFoundationTest, NotifyPpi_Refused_RegistersNothing) {
  EFI_PEI_NOTIFY_DESCRIPTOR not_a_notify{
      EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &guid_a, &RecordNotify};
  EXPECT_EQ(Notify(&not_a_notify), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Notify(nullptr), EFI_INVALID_PARAMETER);

  // Forces the service to fail for a descriptor that is otherwise valid. The installation
  // afterwards confirms that no registration was left behind to fire.
  pei.set_notify_status(EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Notify(&dispatch_a), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(pei.notifications().empty());
  pei.InstallPpi(kGuidA, &ppi_a);
  EXPECT_TRUE(gNotified.empty());
}

// --- The read-only variable PPI --------------------------------------------

class GetVariableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pei.InstallVariablePpi();
    pei.SetVariable(u"Setup", kVendorGuid, {10, 11, 12, 13});
    void* found = nullptr;
    const EFI_PEI_SERVICES** s = pei.services();
    // A fatal failure in SetUp keeps the test body from running, so no test goes on to call
    // through a null ppi.
    ASSERT_EQ((*s)->LocatePpi(s, &kVariablePpiGuid, 0, nullptr, &found), EFI_SUCCESS);
    ppi = static_cast<EFI_PEI_READ_ONLY_VARIABLE2_PPI*>(found);
  }
  sim::PeiFoundation pei;
  EFI_PEI_READ_ONLY_VARIABLE2_PPI* ppi = nullptr;
};

// One GetVariable call and its expected outcome. size_out is the data size on success, the size
// needed when the buffer is too small, and size_in unchanged when the variable is not found.
struct GetVariableCase {
  const char* label;
  std::u16string name;
  EFI_GUID guid;
  UINTN size_in;
  EFI_STATUS status;
  UINTN size_out;
  size_t bytes_written;
};

// googletest finds this overload by argument type and prints the label in place of the raw bytes
// of the struct.
void PrintTo(const GetVariableCase& c, std::ostream* os) { *os << c.label; }

class GetVariableCases : public GetVariableTest,
                         public ::testing::WithParamInterface<GetVariableCase> {};

TEST_P(GetVariableCases, GetVariable_Case_StatusSizeAndData) {
  const GetVariableCase& c = GetParam();
  // Eight bytes covers the largest size_in in the table, and the 0xEE fill differs from all the
  // data bytes, so any stray write shows.
  std::vector<uint8_t> buffer(8, 0xEE);
  UINTN size = c.size_in;
  UINT32 attributes = 0;
  EXPECT_EQ(ppi->GetVariable(ppi, c.name.c_str(), &c.guid, &attributes, &size, buffer.data()),
            c.status);
  EXPECT_EQ(size, c.size_out);
  const uint8_t data[] = {10, 11, 12, 13};
  for (size_t i = 0; i < buffer.size(); ++i) {
    // With bytes_written 4, bytes 0 to 3 must be 10 to 13 and bytes 4 to 7 still 0xEE; with 0, the
    // whole buffer must be untouched, so a short buffer gets no partial copy.
    EXPECT_EQ(buffer[i], i < c.bytes_written ? data[i] : 0xEE) << "byte " << i;
  }
  if (c.status == EFI_SUCCESS) {
    EXPECT_EQ(attributes, 0x7u);
  }
  // SetUp stores the variable without reading it, so the log holds just the call made above.
  ASSERT_EQ(pei.get_variable_calls().size(), 1u);
  const sim::GetVariableCall& call = pei.get_variable_calls()[0];
  EXPECT_EQ(call.name, c.name);
  EXPECT_EQ(call.data_size_in, c.size_in);
  EXPECT_EQ(call.data_size_out, c.size_out);
  EXPECT_EQ(call.status, c.status);
}

// Differs from kVendorGuid in the last byte only, 0xAA against 0xA9.
constexpr EFI_GUID kOtherVendor = {
    0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xAA}};

// The first four rows vary the buffer around the 4 stored bytes; the rest miss by vendor, by a
// shorter or longer name, or by letter case. Labels become test names, so they must be unique and
// alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Store, GetVariableCases,
    ::testing::Values(GetVariableCase{"exact", u"Setup", kVendorGuid, 4, EFI_SUCCESS, 4, 4},
                      GetVariableCase{"larger", u"Setup", kVendorGuid, 8, EFI_SUCCESS, 4, 4},
                      GetVariableCase{"small", u"Setup", kVendorGuid, 3, EFI_BUFFER_TOO_SMALL, 4,
                                      0},
                      GetVariableCase{"zero", u"Setup", kVendorGuid, 0, EFI_BUFFER_TOO_SMALL, 4, 0},
                      GetVariableCase{"vendor", u"Setup", kOtherVendor, 8, EFI_NOT_FOUND, 8, 0},
                      GetVariableCase{"prefix", u"Setu", kVendorGuid, 8, EFI_NOT_FOUND, 8, 0},
                      GetVariableCase{"longer", u"SetupX", kVendorGuid, 8, EFI_NOT_FOUND, 8, 0},
                      GetVariableCase{"case", u"setup", kVendorGuid, 8, EFI_NOT_FOUND, 8, 0}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(GetVariableTest, GetVariable_NullArgument_InvalidParameter) {
  uint8_t buffer[8];
  UINTN size = sizeof buffer;
  EXPECT_EQ(ppi->GetVariable(ppi, nullptr, &kVendorGuid, nullptr, &size, buffer),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(ppi->GetVariable(ppi, u"Setup", nullptr, nullptr, &size, buffer),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(ppi->GetVariable(ppi, u"Setup", &kVendorGuid, nullptr, nullptr, buffer),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(ppi->GetVariable(ppi, u"Setup", &kVendorGuid, nullptr, &size, nullptr),
            EFI_INVALID_PARAMETER);
  // Refused calls leave the size alone, yet all four are logged.
  EXPECT_EQ(size, sizeof buffer);
  EXPECT_EQ(pei.get_variable_calls().size(), 4u);
}

TEST_F(GetVariableTest, GetVariable_ReplacedAndRemoved_FollowsStore) {
  uint8_t buffer[8] = {};
  UINTN size = sizeof buffer;
  // Setting an existing name and vendor replaces the data outright: the size drops from 4 to 1.
  // The null attributes pointer in the read below is accepted, unlike the other null arguments.
  pei.SetVariable(u"Setup", kVendorGuid, {7});
  EXPECT_EQ(ppi->GetVariable(ppi, u"Setup", &kVendorGuid, nullptr, &size, buffer), EFI_SUCCESS);
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(buffer[0], 7);

  pei.RemoveVariable(u"Setup", kVendorGuid);
  // The previous call wrote 1 into size, so it is restored to offer the full buffer again.
  size = sizeof buffer;
  EXPECT_EQ(ppi->GetVariable(ppi, u"Setup", &kVendorGuid, nullptr, &size, buffer), EFI_NOT_FOUND);
  EXPECT_FALSE(pei.GetVariableData(u"Setup", kVendorGuid).has_value());
}

// --- The PCD PPI -------------------------------------------------------------

TEST(PcdPpiTest, SetBool_RecordsValueUnlessFailing) {
  sim::PeiFoundation pei;
  pei.InstallPcdPpi();
  void* found = nullptr;
  const EFI_PEI_SERVICES** s = pei.services();
  ASSERT_EQ((*s)->LocatePpi(s, &kPcdPpiGuid, 0, nullptr, &found), EFI_SUCCESS);
  auto* pcd = static_cast<PCD_PPI*>(found);

  // The byte is stored as passed, 5 and not 1, so the database shows exactly what the caller sent.
  EXPECT_EQ(pcd->SetBool(231, 5), EFI_SUCCESS);
  EXPECT_EQ(pcd->SetBool(7, 0), EFI_SUCCESS);
  EXPECT_EQ(pei.pcd(), (std::map<uint32_t, uint8_t>{{7, 0}, {231, 5}}));

  pei.set_setbool_status(EFI_DEVICE_ERROR);
  EXPECT_EQ(pcd->SetBool(231, 1), EFI_DEVICE_ERROR);
  EXPECT_EQ(pei.pcd().at(231), 5) << "a failed set leaves the database as it was";
  // The log counts the failed call as well, with the value it tried to set, while the database
  // keeps only what succeeded.
  ASSERT_EQ(pei.set_bool_calls().size(), 3u);
  EXPECT_EQ(pei.set_bool_calls()[2].token, 231u);
  EXPECT_EQ(pei.set_bool_calls()[2].value, 1);
  EXPECT_EQ(pei.set_bool_calls()[2].status, EFI_DEVICE_ERROR);
}

// SetBool carries no This: it must still reach a live foundation's database
// when boards nest and the inner one has gone.
TEST(PcdPpiTest, SetBool_InnerFoundationGone_ReachesOuterDatabase) {
  sim::PeiFoundation outer;
  outer.InstallPcdPpi();
  // Taken before the inner foundation exists and used after it has gone, so the last call depends
  // on this pointer still leading to the outer database.
  const PCD_PPI* outer_pcd = outer.pcd_ppi();
  ASSERT_NE(outer_pcd, nullptr);
  {
    sim::PeiFoundation inner;
    inner.InstallPcdPpi();
    EXPECT_EQ(inner.pcd_ppi()->SetBool(231, 0), EFI_SUCCESS);
    EXPECT_EQ(inner.pcd(), (std::map<uint32_t, uint8_t>{{231, 0}}));
    // While both foundations are alive, a set through the inner PPI must not reach the outer one.
    EXPECT_TRUE(outer.pcd().empty());
  }
  // Routing to whichever foundation was built last would touch the destroyed inner object here.
  EXPECT_EQ(outer_pcd->SetBool(231, 1), EFI_SUCCESS);
  EXPECT_EQ(outer.pcd(), (std::map<uint32_t, uint8_t>{{231, 1}}));
}

}  // namespace
