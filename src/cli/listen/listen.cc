/*
 * Starts the sensor application, settles which host to watch and how to reach it, then hands a
 * Getter to the dashboard. Local requests go through an HTTPS client, remote ones through a
 * connection opened after the token and authorisation checks. Both paths yield the same Getter
 * type, so the dashboard does not depend on the mode; remote mode adds a status function and a
 * close function. With no host given, a picker fed by service discovery runs first, on a terminal
 * of its own.
 */
#include "cli/listen/listen.h"

#include <cstdio>
#include <memory>

#include "cli/auth/session.h"
#include "cli/listen/dashboard_program.h"
#include "cli/listen/mailbox.h"
#include "cli/listen/panes/canvas.h"
#include "cli/listen/picker.h"
#include "cli/listen/remote_transport.h"
#include "cli/listen/terminal.h"
#include "cloud/qelcloud/signalling.h"
#include "foundation/logging/loggers.h"
#include "foundation/log/log.h"
#include "foundation/text/format.h"
#include "platform/discovery/service_discovery.h"
#include "sensor/app/app.h"
#include "sensor/app/startup_files.h"

namespace qel::listen {
namespace {

// Reports every level as disabled and drops whatever still reaches it, keeping log lines off the
// screen.
class Discard final : public log::Handler {
 public:
  bool Enabled(log::Level) const override { return false; }
  void Handle(const log::Record&) override {}
};

int Fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  return 1;
}

int TerminalFailure(const Error& err) {
  std::printf("Alas, there's been an error: %s", err.Message().c_str());
  std::fflush(stdout);
  return 1;
}

// The Getter owns its share of the client and a copy of the host, so it stays usable after the
// caller's variables are gone.
Getter HttpGetter(std::shared_ptr<http::Client> client, std::string host) {
  return [client = std::move(client), host = std::move(host)](const runtime::Context& ctx,
                                                              const std::string& path) {
    http::Request request;
    request.url = SensorURL(host, path);
    request.timeout = httpbridge::kTrustedRequestTimeout;
    return client->Do(ctx, std::move(request));
  };
}

// The picker over service discovery. Empty choice when it ended without
// one; nullopt when the user quit. Terminal failures are returned.
Expected<std::optional<std::string>> SelectHost() {
  // Shared with the discovery callback, which holds its own reference by value.
  auto mailbox = std::make_shared<Mailbox<PickerMsg>>();
  discovery::ServiceDiscovery sd(nullptr);
  // The callback only posts (never waits), so a delivery still running
  // when the picker ends cannot hold anything up; the mailbox outlives it.
  if (Status st = sd.UpdateConfig(0, std::nullopt, false, discovery::kBrowseSensors,
                                  [mailbox](const discovery::ServiceTable& services) {
                                    mailbox->Post(PickerServicesMsg{PickerItems(services)});
                                  });
      !st) {
    log::Error("error configuring service discovery", {{"error", st.error()}});
  }
  // Discovery errors are logged and the picker still opens; it then simply has no services to show
  // from this source.
  if (Status st = sd.Start(); !st) log::Error("error creating service discovery", {{"error", st.error()}});

  PickerModel model;
  {
    auto terminal = Terminal::Open();
    if (!terminal) {
      sd.Stop();
      return Unexpected(terminal.error());
    }
    Terminal& t = **terminal;
    // The size must be known before the first paint, since no resize has been reported yet.
    PickerUpdate(model, PickerSizeMsg{t.Width(), t.Height()});
    t.Paint(PickerView(model));
    while (!model.done) {
      t.Wait(std::chrono::milliseconds(1000), mailbox->Fd());
      bool changed = false;
      if (t.CheckResize()) {
        PickerUpdate(model, PickerSizeMsg{t.Width(), t.Height()});
        changed = true;
      }
      // Keys are queued ahead of service updates, so a key pressed in this pass acts on the list
      // the user was looking at.
      std::vector<PickerMsg> msgs;
      for (std::string& key : t.ReadKeys()) msgs.push_back(PickerKeyMsg{std::move(key)});
      for (PickerMsg& m : mailbox->Take()) msgs.push_back(std::move(m));
      for (const PickerMsg& m : msgs) {
        changed = true;
        // A true result ends the batch; the messages after it are dropped.
        if (PickerUpdate(model, m)) break;
      }
      if (changed) t.Paint(PickerView(model));
    }
  }
  sd.Stop();
  // The picker's last view stays on the normal screen.
  if (!model.choice.empty()) std::printf("%s\n", PickerView(model).Plain().c_str());
  std::fflush(stdout);
  // Quitting gives nullopt, while ending without a choice gives an engaged optional holding an
  // empty string. The caller exits on the first and goes on with the second.
  if (model.quitting) return std::optional<std::string>();
  return std::optional<std::string>(model.choice);
}

}  // namespace

