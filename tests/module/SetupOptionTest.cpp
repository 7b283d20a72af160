// The Setup option publisher, observed the way the platform sees it: the
// variable store and PCD database of the board's PEI Foundation, and the calls
// the module makes into them once the trigger PPI is installed.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "engine/HostBoard.h"
#include "module/Module.h"

namespace {

constexpr EFI_GUID kTriggerGuid = {
    0x60DB76A0, 0x5D55, 0x47BB, {0x97, 0x0F, 0x34, 0xD8, 0xD0, 0xBE, 0x36, 0x9E}};
constexpr EFI_GUID kSetupGuid = {
    0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
constexpr uint32_t kToken = 231;
constexpr uint64_t kOfferedSize = 1134;

// A "Setup" variable of `size` bytes with the two option bytes set where the
// variable is long enough to hold them; every other byte is a filler that is
// neither 0 nor 1.
std::vector<uint8_t> SetupData(size_t size, uint8_t byte237, uint8_t byte238) {
  std::vector<uint8_t> data(size, 0xA5);
  if (size > 237) data[237] = byte237;
  if (size > 238) data[238] = byte238;
  return data;
}

struct PublishCase {
  const char* label;
  std::optional<std::vector<uint8_t>> variable;  // none: no "Setup" variable
  bool variable_ppi = true;
  bool pcd_ppi = true;
  EFI_STATUS setbool_status = EFI_SUCCESS;
  // Expected.
  std::optional<EFI_STATUS> get_variable_status;  // none: GetVariable not called
  std::optional<uint8_t> set_bool_value;          // none: SetBool not called
};

void PrintTo(const PublishCase& c, std::ostream* os) { *os << c.label; }

class SetupOptionTest : public ::testing::Test {
 protected:
  // Boots the module on a board with the given PEI set-up; the trigger PPI is
  // not installed yet.
  void Boot(const PublishCase& c) {
    sim::PeiFoundation& pei = board.pei();
    if (c.variable_ppi) pei.InstallVariablePpi();
    if (c.pcd_ppi) pei.InstallPcdPpi();
    if (c.variable) pei.SetVariable(u"Setup", kSetupGuid, *c.variable);
    pei.set_setbool_status(c.setbool_status);
    ASSERT_EQ(board.RunModuleEntry(), EFI_SUCCESS);
    pei.Dispatch();
  }
  void InstallTrigger() { board.pei().InstallPpi(kTriggerGuid, &trigger_ppi); }

  engine::HostBoard board;
  int trigger_ppi = 0;
};

class SetupOptionPublish : public SetupOptionTest,
                           public ::testing::WithParamInterface<PublishCase> {};

TEST_P(SetupOptionPublish, OnSetupTrigger_Case_PublishesExpectedByte) {
  const PublishCase& c = GetParam();
  Boot(c);
  const sim::PeiFoundation& pei = board.pei();
  EXPECT_TRUE(pei.get_variable_calls().empty()) << "nothing is read before the trigger";
  EXPECT_TRUE(pei.set_bool_calls().empty());

  InstallTrigger();

  EXPECT_EQ(pei.notification_results(), std::vector<EFI_STATUS>{EFI_SUCCESS});
  if (c.get_variable_status) {
    ASSERT_EQ(pei.get_variable_calls().size(), 1u);
    const sim::GetVariableCall& call = pei.get_variable_calls()[0];
    EXPECT_EQ(call.name, u"Setup");
    EXPECT_EQ(call.data_size_in, kOfferedSize);
    EXPECT_EQ(call.status, *c.get_variable_status);
  } else {
    EXPECT_TRUE(pei.get_variable_calls().empty());
  }
  if (c.set_bool_value) {
    ASSERT_EQ(pei.set_bool_calls().size(), 1u);
    EXPECT_EQ(pei.set_bool_calls()[0].token, kToken);
    EXPECT_EQ(pei.set_bool_calls()[0].value, *c.set_bool_value);
  } else {
    EXPECT_TRUE(pei.set_bool_calls().empty());
  }
  if (c.set_bool_value && c.setbool_status == EFI_SUCCESS) {
    EXPECT_EQ(pei.pcd(), (std::map<uint32_t, uint8_t>{{kToken, *c.set_bool_value}}));
  } else {
    EXPECT_TRUE(pei.pcd().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Variable, SetupOptionPublish,
    ::testing::Values(
        PublishCase{"Byte238Zero", SetupData(1000, 1, 0), true, true, EFI_SUCCESS, EFI_SUCCESS, 0},
        // Byte 237 reaches only the hooks, and there are none.
        PublishCase{"Byte238One", SetupData(1000, 0, 1), true, true, EFI_SUCCESS, EFI_SUCCESS, 1},
        // The byte is handed over as it is, not folded to 0 or 1.
        PublishCase{"Byte238Five", SetupData(1000, 1, 5), true, true, EFI_SUCCESS, EFI_SUCCESS, 5},
        PublishCase{"Byte238Max", SetupData(1000, 1, 0xFF), true, true, EFI_SUCCESS, EFI_SUCCESS,
                    0xFF},
        PublishCase{"NoVariable", std::nullopt, true, true, EFI_SUCCESS, EFI_NOT_FOUND, 1},
        PublishCase{"NoVariablePpi", SetupData(1000, 1, 0), false, true, EFI_SUCCESS, std::nullopt,
                    1},
        PublishCase{"Size1134IsRead", SetupData(1134, 1, 0), true, true, EFI_SUCCESS, EFI_SUCCESS,
                    0},
        PublishCase{"Size1135Defaults", SetupData(1135, 0, 0), true, true, EFI_SUCCESS,
                    EFI_BUFFER_TOO_SMALL, 1},
        // A variable too short to hold byte 238 is read, but publishes the default.
        PublishCase{"Size200Defaults", SetupData(200, 0, 0), true, true, EFI_SUCCESS, EFI_SUCCESS,
                    1},
        PublishCase{"Size238Defaults", SetupData(238, 0, 0), true, true, EFI_SUCCESS, EFI_SUCCESS,
                    1},
        PublishCase{"Size239IsRead", SetupData(239, 1, 0), true, true, EFI_SUCCESS, EFI_SUCCESS, 0},
        PublishCase{"SetBoolFails", SetupData(1000, 1, 0), true, true, EFI_DEVICE_ERROR,
                    EFI_SUCCESS, 0},
        PublishCase{"NoPcdPpi", SetupData(1000, 1, 0), true, false, EFI_SUCCESS, EFI_SUCCESS,
                    std::nullopt}),
    [](const auto& info) { return std::string(info.param.label); });

// The variable's size against the offsets of the two bytes, crossed with the
// values byte 238 can take: a variable that holds byte 238 publishes it as it
// is, one too short to hold it publishes the default 1, and the hooks see byte
// 237 (or the default) with the data or without it. Every byte not set is a
// filler that is none of the values, so a read at a neighbouring offset shows.
// A first trigger with a full variable leaves other bytes where the buffer
// lies: a short variable that is read regardless would publish those.
struct SizeValueSeen {
  int calls = 0;
  uint8_t bytes[2] = {};
  bool buffer = false;
};
SizeValueSeen gSizeValueSeen;

class SetupOptionSizeValue : public SetupOptionTest,
                             public ::testing::WithParamInterface<std::tuple<size_t, uint8_t>> {};

TEST_P(SetupOptionSizeValue, OnSetupTrigger_SizeAndByte238_PublishesByteOnlyWhenHeld) {
  const auto [size, value] = GetParam();
  constexpr uint8_t kFiller = 0xA5;
  constexpr uint8_t kByte237 = 0x3C;
  std::vector<uint8_t> data(size, kFiller);
  if (size > 237) data[237] = kByte237;
  if (size > 238) data[238] = value;
  Boot({"", SetupData(1134, 0x66, 0x77), true, true, EFI_SUCCESS, EFI_SUCCESS, 0x77});
  InstallTrigger();
  board.pei().SetVariable(u"Setup", kSetupGuid, data);
  gSizeValueSeen = {};
  gSetupHookList[0] = [](const EFI_PEI_SERVICES**, UINT8* SetupBytes, UINT8* SetupBuffer, UINT32) {
    ++gSizeValueSeen.calls;
    gSizeValueSeen.bytes[0] = SetupBytes[0];
    gSizeValueSeen.bytes[1] = SetupBytes[1];
    gSizeValueSeen.buffer = SetupBuffer != nullptr;
  };
  InstallTrigger();

  const bool held = size > 238;
  const sim::PeiFoundation& pei = board.pei();
  ASSERT_EQ(pei.get_variable_calls().size(), 2u);
  EXPECT_EQ(pei.get_variable_calls()[1].status, EFI_SUCCESS);
  EXPECT_EQ(pei.get_variable_calls()[1].data_size_out, size);
  ASSERT_EQ(pei.set_bool_calls().size(), 2u);
  EXPECT_EQ(pei.set_bool_calls()[0].value, 0x77);
  EXPECT_EQ(pei.set_bool_calls()[1].token, kToken);
  EXPECT_EQ(pei.set_bool_calls()[1].value, held ? value : 1);
  EXPECT_EQ(pei.pcd().at(kToken), held ? value : 1);
  EXPECT_EQ(gSizeValueSeen.calls, 1);
  EXPECT_EQ(gSizeValueSeen.bytes[0], held ? kByte237 : 1);
  EXPECT_EQ(gSizeValueSeen.bytes[1], held ? value : 1);
  EXPECT_EQ(gSizeValueSeen.buffer, held);
}

INSTANTIATE_TEST_SUITE_P(Sizes, SetupOptionSizeValue,
                         ::testing::Combine(::testing::Values(size_t{0}, size_t{237}, size_t{238},
                                                              size_t{239}, size_t{1134}),
                                            ::testing::Values(uint8_t{0}, uint8_t{1}, uint8_t{5},
                                                              uint8_t{0xFF})),
                         [](const auto& info) {
                           return "Size" + std::to_string(std::get<0>(info.param)) + "_Byte238Is" +
                                  std::to_string(std::get<1>(info.param));
                         });

TEST_F(SetupOptionTest, OnSetupTrigger_TriggerInstalledTwice_PublishesEachTimeAfresh) {
  Boot({"", SetupData(1134, 1, 0), true, true, EFI_SUCCESS, EFI_SUCCESS, 0});
  InstallTrigger();
  board.pei().SetVariable(u"Setup", kSetupGuid, SetupData(1134, 1, 5));
  InstallTrigger();

  const auto& calls = board.pei().set_bool_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].value, 0);
  EXPECT_EQ(calls[1].value, 5);
  EXPECT_EQ(board.pei().get_variable_calls().size(), 2u);
  EXPECT_EQ(board.pei().pcd().at(kToken), 5);
}

// The foundation calls the entry, then reaches its next dispatch point: only
// there may the notification run, even though the trigger was there first.
TEST_F(SetupOptionTest, FlashPeimEntry_TriggerAlreadyInstalled_NotifiesOnlyAfterEntryReturns) {
  sim::PeiFoundation& pei = board.pei();
  pei.InstallVariablePpi();
  pei.InstallPcdPpi();
  pei.SetVariable(u"Setup", kSetupGuid, SetupData(1134, 1, 0));
  InstallTrigger();

  ASSERT_EQ(FlashPeimEntry(nullptr, pei.services()), EFI_SUCCESS);
  EXPECT_EQ(pei.notifications_run(), 0);
  EXPECT_TRUE(pei.get_variable_calls().empty());
  EXPECT_TRUE(pei.set_bool_calls().empty());

  EXPECT_EQ(pei.Dispatch(), 1);
  ASSERT_EQ(pei.set_bool_calls().size(), 1u);
  EXPECT_EQ(pei.set_bool_calls()[0].value, 0);
}

// A hook gets the two bytes about to be published and the variable's data,
// and what it leaves in the bytes is what is published.
struct HookSeen {
  int calls = 0;
  uint8_t bytes[2] = {};
  uint8_t buffer_237 = 0;
};
HookSeen gHookSeen;

TEST_F(SetupOptionTest, OnSetupTrigger_HookInstalled_SeesTheBytesAndItsChangeIsPublished) {
  gHookSeen = {};
  Boot({"", SetupData(1134, 4, 5), true, true, EFI_SUCCESS, EFI_SUCCESS, 0});
  gSetupHookList[0] = [](const EFI_PEI_SERVICES**, UINT8* SetupBytes, UINT8* SetupBuffer, UINT32) {
    ++gHookSeen.calls;
    gHookSeen.bytes[0] = SetupBytes[0];
    gHookSeen.bytes[1] = SetupBytes[1];
    gHookSeen.buffer_237 = SetupBuffer != nullptr ? SetupBuffer[237] : 0;
    SetupBytes[1] = 9;
  };
  InstallTrigger();

  EXPECT_EQ(gHookSeen.calls, 1);
  EXPECT_EQ(gHookSeen.bytes[0], 4);
  EXPECT_EQ(gHookSeen.bytes[1], 5);
  EXPECT_EQ(gHookSeen.buffer_237, 4);
  EXPECT_EQ(board.pei().pcd().at(kToken), 9);
}

// A variable PPI that LocatePpi reports found but whose interface is null is
// not called: the defaults are published.
TEST_F(SetupOptionTest, OnSetupTrigger_VariablePpiNull_DefaultsPublishedWithoutACall) {
  static constexpr EFI_GUID kVariablePpiGuid = EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID_VALUE;
  board.pei().InstallPpi(kVariablePpiGuid, nullptr);
  Boot({"", SetupData(1134, 0, 0), false, true, EFI_SUCCESS, std::nullopt, 1});
  InstallTrigger();

  EXPECT_TRUE(board.pei().get_variable_calls().empty());
  EXPECT_EQ(board.pei().pcd().at(kToken), 1);
}

}  // namespace
