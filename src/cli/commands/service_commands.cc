/*
 * Runs the sensor, links the device to an account and queries a running sensor over HTTPS. Sensor,
 * link and setup build the app in-process and turn failures into exit codes. Summary, diagnostics
 * and logs share one path: PrepareClientAndHost builds a client app for its trusted HTTP client
 * and configured port, then Get fetches a path. Errors on that path end the process, so these
 * commands have no error returns; diagnostics and logs poll in an endless loop.
 */
#include "cli/commands/service_commands.h"

#include <net/if.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "cli/commands/prompt.h"
#include "foundation/diagnostics/summary.h"
#include "foundation/json/json.h"
#include "foundation/log/log.h"
#include "platform/deployment/deployment.h"
#include "sensor/app/app.h"
#include "sensor/app/startup_files.h"
#include "shared/config/instance.h"

namespace qel::cli {
namespace {

// Ends the process at once with exit code 1, the message in the process
// log; pending clean-ups do not run.
[[noreturn]] void Fatal(const std::string& message) {
  // _Exit need not flush stdio, so output already printed is pushed out by hand first.
  log::Error(message);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

std::string Trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t start = 0;
  while (start < s.size() && std::isspace(static_cast<unsigned char>(s[start]))) ++start;
  return s.substr(start);
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// One record of the sensor's log as `logs` reads it; other keys are ignored.
struct LogEntry {
  diagnostics::Rfc3339Time Timestamp;
  static constexpr auto kJsonFields = std::tuple{json::Field("time", &LogEntry::Timestamp)};
};

// A discarding logger until the assembly installs the configured sinks.
class Discard final : public log::Handler {
 public:
  bool Enabled(log::Level) const override { return false; }
  void Handle(const log::Record&) override {}
};

// Keeps the app alive beside the client it supplied. Members are destroyed in reverse order, so
// the client reference is released before the app goes.
struct RemoteClient {
  std::unique_ptr<app::App> app;
  std::shared_ptr<http::Client> client;
  std::string target;
};

RemoteClient PrepareClientAndHost(const std::string& host) {
  if (!app::IsAppInitialized()) std::exit(1);
  // Installed before NewApp so that records logged early in its start-up are dropped.
  log::SetDefaultHandler(std::make_shared<Discard>());
  auto built = app::NewApp(runtime::Background(), app::ClientOptions());
  if (!built) Fatal("failed to start qel summary: " + built.error().Message());
  RemoteClient remote;
  remote.app = std::move(*built);
  // The port comes from the app's configuration, so the app has to be built first.
  remote.target = RemoteTarget(host, remote.app->Config->GetData()->QelSensorAPI.Port);
  auto client = remote.app->TrustedClient->Client();
  if (!client) Fatal("failed to create trusted client: " + client.error().Message());
  remote.client = *client;
  return remote;
}

// GETs `path` from the target; fatal on a transport error or another status
// than 200 (`what` names the request in the messages).
std::string Get(RemoteClient& remote, const std::string& path, const std::string& what) {
  http::Request request;
  request.url = "https://" + remote.target + path;
  request.timeout = httpbridge::kTrustedRequestTimeout;
  auto response = remote.client->Do(runtime::Background(), std::move(request));
  if (!response) Fatal("error getting " + what + ": " + response.error().Message());
  if (response->status_code != 200) {
    Fatal("unexpected " + what + " status code: " + std::to_string(response->status_code));
  }
  // Fatal does not return, so this point is reached just with a status of 200.
  return std::move(response->body);
}

}  // namespace

std::string RemoteTarget(const std::string& host, int64_t configured_port) {
  if (host.empty()) return "127.0.0.1:" + std::to_string(configured_port);
  if (host.find(':') == std::string::npos) return host + ":" + std::to_string(configured_port);
  return host;
}

int SensorCommand(const std::string& interface_name) {
  // if_nametoindex gives 0 for an unknown name. An empty name skips the check and is passed on
  // empty, with no interface chosen.
  if (!interface_name.empty() && if_nametoindex(interface_name.c_str()) == 0) {
    log::Error("interface not found", {{"interface", interface_name}});
    return 1;
  }
  app::Options options = app::SensorOptions();
  options.PinnedInterface = interface_name;
  auto built = app::NewApp(runtime::Background(), std::move(options));
  if (!built) {
    log::Error("error starting the sensor", {{"err", built.error()}});
    return 1;
  }
  (*built)->Done().Wait();
  return 0;
}

int LinkCommand(const std::string& token, bool yes) {
  if (!app::IsAppInitialized()) return 1;
  auto built = app::NewApp(runtime::Background(), app::LinkOptions());
  if (!built) {
    log::Error("failed to start qel link", {{"error", built.error()}});
    return 1;
  }
  // Refers into the app held by `built`, which must stay in scope for the calls below.
  qelcloud::Client& cloud = *(*built)->QelCloud;
  if (token.empty()) {
    // Without a token the command shows a link for the user to open and returns 0; it does not
    // wait for the linking to happen.
    auto link = cloud.GetDeviceLinkURL();
    if (!link) {
      log::Error("Error getting device link", {{"error", link.error()}});
      log::Error(
          "A 403 error may indicate that the Qel is already linked to an account. If you want to "
          "link a different account, please unlink the device from the current account first.");
      return 1;
    }
    std::printf("\n\n");
    std::string insert;
    if (!link->QRCode.empty()) {
      std::printf("%s\n", link->QRCode.c_str());
      insert = " scan the QR code above or";
    }
    std::printf(
        "To link your device,%s visit the following URL in a web browser and log into your Qel "
        "account:\n",
        insert.c_str());
    std::printf("Device link: %s (expires %s)\n", link->URL.c_str(),
                MonthDayTime(runtime::WallTime(std::chrono::seconds(link->Expiration))).c_str());
    return 0;
  }
  // A leading g or G marks an invite code; other text is applied as a deployment token. The
  // lower-cased copy serves this test alone, and the calls get the token as typed.
  if (Lower(token).rfind('g', 0) == 0) {
    auto invite = cloud.GetInvite(token);
    if (!invite) {
      log::Error("failed to find invite details", {{"error", invite.error()}});
      return 1;
    }
    // A MaxUses of 0 skips the limit. With 5 allowed, 4 accepted passes and 5 is refused.
    if (invite->MaxUses > 0 && invite->Accepted >= invite->MaxUses) {
      log::Error("invite limit has been reached");
      return 1;
    }
    if (invite->MaxUses == 1) std::printf("This is a single-use invite code\n");
    std::printf("Linking to %s", invite->Name.c_str());
    if (invite->DurationMinutes > 0) {
      std::printf(" for %lld minutes", static_cast<long long>(invite->DurationMinutes));
    }
    std::printf("...\n");
    if (!yes) {
      std::printf("Proceed to accept invite? Type y to continue: ");
      std::fflush(stdout);
      auto answer = ReadLine(stdin);
      // End of input is an error even after a typed "y": this answer needs its line end, whereas
      // AuthLogin accepts one without.
      if (!answer || answer->ended) {
        log::Error("failed to read confirmation",
                   {{"error", Error(answer ? "unexpected end of input" : "read error")}});
        return 1;
      }
      if (!IsYes(answer->text)) {
        std::printf("Invite not accepted.\n");
        return 0;
      }
    }
    if (auto accepted = cloud.AcceptInvite(token); !accepted) {
      log::Error("failed to accept invite", {{"error", accepted.error()}});
      return 1;
    }
  } else if (auto applied = cloud.ApplyDeploymentToken(token); !applied) {
    log::Error("failed to apply deployment token", {{"error", applied.error()}});
    return 1;
  }
  std::printf("Device linked.\n");
  return 0;
}

// The exit code separates the outcomes: 0 when there is no token, it was applied or the device is
// already linked; 2 when the token is invalid; 1 for other failures.
int SetupCommand() {
  auto built = app::NewApp(runtime::Background(), app::LinkOptions());
  if (!built) {
    log::Error("error with app setup", {{"error", built.error()}});
    // Building the app can itself fail with the invalid-token error, so that case is mapped to 2
    // here as well.
    return Is(built.error(), deployment::kDeploymentTokenInvalid) ? 2 : 1;
  }
  // Trimmed so that a value of blanks counts as unset and a stray line end is not sent with the
  // token.
  const std::string token = Trim(config::Getenv("QEL_DEPLOYMENT_TOKEN"));
  if (token.empty()) return 0;
  auto applied = (*built)->QelCloud->ApplyDeploymentToken(token);
  if (applied) {
    log::Info("deployment token applied");
    return 0;
  }
  if (Is(applied.error(), deployment::kDeploymentTokenAlreadyLinked)) {
    log::Info("deployment token is valid; device is already linked");
    return 0;
  }
  if (Is(applied.error(), deployment::kDeploymentTokenInvalid)) {
    log::Error("deployment token rejected by qel cloud", {{"error", applied.error()}});
    return 2;
  }
  // The token was neither accepted nor rejected, so its validity stays unknown: a warning and 1
  // rather than 2.
  log::Warn("could not check deployment token", {{"error", applied.error()}});
  return 1;
}

int SummaryCommand(const std::string& host) {
  RemoteClient remote = PrepareClientAndHost(host);
  std::string body = Get(remote, "/api/v1/summary", "summary");
  std::printf("%s\n", body.c_str());
  return 0;
}

int DiagnosticsCommand(const std::string& host) {
  RemoteClient remote = PrepareClientAndHost(host);
  // Printed once, ahead of the loop, so the rows of later polls follow under a single header.
  std::printf("%s\n", diagnostics::DiagnosticsSummaryCSVHeader().c_str());
  while (true) {
    std::string body = Get(remote, "/api/v2/diagnostics", "diagnostics");
    diagnostics::DiagnosticsSummary summary;
    if (Status st = json::Unmarshal(body, summary); !st) {
      Fatal("error unmarshalling diagnostics: " + st.error().Message());
    }
    summary.Print("csv");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

int LogsCommand(const std::string& host) {
  RemoteClient remote = PrepareClientAndHost(host);
  qeltime::Time last;  // the zero time: nothing printed yet
  while (true) {
    std::string body = Get(remote, "/api/v1/logs", "logs");
    std::vector<std::string> lines;
    // The body is an array of strings, each itself a JSON record, so decoding takes two steps.
    if (Status st = json::Unmarshal(body, lines); !st) {
      Fatal("decode outer []string: " + st.error().Message());
    }
    for (const std::string& line : lines) {
      LogEntry entry;
      if (Status st = json::Unmarshal(line, entry); !st) {
        Fatal("error unmarshalling log entry: " + st.error().Message());
      }
      // `last` carries over between polls: once a record of 10:00:05 is printed, the same record
      // in the next answer is skipped and one of 10:00:06 is printed.
      if (!entry.Timestamp.time.After(last)) continue;
      std::printf("%s\n", Trim(line).c_str());
      last = entry.Timestamp.time;
    }
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace qel::cli
