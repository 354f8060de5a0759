/*
 * Assembles the service in NewApp and takes it apart in the App destructor. Configuration, logging
 * and certificates come first because the cloud client, the sensor core and the servers are built
 * from them; long-running work then goes into tasks of one group, whose context ends them
 * together. The core pointer is shared with the signal callbacks, so stop_mu_ guards it along with
 * the stopped_ flag, which lets a stop arrive at whatever point start-up has reached. WatchDone
 * runs last on the successful paths, since it looks at which parts exist.
 */
#include "sensor/app/app.h"

#include <string>

#include "cloud/qelcloud/noop_client.h"
#include "cloud/qelcloud/qel_cloud.h"
#include "foundation/log/log.h"
#include "foundation/logging/loggers.h"
#include "foundation/version/version.h"
#include "platform/certificates/ca_pool.h"
#include "platform/certificates/cert_manager.h"
#include "platform/deployment/deployment.h"
#include "probes/measureserver/turn_relay.h"
#include "sensor/app/farlink_hooks.h"
#include "sensor/app/signal_watcher.h"
#include "sensor/sensorapi/handlers.h"
#include "sensor/sensorapi/mcp_route.h"
#include "sensor/sensorapi/sensor_routes.h"
#include "sensor/app/startup_files.h"
#include "shared/config/directories.h"
#include "shared/config/instance.h"
#include "shared/config/settings.h"

