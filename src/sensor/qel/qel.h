// Qel: the sensor core. It owns the notification bus, the scheduler, the
// collector registry, the store, the platform layer, service discovery and
// one monitor per recipe, and keeps them in step with the configuration, the
// cloud and the machine.
//
// Life: NewQel builds everything and starts nothing. Start (once) installs
// the configuration's change handlers, starts the store, the deployment-token
// task (with QEL_DEPLOYMENT_TOKEN set), the power, network, session and
// internet-status listeners, and applies the initial configuration: remote
// logging, the cloud command handler, service discovery, the monitors, the
// datasets with their discrete values, and the cloud sync (at once, then
// every 6 hours). Stop ends it all in reverse: discovery, the platform
// listeners and the schedules, then the core's context (every listener,
// monitor, collector and retry), joining the core's tasks and the monitors
// within a deadline (stragglers are logged, then waited for), then the cloud
// client and the store. A second Stop does nothing.
//
// Failure of the parts the sensor can live without never fails Start:
// discovery that cannot start (no multicast, no avahi daemon) is logged and
// the monitors, datasets and cloud sync still start; power-state listening
// without D-Bus leaves the power state "unknown"; a dead or garbled cloud is
// retried with back-off. A recipe whose collector is not registered gets no
// monitor (warning "collector not registered"); a monitor that fails with its
// configured recipe is retried with the built-in one unless
// QEL_DISABLE_STARTUP_RECOVERY is "1".
//
// Threads: Start and Stop may come from different threads in any order (the
// assembly starts the core while its signal handler may stop it): a Stop
// before Start, or one that arrives while Start runs, is never lost. It ends
// what Start is waiting on, waits for Start to return, then stops whatever
// Start had begun; that Start fails with kErrQelStopped. Everything else
// may be called from any thread, also from the cloud client's command
// workers and the configuration's change notifications; the core's lock
// serialises the initial configuration, service-discovery restarts and the
// account information, and a lock of the monitors serialises recipe changes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "cloud/qelcloud/client.h"
#include "collectors/defaults/defaults.h"
#include "collectors/output_publisher.h"
#include "foundation/async/task_group.h"
#include "foundation/container/container.h"
#include "foundation/json/fields.h"
#include "foundation/qeltime/time.h"
#include "foundation/errors/error.h"
#include "foundation/logging/flushing_log_buffer.h"
#include "foundation/logging/logging_config.h"
#include "foundation/logging/rolling_buffer.h"
#include "foundation/permissions/permissions.h"
#include "foundation/runtime/clock.h"
#include "foundation/runtime/context.h"
#include "foundation/scheduler/scheduler.h"
#include "foundation/value/value.h"
#include "platform/discovery/service_discovery.h"
#include "platform/hardware/hardware.h"
#include "sensor/core/monitors.h"
#include "shared/commands/command.h"
#include "shared/config/config.h"
#include "shared/config/instance.h"
#include "shared/qelinfo/qelinfo.h"
#include "store/qelstore/qel_store.h"

namespace qel::sensor {

// "qel refresh in progress": a refresh of the same kind runs; compared by
// identity.
extern const Error kErrQelRefreshInProgress;
// "qel stopped before it started": Stop came before or during Start; the
// owner treats it as a normal stop. Compared by identity.
extern const Error kErrQelStopped;

// The period of the cloud sync and the back-offs of its retries.
inline constexpr std::chrono::hours kCloudSyncPeriod{6};
inline constexpr std::chrono::seconds kRefreshFirstRetry{15};
inline constexpr std::chrono::seconds kRefreshMaxRetry{120};
inline constexpr std::chrono::seconds kDeploymentFirstRetry{5};
inline constexpr std::chrono::seconds kDeploymentMaxRetry{300};

// What the service assembly and tests may replace.
struct QelOptions {
  // Schedules, cloud sync, retries, delayed triggers and event times.
  runtime::Clock clock = runtime::RealClock();
  // Where the core's environment variables come from (instance-aware).
  config::EnvLookup getenv = config::ProcessEnvLookup();
  // The data directory; GetDataDir() when absent.
  std::optional<std::string> data_dir;
  // The configuration directory, for the collectors' count of the sensor's
  // own disk use; GetConfigDir() when absent (the configuration itself is
  // given to Start).
  std::optional<std::string> config_dir;
  // The platform layer; hardware::New with the nl80211 Wi-Fi source when
  // absent.
  std::optional<hardware::Hardware> hardware;
  // Makes service discovery (given the policy); the avahi one when empty.
  std::function<std::shared_ptr<discovery::ServiceDiscovery>(std::shared_ptr<permissions::Policy>)>
      new_discovery;
  // Fills the collector registry; AddDefaultCollectors when empty.
  std::function<void(container::Container&, const collectors::CollectorDeps&)> add_collectors;
  // The built-in recipes that start-up recovery falls back to; the embedded
  // ones when empty.
  std::function<Expected<RecipeMap>()> builtin_recipes;
  // Sets up the process's loggers at the initial configuration (the remote
  // buffer or none, the API ring); logging::ConfigureLoggers when empty.
  std::function<void(std::shared_ptr<logging::FlushingLogBuffer>,
                     std::vector<std::shared_ptr<log::Writer>>, const logging::Logging&)>
      configure_loggers;
  qelstore::QelStoreOptions store;
  // How long Stop waits for the core's tasks and monitors before it warns
  // (then it waits on).
  std::chrono::nanoseconds stop_deadline = std::chrono::seconds(5);
};

// One discovered peer sensor, as the sensor API serves it.
struct NearbyQels {
  std::string Name;
  std::string Hostname;
  uint16_t Port = 0;
  std::string Version;
  std::string BuildDate;
  std::string Address;
  bool MeasurementServerEnabled = false;

