// The sensor core's cloud sync against the fake cloud, on the manual clock:
// the back-off of failed refreshes (15 s doubling to 120 s), the 6-hour
// period, garbage and error answers, and the deployment token's back-off
// (5 s doubling) and its end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/runtime/manual_clock.h"
#include "qel_testing.h"
#include "sensor/qel/qel.h"
#include "shared/config/config_override.h"
#include "shared/encode/gob.h"
#include "support/eventually.h"
#include "support/fake_cloud.h"

namespace qel::sensor {
namespace {

using namespace std::chrono_literals;
using ::qel::testing::CloudReply;
using ::qel::testing::Eventually;
using testing::CoreHarness;
using testing::CoreSetup;

constexpr char kInfoPath[] = "/api/v2/me";
constexpr char kOverridesPath[] = "/api/v2/device/me/overrides";
constexpr char kDeploymentPath[] = "/api/v1/device/deployment";

std::string InfoGob(std::vector<std::string> owners = {}) {
  qelinfo::QelInfo info;
  info.QelID = "sensor-sync";
  info.Name = "desk";
  info.Owners = std::move(owners);
  auto bytes = encode::EncodeGob(info);
  EXPECT_TRUE(bytes.has_value());
  return std::string(bytes->begin(), bytes->end());
}

class QelCloudSyncTest : public ::testing::Test {
 protected:
  // Starts the core with the cloud's answers set; `core_env` holds the
  // core's variables.
  void StartCore(std::map<std::string, std::string> core_env = {},
                 std::function<void(CoreHarness&)> before_start = {}) {
    CoreSetup setup;
    setup.ca = &ca_;
    setup.cloud_host = fake_.Host();
    setup.clock = clock_;
    setup.fake_collectors = {};
    setup.core_env = std::move(core_env);
    // No remote log buffer: its flush period would share the clock.
    setup.config_env["ENABLED"] = "false";
    h_ = std::make_unique<CoreHarness>(setup);
    ASSERT_TRUE(h_->qel);
    h_->Certify("sensor-sync");
    if (before_start) before_start(*h_);
    ASSERT_TRUE(h_->Start().has_value());
  }

  void TearDown() override {
    if (h_) (void)h_->qel->Stop();
  }

  size_t Count(const std::string& path) const {
    size_t n = 0;
    for (const auto& r : fake_.Requests()) n += r.path == path;
    return n;
  }

  // Steps the clock through `delays`, expecting one more request to `path`
  // exactly when each delay has passed; `waiters` timers are pending between
  // attempts (the sync ticker and the retries).
  void ExpectAttemptsAfter(const std::string& path, const std::vector<std::chrono::seconds>& delays,
                           size_t waiters) {
    ASSERT_TRUE(Eventually([&] { return Count(path) == 1; })) << path;
    size_t n = 1;
    for (auto delay : delays) {
      ASSERT_TRUE(clock_.BlockUntilWaiters(waiters, 10s)) << delay.count();
      clock_.Advance(delay - 1s);
      EXPECT_EQ(Count(path), n) << "early at " << delay.count() << " s";
      clock_.Advance(1s);
      ASSERT_TRUE(Eventually([&] { return Count(path) == n + 1; })) << delay.count();
      ++n;
    }
  }

