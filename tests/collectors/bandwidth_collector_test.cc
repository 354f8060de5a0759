// The bandwidth collector's event loop, pending slot and runner, with a
// scripted speed test (the seam where the speed test plugs in), the
// recording store and the scripted cloud client.
#include "collectors/bandwidth/bandwidth_collector.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collectors/bandwidth_event_data.h"
#include "collectors/collector_run.h"
#include "collectors/trigger_events_testing.h"
#include "collectors/options.h"
#include "foundation/json/parse.h"
#include "support/eventually.h"
#include "support/recording_store.h"
#include "support/scripted_cloud.h"
#include "support/scripted_hardware.h"

namespace qel::collectors::bandwidth {
namespace {

using namespace std::chrono_literals;
using qel::testing::Eventually;
using testing::BusEvent;
using testing::CollectorRun;
using testing::Scheduled;
using testing::TriggerFor;

// Speed tests that run until the test releases them (or their context ends).
class ScriptedSpeedTests {
 public:
  // Holds copies of the arguments of one speed test call, so a test can still inspect them after
  // the call has returned and its references are gone.
  struct Call {
    std::string uuid, type;
    config::BandwidthCollectorConfig options;
    std::optional<config::BandwidthCollectorConfig> override_options;
  };

  // The returned function captures this object by pointer, so the object must outlive whoever
  // holds the function. Each call takes its position in calls_ as its index and returns once
  // released_ exceeds that index or its context ends. For example, the second call has index 1 and
  // therefore needs two releases in total.
  SpeedTestFn Fn() {
    return [this](const runtime::Context& ctx, const std::string& uuid, const std::string& type,
                  const config::BandwidthCollectorConfig& options,
                  const std::optional<config::BandwidthCollectorConfig>& override_options) -> Status {
      size_t index = 0;
      {
        // Recording and indexing happen under one lock, so concurrent calls get distinct indexes.
        // The block ends before the context callback is registered, because that callback takes
        // the same mutex and would deadlock if it ran at once with the mutex held.
        std::lock_guard lock(mu_);
        calls_.push_back(Call{uuid, type, options, override_options});
        index = calls_.size() - 1;
        // The call is already recorded here, so Count and Calls show it even when the answer is
        // immediate.
        if (auto_release_) return answer_;
      }
      // Registered without the lock: an ended context runs it at once.
      runtime::CallbackRegistration wake = ctx.OnDone([this] {
        // The context ends outside this mutex. Taking the mutex before notifying keeps the
        // notification from falling between the waiter's check of IsDone and its going to sleep,
        // where it would be lost.
        std::lock_guard l(mu_);
        cv_.notify_all();
      });
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return released_ > index || ctx.IsDone(); });
      // A release is looked at before the context, so a call that was released returns the
      // scripted answer even if its context has ended as well.
      if (released_ > index) return answer_;
      // Reached only when the wait ended without a release, which means the context is done and
      // its error is the outcome of the test.
      return Unexpected(*ctx.Err());
    };
  }
  // Releases are counted rather than signalled, so one given before its call begins still counts:
  // with released_ at 1, the call with index 0 does not wait.
  void ReleaseOne() {
    std::lock_guard lock(mu_);
    ++released_;
    cv_.notify_all();
  }
  // Calls that begin after this return the given answer without waiting for a release.
  void AutoRelease(Status answer) {
    std::lock_guard lock(mu_);
    auto_release_ = true;
    answer_ = std::move(answer);
    cv_.notify_all();
  }
  // Returns a copy made under the lock, because the collector may append another call while the
  // test reads the result.
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  size_t Count() const {
    std::lock_guard lock(mu_);
    return calls_.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  // Number of calls allowed to finish, in the order they began; a call with index i may return
  // once this is at least i + 1.
  size_t released_ = 0;
  bool auto_release_ = false;
  // Also the answer of calls let go by ReleaseOne, which therefore succeed unless a test sets
  // something else.
  Status answer_ = Ok();
};

// The engine is left empty on purpose: the configuration test checks which engine is filled in.
// The download size of 1000 serves as the old value that the stop test later changes to 777.
config::BandwidthCollectorConfig Options() {
  config::BandwidthCollectorConfig o;
  o.Servers = {config::SpeedServer{.Engine = "", .URL = "https://speed.test/"}};
  o.FileEngines = {"qel", "wave"};
  o.FileSpeedDown.TransferBytes = 1000;
  o.FileSpeedUp.TransferBytes = 2000;
  return o;
}

// Bad text is recorded as a failure but yields an empty object, so the caller's field checks fail
// one by one instead of dereferencing null. EXPECT is used because the ASSERT macros need a
// function returning void.
Value::Object Json(const std::string& text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  const auto* o = v ? v->GetIf<Value::Object>() : nullptr;
  return o ? *o : Value::Object{};
}

// Wires one collector to scripted dependencies. The collector is declared last and so destroyed
// first, while the store and the speed tests, which it reaches through plain pointers, still
// exist. A CollectorRun should be declared after the fixture, so that its task is joined before
// these members go.
struct Fixture {
  Fixture() {
    // Reports are expected to carry this identifier as their device_id.
    cloud->SetQelID("sensor-1");
    BandwidthCollectorDeps deps;
    deps.web.store = &store;
    deps.web.hal = hw.hardware;
    deps.cloud = cloud;
    deps.speed_test = tests.Fn();
    collector = std::make_shared<BandwidthCollector>(std::move(deps));
  }
  hardware::testing::ScriptedHardware hw = hardware::testing::NewScriptedHardware();
  qelstore::testing::RecordingStore store;
  std::shared_ptr<qelcloud::testing::ScriptedCloudClient> cloud =
      std::make_shared<qelcloud::testing::ScriptedCloudClient>();
  ScriptedSpeedTests tests;
  std::shared_ptr<BandwidthCollector> collector;
};

// Data of the wrong type is refused with an error. Accepted options are written to the store
// together with an idle state before any event loop runs, since no CollectorRun exists until later
// in the test.
TEST(BandwidthCollectorTest, ConfigureTakesOnlyBandwidthOptionsAndPublishesThem) {
  Fixture f;
  auto refused = f.collector->Configure(Value("not options"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "invalid config type");

  ASSERT_TRUE(f.collector->Configure(OptionsValue(Options())).has_value());
  auto config = f.store.DiscreteValue("bandwidth_config");
  ASSERT_TRUE(config.has_value());
  const auto* m = config->GetIf<Value::Object>();
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->contains("content_down") && m->contains("content_up"));
  auto state = f.store.DiscreteValue("network_utilization_state");
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(*state, Value(Value::Object{{"status", Value("idle")}}));

  // A server without an engine is a "wave" server.
  f.tests.AutoRelease(Ok());
  CollectorRun run(f.collector, "bandwidth");
  run.Deliver(Scheduled("content"));
  ASSERT_TRUE(Eventually([&] { return f.tests.Count() == 1; }));
  // The options had an empty engine, so this shows that the speed test receives the completed
  // options and not the ones passed to Configure.
  EXPECT_EQ(f.tests.Calls()[0].options.Servers.at(0).Engine, "wave");
  EXPECT_EQ(f.tests.Calls()[0].type, "content");
}

// Follows three events through a single pending slot: the first is running, the second waits, and
// the third pushes the second out. Only the first and the third reach the speed test.
TEST(BandwidthCollectorTest, ALaterEventReplacesTheWaitingOneWhichIsReportedAsCancelled) {
  Fixture f;
  ASSERT_TRUE(f.collector->Configure(OptionsValue(Options())).has_value());
  CollectorRun run(f.collector, "bandwidth");

  auto first = Scheduled("content");
  run.Deliver(first);
  // The first test must have started before the next event is delivered; otherwise the first could
  // still be waiting and be the one replaced. It is not released yet, so it stays in progress
  // during the following steps.
  ASSERT_TRUE(Eventually([&] { return f.tests.Count() == 1; }));

  // A cloud command for a top test while the content test runs: the
  // acknowledgement names both.
  auto second = BusEvent("bandwidth.top.refresh", BandwidthEventValue({.CommandID = "cmd-2"}));
  run.Deliver(TriggerFor("top", second));
  ASSERT_TRUE(Eventually([&] { return f.cloud->CommandAcks().size() == 1; }));
  auto ack = f.cloud->CommandAcks()[0];
  EXPECT_EQ(ack.first, "cmd-2");
  auto body = Json(ack.second);
  // The test is identified by the ID of the bus event behind the trigger, which lets the
  // acknowledgement and later reports be matched to the command.
  EXPECT_EQ(body["test_uuid"], Value(second.ID.String()));
  EXPECT_EQ(body["in_progress_test_uuid"], Value(first.ID.String()));
  EXPECT_EQ(body["in_progress_test_type"], Value("content"));

  // A third replaces the waiting second, which is reported as cancelled.
  auto third = BusEvent("bandwidth.content.refresh", BandwidthEventValue({.CommandID = "cmd-3"}));
  run.Deliver(TriggerFor("content", third));
  // The replaced event never reached the speed test, so this report comes from the collector
  // itself.
  ASSERT_TRUE(Eventually([&] { return f.cloud->BandwidthReports().size() == 1; }));
  auto report = Json(f.cloud->BandwidthReports()[0]);
  EXPECT_EQ(report["session_id"], Value(second.ID.String()));
  EXPECT_EQ(report["device_id"], Value("sensor-1"));
  EXPECT_EQ(report["test_type"], Value("top"));
  EXPECT_EQ(report["error"], Value("test canceled due to new event"));
  // Replacing a waiting event does not suppress the acknowledgement of the newcomer: cmd-3 brings
  // the count from 1 to 2.
  ASSERT_TRUE(Eventually([&] { return f.cloud->CommandAcks().size() == 2; }));

  // The third runs after the first.
  f.tests.ReleaseOne();
  // One release frees only index 0. The count reaches 2 when the waiting third event is started,
  // and that call blocks in turn until the next release.
  ASSERT_TRUE(Eventually([&] { return f.tests.Count() == 2; }));
  EXPECT_EQ(f.tests.Calls()[1].uuid, third.ID.String());
  EXPECT_EQ(f.tests.Calls()[1].type, "content");
  // Must come before Stop. The second call then returns success even if it sees its context ended,
  // so stopping adds no failure report to the count checked below.
  f.tests.ReleaseOne();
  run.Stop();
  // Two calls for three events confirm that the replaced one was not run later.
  EXPECT_EQ(f.tests.Count(), 2u);
  EXPECT_EQ(f.cloud->BandwidthReports().size(), 1u);  // successful tests report themselves
}

// Goes through a pause in order: a running test is cancelled, a command arriving meanwhile is
// dropped for good, changed options are kept, and the next trigger after the resume uses them.
TEST(BandwidthCollectorTest, StopCancelsTheTestAndDropsEventsUntilResume) {
  Fixture f;
  ASSERT_TRUE(f.collector->Configure(OptionsValue(Options())).has_value());
  CollectorRun run(f.collector, "bandwidth");
  auto running = Scheduled("content");
  run.Deliver(running);
  ASSERT_TRUE(Eventually([&] { return f.tests.Count() == 1; }));

  // No release is given, so the blocked call can return only because its context ended.
  run.Deliver(TriggerFor("stop", BusEvent("runtime.paused")));
  // The cancelled test ends in failure and is reported with its error.
  ASSERT_TRUE(Eventually([&] { return f.cloud->BandwidthReports().size() == 1; }));
  auto report = Json(f.cloud->BandwidthReports()[0]);
  EXPECT_EQ(report["session_id"], Value(running.ID.String()));
  // A test that failed has no result to describe, so its report carries a zero engine and an empty
  // server address.
  EXPECT_EQ(report["engine"], Value(int64_t{0}));
  EXPECT_EQ(report["server_url"], Value(""));
  EXPECT_NE(report["error"], Value(""));

  // While stopped: no acknowledgement, no test; options are still taken.
  run.Deliver(TriggerFor("top", BusEvent("bandwidth.top.refresh", BandwidthEventValue({.CommandID = "c"}))));
  auto changed = Options();
  changed.FileSpeedDown.TransferBytes = 777;
  // Configure has already written this key, so the test counts the writes up to now and waits for
  // one more instead of looking for the key's presence. Adding the bool of the comparison adds 1
  // for each matching write.
  const size_t config_writes = [&] {
    size_t n = 0;
    for (const auto& [k, ok] : f.store.DiscreteWrites()) n += k == "bandwidth_config";
    return n;
  }();
  run.Deliver(TriggerFor("options.changed", BusEvent("bandwidth.options.changed", OptionsValue(changed))));
  ASSERT_TRUE(Eventually([&] {
    size_t n = 0;
    for (const auto& [k, ok] : f.store.DiscreteWrites()) n += k == "bandwidth_config";
    return n == config_writes + 1;
  }));
  run.Deliver(TriggerFor("resume", BusEvent("runtime.resumed")));
  // The absence of a test cannot be waited for, so a fixed pause gives a wrongly kept event time
  // to show up. The count must still be 1, the cancelled test.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(f.tests.Count(), 1u);
  EXPECT_TRUE(f.cloud->CommandAcks().empty());

  // The next trigger runs, with the options changed while stopped.
  f.tests.AutoRelease(Ok());
  run.Deliver(Scheduled("content"));
  ASSERT_TRUE(Eventually([&] { return f.tests.Count() == 2; }));
  // 777 instead of the original 1000 shows that the options event took effect although it arrived
  // while stopped.
  EXPECT_EQ(f.tests.Calls()[1].options.FileSpeedDown.TransferBytes, 777);
}

// Runs the same scheduled test with three outcomes. An ordinary error produces one report, while
// the error for disabled content tests and a success produce none.
TEST(BandwidthCollectorTest, FailuresAreReportedExceptDisabledContentTests) {
  struct Case {
    const char* name;
    Status answer;
    bool reported;
  };
  const Case cases[] = {
      {"no candidates", Unexpected(Error("no candidate servers match the specified engines")), true},
      {"content disabled", Unexpected(kErrContentBandwidthDisabled), false},
      {"success", Ok(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case keeps the reports and calls of one from being counted in the
    // next.
    Fixture f;
    ASSERT_TRUE(f.collector->Configure(OptionsValue(Options())).has_value());
    f.tests.AutoRelease(c.answer);
    CollectorRun run(f.collector, "bandwidth");
    auto event = Scheduled("content");
    run.Deliver(event);
    ASSERT_TRUE(Eventually([&] { return f.tests.Count() == 1; }));
    // Reports are read after Stop has joined Collect, so a count of 0 is not just an early look.
    // This relies on Collect not returning before a finished test has been reported. The scripted
    // answer ignores the context, so stopping cannot change the outcome.
    run.Stop();
    auto reports = f.cloud->BandwidthReports();
    // Aborts on a mismatch, which keeps the access to reports[0] below within bounds.
    ASSERT_EQ(reports.size(), c.reported ? 1u : 0u);
    if (!c.reported) continue;
    auto r = Json(reports[0]);
    EXPECT_EQ(r["session_id"], Value(event.ID.String()));
    EXPECT_EQ(r["test_type"], Value("content"));
    EXPECT_EQ(r["error"], Value("no candidate servers match the specified engines"));
    EXPECT_EQ(r["engine"], Value(int64_t{0}));
    EXPECT_EQ(r["bandwidth_tier"], Value(""));
    EXPECT_EQ(r["bandwidth_group"], Value(""));
  }
}

// The first event carries a typed record with an override, the second a plain map. The map is no
// error: the test still runs, just without an override.
TEST(BandwidthCollectorTest, TopEventsTakeTheirOverrideOnlyFromBandwidthEventData) {
  Fixture f;
  ASSERT_TRUE(f.collector->Configure(OptionsValue(Options())).has_value());
  f.tests.AutoRelease(Ok());
  CollectorRun run(f.collector, "bandwidth");
  auto override_options = Options();
  // Differs from the configured options only in this field, so finding 9 in the call shows where
  // the value came from.
  override_options.TopSpeedDown.ThreadCount = 9;
  run.Deliver(TriggerFor("top", BusEvent("bandwidth.top.refresh",
                                         BandwidthEventValue({.CommandID = "", .Config = override_options}))));
  // Waiting here keeps the second event from replacing the first in the pending slot and fixes the
  // order of the two calls.
  ASSERT_TRUE(Eventually([&] { return f.tests.Count() == 1; }));
  run.Deliver(TriggerFor("top", BusEvent("bandwidth.top.refresh", Value(Value::Object{{"x", Value(1)}}))));
  ASSERT_TRUE(Eventually([&] { return f.tests.Count() == 2; }));
  auto calls = f.tests.Calls();
  ASSERT_TRUE(calls[0].override_options.has_value());
  EXPECT_EQ(calls[0].override_options->TopSpeedDown.ThreadCount, 9);
  EXPECT_FALSE(calls[1].override_options.has_value());
  EXPECT_EQ(calls[0].type, "top");
  // Neither asked for an acknowledgement.
  EXPECT_TRUE(f.cloud->CommandAcks().empty());
}

// An event pushed while the busy runner is finishing its last event must be
// run: either by that runner or by the one started for the event. Many
// rounds make the window between "nothing waits" and "run released" likely
// to be hit if it existed.
TEST(BandwidthCollectorTest, NoEventIsLostWhileTheRunnerFinishes) {
  Fixture f;
  ASSERT_TRUE(f.collector->Configure(OptionsValue(Options())).has_value());
  f.tests.AutoRelease(Ok());
  CollectorRun run(f.collector, "bandwidth");
  for (int round = 0; round < 300; ++round) {
    events::Event last;
    // The second event of a pair can arrive while the first waits, runs or is just finishing,
    // which moves the timing around from round to round.
    for (int i = 0; i < 2; ++i) {
      last = Scheduled("content");
      run.Deliver(last);
    }
    ASSERT_TRUE(Eventually(
        [&] {
          // Compares the identifier of the latest call and not the number of calls, because the
          // first event of a pair may properly be replaced by the second. The last event has no
          // successor within its round, so it must run.
          auto calls = f.tests.Calls();
          return !calls.empty() && calls.back().uuid == last.ID.String();
        },
        10s))
        << "round " << round;
  }
}

}  // namespace
}  // namespace qel::collectors::bandwidth
