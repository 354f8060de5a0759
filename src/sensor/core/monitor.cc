#include "sensor/core/monitor.h"

#include <atomic>
#include <exception>
#include <utility>

#include "collectors/bus_keys.h"
#include "collectors/options.h"
#include "collectors/trigger_channel.h"
#include "collectors/trigger_event.h"
#include "foundation/log/log.h"
#include "foundation/runtime/select.h"
#include "foundation/text/duration.h"
#include "foundation/text/format.h"

namespace qel::sensor {

const Error kErrMonitorAlreadyStarted("monitor already started");

Error CollectorNotAvailableError(std::string_view name) {
  return Error(text::Sprintf("collector not available: %s", name));
}

namespace {

// What the tasks of one generation share. Owned jointly by the generation
// and its tasks, so a task never reaches into the Monitor.
struct Shared {
  Shared(std::string key, const runtime::Context& monitor_ctx) : channel(key), recipe_key(std::move(key)) {
    std::tie(trigger_ctx, cancel_triggers) = runtime::WithCancel(monitor_ctx);
  }
  collectors::TriggerChannel channel;
  const std::string recipe_key;
  // Child of the generation's context; cancelled when Collect ends.
  runtime::Context trigger_ctx;
  runtime::CancelFunc cancel_triggers;
  std::atomic<bool> collector_running{false};
};

// One trigger of a generation, as its task needs it.
struct TriggerSetup {
  std::string name;
  std::string schedule_key;
  bool has_schedule = false;
  scheduler::Trigger ticks{1};
  runtime::Chan<events::Event> subscription;
  std::chrono::nanoseconds delay{0};
};

broadcast::Filter<events::Event> EventKeyFilter(std::vector<std::string> on) {
  return [on = std::move(on)](const events::Event& event) {
    for (const auto& prefix : on) {
      if (collectors::KeyMatches(prefix, event.Key)) return true;
    }
    return false;
  };
}

// Hands a bus-fired trigger event over: restarts the period of the
// trigger's schedule (a period is a floor on the firing rate), then queues
// the event without waiting.
void DeliverBusTrigger(Shared& s, const TriggerSetup& t, scheduler::Scheduler& sched,
                       events::Event trigger) {
  if (s.trigger_ctx.IsDone()) return;
  if (t.has_schedule) sched.ResetInterval(t.schedule_key);
  s.channel.Offer(s.trigger_ctx, std::move(trigger));
}

using TriggerList = std::vector<std::shared_ptr<const TriggerSetup>>;

// The triggers of one generation, all served by one task: it waits for the
// first tick or bus event of any of them and delivers it without ever
// blocking, so a trigger never holds up another. A trigger whose bus
// subscription closed delivers nothing more; one whose tick queue closed
// (the scheduler closed or replaced its schedule) still fires on bus events.
Status RunTriggers(const std::shared_ptr<Shared>& s, const TriggerList& triggers,
                   const MonitorDeps& deps, const async::TaskLauncher& launcher) {
  const size_t n = triggers.size();
  std::vector<bool> ticking(n), listening(n, true);
  for (size_t i = 0; i < n; ++i) ticking[i] = triggers[i]->has_schedule;
  size_t active = n;
  while (active > 0 && !s->trigger_ctx.IsDone()) {
    size_t which = n;
    std::optional<std::optional<scheduler::Signal>> tick;
    std::optional<std::optional<events::Event>> bus_event;
    runtime::Select select;
    for (size_t i = 0; i < n; ++i) {
      if (ticking[i]) {
        select.Receive(triggers[i]->ticks, [&, i](std::optional<scheduler::Signal> v) {
          which = i;
          tick = v;
        });
      }
      if (listening[i]) {
        select.Receive(triggers[i]->subscription, [&, i](std::optional<events::Event> e) {
          which = i;
          bus_event = std::move(e);
        });
      }
    }
    select.Done(s->trigger_ctx);
    select.Wait();
    if (s->trigger_ctx.IsDone()) break;
    if (which == n) continue;
    const std::shared_ptr<const TriggerSetup>& t = triggers[which];
    if (tick) {
      if (!*tick) {
        ticking[which] = false;
        continue;
      }
      s->channel.Offer(s->trigger_ctx, collectors::ScheduleTriggerEvent(t->name));
      continue;
    }
    if (!bus_event) continue;
    if (!*bus_event) {  // the bus closed the subscription: this trigger ends
      ticking[which] = false;
      listening[which] = false;
      --active;
      continue;
    }
    events::Event trigger = collectors::BusTriggerEvent(t->name, **bus_event);
    if (t->delay.count() <= 0) {
      DeliverBusTrigger(*s, *t, *deps.scheduler, std::move(trigger));
      continue;
    }
    // Each matching event waits on its own; nothing is merged here.
    launcher.Run("delayed " + t->name, [s, t, deps, trigger = std::move(trigger)]() mutable -> Status {
      if (!deps.clock.Sleep(s->trigger_ctx, t->delay)) return Ok();
      DeliverBusTrigger(*s, *t, *deps.scheduler, std::move(trigger));
      return Ok();
    });
  }
  return Ok();
}

}  // namespace

struct Monitor::Generation {
  Generation(const std::string& key, const runtime::Context& parent)
      : group("monitor " + key, parent), shared(std::make_shared<Shared>(key, group.Context())) {}
  async::TaskGroup group;
  std::shared_ptr<Shared> shared;
  std::vector<std::string> schedule_keys;
};

Monitor::Monitor(MonitorDeps deps) : deps_(std::move(deps)) {}

namespace {

void WarnStragglers(const std::optional<config::Recipe>& recipe, const async::StopReport& report) {
  if (report.Ok()) return;
  log::Warn("monitor did not stop in time, waiting",
            {log::Attr("monitor", recipe ? recipe->Key : std::string()),
             log::Attr("tasks", Value(report.unfinished))});
}

}  // namespace

Monitor::~Monitor() {
  WarnStragglers(recipe_, Stop());
  WaitForRetired();
}

void Monitor::Cancel() {
  if (!generation_) return;
  // The context ends first: a trigger task that then finds its tick queue
  // closed sees the ended context and stops.
  generation_->group.Cancel();
  for (const auto& key : generation_->schedule_keys) deps_.scheduler->Close(key);
  generation_->schedule_keys.clear();
}

async::StopReport Monitor::Stop(std::chrono::nanoseconds deadline) {
  if (!generation_) return {};
  Cancel();
  std::shared_ptr<Generation> gen = std::move(generation_);
  generation_.reset();
  async::StopReport report = gen->group.Stop(deadline);
  if (!report.Ok()) retired_.push_back(std::move(gen));
  return report;
}

void Monitor::WaitForRetired() {
  for (auto& gen : retired_) gen->group.StopAndWait();
  retired_.clear();
}

Status Monitor::Apply(const runtime::Context& ctx, std::optional<config::Recipe> recipe) {
  WarnStragglers(recipe_, Stop());
  // The next generation never overlaps the previous one.
  WaitForRetired();
  if (!recipe) return Ok();
  recipe_ = std::move(recipe);
  return Start(ctx);
}

Status Monitor::Start(const runtime::Context& ctx) {
  if (generation_) return Unexpected(kErrMonitorAlreadyStarted);
  const config::Recipe& recipe = *recipe_;
  const std::string& key = recipe.Key;
  auto gen = std::make_shared<Generation>(key, ctx);
  generation_ = gen;
  const std::shared_ptr<Shared>& s = gen->shared;

  std::vector<config::Trigger> triggers = recipe.Collector.Triggers;
  config::Trigger implicit;
  implicit.Event = std::string(collectors::kOptionsChangedTrigger);
  implicit.On = {collectors::OptionsChangedKey(key)};
  triggers.push_back(std::move(implicit));

  TriggerList setups;
  for (const config::Trigger& trigger : triggers) {
    auto t = std::make_shared<TriggerSetup>();
    t->name = trigger.Event;
    t->schedule_key = collectors::Namespaced(key, trigger.Event);
    t->subscription = deps_.bus->SubscribeWithFilter(s->trigger_ctx, EventKeyFilter(trigger.On));
    if (!trigger.Delay.empty()) {
      auto delay = text::ParseDuration(trigger.Delay);
      if (!delay) {
        s->cancel_triggers();
        return Unexpected(delay.error());
      }
      t->delay = *delay;
    }
    if (!trigger.AtLeastEvery.empty()) {
      auto period = text::ParseDuration(trigger.AtLeastEvery);
      if (!period) {
        s->cancel_triggers();
        return Unexpected(period.error());
      }
      t->ticks = deps_.scheduler->ScheduleWithStaggeredStart(t->schedule_key, *period,
                                                              trigger.StaggerPercent);
      t->has_schedule = true;
      gen->schedule_keys.push_back(t->schedule_key);
    }
    setups.push_back(std::move(t));
  }
  gen->group.Run("triggers", [s, setups = std::move(setups), deps = deps_,
                              launcher = gen->group.Launcher()] {
    return RunTriggers(s, setups, deps, launcher);
  });

  const std::string& name = recipe.Collector.Name;
  if (!deps_.registry->IsAvailable(name)) {
    s->cancel_triggers();
    return Unexpected(CollectorNotAvailableError(name));
  }
  collectors::CollectorPtr collector;
  std::string version;
  try {
    auto made = container::GetTyped<collectors::CollectorPtr>(*deps_.registry, name);
    if (!made) {
      s->cancel_triggers();
      return Unexpected(made.error());
    }
    collector = std::move(*made);
    if (collector == nullptr) {
      s->cancel_triggers();
      return Unexpected(CollectorNotAvailableError(name));
    }
    if (auto configured = collector->Configure(collectors::OptionsValue(recipe.Collector.Options));
        !configured) {
      s->cancel_triggers();
      return configured;
    }
    version = collector->Version();
  } catch (const std::exception& e) {
    // A collector that throws while it is built or configured fails its
    // start like one that returns an error.
    s->cancel_triggers();
    return Unexpected(Error(text::Sprintf("collector %s failed to start: %s", name, e.what())));
  } catch (...) {
    s->cancel_triggers();
    return Unexpected(Error(text::Sprintf("collector %s failed to start", name)));
  }

  auto output = std::make_shared<collectors::OutputPublisher>(
      events::CollectorMetadata{name, version}, key, deps_.bus, deps_.clock);
  s->collector_running = true;
  runtime::Context monitor_ctx = gen->group.Context();
  gen->group.Run(
      "collector " + key,
      [s, collector, output, monitor_ctx]() -> Status {
        // Whatever way Collect ends, the triggers end with it.
        struct EndTriggers {
          Shared& s;
          ~EndTriggers() {
            s.cancel_triggers();
            s.collector_running = false;
          }
        } end_triggers{*s};
        Status result = collector->Collect(monitor_ctx, s->channel.chan(), output);
        if (result && !monitor_ctx.IsDone()) {
          log::Debug("collector stopped", {log::Attr("collector", s->recipe_key)});
        }
        return result;
      },
      [s](const Error& err) {
        s->collector_running = false;
        log::Error("collector stopped on error",
                   {log::Attr("collector", s->recipe_key), log::Attr("error", err)});
      });
  return Ok();
}

std::vector<std::string> Monitor::ScheduleKeys() const {
  return generation_ ? generation_->schedule_keys : std::vector<std::string>{};
}

uint64_t Monitor::DroppedTriggers() const {
  return generation_ ? generation_->shared->channel.Dropped() : 0;
}

bool Monitor::CollectorRunning() const {
  return generation_ && generation_->shared->collector_running.load();
}

}  // namespace qel::sensor
