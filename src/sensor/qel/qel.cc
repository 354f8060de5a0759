/*
 * Builds the sensor core, brings it up, follows configuration changes while it runs and takes it
 * down. NewQel wires the parts in the order they depend on each other; Start then creates the task
 * group whose context later work runs under, starts the store before anything writes to it, and
 * ends with the initial configuration. The change handlers turn a new configuration into monitor
 * restarts, discovery updates or stored discrete values. Stop cancels that context before it waits
 * for Start's lock, then silences the sources of work before it stops the cloud client and the
 * store they use.
 */
#include "sensor/qel/qel.h"

#include <unistd.h>

#include <utility>

#include "foundation/broadcast/bus.h"
#include "foundation/log/log.h"
#include "foundation/logging/loggers.h"
#include "sensor/qel/cloud_adapters.h"
#include "shared/config/config_override.h"
#include "shared/config/directories.h"
#include "store/qelstore/discrete_registry.h"

namespace qel::sensor {

const Error kErrQelStopped("qel stopped before it started");

namespace {

// "host:port", the host in brackets when it holds a colon.
std::string EndpointText(const config::QelEndpoint& endpoint) {
  // Host "::1" with port 80 gives "[::1]:80"; without the brackets the port would read as one more
  // group of the address.
  if (endpoint.Host.find(':') != std::string::npos) {
    return "[" + endpoint.Host + "]:" + std::to_string(endpoint.Port);
  }
  return endpoint.Host + ":" + std::to_string(endpoint.Port);
}

std::string SystemHostName() {
  char buf[256] = {};
  // The buffer starts zeroed and its last byte is kept back, so even a cut-off name ends in a NUL.
  // A failed call or an empty name gives "unknown", so callers never build on an empty host.
  if (gethostname(buf, sizeof(buf) - 1) != 0 || buf[0] == '\0') return "unknown";
  return buf;
}

std::string TrimSuffix(std::string s, std::string_view suffix) {
  // The length is tested first because the unsigned subtraction would wrap for a shorter string.
  // "box.local" without ".local" is "box"; a string without the suffix comes back unchanged.
  if (s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0) {
    s.resize(s.size() - suffix.size());
  }
  return s;
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  // The separator goes before each name once `out` holds text, so "a" and "b" give "a, b" with
  // nothing trailing.
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

std::string TrimSpace(std::string_view s) {
  const char* ws = " \t\n\r\v\f";
  auto b = s.find_first_not_of(ws);
  // Blank input ends here, before npos could be used as an offset. For " ab\n", b is 1 and e is 2,
  // so two characters are kept.
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

Qel::Qel(std::shared_ptr<qelcloud::Client> cloud, uint16_t sensor_port,
         std::shared_ptr<permissions::Policy> policy, QelOptions options)
    : cloud_(std::move(cloud)),
      sensor_port_(sensor_port),
      policy_(std::move(policy)),
      options_(std::move(options)) {
  // Derived from the background context, not from the one given to Start: a cancelled parent does
  // not mark the core as done, only the end of Stop does.
  auto [done_ctx, close_done] = runtime::WithCancel(runtime::Background());
  done_ctx_ = done_ctx;
  close_done_ = close_done;
}

// Also runs when NewQel gives up halfway. Stop then returns at its `started_` test, before it
// touches a store or monitors that do not exist yet.
Qel::~Qel() { (void)Stop(); }

std::string Qel::Env(std::string_view name) const {
  return config::Getenv(name, config::GetInstanceName(), options_.getenv);
}

// Stays true between Stop's request and the start of its tear-down, so it tells whether the parts
// are still up, not whether a stop is wanted.
bool Qel::Running() const { return started_.load() && !stopped_.load(); }

Expected<std::unique_ptr<Qel>> NewQel(std::shared_ptr<qelcloud::Client> cloud, uint16_t sensor_port,
                                      std::shared_ptr<permissions::Policy> policy,
                                      QelOptions options) {
  // The constructor is private, so make_unique cannot be used here.
  std::unique_ptr<Qel> q(new Qel(std::move(cloud), sensor_port, std::move(policy), std::move(options)));
  q->scheduler_ = std::make_shared<scheduler::Scheduler>(q->options_.clock);
  q->bus_ = broadcast::NewNotificationBus();
  q->registry_ = std::make_shared<container::Container>();
  q->logs_ = logging::NewRollingBuffer(50);
  q->discovery_ = q->options_.new_discovery ? q->options_.new_discovery(q->policy_)
                                            : discovery::NewServiceDiscovery(q->policy_);
  // Only the exact value "1" turns recovery off; unset or any other text leaves it on.
  q->enable_startup_recovery_ = q->Env("QEL_DISABLE_STARTUP_RECOVERY") != "1";

  std::string data_dir;
  if (q->options_.data_dir) {
    data_dir = *q->options_.data_dir;
  } else {
    auto dir = config::GetDataDir();
    if (!dir) return Unexpected(dir.error());
    data_dir = *dir;
  }

  // Needed before the store, which is told what the platform can measure.
  if (q->options_.hardware) {
    q->hal_ = *q->options_.hardware;
  } else {
    // The facade's own Wi-Fi source is the kernel's nl80211.
    auto hal = hardware::New(hardware::HardwareOptions{});
    if (!hal) return Unexpected(hal.error());
    q->hal_ = *hal;
  }

  qelstore::DataStoreType kind(qelstore::DataStoreTypeFileStore);
  bool spool = true;
  if (q->Env("QEL_EPHEMERAL_MODE") == "1") {
    kind = qelstore::DataStoreTypeEphemeral;
    spool = q->Env("QEL_STORE_PUSH_FAILURES") == "1";
  }
  auto store = qelstore::NewQelStore(data_dir, spool, q->hal_.IsNetworkMeasurementSupported(),
                                     q->hal_.IsNearbyAPMeasurementSupported(), kind,
                                     StoreCloud(q->cloud_), q->options_.store);
  if (!store) return Unexpected(store.error());
  q->store_ = std::move(*store);

  // Filled only now because the collectors share the store, the platform layer and discovery built
  // above.
  collectors::CollectorDeps deps{
      q->store_, q->cloud_, q->hal_, q->discovery_, q->policy_, data_dir, q->options_.config_dir};
  if (q->options_.add_collectors) {
    q->options_.add_collectors(*q->registry_, deps);
  } else {
    collectors::AddDefaultCollectors(*q->registry_, deps);
  }

  MonitorsOptions monitors_options;
  monitors_options.startup_recovery = q->enable_startup_recovery_;
  monitors_options.builtin_recipes = q->options_.builtin_recipes;
  // Comes last: it takes the bus, the scheduler and the registry, which by now holds its
  // collectors.
  q->monitors_ = std::make_unique<Monitors>(
      MonitorDeps{q->bus_, q->scheduler_, q->registry_, q->options_.clock}, monitors_options);
  return q;
}

Status Qel::Start(const runtime::Context& ctx, std::shared_ptr<config::Config> config) {
  // Held until Start returns, so Stop's tear-down never meets a half-built core.
  std::lock_guard lifecycle(lifecycle_mu_);
  {
    std::lock_guard lock(stop_request_mu_);
    // The check and the creation of the group share one lock with Stop's request. Either the
    // request came first and is seen here, or Stop finds the group and cancels it.
    if (stop_requested_.load()) return Unexpected(kErrQelStopped);
    if (started_.load()) return Unexpected(Error("qel already started"));
    tasks_ = std::make_unique<async::TaskGroup>("qel", ctx);
    // Stays true if a later step fails, so a second Start is refused and Stop still tears down
    // what had begun.
    started_ = true;
  }
  // A step that fails because Stop cancelled the core's context reports the
  // stop, not the step's own error.
  auto stopped_or = [this](Status st) -> Status {
    if (stop_requested_.load()) return Unexpected(kErrQelStopped);
    return st;
  };
  {
    std::lock_guard lock(mu_);
    config_ = std::move(config);
  }
  config::ChangeHandler handler;
  // A recipe change that arrives before the monitors exist finds none for its key and does
  // nothing; ApplyInitialConfig reads the recipes afterwards.
  handler.RecipeChange = [this](const config::Recipe& r, const config::RecipeChangeType& c) {
    return HandleRecipeChange(r, c);
  };
  handler.ServiceDiscoveryChange = [this](const auto& o, const auto& n) {
    return ApplyServiceDiscovery(o, n);
  };
  handler.QelEndpointChange = [this](const auto& o, const auto& n) {
    return HandleQelEndpointChange(o, n);
  };
  config_->SetConfigChangeDelegate(std::move(handler));

  // Uptime counts from the steady clock, so setting the system time does not change it; StartTime
  // needs the wall clock. Both use zero for "not running".
  start_time_ns_ = options_.clock.Steady().time_since_epoch().count();
  start_wall_ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       options_.clock.Now().time_since_epoch())
                       .count();

  if (auto st = store_->Start(tasks_->Context()); !st) return stopped_or(st);
  // A stop may arrive without making the store's start fail, so it is tested for separately before
  // more work begins.
  if (stop_requested_.load()) return Unexpected(kErrQelStopped);

  // A token of only white space counts as unset, and the line break of a token read from a file is
  // dropped.
  if (auto token = TrimSpace(Env("QEL_DEPLOYMENT_TOKEN")); !token.empty()) {
    StartDeploymentToken(std::move(token));
  }
  if (auto st = HandlePowerState(); !st) {
    if (stop_requested_.load()) return Unexpected(kErrQelStopped);
    log::Error("error handling power state", {log::Attr("error", st.error())});
    return st;
  }
  // Listen first, then write what the status is now: a link that comes up
  // between the two would otherwise be told to nobody and the stored status
  // stay behind until its next change.
  cloud_->SetStatusChangeCallback([this](const qelcloud::QelCloudStatus& status) {
    // A change reported once Stop's tear-down has begun is dropped, as the store is about to stop.
    if (!Running()) return;
    log::Info("qelcloud status changed", {log::Attr("status", status)});
    WriteCloudStatus();
  });
  WriteCloudStatus();
  ListenNetworkChanges();
  ListenSessionChanges();
  ListenInternetStatusChanges();
  if (stop_requested_.load()) return Unexpected(kErrQelStopped);
  return stopped_or(ApplyInitialConfig());
}

void Qel::WriteCloudStatus() {
  // Asks the client for its status at the moment of writing, so the first write and the callback's
  // writes go the same way. A failed write is logged and does not fail Start.
  if (auto st = store_->SetDiscreteString(qelstore::kDiscreteQelCloudStatus, cloud_->QelCloudStatus());
      !st) {
    log::Error("error setting qelcloud status", {log::Attr("error", st.error())});
  }
}

RecipeMap Qel::RegisteredRecipes(const RecipeMap& recipes) const {
  RecipeMap out;
  for (const auto& [key, recipe] : recipes) {
    if (registry_->IsAvailable(recipe.Collector.Name)) {
      out.emplace(key, recipe);
    } else {
      log::Warn("collector not registered, recipe has no monitor",
                {log::Attr("recipe", key), log::Attr("collector", recipe.Collector.Name)});
    }
  }
  return out;
}

Status Qel::ApplyInitialConfig() {
  // Held to the end of this method. The mutex is not recursive, so nothing called from here on
  // this thread may lock `mu_`, and that includes ApplyServiceDiscovery.
  std::lock_guard lock(mu_);
  auto logging_config = config_->Logging();
  // With remote logging off the buffer stays null, which is why its other users test it first.
  if (logging_config.RemoteLogging.Enabled) {
    remote_log_buffer_ = logging::NewFlushingLogBuffer(CloudLogSubmitter(cloud_), options_.clock);
  }
  // The ring behind Logs() is handed over whether or not remote logging is on.
  std::vector<std::shared_ptr<log::Writer>> writers{logs_};
  if (options_.configure_loggers) {
    options_.configure_loggers(remote_log_buffer_, writers, logging_config);
  } else {
    logging::LoggerEnv env;
    env.config_dir = [dir = config_->ConfigDir()]() -> Expected<std::string> { return dir; };
    // The directory and the lookup are captured by value, so the logger environment does not
    // depend on this object's lifetime.
    env.getenv = [lookup = options_.getenv](std::string_view name) {
      return config::Getenv(name, config::GetInstanceName(), lookup);
    };
    logging::ConfigureLoggers(remote_log_buffer_, writers, logging_config, env);
  }

  // A command that comes after the tear-down has begun is answered with success and not carried
  // out.
  cloud_->SetCommandCallback([this](const commands::Command& command) -> Status {
    if (Running()) OnQelCloudCommand(command);
    return Ok();
  });

  // Discovery is an extra: without multicast or a responder the sensor
  // still measures, so a failure here never holds back what follows.
  if (auto st = ApplyServiceDiscovery(std::nullopt, config_->ServiceDiscovery()); !st) {
    log::Error("error applying requested service discovery config", {log::Attr("error", st.error())});
  }

  auto recipes = RegisteredRecipes(config_->Recipes());
  {
    // Here `monitors_mu_` is taken while `mu_` is held. Code that needs both must keep this order,
    // or two threads can block each other. A failure returns at once, so the datasets and the
    // cloud sync below are not reached.
    std::lock_guard monitors_lock(monitors_mu_);
    if (auto st = monitors_->ApplyRecipes(tasks_->Context(), recipes, recipes); !st) return st;
  }

  if (store_) {
    if (auto datasets = config_->Datasets()) {
      if (auto st = store_->ConfigureDatasets(*datasets); !st) {
        log::Error("error configuring datasets", {log::Attr("error", st.error())});
      }
    }
    store_->SetIdentifiableLevel(config_->IdentifiableLevel());
    auto summary = config_->GetConfigSummary();
    (void)store_->SetDiscreteMap(qelstore::kDiscreteConfigSummary,
                                 Value::Object(summary.begin(), summary.end()));
    // Without an endpoint nothing is written here, whereas a later removal writes empty strings
    // through HandleQelEndpointChange.
    if (auto endpoint = config_->GetData()->QelEndpoint) {
      if (auto st = store_->SetDiscreteString(qelstore::kDiscreteMeasureEndpoint, EndpointText(*endpoint));
          !st) {
        log::Error("failed to store initial measure_endpoint", {log::Attr("error", st.error())});
      }
      if (auto st = store_->SetDiscreteString(qelstore::kDiscreteMeasureEndpointName, endpoint->Name);
          !st) {
        log::Error("failed to store initial measure_endpoint_name", {log::Attr("error", st.error())});
      }
    }
  }
  // Reached only once the monitors have started; failed dataset or discrete-value writes above do
  // not prevent it.
  PeriodicSyncCloudData();
  return Ok();
}

Status Qel::HandleRecipeChange(const config::Recipe& recipe, const config::RecipeChangeType& change) {
  if (!Running()) return Ok();
  std::lock_guard lock(monitors_mu_);
  // A key without a monitor, such as a recipe RegisteredRecipes left out, is accepted and ignored:
  // this path changes existing monitors and does not add any.
  if (monitors_->Find(recipe.Key) == nullptr) return Ok();
  // Monitors logs a failed restart or an unparsable period itself.
  return monitors_->HandleRecipeChange(tasks_->Context(), recipe, change);
}

Status Qel::HandleQelEndpointChange(const std::optional<config::QelEndpoint>&,
                                    const std::optional<config::QelEndpoint>& new_value) {
  if (!Running()) return Ok();
  // A removed endpoint overwrites both stored values with empty text, so the old address does not
  // outlive the configuration.
  std::string text = new_value ? EndpointText(*new_value) : "";
  std::string name = new_value ? new_value->Name : "";
  if (auto st = store_->SetDiscreteString(qelstore::kDiscreteMeasureEndpoint, text); !st) {
    log::Error("failed to store measure_endpoint", {log::Attr("error", st.error())});
  }
  if (auto st = store_->SetDiscreteString(qelstore::kDiscreteMeasureEndpointName, name); !st) {
    log::Error("failed to store measure_endpoint_name", {log::Attr("error", st.error())});
  }
  auto ctx = tasks_->Context();
  // Waits in a task of its own, so the configuration's notification returns without the one-second
  // delay. If the core's context ends during the sleep no event is sent; two changes within that
  // second send one event each.
  tasks_->Run("endpoint-refresh", [this, ctx]() -> Status {
    if (!options_.clock.Sleep(ctx, std::chrono::seconds(1))) return Ok();
    TriggerEvent("bandwidth.content.refresh", Value());
    return Ok();
  });
  return Ok();
}

Status Qel::ApplyServiceDiscovery(const std::optional<config::ServiceDiscovery>& old_value,
                                  const std::optional<config::ServiceDiscovery>& new_value) {
  if (!discovery_) return Ok();
  if (!old_value && !new_value) return Ok();
  // Equal settings return before UpdateConfig, so running discovery is left undisturbed.
  if (old_value && new_value && old_value->Equals(*new_value)) return Ok();
  // Zero stands for "nothing" in both `port` and `browse`. With Publish off and Browse on, the
  // port stays 0, no names are made and only browsing is asked for; with both off, or the section
  // removed, both stay zero.
  uint16_t port = 0;
  std::optional<discovery::NameOverrides> overrides;
  bool measure_server = false;
  discovery::BrowseTypes browse = 0;
  if (new_value && new_value->Publish) {
    port = sensor_port_;
    overrides = GetServiceDiscoveryName();
    measure_server = new_value->MeasureServerEnabled;
  }
  if (new_value && new_value->Browse) browse = discovery::kBrowseSensors;
  // Read before the update, so it tells how things stood. Discovery that already ran gets only
  // UpdateConfig; Start is called when it was not running and there is now something to publish or
  // browse. From stopped with both zero, it stays stopped.
  bool was_started = discovery_->Started();
  if (auto st = discovery_->UpdateConfig(port, overrides, measure_server, browse, nullptr); !st) {
    return st;
  }
  if ((port != 0 || browse != 0) && !was_started) return discovery_->Start();
  return Ok();
}

discovery::NameOverrides Qel::GetServiceDiscoveryName() const {
  std::string id = cloud_->GetClientQelID();
  // Host "box.local" with id "abcdefgh" gives the host name "box-abcde.local" and the service name
  // "box abcde"; without an id they are "box.local" and "box". The ".local" is cut first so that
  // adding it back does not double it.
  std::string host_a = TrimSuffix(SystemHostName(), ".local");
  std::string host_b = TrimSuffix(host_a, ".localdomain");
  discovery::NameOverrides names;
  if (!id.empty()) {
    // Identifiers shorter than five characters are used whole.
    std::string prefix = id.substr(0, 5);
    names.HostName = host_a + "-" + prefix + ".local";
    names.ServiceName = host_b + " " + prefix;
  } else {
    names.HostName = host_a + ".local";
    names.ServiceName = host_b;
  }
  return names;
}

Status Qel::Stop() {
  {
    // Ends whatever a running Start waits on (store, monitors, retries).
    std::lock_guard lock(stop_request_mu_);
    // Must come before the lifecycle lock: Start holds that one throughout, so waiting for it
    // first would leave Start's own waits uninterrupted.
    stop_requested_ = true;
    if (tasks_) tasks_->Cancel();
  }
  std::lock_guard lifecycle(lifecycle_mu_);
  // Nothing was started, so there is nothing to tear down, and the cloud client is left alone. A
  // later Start still fails because the request flag remains set.
  if (!started_.load()) {
    stopped_ = true;
    return Ok();
  }
  // From here Running() is false and the callbacks turn work away. A second caller waits at the
  // lock above, finds the flag set and returns with the tear-down complete.
  if (stopped_.exchange(true)) return Ok();
  start_time_ns_ = 0;
  start_wall_ns_ = 0;
  // An empty handler cuts the configuration's way back into this object before the parts it would
  // change are stopped.
  if (config_) config_->SetConfigChangeDelegate({});
  if (discovery_) discovery_->Stop();
  log::Info("stopping hardware listeners");
  hal_.Stop();
  log::Info("stopping scheduler");
  scheduler_->CloseAll();
  log::Info("cancelling context for all tasks");
  if (tasks_) tasks_->Cancel();
  {
    std::lock_guard lock(monitors_mu_);
    // Joined while the bus, the scheduler and the store still exist. When the deadline passes,
    // `monitors_` becomes null, which is why MonitorStates tests it.
    if (auto report = monitors_->Stop(options_.stop_deadline); !report.Ok()) {
      log::Warn("monitors did not stop in time, waiting for them",
                {log::Attr("tasks", JoinNames(report.unfinished))});
      // Monitors' destructor waits for stragglers; they may use the bus.
      monitors_.reset();
    }
  }
  // The listeners write to the store and call the cloud client, so they have to finish before
  // either is stopped.
  if (tasks_) tasks_->StopAndWait(options_.stop_deadline);
  // The client is shared and may outlive the core. The replacements capture nothing, so no pointer
  // to this object stays behind in it.
  cloud_->SetCommandCallback([](const commands::Command&) -> Status { return Ok(); });
  cloud_->SetStatusChangeCallback([](const qelcloud::QelCloudStatus&) {});
  cloud_->Stop();
  if (auto st = store_->Stop(); !st) log::Warn("error stopping store", {log::Attr("error", st.error())});
  std::shared_ptr<logging::FlushingLogBuffer> remote;
  {
    std::lock_guard lock(mu_);
    // Only the pointer is read under the lock; closing the buffer happens outside it.
    remote = remote_log_buffer_;
  }
  if (remote) remote->Close();
  log::Info("qel stopped, executed all shutdown tasks");
  // Last step: whoever waits on the context from Done() wakes when the tear-down is over.
  close_done_();
  return Ok();
}

std::optional<runtime::Context> Qel::Done() const {
  // Empty also after a Stop that came before any Start, so a caller must not wait without testing
  // the result.
  if (!started_.load()) return std::nullopt;
  return done_ctx_;
}

Status Qel::UpdateLocalConfigOverrides(std::string_view body, bool replace) {
  auto st = config_->UpdateLocalOverrides(body, replace);
  // The configuration reports an unchanged body as an error; callers here get success, and other
  // errors pass through.
  if (!st && Is(st.error(), config::kOverrideUnchanged)) return Ok();
  return st;
}

void Qel::PinInterface(const std::string& name) {
  bool found = false;
  // The search only chooses the log line. The name is pinned either way, and a failed listing
  // counts as not found.
  if (auto interfaces = hal_.NetworkInterfaces()) {
    for (const auto& iface : *interfaces) found = found || iface.Name == name;
  }
  if (!found) {
    log::Warn("pinned interface not found at startup", {log::Attr("interface", name)});
  } else {
    log::Info("pinning measurements to network interface", {log::Attr("interface", name)});
  }
  hal_.PinInterface(name);
}

bool Qel::IsEmbedded() const {
  // Before Start there is no configuration, so a default client type is compared instead.
  auto type = config_ ? config_->GetClientType() : config::ClientType();
  return type == "desktop" || type == "bridge" || type == "sdk";
}

std::map<std::string, NearbyQels> Qel::GetNearbyQels() const {
  std::map<std::string, NearbyQels> out;
  if (!discovery_) return out;
  for (const auto& [key, service] : discovery_->GetLocalServices(discovery::kBrowseSensors)) {
    auto address = service.BestAddress();
    // A peer without a usable address is left out of the result.
    if (!address) continue;
    out.emplace(key, NearbyQels{service.Name, service.Hostname, service.Port, service.Version,
                                service.BuildDate, address->String(),
                                service.MeasurementServerEnabled});
  }
  return out;
}

Expected<hardware::DeviceInfo> Qel::GetDeviceInfo() const { return hal_.DeviceInfo(); }

std::vector<std::string> Qel::Logs() const { return logs_->Get(); }

qeltime::Time Qel::StartTime() const {
  // Read once into a local, so a Stop between the test and the conversion cannot turn the result
  // into the epoch.
  int64_t ns = start_wall_ns_.load();
  if (ns == 0) return {};
  return qeltime::Time::FromUnix(0, ns);
}

std::chrono::nanoseconds Qel::Uptime() const {
  // With a start of 5,000,000,000 ns and a steady clock at 8,000,000,000 ns the result is 3
  // seconds. The single read keeps Stop's reset to zero from yielding the whole clock value.
  int64_t start = start_time_ns_.load();
  if (start == 0) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(options_.clock.Steady().time_since_epoch().count() - start);
}

std::map<std::string, bool> Qel::MonitorStates() const {
  std::lock_guard lock(monitors_mu_);
  std::map<std::string, bool> out;
  if (!monitors_ || !config_) return out;
  // Walks the configured recipes, not the monitors. A recipe without a monitor has no entry, while
  // false means the monitor exists but its collector is not running.
  for (const auto& [key, recipe] : config_->Recipes()) {
    if (auto* m = monitors_->Find(key)) out[key] = m->CollectorRunning();
  }
  return out;
}

}  // namespace qel::sensor