  static constexpr auto kJsonFields = std::tuple{
      json::Field("name", &NearbyQels::Name),
      json::Field("hostname", &NearbyQels::Hostname),
      json::Field("port", &NearbyQels::Port),
      json::Field("version", &NearbyQels::Version),
      json::Field("buildDate", &NearbyQels::BuildDate),
      json::Field("address", &NearbyQels::Address),
      json::Field("measurementServerEnabled", &NearbyQels::MeasurementServerEnabled),
  };
};

class Qel {
 public:
  ~Qel();
  Qel(const Qel&) = delete;
  Qel& operator=(const Qel&) = delete;

  // Runs the core under a child of `ctx` with `config` (see the top).
  // Fails with the store's start error, or with the monitors' error when a
  // monitor cannot start even with its built-in recipe; with kErrQelStopped
  // when Stop came first or while it ran. Call once.
  Status Start(const runtime::Context& ctx, std::shared_ptr<config::Config> config);
  // Stops the core (see the top); always succeeds; a second call does
  // nothing. While Start runs it cancels the core's context at once and
  // then waits for Start to return. Not from one of the core's own tasks or
  // callbacks.
  Status Stop();
  // Whether Stop has been called (it may still be waiting for Start).
  bool StopRequested() const { return stop_requested_.load(); }
  // A context that is done once the core has stopped; none when the core
  // was never started.
  std::optional<runtime::Context> Done() const;

  // ---- commands and listeners ----
  // The cloud's command dispatcher (installed on the cloud client by the
  // initial configuration): the nine commands by exact name, others ignored.
  // Runs on the caller's thread.
  void OnQelCloudCommand(const commands::Command& command);
  // Publishes an event ("event" type, now, a new id) on the bus and returns
  // its id as UUID text. Never blocks.
  std::string TriggerEvent(std::string_view key, Value data);
  // "runtime.paused", schedules paused, network notices muted, the store's
  // network dependencies paused. Always succeeds; every call does it all.
  Status Pause();
  // Schedules resumed, "runtime.resumed", notices unmuted, the store's and
  // the cloud client's network dependencies resumed, discovery restarted.
  Status Resume();

  // ---- cloud sync ----
  // A background refresh with back-off unless one of the same kind runs or
  // the core is not started. Return at once.
  void RefreshQelInfo();
  void RefreshOverrides();
  // One refresh now, on the caller's thread; kErrQelRefreshInProgress when
  // one of the same kind runs, else the cloud's or the configuration's error.
  Status RefreshQelInfoSync();
  Status RefreshOverridesSync();
  // The cached account information, or, before the first refresh, one with
  // only the sensor's id.
  qelinfo::QelInfo GetQelInfo() const;

  // ---- queries and small operations ----
  // Applies a local override body (see Config::UpdateLocalOverrides); an
  // unchanged body is a success.
  Status UpdateLocalConfigOverrides(std::string_view body, bool replace);
  // Pins the measurements to one interface (warns when it does not exist).
  void PinInterface(const std::string& name);
  // True for the client types "desktop", "bridge" and "sdk".
  bool IsEmbedded() const;
  std::map<std::string, NearbyQels> GetNearbyQels() const;
  Expected<hardware::DeviceInfo> GetDeviceInfo() const;
  // The last 50 log lines.
  std::vector<std::string> Logs() const;
  // How long the core has run; zero when not running.
  std::chrono::nanoseconds Uptime() const;
  // The wall-clock time Start ran; the zero time when not running.
  qeltime::Time StartTime() const;
  // The cloud client the core was built with (never null).
  const std::shared_ptr<qelcloud::Client>& Cloud() const { return cloud_; }
  // The permissions policy; null in the command-line modes.
  const std::shared_ptr<permissions::Policy>& Policy() const { return policy_; }
  // The name overrides discovery announces under.
  discovery::NameOverrides GetServiceDiscoveryName() const;

