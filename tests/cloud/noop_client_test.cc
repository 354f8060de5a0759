// The stand-in client when the cloud is left out: every operation's answer.
#include "cloud/qelcloud/noop_client.h"

#include <gtest/gtest.h>

#include <functional>

namespace qel::qelcloud {
namespace {

// The error of a call, or nullptr on success.
template <class T>
const Error* ErrorOf(const std::expected<T, Error>& r) {
  return r ? nullptr : &r.error();
}

TEST(NoOpClientTest, AccountCallsFailWithTheOneErrorOthersSucceed) {
  NoOpClient c;
  struct Case {
    const char* name;
    std::function<std::optional<Error>()> call;
    bool fails;
  };
  auto err = [](const auto& r) -> std::optional<Error> {
    if (const Error* e = ErrorOf(r)) return *e;
    return std::nullopt;
  };
  std::vector<Case> cases = {
      {"AcceptInvite", [&] { return err(c.AcceptInvite("x")); }, true},
      {"ApplyDeploymentToken", [&] { return err(c.ApplyDeploymentToken("t")); }, true},
      {"GetDeviceLinkURL", [&] { return err(c.GetDeviceLinkURL()); }, true},
      {"GetDeviceToken", [&] { return err(c.GetDeviceToken()); }, true},
      {"GetInvite", [&] { return err(c.GetInvite("i")); }, true},
      {"GetDeviceOverrides", [&] { return err(c.GetDeviceOverrides()); }, false},
      {"GetUserSensorToken", [&] { return err(c.GetUserSensorToken("u")); }, true},
      {"LinkDevice", [&] { return err(c.LinkDevice("d", "u")); }, true},
      {"RemoveDeviceLink", [&] { return err(c.RemoveDeviceLink("o")); }, true},
      {"RenameDevice", [&] { return err(c.RenameDevice("n", {})); }, true},
      {"SendDatasetRecords",
       [&] { return err(c.SendDatasetRecords(runtime::Background(), "batch")); }, false},
      {"SendCommandAck", [&] { return err(c.SendCommandAck("id", "{}")); }, false},
      {"SetInternetStatus", [&] { return err(c.SetInternetStatus("connected", "en0")); }, false},
      {"SubmitLogs", [&] { return err(c.SubmitLogs("l")); }, false},
      {"SubmitSummary", [&] { return err(c.SubmitSummary("s")); }, false},
      {"GetQelInfo", [&] { return err(c.GetQelInfo("ignored")); }, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto e = tc.call();
    ASSERT_EQ(e.has_value(), tc.fails);
    if (tc.fails) {
      EXPECT_TRUE(e->SameAs(kErrCloudDisabled));
      EXPECT_EQ(e->Message(), "qel cloud is disabled");
    }
  }
}

TEST(NoOpClientTest, EmptyRecordsAndOffline) {
  NoOpClient c;
  auto info = c.GetQelInfo("name");
  ASSERT_TRUE(info.has_value());
  ASSERT_NE(*info, nullptr);
  EXPECT_FALSE((*info)->IsLinked());
  EXPECT_EQ((*info)->QelID, "");
  EXPECT_EQ(c.GetClientQelID(), "");
  auto overrides = c.GetDeviceOverrides();
  ASSERT_TRUE(overrides.has_value());
  EXPECT_FALSE(overrides->has_value());
  EXPECT_EQ(c.QelCloudStatus(), "offline");
  c.SubmitBandwidthReport("{}");
  c.ResumeNetworkDependencies();
  c.Stop();
  EXPECT_EQ(c.QelCloudStatus(), "offline");
}

}  // namespace
}  // namespace qel::qelcloud
