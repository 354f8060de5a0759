/*
 * Keeps a map of monitors in step with the configuration's recipes and winds them down together. A
 * full recipe set goes through ApplyRecipes, which starts or restarts monitors by way of ApplyOne
 * and its fallback to a built-in recipe. A single changed recipe goes through HandleRecipeChange,
 * which picks the mildest action that fits: a restart, new schedule intervals or a bus event. The
 * map has no lock, so calls must not overlap.
 */
#include "sensor/core/monitors.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "collectors/bus_keys.h"
#include "collectors/options.h"
#include "foundation/log/log.h"
#include "foundation/qeltime/time.h"
#include "foundation/text/duration.h"
#include "foundation/text/format.h"
#include "shared/config/embedded_recipes.h"

namespace qel::sensor {

namespace {

// Fills in the trigger task before deps_ becomes const, so that each monitor made from a copy of
// deps_ shares the same one.
MonitorDeps WithTriggers(MonitorDeps deps) {
  if (!deps.triggers) deps.triggers = std::make_shared<MonitorTriggers>();
  return deps;
}

}  // namespace

Monitors::Monitors(MonitorDeps deps, MonitorsOptions options)
    : deps_(WithTriggers(std::move(deps))), options_(std::move(options)) {}

Monitors::~Monitors() {
  async::StopReport report = Stop();
  if (!report.Ok()) {
    log::Warn("monitors did not stop in time, waiting", {log::Attr("tasks", Value(report.unfinished))});
  }
  monitors_.clear();  // each monitor waits for its own stragglers
}

Monitor* Monitors::Find(std::string_view key) {
  auto it = monitors_.find(key);
  return it == monitors_.end() ? nullptr : it->second.get();
}

// With recovery on, the result is that of the second start: a recipe that fails but whose built-in
// counterpart starts counts as applied. A missing built-in recipe turns into an error of its own,
// and the first error is then found only in the log.
Status Monitors::ApplyOne(const runtime::Context& ctx, Monitor& monitor,
                          const config::Recipe& recipe, std::string_view action) {
  Status applied = monitor.Apply(ctx, recipe.Copy());
  if (applied) return applied;
  if (!options_.startup_recovery) {
    log::Error("error applying monitor",
               {log::Attr("error", applied.error()), log::Attr("action", action)});
    return applied;
  }
  log::Warn("monitor failed to start, using default config",
            {log::Attr("monitor", recipe.Key), log::Attr("err", applied.error())});
  auto builtin = options_.builtin_recipes ? options_.builtin_recipes() : config::GetEmbeddedRecipes();
  if (!builtin) return Unexpected(builtin.error());
  auto it = builtin->find(recipe.Key);
  if (it == builtin->end()) {
    return Unexpected(Error(text::Sprintf("no %s default config found", recipe.Key)));
  }
  // Apply clears what the failed start left behind, so the same monitor can be used again.
  return monitor.Apply(ctx, it->second.Copy());
}

Status Monitors::ApplyRecipes(const runtime::Context& ctx, const RecipeMap& previous,
                              const RecipeMap& next) {
  auto keys = [](const RecipeMap& recipes) {
    std::vector<std::string> out;
    for (const auto& [key, recipe] : recipes) out.push_back(key);
    return Value(out);
  };
  log::Debug("applying recipes", {log::Attr("old", keys(previous)), log::Attr("new", keys(next))});
  for (const auto& [key, recipe] : next) {
    if (Monitor* monitor = Find(key)) {
      // Returning here also skips the removal loop below, so monitors of dropped recipes keep
      // running after a failure.
      if (auto st = ApplyOne(ctx, *monitor, recipe, "update"); !st) return st;
      continue;
    }
    auto monitor = std::make_unique<Monitor>(deps_);
    Status st = ApplyOne(ctx, *monitor, recipe, "create");
    if (!st) {
      // Kept, as a failed start leaves it: the next change re-applies it.
      monitors_.emplace(key, std::move(monitor));
      return st;
    }
    monitors_.emplace(key, std::move(monitor));
  }
  // Only keys of `previous` are considered: a monitor whose key is in neither map is left alone.
  for (const auto& [key, recipe] : previous) {
    if (next.contains(key)) continue;
    auto it = monitors_.find(key);
    if (it == monitors_.end()) continue;
    if (auto st = it->second->Apply(ctx, std::nullopt); !st) {
      log::Error("error applying monitor",
                 {log::Attr("error", st.error()), log::Attr("action", "remove")});
      return st;
    }
    monitors_.erase(it);
  }
  return Ok();
}

Status Monitors::HandleRecipeChange(const runtime::Context& ctx, const config::Recipe& recipe,
                                    const config::RecipeChangeType& change) {
  Monitor* monitor = Find(recipe.Key);
  // A restart takes precedence over re-timing, because the new generation registers its schedules
  // from the new recipe and so picks up changed periods as well.
  if (change.TriggersChanged && change.TriggersChangeType.OnChanged) {
    if (monitor != nullptr) {
      log::Info("Applying recipe changes", {log::Attr("key", recipe.Key)});
      // Unlike a start-up, a failed restart here is reported: the recipe's
      // collector stays down until the recipe changes again.
      if (auto st = monitor->Apply(ctx, recipe.Copy()); !st) {
        log::Error("error applying monitor",
                   {log::Attr("error", st.error()), log::Attr("action", "update")});
        return st;
      }
    }
  } else if (change.TriggersChanged && change.TriggersChangeType.AtLeastEveryChanged) {
    if (monitor != nullptr) {
      for (const config::Trigger& trigger : recipe.Collector.Triggers) {
        if (trigger.AtLeastEvery.empty()) continue;
        // A bad period ends the call at once: triggers earlier in the list keep their new
        // interval, later ones keep the old, and no options event is published.
        auto period = text::ParseDuration(trigger.AtLeastEvery);
        if (!period) {
          log::Error("Error parsing trigger at least every", {log::Attr("err", period.error())});
          return Unexpected(period.error());
        }
        // Must be the same name under which the monitor registered the trigger's schedule.
        deps_.scheduler->UpdateInterval(collectors::Namespaced(recipe.Key, trigger.Event), *period);
      }
    }
  }
  // Independent of the branches above: it also runs after a successful restart, and when no
  // monitor has this key.
  if (change.OptionsChanged) {
    events::Event event;
    event.Key = collectors::OptionsChangedKey(recipe.Key);
    event.Data = collectors::OptionsValue(recipe.Collector.Options);
    event.Time = qeltime::Time::FromSys(deps_.clock.Now()).Local();
    event.ID = events::NewEventID();
    deps_.bus->Publish(event);
  }
  return Ok();
}

async::StopReport Monitors::Stop(std::chrono::nanoseconds deadline) {
  // Cancel everything first so that the monitors wind down together and the
  // joins share one deadline.
  for (auto& [key, monitor] : monitors_) monitor->Cancel();
  // One end time serves all the joins. With a deadline of 5 s, a first join that takes 3 s leaves
  // 2 s for the next; once the time is used up, the rest get 0 instead of a negative wait.
  const auto until = std::chrono::steady_clock::now() + deadline;
  async::StopReport all;
  for (auto& [key, monitor] : monitors_) {
    auto left = std::max<std::chrono::nanoseconds>(until - std::chrono::steady_clock::now(),
                                                   std::chrono::nanoseconds(0));
    async::StopReport report = monitor->Stop(left);
    all.unfinished.insert(all.unfinished.end(), report.unfinished.begin(), report.unfinished.end());
  }
  return all;
}

}  // namespace qel::sensor
