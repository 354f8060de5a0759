/*
 * Brings the sensor up in a user's session and takes it down again, giving the calling thread to
 * the native side and the sensor to a task. The two meet in one SensorControl, which must be
 * installed before the native side runs, because the exported functions do nothing without it. The
 * way out requests the stop, waits for the task and only then clears the slot.
 */
#include "cli/apphost/run_app.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/apphost/headless_native_side.h"
#include "cli/apphost/sensor_control.h"
#include "cli/apphost/stop_signals.h"
#include "foundation/async/task_group.h"
#include "foundation/log/log.h"
#include "foundation/logging/loggers.h"

namespace qel::apphost {

ManagedFlags DeriveManagedFlags(const std::optional<deployment::MDMConfig>& mdm) {
  if (!mdm) return {};
  // Restrictions skip the introduction by themselves, while each prompt is held back only if its
  // own enable flag is also off. With enable_restrictions and enable_location_prompt set and
  // enable_network_prompt clear, location requests stay possible and the network prompt is
  // restricted.
  return {.skip_introduction = mdm->skip_introduction || mdm->enable_restrictions,
          .location_requests_disabled = mdm->enable_restrictions && !mdm->enable_location_prompt,
          .network_prompt_restricted = mdm->enable_restrictions && !mdm->enable_network_prompt,
          .allow_introduction_later = mdm->allow_introduction_later};
}

Status ApplyLoggingDefaults() {
  static constexpr std::pair<const char*, const char*> kDefaults[] = {
      {"QEL_LOG_FILE_ENABLED", "true"}, {"QEL_LOG_CONSOLE_ENABLED", "false"}};
  for (const auto& [name, value] : kDefaults) {
    if (std::getenv(name) != nullptr) continue;
    if (::setenv(name, value, 0) != 0) {
      // Captures errno before the log call, which could change it.
      Error err(std::strerror(errno));
      log::Error("Cannot configure sensor logging", {{"setting", name}, {"error", err}});
      return Unexpected(err);
    }
  }
  return {};
}

int RunApp(const AppCommand& command, const HostDeps& deps) {
  auto policy = permissions::NewPolicy({.DisableLocationRequest = true, .DisableLocalNetwork = true});
  if (deps.is_superuser()) {
    std::fputs("Qel Sensor.app must run in a logged-in user's session.\n", stderr);
    return 1;
  }
  ::umask(077);
  // Done before this function starts its tasks, since setenv must not race with a getenv on
  // another thread.
  if (Status st = ApplyLoggingDefaults(); !st) return 1;
  auto preferences = deps.load_preferences();
  if (!preferences) {
    log::Error("Cannot read managed sensor preferences", {{"error", preferences.error()}});
    return 1;
  }
  const ManagedFlags managed = DeriveManagedFlags(*preferences);

  StopSignals signals;
  auto control = std::make_shared<SensorControl>(policy, managed.network_prompt_restricted,
                                                 signals.Context(), signals.StopFunc());
  Install(control);

  async::TaskGroup tasks("app host");
  SensorTaskDeps task_deps{.build = deps.build, .native = deps.native, .flush_log = deps.flush_log};
  // The closure holds its own reference to the control, which keeps the contexts that
  // RunSensorTask takes by reference alive while it runs.
  tasks.Run("sensor", [control, task_deps]() -> Status {
    RunSensorTask(control->StartSignal(), control->StopContext(), control->Policy(), task_deps);
    return {};
  });

  const int code = deps.native->Run({.background = command.Background,
                                     .skip_introduction = managed.skip_introduction,
                                     .location_requests_disabled = managed.location_requests_disabled,
                                     .defer_introduction = command.DeferIntroduction,
                                     .allow_introduction_later = managed.allow_introduction_later});
  // The loop can end without a stop having been requested, or before the start was given. This
  // request covers both: a task still waiting for its start wakes, sees the stop and ends without
  // building a service.
  control->RequestStop();
  // The sensor task ends once its service has stopped; that may take longer
  // than a group's usual deadline.
  tasks.StopAndWait(std::chrono::seconds(60));
  Install(nullptr);
  return code;
}

int RunApp(const AppCommand& command) {
  HeadlessNativeSide native;
  return RunApp(command, {.native = &native,
                          .build = AppServiceBuilder(),
                          .load_preferences = [] { return deployment::LoadMDMConfig(); },
                          .is_superuser = [] { return ::geteuid() == 0; },
                          .flush_log = [] { logging::FlushFileLogger(); }});
}

}  // namespace qel::apphost
