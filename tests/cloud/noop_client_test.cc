// The stand-in client when the cloud is left out: every operation's answer.
#include "cloud/qelcloud/noop_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qel::qelcloud {
namespace {

// The error of a call, or none on success.
template <class T>
std::optional<Error> ErrorOf(const std::expected<T, Error>& r) {
  // Dropping the value lets calls with different result types share the one function signature in
  // the table below.
  if (r) return std::nullopt;
  return r.error();
}

TEST(NoOpClientTest, EveryFailingCallGivesTheOneErrorAndTheRestSucceed) {
  // One client serves the whole table. The lambdas hold it by reference and run later, in the
  // loop, so it must outlive the cases.
  NoOpClient c;
  struct Case {
    const char* name;
    std::function<std::optional<Error>()> call;
    bool fails;
  };
  // The flag separates calls that need an answer from the cloud, which fail, from reports and
  // acknowledgements, which are accepted and succeed. GetQelInfo and GetDeviceOverrides also
  // succeed, since an empty answer is valid for them.
  const std::vector<Case> cases = {
      {"AcceptInvite", [&] { return ErrorOf(c.AcceptInvite("x")); }, true},
      {"ApplyDeploymentToken", [&] { return ErrorOf(c.ApplyDeploymentToken("t")); }, true},
      {"FarlinkAnswer",
       [&] {
         return ErrorOf(c.FarlinkAnswer("r", {"answer", "v=0"}));
       },
       true},
      {"FarlinkAuthorize", [&] { return ErrorOf(c.FarlinkAuthorize("t", "s", "u")); }, true},
      {"FarlinkCandidateSend", [&] { return ErrorOf(c.FarlinkCandidateSend("r", {})); }, true},
      {"FarlinkOffer",
       [&] {
         return ErrorOf(c.FarlinkOffer(runtime::Background(), "r", {"offer", "v=0"}, true));
       },
       true},
      {"FarlinkRequest", [&] { return ErrorOf(c.FarlinkRequest(runtime::Background(), "t")); },
       true},
      {"GetDeviceLinkURL", [&] { return ErrorOf(c.GetDeviceLinkURL()); }, true},
      {"GetDeviceOverrides", [&] { return ErrorOf(c.GetDeviceOverrides()); }, false},
      {"GetDeviceToken", [&] { return ErrorOf(c.GetDeviceToken()); }, true},
      {"GetGeoIP", [&] { return ErrorOf(c.GetGeoIP()); }, true},
      {"GetInvite", [&] { return ErrorOf(c.GetInvite("i")); }, true},
      {"GetQelInfo", [&] { return ErrorOf(c.GetQelInfo("ignored")); }, false},
      {"GetUserSensorToken", [&] { return ErrorOf(c.GetUserSensorToken("u")); }, true},
      {"LinkDevice", [&] { return ErrorOf(c.LinkDevice("d", "u")); }, true},
      {"RemoveDeviceLink", [&] { return ErrorOf(c.RemoveDeviceLink("o")); }, true},
      {"RenameDevice", [&] { return ErrorOf(c.RenameDevice("n", {})); }, true},
      {"SendCommandAck", [&] { return ErrorOf(c.SendCommandAck("id", "{}")); }, false},
      {"SendDatasetRecords",
       [&] { return ErrorOf(c.SendDatasetRecords(runtime::Background(), "json", "batch")); },
       false},
      {"SetInternetStatus", [&] { return ErrorOf(c.SetInternetStatus("connected", "en0")); },
       false},
      {"SubmitLogs", [&] { return ErrorOf(c.SubmitLogs("l")); }, false},
      {"SubmitSummary", [&] { return ErrorOf(c.SubmitSummary("s")); }, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto e = tc.call();
    // This must be fatal, because the error is dereferenced below. It also ends the test at the
    // first mismatch, so later cases do not run.
    ASSERT_EQ(e.has_value(), tc.fails);
    if (tc.fails) {
      // Callers can compare against the shared error value, so its identity is checked as well as
      // its text.
      EXPECT_TRUE(e->SameAs(kErrCloudDisabled));
      EXPECT_EQ(e->Message(), "qel cloud is disabled");
    }
  }
}

TEST(NoOpClientTest, EmptyRecordsOfflineAndCallbacksDropped) {
  NoOpClient c;
  auto info = c.GetQelInfo("name");
  ASSERT_TRUE(info.has_value());
  // Success alone is not enough here: the result holds a pointer that callers dereference, so an
  // unlinked device is an empty record and not a null one.
  ASSERT_NE(*info, nullptr) << "present, not none";
  EXPECT_FALSE((*info)->IsLinked());
  EXPECT_EQ((*info)->QelID, "");
  EXPECT_EQ(c.GetClientQelID(), "");
  auto overrides = c.GetDeviceOverrides();
  ASSERT_TRUE(overrides.has_value());
  // There are two layers: the outer result says the call worked, and the inner optional says there
  // are no overrides.
  EXPECT_FALSE(overrides->has_value());

  // Registration always succeeds and keeps nothing: both report true.
  bool called = false;
  // Both handlers use the request id "r". The second is still accepted, since nothing is stored
  // that it could clash with.
  auto [unregister1, ok1] = c.RegisterFarlinkCandidateHandler("r", [&](auto&) { called = true; });
  auto [unregister2, ok2] = c.RegisterFarlinkCandidateHandler("r", [&](auto&) { called = true; });
  EXPECT_TRUE(ok1);
  EXPECT_TRUE(ok2);
  // The returned functions are invoked without a check, so they must be callable even though there
  // is nothing to remove.
  unregister1();
  unregister2();

  // The callbacks are never called, whatever happens next.
  c.SetStatusChangeCallback([&](const QelCloudStatus&) { called = true; });
  // The handlers share one flag, so a single check at the end covers them all.
  c.SetCommandCallback([&](const commands::Command&) {
    called = true;
    return Ok();
  });
  c.SetOnFarlinkSession([&](auto&, auto&, auto&, auto&) { called = true; });
  // The request id matches the earlier registrations, so a client that had held on to those
  // handlers would have a target for this candidate.
  commands::Command candidate{.ID = "1",
                              .Name = "farlinkCandidate",
                              .AdditionalData = {{"requestId", "r"}, {"candidate", "{}"}}};
  c.FarlinkCandidate(candidate);
  c.FarlinkQel(commands::Command{.Name = "farlinkRequest"});
  c.ReconnectMQTT(commands::Command{.Name = "mqttReconnect"});
  c.SubmitBandwidthReport(bandwidth::Report{});
  c.ResumeNetworkDependencies();
  c.SetViewOnly();
  // The status is read before and after Stop, to show that neither resuming the network nor a
  // reconnect command moves it from offline.
  EXPECT_EQ(c.QelCloudStatus(), "offline");
  c.Stop();
  EXPECT_EQ(c.QelCloudStatus(), "offline");
  // Checked last, after Stop, so that a callback made during shutdown would be caught too.
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace qel::qelcloud