  ::qel::testing::TestCa ca_;
  ::qel::testing::FakeCloud fake_{ca_};
  runtime::ManualClock clock_;
  std::unique_ptr<CoreHarness> h_;
};

struct FailureCase {
  std::string name;
  std::string path;  // the refresh that fails
  CloudReply reply;
};

class QelCloudSyncBackoffTest : public QelCloudSyncTest,
                                public ::testing::WithParamInterface<FailureCase> {};

// A refresh that fails (an error status, or an answer that does not decode)
// is retried after 15, 30, 60, 120, 120 s; the other refresh succeeds once.
TEST_P(QelCloudSyncBackoffTest, RetriesWithBackoff) {
  fake_.Route("GET", kInfoPath, {.status = 200, .body = InfoGob()});
  fake_.Route("GET", kOverridesPath, {.status = 204});
  fake_.Route("GET", GetParam().path, GetParam().reply);
  StartCore();
  ExpectAttemptsAfter(GetParam().path, {15s, 30s, 60s, 120s, 120s}, 2);
  // The other refresh runs on its own task and may still be on its way on a
  // loaded machine; it asks once and succeeds.
  const std::string other = GetParam().path == kInfoPath ? kOverridesPath : kInfoPath;
  EXPECT_TRUE(Eventually([&] { return Count(other) >= 1; }));
  EXPECT_EQ(Count(other), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, QelCloudSyncBackoffTest,
    ::testing::Values(FailureCase{"Info500", kInfoPath, {.status = 500}},
                      FailureCase{"InfoGarbage", kInfoPath, {.status = 200, .body = "not a gob"}},
                      FailureCase{"Overrides500", kOverridesPath, {.status = 500}},
                      FailureCase{"OverridesGarbage", kOverridesPath, {.status = 200, .body = "{{{"}}),
    [](const auto& info) { return info.param.name; });

// Both refreshes succeed at start, then again every 6 hours; the account
// information is cached and written as a discrete value. A tick that finds a
// refresh of its kind still running starts none, so each round first waits
// until both are over (a synchronous refresh succeeds only then).
TEST_F(QelCloudSyncTest, SyncsEverySixHours) {
  fake_.Route("GET", kInfoPath, {.status = 200, .body = InfoGob()});
  fake_.Route("GET", kOverridesPath, {.status = 204});
  StartCore();
  ASSERT_TRUE(Eventually([&] { return Count(kInfoPath) >= 1 && Count(kOverridesPath) >= 1; }));
  ASSERT_TRUE(Eventually([&] { return h_->qel->GetQelInfo().Name == "desk"; }));
  EXPECT_NE(h_->DiscreteJson("qel_info").find(R"("qel_name":"desk")"), std::string::npos)
      << h_->DiscreteJson("qel_info");
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(Eventually([&] {
      return h_->qel->RefreshQelInfoSync().has_value() && h_->qel->RefreshOverridesSync().has_value();
    }));
    const size_t info = Count(kInfoPath), overrides = Count(kOverridesPath);
    ASSERT_TRUE(clock_.BlockUntilWaiters(1, 10s));
    clock_.Advance(6h - 1s);
    EXPECT_EQ(Count(kInfoPath), info);
    clock_.Advance(1s);
    ASSERT_TRUE(Eventually([&] {
      return Count(kInfoPath) == info + 1 && Count(kOverridesPath) == overrides + 1;
    })) << Count(kInfoPath) << " " << Count(kOverridesPath);
  }
}

// A cloud layer document with `uuid` setting the web probe's interval.
std::string OverridesDoc(const std::string& uuid) {
  config::ConfigOverride layer;
  layer.ConfigUUID = uuid;
  layer.ConfigSource = "cloud";
  layer.OverridesRaw = R"({"collectors.bandwidth.web_interval":["5m"]})";
  layer.LastUpdated = qeltime::Time::FromUnixMilli(1700000000000);
  layer.LastRefreshed = qeltime::Time::FromUnixMilli(1700000000123);
  return R"({"config_uuid":")" + uuid + R"(","config_source":"cloud","overrides":)" +
         layer.OverridesRaw + R"(,"last_updated":1700000000000,"last_refreshed":1700000000123,)" +
         R"("checksum":")" + layer.GenerateChecksum() + R"("})";
}

// The datasets are reconfigured only when the cloud layer changes: "no
// change" (204) while no layer is stored, at start and every 6 hours, leaves
// them alone; so does the stored layer sent again under another uuid. A
// new layer, and a 204 that clears a stored one, reconfigure them once.
TEST_F(QelCloudSyncTest, DatasetsReconfiguredOnlyWhenTheCloudLayerChanges) {
  fake_.Route("GET", kInfoPath, {.status = 200, .body = InfoGob()});
  fake_.Route("GET", kOverridesPath, {.status = 204});
  std::atomic<int> configured{0};
  StartCore({}, [&](CoreHarness& h) {
    h.qel->Store()->SetOnLocalAPIConfig([&](int64_t, const std::string&) { ++configured; });
  });
  // The initial configuration, then the start-up sync's "no change".
  ASSERT_TRUE(Eventually([&] { return h_->qel->RefreshOverridesSync().has_value(); }));
  EXPECT_EQ(configured.load(), 1);
  const size_t overrides = Count(kOverridesPath);
  ASSERT_TRUE(clock_.BlockUntilWaiters(1, 10s));
  clock_.Advance(6h);
  ASSERT_TRUE(Eventually([&] {
    return Count(kOverridesPath) == overrides + 1 && h_->qel->RefreshOverridesSync().has_value();
  }));
  EXPECT_EQ(configured.load(), 1);
  EXPECT_EQ(h_->DiscreteJson("config_summary").find("remote_config_uuid"), std::string::npos);

  struct Step {
    std::string name;
    CloudReply reply;
    int reconfigured;
    std::string uuid;  // in "config_summary"; empty: no cloud layer
  };
  const Step steps[] = {
      {"a first layer", {.status = 200, .body = OverridesDoc("c1")}, 1, "c1"},
      {"the same values again", {.status = 200, .body = OverridesDoc("c2")}, 0, "c1"},
      {"no layer any more", {.status = 204}, 1, ""},
      {"still none", {.status = 204}, 0, ""},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const int before = configured.load();
    fake_.Route("GET", kOverridesPath, step.reply);
    ASSERT_TRUE(h_->qel->RefreshOverridesSync().has_value());
    EXPECT_EQ(configured.load(), before + step.reconfigured);
    const auto summary = h_->DiscreteJson("config_summary");
    if (step.uuid.empty()) {
      EXPECT_EQ(summary.find("remote_config_uuid"), std::string::npos) << summary;
    } else {
      EXPECT_NE(summary.find(R"("remote_config_uuid":")" + step.uuid), std::string::npos)
          << summary;
    }
  }
}

// A synchronous refresh while one of the same kind runs is refused.
TEST_F(QelCloudSyncTest, OneRefreshOfAKindAtATime) {
  fake_.Route("GET", kInfoPath, {.status = 200, .body = InfoGob(), .delay = 1500ms});
  fake_.Route("GET", kOverridesPath, {.status = 204});
  StartCore();
  ASSERT_TRUE(Eventually([&] { return Count(kInfoPath) == 1; }));
  auto st = h_->qel->RefreshQelInfoSync();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), kErrQelRefreshInProgress));
  // The other kind is independent.
  EXPECT_TRUE(Eventually([&] { return h_->qel->RefreshOverridesSync().has_value(); }));
}

