// The app host: runs the sensor as an app in the user's session. The main
// thread runs the native side's event loop (native_side.h); a task of the
// host's own runs the sensor (sensor_task.h); they meet through the exported
// functions of sensor_control.h and the native side's two notices.
//
// RunApp, in order: refuses the superuser ("Qel Sensor.app must run in a
// logged-in user's session." on standard error, exit 1); sets the file
// creation mask to 077; sets QEL_LOG_FILE_ENABLED "true" and
// QEL_LOG_CONSOLE_ENABLED "false" where absent (a present variable, even
// empty, is kept); reads the managed preferences (an unreadable or invalid
// file: "Cannot read managed sensor preferences", exit 1); creates the
// permissions policy (both flags set until the native side reports),
// the stop context (SIGINT, SIGTERM, qel_request_stop) and the start
// signal; starts the sensor task; runs the native side; then stops and
// joins the sensor task and returns the exit code.
#pragma once

#include <functional>
#include <optional>

#include "cli/apphost/native_side.h"
#include "cli/apphost/sensor_task.h"
#include "foundation/errors/error.h"
#include "platform/deployment/mdm_config.h"

namespace qel::apphost {

// The `app` subcommand's options.
struct AppCommand {
  bool Background = false;
  bool DeferIntroduction = false;
};

// What the managed preferences decide; all false without preferences.
struct ManagedFlags {
  bool skip_introduction = false;
  bool location_requests_disabled = false;
  bool network_prompt_restricted = false;
  bool allow_introduction_later = false;

  friend bool operator==(const ManagedFlags&, const ManagedFlags&) = default;
};
ManagedFlags DeriveManagedFlags(const std::optional<deployment::MDMConfig>& mdm);

// Sets each logging default that is absent from the environment. A failed
// setenv is logged ("Cannot configure sensor logging" with the `setting` and
// the `error`) and returned.
Status ApplyLoggingDefaults();

struct HostDeps {
  NativeSide* native = nullptr;
  ServiceBuilder build;
  std::function<Expected<std::optional<deployment::MDMConfig>>()> load_preferences;
  std::function<bool()> is_superuser;
  std::function<void()> flush_log;  // may be empty
};

// Runs the app with `deps`; returns the process's exit code.
int RunApp(const AppCommand& command, const HostDeps& deps);

// Runs the app on this platform's native side with the real service.
int RunApp(const AppCommand& command);

}  // namespace qel::apphost
