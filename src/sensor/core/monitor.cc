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

// The triggers of one generation as one TriggerSource: a tick or bus event
// of any of them is delivered without ever blocking, so a trigger never
// holds up another. A trigger whose bus subscription closed delivers nothing
// more; one whose tick queue closed (the scheduler closed or replaced its
// schedule) still fires on bus events. Used by one task at a time.
class GenerationTriggers final : public TriggerSource {
  // The shared trigger task holds its sources; a source that held the task
  // could be the task's last holder and free it from its own thread.
  static MonitorDeps WithoutTriggerTask(MonitorDeps deps) {
    deps.triggers = nullptr;
    return deps;
  }

 public:
  GenerationTriggers(std::shared_ptr<Shared> s, TriggerList triggers, MonitorDeps deps,
                     async::TaskLauncher launcher)
      : s_(std::move(s)),
        triggers_(std::move(triggers)),
        deps_(WithoutTriggerTask(std::move(deps))),
        launcher_(std::move(launcher)),
        ticking_(triggers_.size()),
        listening_(triggers_.size(), true),
        active_(triggers_.size()) {
    for (size_t i = 0; i < triggers_.size(); ++i) ticking_[i] = triggers_[i]->has_schedule;
  }

  void AddCases(runtime::Select& select, const std::function<void()>& fired) override {
    which_ = triggers_.size();
    tick_.reset();
    bus_event_.reset();
    for (size_t i = 0; i < triggers_.size(); ++i) {
      if (ticking_[i]) {
        select.Receive(triggers_[i]->ticks, [this, i, fired](std::optional<scheduler::Signal> v) {
          which_ = i;
          tick_ = v;
          fired();
        });
      }
      if (listening_[i]) {
        select.Receive(triggers_[i]->subscription, [this, i, fired](std::optional<events::Event> e) {
          which_ = i;
          bus_event_ = std::move(e);
          fired();
        });
      }
    }
  }

  bool Active() const override { return active_ > 0 && !s_->trigger_ctx.IsDone(); }

  void Handle() override {
    if (which_ >= triggers_.size() || s_->trigger_ctx.IsDone()) return;
    const size_t which = std::exchange(which_, triggers_.size());
    const std::shared_ptr<const TriggerSetup>& t = triggers_[which];
    if (tick_) {
      if (!*tick_) {
        ticking_[which] = false;
        return;
      }
      s_->channel.Offer(s_->trigger_ctx, collectors::ScheduleTriggerEvent(t->name));
      return;
    }
    if (!bus_event_) return;
    if (!*bus_event_) {  // the bus closed the subscription: this trigger ends
      ticking_[which] = false;
      listening_[which] = false;
      --active_;
      return;
    }
    events::Event trigger = collectors::BusTriggerEvent(t->name, **bus_event_);
    if (t->delay.count() <= 0) {
      DeliverBusTrigger(*s_, *t, *deps_.scheduler, std::move(trigger));
      return;
    }
    // Each matching event waits on its own; nothing is merged here.
    launcher_.Run("delayed " + t->name,
                  [s = s_, t, deps = deps_, trigger = std::move(trigger)]() mutable -> Status {
                    if (!deps.clock.Sleep(s->trigger_ctx, t->delay)) return Ok();
                    DeliverBusTrigger(*s, *t, *deps.scheduler, std::move(trigger));
                    return Ok();
                  });
  }

 private:
  const std::shared_ptr<Shared> s_;
  const TriggerList triggers_;
  const MonitorDeps deps_;
  const async::TaskLauncher launcher_;
  std::vector<bool> ticking_, listening_;
  size_t active_;
  // What the last completed case kept.
  size_t which_ = 0;
  std::optional<std::optional<scheduler::Signal>> tick_;
  std::optional<std::optional<events::Event>> bus_event_;
};

// A generation's own trigger task, for monitors without a shared one.
Status RunTriggers(const std::shared_ptr<Shared>& s, GenerationTriggers& triggers) {
  while (triggers.Active()) {
    runtime::Select select;
    bool fired = false;
    triggers.AddCases(select, [&fired] { fired = true; });
    select.Done(s->trigger_ctx);
    select.Wait();
    if (fired) triggers.Handle();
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
  uint64_t triggers_id = 0;  // the registration on deps.triggers, if any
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
  if (deps_.triggers && generation_->triggers_id != 0) {
    deps_.triggers->Remove(std::exchange(generation_->triggers_id, 0));
  }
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
  auto source = std::make_shared<GenerationTriggers>(s, std::move(setups), deps_, gen->group.Launcher());
  if (deps_.triggers) {
    gen->triggers_id = deps_.triggers->Add(std::move(source));
  } else {
    gen->group.Run("triggers", [s, source] { return RunTriggers(s, *source); });
  }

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
