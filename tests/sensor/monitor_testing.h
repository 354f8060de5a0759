// The monitor tests' surroundings: the real bus, a scheduler on the manual
// clock (stagger draws 0), a registry of fake collectors and a log capture.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/async/run.h"
#include "foundation/broadcast/bus.h"
#include "foundation/container/container.h"
#include "foundation/log/log.h"
#include "foundation/runtime/manual_clock.h"
#include "foundation/scheduler/scheduler.h"
#include "sensor/core/monitor.h"
#include "sensor/fake_collector.h"
#include "shared/config/recipe.h"

namespace qel::sensor::testing {

// Builds triggers and recipes in memory and supplies a test fixture that ties a bus, a scheduler,
// a registry and a manual clock into the dependencies of a monitor. A test registers a probe under
// a collector name, hands Deps() to the code under test, then publishes events or moves clock_ and
// reads the result from the probes and the captured log. The members are built in declaration
// order, and the fixture's destructor waits for leftover tasks before any of them is destroyed.
inline config::Trigger MakeTrigger(std::string event, std::vector<std::string> on,
                                   std::string delay = "", std::string every = "",
                                   double stagger = 0) {
  config::Trigger t;
  t.Event = std::move(event);
  t.On = std::move(on);
  t.Delay = std::move(delay);
  t.AtLeastEvery = std::move(every);
  t.StaggerPercent = stagger;
  return t;
}

inline config::Recipe MakeRecipe(std::string key, std::string collector,
                                 std::vector<config::Trigger> triggers) {
  config::Recipe r;
  // Name takes a copy before the next line moves key away; in the other order Name would get a
  // moved-from string.
  r.Name = key;
  r.Key = std::move(key);
  r.Collector.Name = std::move(collector);
  r.Collector.Triggers = std::move(triggers);
  return r;
}

class MonitorFixture : public ::testing::Test {
 protected:
  // live_before_ is the first member, so the baseline is counted before the bus and the scheduler
  // are built.
  MonitorFixture() : live_before_(async::LiveTasks()) {}
  ~MonitorFixture() override {
    // Nothing a monitor started outlives it.
    EXPECT_TRUE(async::WaitForLiveTasks(live_before_));
  }

  MonitorDeps Deps() { return MonitorDeps{bus_, scheduler_, registry_, clock_}; }

  // The registry and probes_ share one probe, so a test can still change its behaviour through
  // probes_ before it applies recipes.
  std::shared_ptr<Probe> Fake(const std::string& name, Behaviour behaviour = Behaviour::kRecord) {
    auto probe = std::make_shared<Probe>();
    probe->behaviour = behaviour;
    RegisterFake(*registry_, name, probe);
    probes_[name] = probe;
    return probe;
  }

  // Gives back the event with its new ID, so a caller can match it against what a collector
  // received.
  events::Event Publish(std::string key, Value data = Value()) {
    events::Event e;
    e.Key = std::move(key);
    e.Data = std::move(data);
    e.ID = events::NewEventID();
    bus_->Publish(e);
    return e;
  }

  size_t LogCount(std::string_view message) const { return logs_->Find(message).size(); }

  const size_t live_before_;
  std::shared_ptr<log::CaptureHandler> logs_ = std::make_shared<log::CaptureHandler>();
  log::ScopedHandler scoped_logs_{logs_};
  runtime::ManualClock clock_;
  std::shared_ptr<collectors::Bus> bus_ = broadcast::NewNotificationBus();
  std::shared_ptr<scheduler::Scheduler> scheduler_ =
      std::make_shared<scheduler::Scheduler>(clock_, [] { return 0.0; });
  std::shared_ptr<container::Container> registry_ = std::make_shared<container::Container>();
  std::map<std::string, std::shared_ptr<Probe>> probes_;
  runtime::Context ctx_;  // the core's context: background
};

}  // namespace qel::sensor::testing
