// Monitors: the sensor core's monitors, one per recipe key, and how they
// follow the configuration's recipes.
//
// ApplyRecipes creates a monitor for every new recipe, re-applies the
// monitor of every recipe that is already running (restarting its
// collector), and removes the monitors of recipes that are gone.
// HandleRecipeChange reacts to one changed recipe as the configuration
// reports it: a changed "on" list restarts the collector; a changed period
// only re-times the running schedules; changed options reach the running
// collector as an "options.changed" bus event. Recipes the configuration does
// not report are not touched.
//
// A monitor that fails to start is, with start-up recovery on, started again
// with the built-in recipe of the same key ("monitor failed to start, using
// default config"); a failure is logged "error applying monitor" with the
// action ("create", "update" or "remove"). A failing collector never stops
// the other monitors.
//
// Threads: one call at a time (the sensor core serialises them under its
// lock); the monitors' tasks never call back. The monitors share one task
// that waits for all their triggers (MonitorTriggers), unless the deps bring
// their own.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/async/task_group.h"
#include "foundation/errors/error.h"
#include "foundation/runtime/context.h"
#include "sensor/core/monitor.h"
#include "shared/config/config.h"
#include "shared/config/recipe.h"

namespace qel::sensor {

using RecipeMap = std::map<std::string, config::Recipe>;

struct MonitorsOptions {
  // Retry a monitor that fails to start with its built-in recipe.
  bool startup_recovery = true;
  // The built-in recipes (config::GetEmbeddedRecipes when empty).
  std::function<Expected<RecipeMap>()> builtin_recipes;
};

class Monitors {
 public:
  Monitors(MonitorDeps deps, MonitorsOptions options = {});
  // Stops every monitor, waiting for stragglers.
  ~Monitors();
  Monitors(const Monitors&) = delete;
  Monitors& operator=(const Monitors&) = delete;

  // For each recipe of `next` (in key order): re-applies its monitor, or
  // creates one. Then removes the monitors of the keys of `previous` that
  // `next` lacks. Every monitor derives its context from `ctx`. Returns the
  // first failure (after logging it, and after recovery when that is on and
  // fails too); the recipes after a failure are not applied.
  Status ApplyRecipes(const runtime::Context& ctx, const RecipeMap& previous, const RecipeMap& next);

  // The configuration's RecipeChange notice for a recipe present before and
  // after: restart when some trigger's "on" list changed; otherwise, when a
  // period changed, UpdateInterval of every trigger with an "atLeastEvery"
  // (the collector keeps running); then, when the options changed, publish
  // "<key>.options.changed" with the new options. A failed restart or an
  // unparsable period is logged and returned.
  Status HandleRecipeChange(const runtime::Context& ctx, const config::Recipe& recipe,
                            const config::RecipeChangeType& change);

  // Stops every monitor, joining each for at most `deadline`; the report
  // names the tasks of every monitor that had not ended.
  async::StopReport Stop(std::chrono::nanoseconds deadline = async::TaskGroup::kDefaultStopDeadline);

  // The monitor of `key`, or nullptr.
  Monitor* Find(std::string_view key);
  size_t size() const { return monitors_.size(); }

 private:
  Status ApplyOne(const runtime::Context& ctx, Monitor& monitor, const config::Recipe& recipe,
                  std::string_view action);

  const MonitorDeps deps_;
  const MonitorsOptions options_;
  std::map<std::string, std::unique_ptr<Monitor>, std::less<>> monitors_;
};

}  // namespace qel::sensor