  // Parts, for the sensor API and tests.
  const std::shared_ptr<qelstore::QelStore>& Store() const { return store_; }
  const std::shared_ptr<collectors::Bus>& Bus() const { return bus_; }
  const std::shared_ptr<scheduler::Scheduler>& Scheduler() const { return scheduler_; }
  const hardware::Hardware& Hardware() const { return hal_; }
  const std::shared_ptr<discovery::ServiceDiscovery>& Discovery() const { return discovery_; }
  const std::shared_ptr<config::Config>& Config() const { return config_; }
  // Recipe keys with a running monitor, and whether that monitor's collector
  // runs.
  std::map<std::string, bool> MonitorStates() const;

 private:
  friend Expected<std::unique_ptr<Qel>> NewQel(std::shared_ptr<qelcloud::Client>, uint16_t,
                                               std::shared_ptr<permissions::Policy>, QelOptions);
  Qel(std::shared_ptr<qelcloud::Client> cloud, uint16_t sensor_port,
      std::shared_ptr<permissions::Policy> policy, QelOptions options);

  std::string Env(std::string_view name) const;
  bool Running() const;

  // Start steps.
  Status ApplyInitialConfig();
  Status HandleRecipeChange(const config::Recipe& recipe, const config::RecipeChangeType& change);
  Status ApplyServiceDiscovery(const std::optional<config::ServiceDiscovery>& old_value,
                               const std::optional<config::ServiceDiscovery>& new_value);
  Status HandleQelEndpointChange(const std::optional<config::QelEndpoint>& old_value,
                                 const std::optional<config::QelEndpoint>& new_value);
  // Recipes whose collector is registered (the others warned about).
  RecipeMap RegisteredRecipes(const RecipeMap& recipes) const;
  void WriteCloudStatus();

  // Commands.
  void RunTempDatasets(const commands::Command& command);
  void TriggerSpeedtest(const commands::Command& command);
  void ReloadServiceDiscoveryAsync();

  // Listeners.
  Status HandlePowerState();
  void ListenNetworkChanges();
  void ListenSessionChanges();
  void ListenInternetStatusChanges();

  // Cloud sync.
  void PeriodicSyncCloudData();
  void StartDeploymentToken(std::string token);

  const std::shared_ptr<qelcloud::Client> cloud_;
  const uint16_t sensor_port_;
  const std::shared_ptr<permissions::Policy> policy_;
  QelOptions options_;
  bool enable_startup_recovery_ = true;

  std::shared_ptr<collectors::Bus> bus_;
  std::shared_ptr<scheduler::Scheduler> scheduler_;
  std::shared_ptr<container::Container> registry_;
  std::shared_ptr<logging::RollingBuffer> logs_;
  std::shared_ptr<discovery::ServiceDiscovery> discovery_;
  hardware::Hardware hal_;
  std::shared_ptr<qelstore::QelStore> store_;
  std::unique_ptr<Monitors> monitors_;

  // The core's lock: the initial configuration, discovery restarts, the
  // account information and the remote log buffer.
  mutable std::mutex mu_;
  std::shared_ptr<config::Config> config_;
  std::shared_ptr<logging::FlushingLogBuffer> remote_log_buffer_;
  std::optional<qelinfo::QelInfo> qel_info_;
  // Serialises the monitors' changes (initial configuration, recipe
  // changes, Stop).
  mutable std::mutex monitors_mu_;

  // Held by Start throughout and by Stop's tear-down, so the two never
  // overlap.
  std::mutex lifecycle_mu_;
  // Guards tasks_'s creation against Stop's early cancel, and
  // stop_requested_ against Start's first check.
  std::mutex stop_request_mu_;
  std::atomic<bool> stop_requested_{false};
  // Set by Start; the group's context is the core's context.
  std::unique_ptr<async::TaskGroup> tasks_;
  std::atomic<bool> started_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<int64_t> start_time_ns_{0};  // steady clock; 0 when not running
  std::atomic<int64_t> start_wall_ns_{0};  // Unix ns of Start; 0 when not running
  runtime::Context done_ctx_;
  runtime::CancelFunc close_done_;

  std::atomic<bool> qel_info_refreshing_{false};
  std::atomic<bool> overrides_refreshing_{false};
};

// Builds the core (nothing runs until Start): bus, scheduler, registry, log
// ring, service discovery, platform layer and the store ("ephemeral" when
// QEL_EPHEMERAL_MODE is "1", spooling failed pushes only with
// QEL_STORE_PUSH_FAILURES "1"; otherwise "filestore" with spooling), and
// registers the collectors. Fails with the data directory's, the platform
// layer's or the store's error unchanged. `cloud` is required (the no-op
// client when the cloud is left out); `policy` may be null.
Expected<std::unique_ptr<Qel>> NewQel(std::shared_ptr<qelcloud::Client> cloud, uint16_t sensor_port,
                                      std::shared_ptr<permissions::Policy> policy,
                                      QelOptions options = {});

}  // namespace qel::sensor