namespace qel::app {
namespace {

// How long the service's tasks get to end once it is stopped before the
// owner warns (and then waits on).
constexpr std::chrono::seconds kStopDeadline{10};

// A process that already has a certificate manager may build another App: the "already
// initialized" error counts as success unless the client type is "cli". Other errors go back to
// the caller unchanged.
Status InitializeCertManager(const runtime::Context& ctx, const std::string& cloud_host,
                             const Options& options) {
  Status st = certificates::InitializeCertManager(ctx, cloud_host, options.CertManagerOptions);
  if (!st && Is(st.error(), certificates::kErrAlreadyInitialized) && options.ClientType != "cli") {
    return {};
  }
  return st;
}

void LogOptions(const Options& o, bool mqtt) {
  // The TURN secret stays out of the log.
  log::Debug("app options",
             {log::Group("options", {{"ClientType", o.ClientType},
                                     {"PeriodicCheck", o.CertManagerOptions.PeriodicCheck},
                                     {"ErrOnInitialFailure", o.CertManagerOptions.ErrOnInitialFailure},
                                     {"EnableSensor", o.EnableSensor},
                                     {"EnableQelCloud", o.EnableQelCloud},
                                     {"EnableFarlinkServer", o.EnableFarlinkServer},
                                     {"EnableHttpBridge", o.EnableHttpBridge},
                                     {"EnableBridgeServer", o.EnableBridgeServer},
                                     {"ForceSimpleMeasurementServer", o.ForceSimpleMeasurementServer},
                                     {"EnableSignalHandler", o.EnableSignalHandler},
                                     {"PinnedInterface", o.PinnedInterface},
                                     {"WebDomain", o.WebDomain},
                                     {"TURNHost", o.TURNConfig.Host},
                                     {"ServerPoP", o.ServerPoP},
                                     {"AllowedOriginDomain", o.AllowedOriginDomain},
                                     {"DisableLocalAdmin", o.DisableLocalAdmin}}),
              {"enableMQTTConnection", mqtt}});
}

// The first port from the configured one to ten above it that is free for
// TCP and UDP; the configured one when none is.
uint16_t SensorPort(int64_t configured) {
  auto port = sensorapi::DiscoverAvailablePort(static_cast<int>(configured),
                                               static_cast<int>(configured) + 10);
  if (!port) {
    log::Error("Error discovering sensor port", {{"error", port.error()}});
    return static_cast<uint16_t>(configured);
  }
  return *port;
}

}  // namespace

App::App(const runtime::Context& parent) : group_("app", parent) {
  // The done context hangs off the background context, not the parent, so cancelling the parent
  // does not by itself report the service as finished. It takes a call to close_done_.
  std::tie(done_, close_done_) = runtime::WithCancel(runtime::Background());
}

App::~App() {
  Stop();
  // Tasks hold raw pointers to the core and the servers, so they are joined before those objects
  // are torn down below.
  group_.StopAndWait(kStopDeadline);
  if (FarlinkServer) (void)FarlinkServer->Close();  // ends the remote sessions
  SensorServer.reset();  // it serves the core: gone first
  if (Qel) (void)Qel->Stop();
  if (MeasureServer) MeasureServer->Stop(measureserver::Server::kStopDeadline);
  if (QelCloud) QelCloud->Stop();
  // Covers the paths on which WatchDone never ran, such as a NewApp that failed halfway.
  close_done_();
}

void App::Stop() {
  sensor::Qel* core = nullptr;
  {
    std::lock_guard lock(stop_mu_);
    if (stopped_) return;
    stopped_ = true;
    // The pointer is copied under the lock and used after it is released, so Core() is not blocked
    // while the core stops. It stays valid because NewApp sets the core once and the App keeps it
    // until destruction.
    core = Qel.get();
  }
  // A core still starting sees the stop and ends its start.
  if (core) (void)core->Stop();
  group_.Cancel();
}

sensor::Qel* App::Core() {
  std::lock_guard lock(stop_mu_);
  return Qel.get();
}

// Storing the core and reading stopped_ under one lock closes the gap between them: either Stop
// comes later and finds the core, or it came earlier and the caller is told so. With two separate
// locks a stop could fall in between and miss the core.
bool App::SetCore(std::unique_ptr<sensor::Qel> core) {
  std::lock_guard lock(stop_mu_);
  Qel = std::move(core);
  return stopped_;
}

// Done closes once the core and then the measurement server have ended.
void App::WatchDone() {
  // Reads Qel without the lock, which works because NewApp calls this on the thread that set the
  // core. The parts must exist by now; one created later would not be waited for.
  std::optional<runtime::Context> core = Qel ? Qel->Done() : std::nullopt;
  std::optional<runtime::Context> server =
      MeasureServer ? std::optional<runtime::Context>(MeasureServer->Done()) : std::nullopt;
  if (!core && !server) {
    close_done_();
    return;
  }
  group_.Run("done", [core, server, close = close_done_]() -> Status {
    if (core) core->Wait();
    if (server) server->Wait();
    close();
    return {};
  });
}

Expected<std::unique_ptr<App>> NewApp(const runtime::Context& ctx, Options options) {
  // Created before the first check so that each early return destroys it, and the destructor then
  // stops and joins whatever is running by that point.
  std::unique_ptr<App> app(new App(ctx));
  // Any failure below ends what was started so far with the App.
  if (Status st = ValidateOptions(options); !st) return Unexpected(st.error());
  // The MQTT connection needs both the sensor and the cloud client. With the cloud alone, the
  // client is created with an empty MQTT host.
  const bool mqtt = options.EnableSensor && options.EnableQelCloud;

  if (Status st = deployment::LoadConfiguration(); !st) return Unexpected(st.error());
  if (Status st = config::MakeConfigDir(); !st) return Unexpected(st.error());
  auto data_dir = config::GetDataDir();
  if (!data_dir) return Unexpected(data_dir.error());
  if (Status st = config::MakeDirAll(*data_dir, 0755); !st) return Unexpected(st.error());
  auto cfg = config::GetConfig(options.ClientType);
  if (!cfg) {
    log::Error("Error reading config", {{"error", cfg.error()}});
    return Unexpected(cfg.error());
  }
  app->Config = *cfg;
  {
    logging::LoggerEnv env;
    env.config_dir = [dir = app->Config->ConfigDir()]() -> Expected<std::string> { return dir; };
    env.getenv = [](std::string_view name) { return config::Getenv(name); };
    logging::ConfigureLoggers(nullptr, {}, app->Config->Logging(), env);
  }
  // Settled before LogOptions, so the log shows the setting that takes effect rather than the one
  // requested.
  if (options.EnableFarlinkServer && FarlinkServerDisabled()) options.EnableFarlinkServer = false;
  LogOptions(options, mqtt);

  std::shared_ptr<const config::ConfigData> data = app->Config->GetData();
  // The search for a free port runs just for the sensor. Otherwise the configured number is
  // recorded without probing.
  app->SensorPort = options.EnableSensor ? SensorPort(data->QelSensorAPI.Port)
                                         : static_cast<uint16_t>(data->QelSensorAPI.Port);
  const std::string cloud_host = data->QelCloud.Host;
  const std::string mqtt_host = data->QelCloud.MQTTHost;

  // A certificate passed in by the caller wins over the one CustomCACertPEM finds. Whichever is
  // chosen is written back to the options, because the org label and the certificate manager both
  // read it from there.
  if (options.CertManagerOptions.CustomCACertPEM.empty()) {
    auto pem = CustomCACertPEM();
    if (!pem) return Unexpected(pem.error());
    options.CertManagerOptions.CustomCACertPEM = *pem;
  }
  version::SetOrg(OrgLabel(options.CertManagerOptions.CustomCACertPEM));
  if (Status st = InitializeCertManager(app->Context(), cloud_host, options); !st) {
    return Unexpected(st.error());
  }
  auto jwt_key = JwtVerifyKeyPEM();
  if (!jwt_key) return Unexpected(jwt_key.error());
  // This is a warning, not a failure: start-up goes on, and the sensor API is later given a verify
  // key just when one is present.
  if (jwt_key->empty() && !cloud_host.empty() && cloud_host != config::kDefaultCloudHost) {
    log::Warn("custom QEL_CLOUD_HOST is set but no JWT verify key is configured");
  }
  log::Info("Starting Qel", {{"signature", version::GetHTTPUserAgent()}});
  app->TrustedClient = httpbridge::TrustedClient::New();

  if (options.EnableSignalHandler) {
    // A raw pointer is enough here: the App lives on the heap, so its address stays the same when
    // the unique_ptr is returned. The watcher starts before the core exists, hence the null
    // checks; a pause that arrives that early does nothing, while a stop is remembered in
    // stopped_.
    App* raw = app.get();
    app->signals_ = SignalWatcher::Start(
        app->group_, {.pause = [raw] { if (auto* core = raw->Core()) (void)core->Pause(); },
                      .resume = [raw] { if (auto* core = raw->Core()) (void)core->Resume(); },
                      .stop = [raw] { raw->Stop(); }});
  }

  if (options.EnableQelCloud) {
    qelcloud::QelCloudOptions cloud;
    cloud.host = cloud_host;
    cloud.mqtt_host = mqtt ? mqtt_host : "";
    auto client = qelcloud::QelCloud::New(std::move(cloud));
    if (!client) return Unexpected(client.error());
    app->QelCloud = std::shared_ptr<qelcloud::QelCloud>(std::move(*client));
  } else {
    app->QelCloud = std::make_shared<qelcloud::NoOpClient>();
  }

  if (options.EnableSensor) {
    auto core = sensor::NewQel(app->QelCloud, app->SensorPort, options.Permissions);
    if (!core) {
      log::Error("Error creating qel", {{"error", core.error()}});
      return Unexpected(core.error());
    }
    // A stop signal that came before the core existed stops it now, so its
    // start below ends at once instead of running unstopped.
    if (app->SetCore(std::move(*core))) (void)app->Qel->Stop();
    if (!options.PinnedInterface.empty()) app->Qel->PinInterface(options.PinnedInterface);
    // Failing to write the port file does not end start-up; the API still listens on the port, and
    // the failure is logged.
    if (Status st = WriteSensorPort(*data_dir, app->SensorPort); !st) {
      log::Warn("error writing the sensor port file", {{"error", st.error()}});
    }

    app->FarlinkPool = std::make_shared<httpbridge::FarlinkPool>();
    app->group_.Run("farlink-pool-cleanup", [pool = app->FarlinkPool, ctx = app->Context()] {
      (void)pool->StartCleanupLoop(ctx);  // ends with the service
      return Status{};
    });
    sensorapi::HandlerDeps handler_deps;
    handler_deps.qel = app->Qel.get();
    handler_deps.farlink_pool = app->FarlinkPool;
    auto mcp = sensorapi::NewMcpHandler(*app->Qel);
    if (!mcp) {
      log::Error("Error creating the MCP endpoint", {{"error", mcp.error()}});
      return Unexpected(mcp.error());
    }
    handler_deps.mcp = std::move(*mcp);
    handler_deps.policy = options.Permissions;
    handler_deps.farlink_connect = FarlinkConnector(app->QelCloud);
    sensorapi::ServerOptions api;
    auto handlers = std::make_shared<sensorapi::Handlers>(std::move(handler_deps));
    api.routes = sensorapi::SensorRoutes(handlers);
    api.answers_at_once = sensorapi::SensorRoutesAnswersAtOnce(handlers);
    api.qel = app->Qel.get();
    api.long_token_issuer = LongTokenIssuer(cloud_host);
    if (!jwt_key->empty()) api.jwt_verify_key_pem = *jwt_key;
    // In-process local requests get the member role when local admin is off;
    // otherwise the API gives them admin.
    if (options.DisableLocalAdmin) api.local_request_role = sensorapi::RoleType::kMember;
    api.client_roots = certificates::GetCACertPool();
    api.cert_manager = certificates::GetCertManager();
    auto server = sensorapi::Server::New(std::move(api));
    if (!server) {
      log::Error("Error creating core server", {{"error", server.error()}});
      return Unexpected(server.error());
    }
    app->SensorServer = std::move(*server);
    sensorapi::Server* api_server = app->SensorServer.get();
    // The hook is set before the core starts, so it is already in place for configuration changes
    // made during the start. It passes the service context on, which ties the local API to the
    // service's lifetime.
    app->Qel->Store()->SetOnLocalAPIConfig(
        [api_server, ctx = app->Context()](int64_t port, const std::string& key) {
          api_server->ConfigureLocalAPI(ctx, port, key);
        });
    // The listeners start before the core, so the API takes requests while
    // the core is still starting.
    app->group_.Run("sensor-api", [api_server, port = app->SensorPort, ctx = app->Context()]() -> Status {
      Status st = api_server->Start(ctx, port);
      // An error after the context has ended is part of a normal shutdown and is not logged. Since
      // the task returns success either way, a listener that cannot start leaves an error in the
      // log but does not make NewApp fail.
      if (!st && !ctx.IsDone()) log::Error("error starting sensor Server", {{"error", st.error()}});
      return {};
    });

    if (Status st = app->Qel->Start(app->Context(), app->Config); !st) {
      // The App is returned although its core never fully started, so the caller can wait on Done
      // as usual. WatchDone has to be called here because this path skips the call at the end.
      if (Is(st.error(), sensor::kErrQelStopped)) {
        // Stopped while starting: a normal end, not a failed start.
        log::Info("qel stopped during start-up");
        app->WatchDone();
        return app;
      }
      log::Error("Error starting qel", {{"error", st.error()}});
      return Unexpected(st.error());
    }
    // Incoming remote sessions, once the core runs.
    if (options.EnableFarlinkServer) {
      app->FarlinkServer = std::make_shared<farlink::Server>(
          FarlinkChannelHandler(app->SensorServer->Handler(), app->group_.Launcher()));
      // Registered last, when the API handler and the Farlink server that a session needs both
      // exist. The acceptor receives the server as a weak pointer, so the callback kept by the
      // cloud client does not prolong the server's life.
      app->QelCloud->SetOnFarlinkSession(FarlinkSessionAcceptor(
          app->QelCloud, app->FarlinkServer, app->group_.Launcher(), /*allow_local_network=*/true));
    }
  }

  // With the sensor enabled this block is skipped even if the simple server is forced, so an App
  // never has both a core and this server.
  if (options.ForceSimpleMeasurementServer && !options.EnableSensor) {
    // An empty shared secret means no TURN relay, and the measurement server starts without one.
    // If a secret is set and the relay cannot start, NewApp fails.
    if (!options.TURNConfig.SharedSecret.empty()) {
      measureserver::TURNRelayOptions turn;
      turn.shared_secret = options.TURNConfig.SharedSecret;
      turn.host = options.TURNConfig.Host;
      auto relay = measureserver::StartTURN(app->group_, turn);
      if (!relay) return Unexpected(Error::Wrap("failed to start TURN server", relay.error()));
    }
    measureserver::ServerConfig server;
    server.RequireCert = data->QelMeasureServer.RequireCert;
    server.GetWebCert = options.WebCertProvider;
    server.WebDomain = options.WebDomain;
    server.TURN = options.TURNConfig;
    server.ServerPoP = options.ServerPoP;
    server.AllowedOriginDomain = options.AllowedOriginDomain;
    app->MeasureServer = std::make_unique<measureserver::Server>(std::move(server));
    const auto port = static_cast<uint16_t>(data->QelMeasureServer.Port);
    measureserver::Server* ms = app->MeasureServer.get();
    app->group_.Run("measure-server", [ms, port, ctx = app->Context()]() -> Status {
      Status st = ms->Start(ctx, port);
      if (!st && !ctx.IsDone()) log::Error("error starting measure server", {{"error", st.error()}});
      return {};
    });
  }
  app->WatchDone();
  return app;
}

}  // namespace qel::app