// For example, port 8080 turns "sensor" into "sensor:8080" and an empty local host into ":8080",
// which SensorURL then sends to 127.0.0.1. A remote identifier is returned as it is, even without
// a colon.
std::string CompleteHost(const std::string& host, bool remote, int64_t port) {
  if (remote || host.find(':') != std::string::npos) return host;
  return host + ":" + std::to_string(port);
}

std::string SensorURL(const std::string& host, const std::string& path) {
  if (!host.empty() && host[0] == ':') return "https://127.0.0.1" + host + path;
  return "https://" + host + path;
}

int Listen(const std::string& given_host, bool remote, const ListenOptions& options) {
  // New threads inherit the signal mask, so the block has to come before NewApp and anything else
  // that may start threads.
  BlockResizeSignal();
  // Without its terminal there is no dashboard: say so before starting anything.
  if (Status st = Terminal::Load(); !st) return TerminalFailure(st.error());
  KeepFrameMemory();
  if (!app::IsAppInitialized()) return 1;
  // Silences logging while the app is built; the handler is chosen again once the configured
  // loggers can be asked for a file.
  log::SetDefaultHandler(std::make_shared<Discard>());

  app::Options app_options;
  app_options.ClientType = "cli";
  app_options.CertManagerOptions.PeriodicCheck = true;
  app_options.CertManagerOptions.ErrOnInitialFailure = true;
  app_options.EnableQelCloud = remote;
  app_options.EnableSignalHandler = true;
  auto built = app::NewApp(runtime::Background(), app_options);
  if (!built) return Fatal("error starting qel listener: " + built.error().Message());
  std::unique_ptr<app::App> app = std::move(*built);
  // Only the log file, when configured; never the terminal the dashboard draws on.
  if (auto file = logging::ProcessLoggers().file_handler()) {
    log::SetDefaultHandler(file);
  } else {
    log::SetDefaultHandler(std::make_shared<Discard>());
  }

  std::string host = given_host;
  if (host.empty()) {
    auto picked = SelectHost();
    if (!picked) {
      std::printf("Error running program: %s\n", picked.error().Message().c_str());
      return 1;
    }
    // The user quit the picker, which counts as a normal exit.
    if (!*picked) return 0;
    host = **picked;
  }
  // Done after the picker, so that typed, picked and empty hosts all go through the same
  // completion.
  host = CompleteHost(host, remote, app->Config->GetData()->QelSensorAPI.Port);

  Getter get;
  std::function<void()> close_remote;
  std::function<std::string()> link_status;
  if (remote) {
    if (!options.get_token) return Fatal("Error checking login: no login available");
    auto token = options.get_token(app->Context());
    if (!token) {
      // A missing login gets a message that tells the user what to run; other token errors are
      // shown as they came.
      if (Is(token.error(), auth::kErrNotLoggedIn)) {
        return Fatal("You're not logged in, or your login has expired. Run `qel auth login` first.");
      }
      return Fatal("Error checking login: " + token.error().Message());
    }
    qelcloud::Client& cloud = *app->QelCloud;
    // Authorisation comes before connecting, so a refusal is reported by name instead of as a
    // connection failure.
    if (Status st = cloud.FarlinkAuthorize(host, cloud.GetClientQelID(), *token); !st) {
      if (Is(st.error(), qelcloud::kErrFarlinkNotAuthorized)) {
        return Fatal(text::Sprintf(
            "You're not authorized to farlink to %s. Make sure you belong to an organization that owns this device.",
            host));
      }
      return Fatal("Error authorizing farlink: " + st.error().Message());
    }
    auto connection = ConnectRemote(app->Context(), cloud, host);
    if (!connection) return Fatal("Error connecting: " + connection.error().Message());
    get = std::move(connection->get);
    close_remote = std::move(connection->close);
    link_status = std::move(connection->status);
  } else {
    auto client = app->TrustedClient->Client();
    if (!client) return Fatal("Error creating client: " + client.error().Message());
    get = HttpGetter(*client, host);
  }

  {
    // The inner scope destroys the terminal object before the connection is closed and the app
    // stopped, so shutdown happens after drawing has ended.
    auto terminal = Terminal::Open();
    if (!terminal) return TerminalFailure(terminal.error());
    // The service context ends on SIGINT or SIGTERM (the signal handler stops the app).
    RunDashboard(**terminal, InitialModel(host), get, app->Context(), link_status);
  }
  // Set only in remote mode. It runs before Stop because the connection was made with the app's
  // context and cloud client.
  if (close_remote) close_remote();
  app->Stop();
  return 0;
}

}  // namespace qel::listen
