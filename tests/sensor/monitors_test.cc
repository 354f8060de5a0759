/*
 * Runs a Monitors set over the built-in recipes with fake collectors and checks how applying,
 * changing, removing and stopping recipes affects them. SetUp loads the recipes and registers one
 * probe per collector name; a test then calls ApplyRecipes and waits on the probes, because
 * collectors start on tasks of their own. Events or the manual clock drive the triggers. The
 * probe's made() count tells a restart, which creates a new collector, from a change that reaches
 * the running one.
 */
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collectors/trigger_event.h"
#include "sensor/core/monitors.h"
#include "sensor/monitor_testing.h"
#include "shared/config/embedded_recipes.h"
#include "support/eventually.h"

namespace qel::sensor {
namespace {

using namespace std::chrono_literals;
using testing::Behaviour;
using qel::testing::Eventually;

class MonitorsTest : public testing::MonitorFixture {
 protected:
  // A fatal failure here keeps the test body from running, so the tests can rely on builtin_ being
  // filled.
  void SetUp() override {
    auto builtin = config::GetEmbeddedRecipes();
    ASSERT_TRUE(builtin.has_value());
    builtin_ = *builtin;
    // Fakes go by collector name and not by recipe key: a recipe keeps its key when its collector
    // name changes, as the "geoip" fallback test shows.
    for (const auto& [key, recipe] : builtin_) Fake(recipe.Collector.Name);
  }

  // The lambda captures the fixture and copies builtin_ when it is called, so the options must not
  // outlive the test.
  MonitorsOptions Options(bool recovery) {
    MonitorsOptions o;
    o.startup_recovery = recovery;
    o.builtin_recipes = [this]() -> Expected<RecipeMap> { return builtin_; };
    return o;
  }

  // Waits for each registered probe, so it would time out in a test that applies a single recipe;
  // those tests wait on their own probe instead.
  bool AllStarted(const Monitors& monitors) {
    return Eventually([&] {
      for (const auto& [name, probe] : probes_) {
        if (probe->started() < 1) return false;
      }
      return true;
    });
  }

