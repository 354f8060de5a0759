/*
 * Checks how a monitor turns bus events, schedule ticks and delays into triggers for its
 * collector, and what happens when that collector is stuck, ends, fails to start or is slow to
 * stop. A test registers a fake collector, builds a monitor from the fixture's dependencies,
 * applies a recipe, then publishes events or advances the manual clock and reads what the fake
 * recorded. The fake has to be registered before the recipe is applied, because that is when the
 * collector is looked up by name. Delivery and collectors run on other tasks, so the tests wait
 * for a count or poll before they compare.
 */
#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collectors/trigger_channel.h"
#include "collectors/trigger_event.h"
#include "foundation/text/duration.h"
#include "sensor/core/monitor.h"
#include "sensor/monitor_testing.h"
#include "support/eventually.h"

namespace qel::sensor {
namespace {

using namespace std::chrono_literals;
using testing::Behaviour;
using testing::MakeRecipe;
using testing::MakeTrigger;
using qel::testing::Eventually;

class MonitorTest : public testing::MonitorFixture {};

// Gathers the trigger keys without their order but with their repeats. One event can fire several
// triggers, and a trigger that fires twice must still show up as a difference.
std::multiset<std::string> Names(const std::vector<events::Event>& triggers) {
  std::multiset<std::string> out;
  for (const auto& t : triggers) out.insert(t.Key);
  return out;
}

TEST_F(MonitorTest, BusEventsFireEveryTriggerWhoseOnEntryIsAPrefixOfTheirKey) {
  auto probe = Fake("response");
  Monitor monitor(Deps());
  ASSERT_TRUE(monitor.Apply(ctx_, MakeRecipe("response", "response",
                                              {MakeTrigger("refresh", {"network.changed", "runtime.resumed"}),
                                               MakeTrigger("publicIP", {"response.internet."}),
                                               MakeTrigger("everything", {""}),
                                               MakeTrigger("never", {})})));
  struct Case {
    std::string key;
    std::multiset<std::string> fired;
  };
  // The match is a plain string prefix, not one by dotted parts: "network.changedAgain" fires
  // refresh, while "response.internet" lacks the final dot of "response.internet." and does not
  // fire publicIP. The empty entry is a prefix of every key, and an empty list matches none.
  const std::vector<Case> cases = {
      {"network.changed", {"refresh", "everything"}},
      {"runtime.resumed", {"refresh", "everything"}},
      {"response.internet.connected", {"publicIP", "everything"}},
      {"response.internet.unresponsive", {"publicIP", "everything"}},
      {"response.internet", {"everything"}},
      {"network.changedAgain", {"refresh", "everything"}},
      {"runtime.paused", {"everything"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // Each round starts from zero, so the wait below counts only the triggers of this event.
    probe->ClearTriggers();
    events::Event published = Publish(c.key, Value{{"type", "WiFi"}});
    ASSERT_TRUE(probe->WaitForTriggers(c.fired.size()));
    auto got = probe->triggers();
    EXPECT_EQ(Names(got), c.fired);
    for (const auto& t : got) {
      // The trigger takes over the event's ID but leaves its own time and metadata empty. The
      // complete event, as Publish returned it, travels inside and is compared as a whole.
      EXPECT_EQ(t.Type, "trigger");
      EXPECT_EQ(t.ID, published.ID);
      EXPECT_TRUE(t.Time.IsZero());
      EXPECT_TRUE(t.Metadata.IsNull());
      auto origin = t.GetOriginatingEvent();
      ASSERT_TRUE(origin.has_value());
      EXPECT_EQ(*origin, published);
    }
  }
  EXPECT_TRUE(monitor.Stop().Ok());
}

// Two monitors use one shared MonitorTriggers: a has a collector that never reads, b has one that
// records. Everything sent to b must arrive however full a's channel is.
TEST_F(MonitorTest, MonitorsSharingOneTriggerTaskNeverHoldEachOtherUp) {
  auto stuck = Fake("stuck", Behaviour::kStuck);
  auto reader = Fake("reader");
  MonitorDeps deps = Deps();
  deps.triggers = std::make_shared<MonitorTriggers>();
  // Taken after the shared MonitorTriggers is made and before either monitor exists, so any growth
  // from here on comes from the monitors.
  const size_t base = async::LiveTasks();
  Monitor a(deps), b(deps);
  ASSERT_TRUE(a.Apply(ctx_, MakeRecipe("a", "stuck", {MakeTrigger("go", {"go."})})));
  ASSERT_TRUE(b.Apply(ctx_, MakeRecipe("b", "reader", {MakeTrigger("go", {"go."}, "", "1s")})));
  ASSERT_TRUE(stuck->WaitForStarts(1));
  ASSERT_TRUE(reader->WaitForStarts(1));
  // One task waits for both monitors' triggers: only the collectors add theirs.
  EXPECT_EQ(async::LiveTasks(), base + 2);

  // a's collector never reads: its channel fills and drops, b's triggers all arrive.
  constexpr size_t kEvents = 100;
  for (size_t i = 0; i < kEvents; ++i) {
    Publish("go.now");
    // Waits at i = 31, 63 and 95 for 32, 64 and 96 triggers. The publisher is thus never more than
    // 32 events ahead of b's reader, and the last four are awaited after the loop.
    if (i % 32 == 31) {
      ASSERT_TRUE(reader->WaitForTriggers(i + 1));  // within the bus queue's room
    }
  }
  ASSERT_TRUE(reader->WaitForTriggers(kEvents));
  // a keeps as many triggers as its channel holds and drops the rest. With the 64 places that the
  // overflow test below counts on, 36 of the 100 are dropped.
  EXPECT_TRUE(Eventually([&] { return a.DroppedTriggers() == kEvents - collectors::TriggerChannel::kCapacity; }));
  // b's trigger also has a period of 1s, so this step adds exactly one tick to the hundred bus
  // firings.
  clock_.Advance(1s);
  ASSERT_TRUE(reader->WaitForTriggers(kEvents + 1));  // b's schedule ticks on the same task

  // A stopped monitor leaves the shared task to the others.
  EXPECT_TRUE(a.Stop().Ok());
  // The recorded triggers are cleared so that the next wait can only be met by the event published
  // after a has stopped.
  reader->ClearTriggers();
  Publish("go.again");
  ASSERT_TRUE(reader->WaitForTriggers(1));
  EXPECT_EQ(Names(reader->triggers()), std::multiset<std::string>{"go"});
  EXPECT_TRUE(b.Stop().Ok());
}

TEST_F(MonitorTest, PeriodTicksAreScheduleEventsAndABusFiringRestartsThePeriod) {
  auto probe = Fake("bandwidth");
  Monitor monitor(Deps());
  ASSERT_TRUE(monitor.Apply(
      ctx_, MakeRecipe("bandwidth", "bandwidth", {MakeTrigger("content", {"bandwidth.content.refresh"}, "", "10s")})));
  // A schedule is registered under the recipe's key, a dot and the trigger's key.
  EXPECT_EQ(monitor.ScheduleKeys(), std::vector<std::string>{"bandwidth.content"});
  EXPECT_EQ(clock_.NextTimerIn(), 10s);

  // Six of the ten seconds pass, so the old tick would be 4s away. Seeing 10s again after the
  // firing is what proves the restart.
  clock_.Advance(6s);
  events::Event refresh = Publish("bandwidth.content.refresh");
  // The firing must have been handled before the timer is read, because the restart happens on
  // another task.
  ASSERT_TRUE(probe->WaitForTriggers(1));
  EXPECT_EQ(probe->triggers()[0].Type, "trigger");
  // The period now counts from the firing: the next tick is a full period away.
  EXPECT_EQ(clock_.NextTimerIn(), 10s);

  clock_.Advance(10s);
  ASSERT_TRUE(probe->WaitForTriggers(2));
  events::Event tick = probe->triggers()[1];
  EXPECT_EQ(tick.Key, "content");
  // A tick is told from a bus firing by its type. It has no originating event, so its data is
  // null, but it still gets an ID of its own.
  EXPECT_EQ(tick.Type, "schedule");
  EXPECT_TRUE(tick.Data.IsNull());
  EXPECT_FALSE(tick.ID.IsNil());
  EXPECT_NE(tick.ID, refresh.ID);
  EXPECT_TRUE(tick.Time.IsZero());
  EXPECT_TRUE(monitor.Stop().Ok());
  // Stopping closes the monitor's schedules.
  EXPECT_EQ(scheduler_->Find("bandwidth.content"), nullptr);
}

// The sensor core closes every schedule a moment before it ends the
// monitors: a trigger whose tick queue is closed under it keeps firing on bus
// events and produces nothing from the closed queue.
TEST_F(MonitorTest, ATriggerWhoseScheduleIsClosedStillFiresOnBusEvents) {
  auto probe = Fake("geoip");
  Monitor monitor(Deps());
  ASSERT_TRUE(monitor.Apply(
      ctx_, MakeRecipe("geoip", "geoip", {MakeTrigger("cycle", {"runtime.newSession"}, "", "60m")})));
  scheduler_->CloseAll();
  // Two hours would cover two periods of 60 minutes. The exact count of one trigger below shows
  // that the closed schedule delivered no tick.
  clock_.Advance(2h);
  events::Event session = Publish("runtime.newSession");
  ASSERT_TRUE(probe->WaitForTriggers(1));
  auto got = probe->triggers();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Type, "trigger");
  EXPECT_EQ(got[0].ID, session.ID);
  EXPECT_TRUE(monitor.Stop().Ok());
}

TEST_F(MonitorTest, NonPositivePeriodsNeverTick) {
  auto probe = Fake("geoip");
  Monitor monitor(Deps());
  ASSERT_TRUE(monitor.Apply(ctx_, MakeRecipe("geoip", "geoip",
                                              {MakeTrigger("zero", {}, "", "0"),
                                               MakeTrigger("negative", {}, "", "-1s")})));
  // The schedules are still registered, in the order of the recipe's triggers, but neither arms a
  // timer. An event list that is empty as well leaves these triggers nothing to fire on.
  EXPECT_EQ(monitor.ScheduleKeys(), (std::vector<std::string>{"geoip.zero", "geoip.negative"}));
  EXPECT_EQ(clock_.NextTimerIn(), std::nullopt);
  EXPECT_TRUE(monitor.Stop().Ok());
  EXPECT_EQ(probe->trigger_count(), 0u);
}

TEST_F(MonitorTest, EachDelayedEventArrivesItsDelayAfterItWasPublished) {
  auto probe = Fake("bandwidth");
  Monitor monitor(Deps());
  ASSERT_TRUE(monitor.Apply(
      ctx_, MakeRecipe("bandwidth", "bandwidth", {MakeTrigger("network", {"network.changed"}, "10s")})));
  // Timers that already exist are counted first, so that the waits below can tell when each
  // delayed delivery has armed its own.
  size_t base = clock_.PendingTimers();
  events::Event first = Publish("network.changed");
  // The clock may move only once the delay's timer is armed. Otherwise the ten seconds would start
  // counting from a later time and the sums below would not hold.
  ASSERT_TRUE(clock_.BlockUntilWaiters(base + 1));
  clock_.Advance(1s);
  events::Event second = Publish("network.changed");
  ASSERT_TRUE(clock_.BlockUntilWaiters(base + 2));
  EXPECT_EQ(probe->trigger_count(), 0u);

  // The events were published at 0s and 1s with a delay of 10s. At 10s only the first is due; the
  // second follows at 11s, so a newer event neither replaces nor postpones an older one.
  clock_.Advance(9s);
  ASSERT_TRUE(probe->WaitForTriggers(1));
  EXPECT_EQ(probe->triggers()[0].ID, first.ID);
  EXPECT_EQ(probe->trigger_count(), 1u);
  clock_.Advance(1s);
  ASSERT_TRUE(probe->WaitForTriggers(2));
  EXPECT_EQ(probe->triggers()[1].ID, second.ID);
  EXPECT_EQ(probe->triggers()[1].Key, "network");
  EXPECT_TRUE(monitor.Stop().Ok());
}

TEST_F(MonitorTest, StoppingCancelsPendingDelayedDeliveries) {
  auto probe = Fake("bandwidth");
  Monitor monitor(Deps());
  ASSERT_TRUE(monitor.Apply(
      ctx_, MakeRecipe("bandwidth", "bandwidth", {MakeTrigger("network", {"network.changed"}, "1h")})));
  size_t base = clock_.PendingTimers();
  Publish("network.changed");
  // Makes sure that a delivery is really pending when Stop is called. Without the wait, the test
  // could pass without having anything to cancel.
  ASSERT_TRUE(clock_.BlockUntilWaiters(base + 1));
  // Stop returns without the hour passing: the delayed delivery ends with it.
  EXPECT_TRUE(monitor.Stop().Ok());
  EXPECT_EQ(probe->trigger_count(), 0u);
}

// The fake is running but leaves its triggers unread, so they pile up in the channel. The first 64
// fit and the 65th is dropped, which gives one drop and one warning.
TEST_F(MonitorTest, The65thWaitingTriggerIsDroppedWithOneWarningAndAFloodNeverBlocksTheBus) {
  auto probe = Fake("network", Behaviour::kStuck);
  Monitor monitor(Deps());
  ASSERT_TRUE(monitor.Apply(ctx_, MakeRecipe("network", "network", {MakeTrigger("cycle", {"runtime."})})));
  // Triggers are queued only for a running collector, so the start has to be seen before the count
  // begins.
  ASSERT_TRUE(probe->WaitForStarts(1));
  for (int i = 0; i < 65; ++i) Publish("runtime.resumed");
  // The drop is counted before its warning is written: wait for both.
  ASSERT_TRUE(Eventually(
      [&] { return monitor.DroppedTriggers() == 1 && LogCount("collector event overflow") == 1; }));
  auto warning = logs_->Find("collector event overflow")[0];
  EXPECT_EQ(warning.AttrText("collector"), "network");
  EXPECT_EQ(warning.AttrText("trigger"), "cycle");

  // Thousands more: publishing returns every time; what does not fit is
  // dropped and counted.
  for (int i = 0; i < 5000; ++i) Publish("runtime.resumed");
  // Only lower bounds are checked after the flood, unlike the exact counts above: at least one
  // more warning, and more than the single earlier drop.
  ASSERT_TRUE(Eventually([&] { return LogCount("collector event overflow") >= 2; }));
  EXPECT_GE(monitor.DroppedTriggers(), 2u);
  EXPECT_TRUE(monitor.Stop().Ok());
  // A collector that ignores its triggers still ends when its monitor is stopped.
  EXPECT_EQ(probe->running(), 0);
}

TEST_F(MonitorTest, ACollectorThatEndsEndsItsTriggersUntilTheRecipeIsAppliedAgain) {
  auto probe = Fake("nearby_ap", Behaviour::kReturnAtOnce);
  Monitor monitor(Deps());
  auto recipe = MakeRecipe("nearby_ap", "nearby_ap",
                           {MakeTrigger("start", {"nearby_ap.start"}, "", "30s")});
  ASSERT_TRUE(monitor.Apply(ctx_, recipe));
  ASSERT_TRUE(probe->WaitForStarts(1));
  // The events below must find the collector already gone; any that came earlier could still be
  // queued.
  ASSERT_TRUE(Eventually([&] { return !monitor.CollectorRunning(); }));
  EXPECT_EQ(LogCount("collector stopped"), 1u);

  // Seventy events are more than the 64 places of a channel, so queuing them without a reader
  // would show up as drops and a warning. The clock step adds a due tick to the same check.
  for (int i = 0; i < 70; ++i) Publish("nearby_ap.start");
  clock_.Advance(30s);
  // Nothing was queued for the ended collector, so nothing overflowed.
  EXPECT_EQ(monitor.DroppedTriggers(), 0u);
  EXPECT_EQ(LogCount("collector event overflow"), 0u);
  // Still started, its schedule still registered.
  EXPECT_TRUE(monitor.Started());
  EXPECT_NE(scheduler_->Find("nearby_ap.start"), nullptr);

  // The very same recipe is applied again, so an unchanged recipe also restarts a collector that
  // has ended. This time the fake stays and records.
  probe->behaviour = Behaviour::kRecord;
  ASSERT_TRUE(monitor.Apply(ctx_, recipe));
  ASSERT_TRUE(probe->WaitForStarts(2));
  EXPECT_EQ(probe->made(), 2);  // a fresh instance per start
  Publish("nearby_ap.start");
  ASSERT_TRUE(probe->WaitForTriggers(1));
  EXPECT_TRUE(monitor.Stop().Ok());
}

// The monitor adds this trigger itself. Its key is the event's key without the recipe's "runtime."
// prefix, which leaves "options.changed".
TEST_F(MonitorTest, ARecipeWithoutTriggersStillGetsItsOptionsChangedTrigger) {
  auto probe = Fake("runtime");
  Monitor monitor(Deps());
  ASSERT_TRUE(monitor.Apply(ctx_, MakeRecipe("runtime", "runtime", {})));
  EXPECT_TRUE(monitor.ScheduleKeys().empty());
  Publish("runtime.started");
  Value options{{"poll_interval", "5s"}};
  events::Event changed = Publish("runtime.options.changed", options);
  ASSERT_TRUE(probe->WaitForTriggers(1));
  auto got = probe->triggers();
  // "runtime.started" was published first, so any trigger from it would have arrived before this
  // one. A count of one shows that it fired nothing.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Key, "options.changed");
  EXPECT_EQ(got[0].Type, "trigger");
  EXPECT_TRUE(collectors::IsOptionsChanged(got[0]));
  EXPECT_EQ(collectors::OriginatingData(got[0]), options);
  EXPECT_EQ(got[0].ID, changed.ID);
  EXPECT_TRUE(monitor.Stop().Ok());
}

TEST_F(MonitorTest, ConfigureGetsTheTypedOptionsAndTheOutputPublishesUnderTheRecipeKey) {
  auto probe = Fake("response");
  probe->publish_on_start = "internet.connected";
  probe->publish_data = Value("connected");
  // The subscription must exist before the recipe is applied, because the fake publishes as soon
  // as it starts and the event would otherwise be missed.
  auto [sub_ctx, cancel_sub] = runtime::WithCancel(runtime::Background());
  auto published = bus_->Subscribe(sub_ctx);

  // The recipe's key and the collector's name differ on purpose. The published key starts with
  // "response_lab", while the metadata names the collector "response".
  config::Recipe recipe = MakeRecipe("response_lab", "response", {});
  config::ResponseCollectorConfig options;
  options.FirstHop.IsDisabled = true;
  recipe.Collector.Options = options;
  Monitor monitor(Deps());
  ASSERT_TRUE(monitor.Apply(ctx_, recipe));
  ASSERT_TRUE(probe->WaitForStarts(1));

  auto configured = probe->configured();
  ASSERT_EQ(configured.size(), 1u);
  // As gives null for any other type, so this shows that the options arrive as the typed struct
  // and not as a generic value.
  const auto* typed = configured[0].As<config::ResponseCollectorConfig>();
  ASSERT_NE(typed, nullptr);
  EXPECT_TRUE(typed->FirstHop.IsDisabled);

  auto event = published.Receive(sub_ctx);
  ASSERT_TRUE(event.has_value() && event->has_value());
  EXPECT_EQ((*event)->Key, "response_lab.internet.connected");
  EXPECT_EQ((*event)->Type, "");
  const auto* meta = (*event)->Metadata.As<events::CollectorMetadata>();
  ASSERT_NE(meta, nullptr);
  EXPECT_EQ(meta->CollectorID, "response");
  EXPECT_EQ(meta->CollectorVersion, "0.1.0");
  EXPECT_EQ((*event)->Data, Value("connected"));
  cancel_sub();
  EXPECT_TRUE(monitor.Stop().Ok());
}

TEST_F(MonitorTest, FailedStartsTable) {
  struct Case {
    std::string name;
    config::Recipe recipe;
    Behaviour behaviour;
    std::string error;
    // These are the schedules that stay registered after the failed start, in trigger order.
    // Triggers are set up one by one, so the list ends just before the one that failed.
    std::vector<std::string> schedules;  // registered before the failure
  };
  // Takes the expected text from the duration parser itself, so the cases check that the monitor
  // passes the parser's message on unchanged.
  auto bad = [](std::string text) { return text::ParseDuration(text).error().Message(); };
  // In the delay case trigger b has a valid period, yet "geoip.b" is absent: its delay is rejected
  // before its schedule is registered, and c is not reached. With an unknown collector the
  // schedule is already there, so the collector is looked up after the triggers are set up.
  const std::vector<Case> cases = {
      {"no factory", MakeRecipe("geoip", "nosuch", {MakeTrigger("cycle", {}, "", "60m")}),
       Behaviour::kRecord, "collector not available: nosuch", {"geoip.cycle"}},
      {"delay not a duration",
       MakeRecipe("geoip", "geoip",
                  {MakeTrigger("a", {}, "", "1m"), MakeTrigger("b", {"x"}, "10 s", "1m"),
                   MakeTrigger("c", {}, "", "1m")}),
       Behaviour::kRecord, bad("10 s"), {"geoip.a"}},
      {"period not a duration",
       MakeRecipe("geoip", "geoip",
                  {MakeTrigger("a", {}, "", "1m"), MakeTrigger("b", {}, "", "soon"),
                   MakeTrigger("c", {}, "", "1m")}),
       Behaviour::kRecord, bad("soon"), {"geoip.a"}},
      {"configure fails", MakeRecipe("geoip", "geoip", {}), Behaviour::kFailConfigure,
       "bad options", {}},
      {"configure throws", MakeRecipe("geoip", "geoip", {}), Behaviour::kThrowConfigure,
       "collector geoip failed to start: configure threw", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh registry for each case lets "geoip" be registered again with another behaviour. It
    // has to be replaced before Fake and Deps use it.
    registry_ = std::make_shared<container::Container>();
    auto probe = Fake("geoip", c.behaviour);
    Monitor monitor(Deps());
    Status st = monitor.Apply(ctx_, c.recipe);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.error);
    // A failed start leaves the monitor started, without a collector, with
    // the schedules of the triggers before the failure.
    EXPECT_TRUE(monitor.Started());
    EXPECT_FALSE(monitor.CollectorRunning());
    EXPECT_EQ(monitor.ScheduleKeys(), c.schedules);
    for (const auto& key : c.schedules) EXPECT_NE(scheduler_->Find(key), nullptr);
    // Both configure cases reach the fake, but a collector whose configuration fails is never run.
    EXPECT_EQ(probe->started(), 0);

    // Applying a good recipe clears it and starts normally.
    probe->behaviour = Behaviour::kRecord;
    ASSERT_TRUE(monitor.Apply(ctx_, MakeRecipe("geoip", "geoip", {MakeTrigger("cycle", {"go"})})));
    ASSERT_TRUE(probe->WaitForStarts(1));
    // The new recipe's trigger has no period, so it registers no schedule. Finding none under the
    // old keys proves that the leftovers of the failed start were removed.
    for (const auto& key : c.schedules) EXPECT_EQ(scheduler_->Find(key), nullptr);
    Publish("go");
    ASSERT_TRUE(probe->WaitForTriggers(1));
    EXPECT_TRUE(monitor.Stop().Ok());
  }
}

TEST_F(MonitorTest, CollectorEndingsAreLoggedWithTheirTexts) {
  struct Case {
    Behaviour behaviour;
    std::string message;
    log::Level level;
    std::string error_prefix;
  };
  // A normal return is logged at debug level and a failure at error level. An exception is caught
  // and logged like a failure, with a prefix in front of its own text.
  const std::vector<Case> cases = {
      {Behaviour::kReturnAtOnce, "collector stopped", log::Level::kDebug, ""},
      {Behaviour::kFailAtOnce, "collector stopped on error", log::Level::kError, "probe failed"},
      {Behaviour::kThrow, "collector stopped on error", log::Level::kError,
       "async.Run panic recovered: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message + " " + c.error_prefix);
    // The log and the registry are shared by the whole test. Without clearing, the second error
    // case would also count the first one's entry and never see exactly one.
    logs_->Clear();
    registry_ = std::make_shared<container::Container>();
    auto probe = Fake("system_telemetry", c.behaviour);
    Monitor monitor(Deps());
    ASSERT_TRUE(monitor.Apply(ctx_, MakeRecipe("system_telemetry", "system_telemetry",
                                                {MakeTrigger("sample", {}, "", "1s")})));
    ASSERT_TRUE(Eventually([&] { return LogCount(c.message) == 1; }));
    auto entry = logs_->Find(c.message)[0];
    EXPECT_EQ(entry.level, c.level);
    EXPECT_EQ(entry.AttrText("collector"), "system_telemetry");
    // The empty prefix of the first case matches any text, so that case puts no condition on the
    // error attribute.
    EXPECT_TRUE(entry.AttrText("error").starts_with(c.error_prefix)) << entry.AttrText("error");
    if (c.behaviour == Behaviour::kThrow) {
      EXPECT_NE(entry.AttrText("error").find("probe threw"), std::string::npos);
    }
    // The log entry can appear before the monitor marks the collector as ended, so the two are
    // awaited separately.
    ASSERT_TRUE(Eventually([&] { return !monitor.CollectorRunning(); }));
    EXPECT_TRUE(monitor.Stop().Ok());
  }
}

TEST_F(MonitorTest, AStopAtTheEndOfTheMonitorsContextIsNotLoggedAsAStop) {
  auto probe = Fake("network");
  auto [core_ctx, cancel_core] = runtime::WithCancel(runtime::Background());
  Monitor monitor(Deps());
  ASSERT_TRUE(monitor.Apply(core_ctx, MakeRecipe("network", "network", {})));
  ASSERT_TRUE(probe->WaitForStarts(1));
  cancel_core();  // the core's context ends every monitor
  // Waits for the collector to end before Stop is called, so that its end comes from the cancelled
  // context alone. Neither of the two stop messages may be logged for it.
  ASSERT_TRUE(Eventually([&] { return probe->running() == 0; }));
  EXPECT_TRUE(monitor.Stop().Ok());
  EXPECT_EQ(LogCount("collector stopped"), 0u);
  EXPECT_EQ(LogCount("collector stopped on error"), 0u);
}

// Each instance runs on for 100ms after it is told to stop, so a restart that did not wait would
// have two running at once. A maximum of one, with three instances made, proves the wait.
TEST_F(MonitorTest, ARestartWaitsForThePreviousGenerationToEnd) {
  auto probe = Fake("response", Behaviour::kSlowToStop);
  probe->linger = 100ms;
  Monitor monitor(Deps());
  auto recipe = MakeRecipe("response", "response", {MakeTrigger("refresh", {"network.changed"})});
  for (int generation = 1; generation <= 3; ++generation) {
    ASSERT_TRUE(monitor.Apply(ctx_, recipe));
    ASSERT_TRUE(probe->WaitForStarts(generation));
  }
  EXPECT_EQ(probe->max_running(), 1);
  EXPECT_EQ(probe->made(), 3);
  // The deadline is far longer than the 100ms the last instance lingers, so this stop must finish
  // cleanly.
  EXPECT_TRUE(monitor.Stop(5s).Ok());
}

TEST_F(MonitorTest, StopReportsACollectorThatOutlivesItsDeadline) {
  auto probe = Fake("qelring", Behaviour::kSlowToStop);
  // The collector lingers 1500ms and the stop below allows 100ms, so the deadline passes while it
  // is still running. The report then lists its task as "collector qelring".
  probe->linger = 1500ms;
  {
    Monitor monitor(Deps());
    ASSERT_TRUE(monitor.Apply(ctx_, MakeRecipe("qelring", "qelring", {MakeTrigger("measure", {"qelring.measure"})})));
    ASSERT_TRUE(probe->WaitForStarts(1));
    async::StopReport report = monitor.Stop(100ms);
    EXPECT_NE(std::find(report.unfinished.begin(), report.unfinished.end(), "collector qelring"),
              report.unfinished.end())
        << ::testing::PrintToString(report.unfinished);
    // The monitor counts as stopped although its collector has not ended yet.
    EXPECT_FALSE(monitor.Started());
    // The monitor's end waits for the straggler.
  }
  // The inner scope has destroyed the monitor by now. A count of zero shows that its destructor
  // waited out the rest of the 1500ms, so no collector outlives the monitor it belongs to.
  EXPECT_EQ(probe->running(), 0);
}

}  // namespace
}  // namespace qel::sensor