// The deployment token is retried after 5 s, doubling, while the cloud
// fails. The token task's first attempt may meet the start-up refresh of the
// account information ("qel refresh in progress", which also counts as a
// failure), so the sends may begin one step into the series.
TEST_F(QelCloudSyncTest, DeploymentTokenRetriedWithBackoff) {
  std::mutex mu;
  std::vector<runtime::WallTime> sent;
  std::vector<std::string> bodies;
  fake_.Route("GET", kInfoPath, {.status = 200, .body = InfoGob()});
  fake_.Route("GET", kOverridesPath, {.status = 204});
  fake_.HandlePrefix("POST", kDeploymentPath, [&](const ::qel::testing::CloudRequest& r) {
    std::lock_guard lock(mu);
    sent.push_back(clock_.Now());
    bodies.push_back(r.body);
    return CloudReply{.status = 500};
  });
  StartCore({{"QEL_DEPLOYMENT_TOKEN", "  tok-1 \n"}});
  auto sends = [&] {
    std::lock_guard lock(mu);
    return sent.size();
  };
  // Each failed attempt arms the next one on the clock: read its delay,
  // then let it come.
  std::vector<int64_t> delays;
  while (sends() < 4 && delays.size() < 8) {
    std::optional<std::chrono::nanoseconds> next;
    ASSERT_TRUE(Eventually([&] {
      next = clock_.NextTimerIn();
      return next && *next < 1h;
    })) << delays.size();
    delays.push_back(std::chrono::duration_cast<std::chrono::seconds>(*next).count());
    clock_.Advance(*next);
  }
  EXPECT_TRUE((delays == std::vector<int64_t>{5, 10, 20}) ||
              (delays == std::vector<int64_t>{5, 10, 20, 40}))
      << ::testing::PrintToString(delays);
  (void)h_->qel->Stop();
  std::lock_guard lock(mu);
  ASSERT_GE(sent.size(), 4u);
  std::vector<int64_t> gaps;
  for (size_t i = 1; i < 4; ++i) {
    gaps.push_back(std::chrono::duration_cast<std::chrono::seconds>(sent[i] - sent[i - 1]).count());
  }
  EXPECT_TRUE((gaps == std::vector<int64_t>{5, 10, 20}) || (gaps == std::vector<int64_t>{10, 20, 40}))
      << gaps[0] << " " << gaps[1] << " " << gaps[2];
  for (const auto& body : bodies) EXPECT_NE(body.find("tok-1"), std::string::npos) << body;
  for (const auto& body : bodies) EXPECT_EQ(body.find(" tok-1"), std::string::npos) << body;
}

// The token is sent until the cloud takes it, calls it invalid or linked
// elsewhere; it is never sent for a sensor that has an owner.
TEST_F(QelCloudSyncTest, DeploymentTokenEnds) {
  struct Case {
    std::string name;
    std::vector<std::string> owners;
    int deployment_status;
    size_t sent;
  };
  for (const Case& c : {Case{"invalid", {}, 404, 1}, Case{"linked elsewhere", {}, 409, 1},
                        Case{"accepted", {}, 200, 1}, Case{"owned", {"user-1"}, 500, 0}}) {
    SCOPED_TRACE(c.name);
    fake_.ClearRequests();
    fake_.Route("GET", kInfoPath, {.status = 200, .body = InfoGob(c.owners)});
    fake_.Route("GET", kOverridesPath, {.status = 204});
    fake_.Route("POST", kDeploymentPath, {.status = c.deployment_status});
    StartCore({{"QEL_DEPLOYMENT_TOKEN", "tok-2"}});
    // Runs the token task's retries (a first attempt may meet the start-up
    // refresh) until the series has ended: only the sync ticker is left.
    auto ended = [&] {
      if (clock_.PendingTimers() >= 2) clock_.Advance(5min);
      return clock_.PendingTimers() == 1 && Count(kDeploymentPath) == c.sent &&
             !clock_.BlockUntilWaiters(2, 300ms);
    };
    EXPECT_TRUE(Eventually(ended));
    EXPECT_EQ(Count(kDeploymentPath), c.sent);
    (void)h_->qel->Stop();
    h_.reset();
  }
}

}  // namespace
}  // namespace qel::sensor