  RecipeMap builtin_;
};

TEST_F(MonitorsTest, TheNineBuiltInRecipesStartTheirCollectors) {
  Monitors monitors(Deps(), Options(false));
  ASSERT_TRUE(monitors.ApplyRecipes(ctx_, builtin_, builtin_));
  EXPECT_EQ(monitors.size(), 9u);
  ASSERT_TRUE(AllStarted(monitors));

  std::set<std::string> typed;
  for (const auto& [name, probe] : probes_) {
    SCOPED_TRACE(name);
    EXPECT_EQ(probe->made(), 1);
    EXPECT_EQ(probe->started(), 1);
    // Must be fatal, since the next line reads element 0.
    ASSERT_EQ(probe->configured().size(), 1u);
    if (!probe->configured()[0].IsNull()) typed.insert(name);
  }
  // The five recipes with typed options get them; the others get none.
  EXPECT_EQ(typed, (std::set<std::string>{"bandwidth", "nearby_ap", "network_link", "qelring", "response"}));
  // A value that is not null could still hold another type; As gives null in that case.
  EXPECT_NE(probes_["bandwidth"]->configured()[0].As<config::BandwidthCollectorConfig>(), nullptr);

  // One schedule per trigger with a period.
  std::set<std::string> schedules;
  // A schedule key is the recipe key, a dot and the trigger name: trigger "sample" of
  // "system_telemetry" gives "system_telemetry.sample".
  for (const auto& [key, recipe] : builtin_) {
    for (const auto& k : monitors.Find(key)->ScheduleKeys()) schedules.insert(k);
  }
  EXPECT_EQ(schedules, (std::set<std::string>{"bandwidth.content", "bandwidth.ttfb", "geoip.cycle",
                                              "network.cycle", "response.publicIP",
                                              "system_telemetry.sample"}));

  // "runtime.resumed" reaches every recipe that lists it.
  Publish("runtime.resumed");
  for (const auto& name : {"bandwidth", "response", "nearby_ap", "network", "network_link"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(probes_[name]->WaitForTriggers(1));
  }
  // Stopping comes after the waits above, so that it cannot cut off the delivery of
  // "runtime.resumed".
  async::StopReport report = monitors.Stop();
  EXPECT_TRUE(report.Ok());
  for (const auto& [name, probe] : probes_) EXPECT_EQ(probe->running(), 0) << name;
}

TEST_F(MonitorsTest, AnOnChangeRestartsOnlyThatRecipesCollector) {
  Monitors monitors(Deps(), Options(false));
  ASSERT_TRUE(monitors.ApplyRecipes(ctx_, builtin_, builtin_));
  ASSERT_TRUE(AllStarted(monitors));

  // Edits a copy, which leaves builtin_ as the record of what was applied first.
  config::Recipe response = builtin_.at("response").Copy();
  response.Collector.GetTrigger("refresh")->On = {"network.changed"};
  config::RecipeChangeType change;
  // The outer flag says that triggers differ and the inner one says how. OnChanged leads to a new
  // collector, while AtLeastEveryChanged in the next test only moves the timer.
  change.TriggersChanged = true;
  change.TriggersChangeType.OnChanged = true;
  ASSERT_TRUE(monitors.HandleRecipeChange(ctx_, response, change));
  // The first start came from ApplyRecipes, the second comes from the restart.
  ASSERT_TRUE(probes_["response"]->WaitForStarts(2));
  EXPECT_EQ(LogCount("Applying recipe changes"), 1u);

  for (const auto& [name, probe] : probes_) {
    EXPECT_EQ(probe->made(), name == "response" ? 2 : 1) << name;
  }
  // A peak of 1 shows that the old collector had ended before its replacement ran.
  EXPECT_EQ(probes_["response"]->max_running(), 1);
  // The new "on" list is in force: "runtime.resumed" no longer refreshes.
  Publish("runtime.resumed");
  // Published second so that order gives the proof: if the old list still applied,
  // "runtime.resumed" would be the trigger at index 0.
  Publish("network.changed");
  ASSERT_TRUE(probes_["response"]->WaitForTriggers(1));
  EXPECT_EQ(probes_["response"]->triggers()[0].GetOriginatingEvent()->Key, "network.changed");
  EXPECT_TRUE(monitors.Stop().Ok());
}

TEST_F(MonitorsTest, APeriodChangeRetimesTheScheduleWithoutARestart) {
  // With a single recipe applied, the clock's next timer can be taken as this recipe's schedule;
  // other periodic recipes would add timers of their own.
  RecipeMap only{{"system_telemetry", builtin_.at("system_telemetry")}};
  Monitors monitors(Deps(), Options(false));
  ASSERT_TRUE(monitors.ApplyRecipes(ctx_, only, only));
  auto probe = probes_["system_telemetry"];
  ASSERT_TRUE(probe->WaitForStarts(1));
  EXPECT_EQ(clock_.NextTimerIn(), 1s);

  config::Recipe changed = only.at("system_telemetry").Copy();
  changed.Collector.GetTrigger("sample")->AtLeastEvery = "5s";
  config::RecipeChangeType change;
  change.TriggersChanged = true;
  change.TriggersChangeType.AtLeastEveryChanged = true;
  ASSERT_TRUE(monitors.HandleRecipeChange(ctx_, changed, change));
  EXPECT_EQ(LogCount("Updating Interval"), 1u);
  // The pending timer moved from 1 s to 5 s at once, without waiting for the old period to run
  // out.
  EXPECT_EQ(clock_.NextTimerIn(), 5s);
  clock_.Advance(5s);
  ASSERT_TRUE(probe->WaitForTriggers(1));
  EXPECT_EQ(probe->triggers()[0].Type, "schedule");
  EXPECT_EQ(probe->made(), 1);
  EXPECT_EQ(probe->started(), 1);

  // A period that does not parse is logged and returned; nothing restarts.
  changed.Collector.GetTrigger("sample")->AtLeastEvery = "often";
  // The change flags are still those of the period change, so the bad text takes the same path as
  // "5s" did and fails at parsing.
  EXPECT_FALSE(monitors.HandleRecipeChange(ctx_, changed, change).has_value());
  EXPECT_EQ(LogCount("Error parsing trigger at least every"), 1u);
  EXPECT_EQ(probe->made(), 1);
  EXPECT_TRUE(monitors.Stop().Ok());
}

TEST_F(MonitorsTest, AnOptionsChangeReachesTheRunningCollectorAsItsImplicitTrigger) {
  RecipeMap only{{"nearby_ap", builtin_.at("nearby_ap")}};
  Monitors monitors(Deps(), Options(false));
  ASSERT_TRUE(monitors.ApplyRecipes(ctx_, only, only));
  auto probe = probes_["nearby_ap"];
  ASSERT_TRUE(probe->WaitForStarts(1));

  config::Recipe changed = only.at("nearby_ap").Copy();
  config::NearbyAPCollectorConfig options;
  options.PollInterval = config::Duration(10s);
  changed.Collector.Options = options;
  config::RecipeChangeType change;
  // With only this flag set, the new options are delivered as a trigger and the collector is kept,
  // which made() == 1 confirms below.
  change.OptionsChanged = true;
  ASSERT_TRUE(monitors.HandleRecipeChange(ctx_, changed, change));
  ASSERT_TRUE(probe->WaitForTriggers(1));
  events::Event got = probe->triggers()[0];
  EXPECT_TRUE(collectors::IsOptionsChanged(got));
  // The options travel in the event behind the trigger, so they are unwrapped first and then
  // checked for their type.
  auto data = collectors::OriginatingData(got);
  ASSERT_TRUE(data.has_value());
  const auto* typed = data->As<config::NearbyAPCollectorConfig>();
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->PollInterval.value(), 10s);
  EXPECT_EQ(probe->made(), 1);
  EXPECT_TRUE(monitors.Stop().Ok());
}

TEST_F(MonitorsTest, AFailedStartFallsBackToTheBuiltInRecipeAndTheOthersKeepRunning) {
  RecipeMap configured = builtin_;
  // No fake is registered as "nosuch", so creation fails. The map key stays "geoip", which is what
  // ties the monitor to its built-in recipe.
  configured.at("geoip").Collector.Name = "nosuch";
  Monitors monitors(Deps(), Options(true));
  ASSERT_TRUE(monitors.ApplyRecipes(ctx_, configured, configured));
  // The "geoip" probe can start only through the fallback, because the configured recipe no longer
  // names it.
  ASSERT_TRUE(AllStarted(monitors));
  auto warning = logs_->Find("monitor failed to start, using default config");
  ASSERT_EQ(warning.size(), 1u);
  EXPECT_EQ(warning[0].AttrText("monitor"), "geoip");
  EXPECT_EQ(warning[0].AttrText("err"), "collector not available: nosuch");
  EXPECT_EQ(monitors.Find("geoip")->recipe()->Collector.Name, "geoip");
  EXPECT_TRUE(monitors.Stop().Ok());
}

TEST_F(MonitorsTest, WithoutRecoveryAFailedStartIsLoggedAndReturned) {
  RecipeMap configured = builtin_;
  // "sometimes" is not a duration, so the monitor fails before its collector can run.
  configured.at("network").Collector.Triggers[0].AtLeastEvery = "sometimes";
  Monitors monitors(Deps(), Options(false));
  Status st = monitors.ApplyRecipes(ctx_, configured, configured);
  ASSERT_FALSE(st.has_value());
  auto error = logs_->Find("error applying monitor");
  ASSERT_EQ(error.size(), 1u);
  EXPECT_EQ(error[0].AttrText("action"), "create");
  EXPECT_EQ(error[0].AttrText("error"), st.error().Message());
  // The recipes applied before it keep running.
  for (const auto& name : {"bandwidth", "geoip", "nearby_ap"}) {
    // These three keys sort before "network", so the check relies on recipes being applied in key
    // order.
    ASSERT_TRUE(probes_[name]->WaitForStarts(1)) << name;
  }
  Publish("runtime.resumed");
  ASSERT_TRUE(probes_["bandwidth"]->WaitForTriggers(1));
  EXPECT_TRUE(monitors.Stop().Ok());
}

TEST_F(MonitorsTest, ACollectorThatThrowsStopsAloneAndTheOthersKeepTheirTriggers) {
  // Set before ApplyRecipes, so the collector already throws on its first run.
  probes_["response"]->behaviour = Behaviour::kThrow;
  Monitors monitors(Deps(), Options(false));
  ASSERT_TRUE(monitors.ApplyRecipes(ctx_, builtin_, builtin_));
  ASSERT_TRUE(Eventually([&] { return LogCount("collector stopped on error") == 1; }));
  EXPECT_EQ(logs_->Find("collector stopped on error")[0].AttrText("collector"), "response");
  Publish("network.changed");
  ASSERT_TRUE(probes_["network_link"]->WaitForTriggers(1));
  EXPECT_TRUE(monitors.Stop().Ok());
}

TEST_F(MonitorsTest, ARemovedRecipeStopsItsMonitor) {
  Monitors monitors(Deps(), Options(false));
  ASSERT_TRUE(monitors.ApplyRecipes(ctx_, builtin_, builtin_));
  ASSERT_TRUE(AllStarted(monitors));
  RecipeMap fewer = builtin_;
  fewer.erase("qelring");
  // The last map decides which monitors remain: 9 recipes without "qelring" leave 8.
  ASSERT_TRUE(monitors.ApplyRecipes(ctx_, builtin_, fewer));
  EXPECT_EQ(monitors.size(), 8u);
  EXPECT_EQ(monitors.Find("qelring"), nullptr);
  // Polls because the removed collector may still be winding down when ApplyRecipes returns.
  ASSERT_TRUE(Eventually([&] { return probes_["qelring"]->running() == 0; }));
  // The others were re-applied (fresh collectors), the removed one not.
  EXPECT_EQ(probes_["qelring"]->made(), 1);
  // One collector for each of the two applies.
  EXPECT_EQ(probes_["network"]->made(), 2);
  EXPECT_TRUE(monitors.Stop().Ok());
}

TEST_F(MonitorsTest, StopJoinsEveryMonitorWithinOneDeadlineAndNamesStragglers) {
  probes_["bandwidth"]->behaviour = Behaviour::kSlowToStop;
  probes_["bandwidth"]->linger = 1500ms;
  probes_["geoip"]->behaviour = Behaviour::kSlowToStop;
  probes_["geoip"]->linger = 1500ms;
  {
    // The inner scope makes the destructor of Monitors run before the final running() checks.
    Monitors monitors(Deps(), Options(false));
    ASSERT_TRUE(monitors.ApplyRecipes(ctx_, builtin_, builtin_));
    ASSERT_TRUE(AllStarted(monitors));
    // 200 ms is far below the 1500 ms both collectors linger, so the deadline passes with the two
    // still running. Stop then returns and reports them instead of waiting on.
    async::StopReport report = monitors.Stop(200ms);
    // The two that linger are named (on a loaded machine other tasks that
    // were still winding down may be named with them).
    std::set<std::string> names(report.unfinished.begin(), report.unfinished.end());
    EXPECT_TRUE(names.contains("collector bandwidth")) << ::testing::PrintToString(names);
    EXPECT_TRUE(names.contains("collector geoip")) << ::testing::PrintToString(names);
  }
  // Destroying the set waited for both.
  for (const auto& [name, probe] : probes_) EXPECT_EQ(probe->running(), 0) << name;
}

}  // namespace
}  // namespace qel::sensor
