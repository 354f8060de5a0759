// Monitor: runs one recipe's collector and turns the recipe's triggers into
// trigger events for it.
//
// Each start (a generation) builds a fresh collector from the registry,
// configures it with the recipe's options and runs Collect on a task of the
// generation's task group, with the generation's context, a TriggerChannel of
// 64 events and an OutputPublisher keyed by the recipe key. One trigger task
// (the shared MonitorTriggers when the deps hold one) serves every recipe
// trigger (and the implicit "options.changed" trigger
// appended last): it waits for the first of their schedules' ticks
// ("atLeastEvery", registered on the scheduler as "<recipe key>.<event>")
// and bus events whose key begins with one of a trigger's "on" entries, and
// delivers trigger events without ever blocking, so no trigger holds up
// another; a bus-fired trigger restarts its schedule's period, so the
// period is a floor on the firing rate. A trigger with a "delay" delivers
// each matching event that long after it arrived, each on a task of its own.
// When Collect ends, for any reason, the generation's triggers stop.
//
// What a collector can rely on:
//   1. a new instance per start; Configure once, before Collect, with the
//      recipe's typed options (null for recipes without options);
//   2. Version read once after Configure, published as CollectorVersion;
//   3. Collect called once, on a task of its own, with the generation's
//      context, the trigger channel and the output;
//   4. trigger events in the order their tasks deliver them, none replayed,
//      one dropped (and counted, with the warning "collector event overflow")
//      when 64 wait undelivered;
//   5. the trigger channel is never closed: the end is the end of the
//      context, and Collect must then return (no error is normal);
//   6. once Collect returns, no trigger event until the recipe is applied
//      again;
//   7. an "options.changed" trigger whose originating event's data holds the
//      new options.
//
// Generations never overlap: Apply ends the running one (cancel, close its
// schedules, join its tasks) before it starts the next, so two collectors of
// one recipe never run at once.
//
// Threads: Apply, Stop and the observers are called by the monitor's owner,
// one call at a time (the monitor has no lock of its own); the tasks of a
// generation never touch the monitor's fields.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "collectors/output_publisher.h"
#include "foundation/async/task_group.h"
#include "foundation/container/container.h"
#include "foundation/errors/error.h"
#include "foundation/runtime/clock.h"
#include "foundation/runtime/context.h"
#include "foundation/scheduler/scheduler.h"
#include "sensor/core/monitor_triggers.h"
#include "shared/config/recipe.h"

namespace qel::sensor {

// The sensor core's shared parts that every monitor uses.
struct MonitorDeps {
  std::shared_ptr<collectors::Bus> bus;
  std::shared_ptr<scheduler::Scheduler> scheduler;
  // Filled before the first monitor starts and only read afterwards.
  std::shared_ptr<const container::Container> registry;
  // Delays of delayed triggers and the time of published events.
  runtime::Clock clock = runtime::RealClock();
  // The task that waits for the triggers of every monitor (Monitors makes
  // one); without it each generation runs a trigger task of its own.
  std::shared_ptr<MonitorTriggers> triggers;
};

// "monitor already started".
extern const Error kErrMonitorAlreadyStarted;
// "collector not available: <name>".
Error CollectorNotAvailableError(std::string_view name);

class Monitor {
 public:
  // A stopped monitor bound to the core's bus, scheduler and registry (all
  // required).
  explicit Monitor(MonitorDeps deps);
  // Stops a running generation and waits for it (see Stop; tasks that
  // outlive the deadline are logged and then waited for).
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Ends the running generation, if any (see Stop; stragglers are logged
  // and waited for), then, with a recipe, makes it the monitor's recipe and
  // starts a generation under a child of `ctx`; without one the monitor
  // stays stopped (the recipe is removed). Start fails with:
  //   - a trigger's "delay" or "atLeastEvery" that is not a duration: the
  //     parser's error (later triggers are not set up);
  //   - CollectorNotAvailableError when the registry has no factory for the
  //     recipe's collector name (or it made no collector);
  //   - the collector's Configure error, unchanged.
  // After a failed start the monitor counts as started, with no collector
  // and its triggers ended; the next Apply clears it.
  Status Apply(const runtime::Context& ctx, std::optional<config::Recipe> recipe);

  // Ends the running generation: cancels its context (collector, triggers,
  // subscriptions and delayed deliveries end with it), closes its schedules,
  // then joins its tasks for at most `deadline` of real time. The report
  // names the tasks that had not ended; they stay tracked and a later Stop or
  // the destructor waits for them. Nothing to do when stopped.
  async::StopReport Stop(std::chrono::nanoseconds deadline = async::TaskGroup::kDefaultStopDeadline);

  // The first half of Stop without the join: cancels the running
  // generation's context and closes its schedules. Idempotent; owners that
  // stop many monitors cancel them all first, then join each.
  void Cancel();

  // The recipe last applied (none before the first Apply; a removal keeps
  // the last one).
  const std::optional<config::Recipe>& recipe() const { return recipe_; }
  // True while a generation is set, including after a failed start.
  bool Started() const { return generation_ != nullptr; }
  // The schedule keys the running generation registered, in trigger order.
  std::vector<std::string> ScheduleKeys() const;
  // Trigger events of the running generation dropped on a full channel.
  uint64_t DroppedTriggers() const;
  // Whether the running generation's Collect is still running.
  bool CollectorRunning() const;

 private:
  struct Generation;

  Status Start(const runtime::Context& ctx);

  // Waits without limit for generations whose Stop found stragglers.
  void WaitForRetired();

  const MonitorDeps deps_;
  std::optional<config::Recipe> recipe_;
  std::shared_ptr<Generation> generation_;
  // Stopped generations with tasks that outlived Stop's deadline.
  std::vector<std::shared_ptr<Generation>> retired_;
};

}  // namespace qel::sensor
