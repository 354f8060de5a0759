/*
 * Turns the command line into one action and its exit code. Parsing comes first and may finish the
 * run by itself with text to print; a bare start under the app's name is then parsed again as
 * "app". The instance is set next, ahead of the command, and a chain of comparisons on the command
 * name picks the function to call.
 */
#include "cli/commands/run.h"

#include <cstdio>
#include <string>
#include <vector>

#include "cli/apphost/run_app.h"
#include "cli/commands/auth_commands.h"
#include "cli/commands/listen_command.h"
#include "cli/commands/qel_args.h"
#include "cli/commands/server_command.h"
#include "cli/commands/service_commands.h"
#include "foundation/log/log.h"
#include "foundation/version/version.h"
#include "shared/config/instance.h"

namespace qel::cli {
namespace {

// This build's operating system and processor, as Go names them.
constexpr const char* kRuntime =
#if defined(__x86_64__)
    "linux/amd64";
#elif defined(__aarch64__)
    "linux/arm64";
#else
    "linux/unknown";
#endif

// Started with no arguments under the app's own name, the program runs as
// the app.
bool IsAppLaunch(int argc, char** argv) {
  // argc must be exactly 1, so replacing the parsed arguments later loses nothing the user typed.
  if (argc != 1 || argv[0] == nullptr) return false;
  std::string name = argv[0];
  if (size_t slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
  return name == "qel-sensor";
}

int Print(const std::string& text, int code) {
  std::fputs(text.c_str(), stdout);
  return code;
}

int NotYetAvailable(const std::string& command) {
  log::Error("command not available in this build", {{"command", command}});
  return 1;
}

}  // namespace

int RunQel(int argc, char** argv) {
  // With argc 0 there is no program name to step over, so the range is empty instead of starting
  // past its end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const CommandSpec& table = QelCommandLine();
  ParseResult parsed = Parse(table, kDescription, args);
  if (parsed.done) return Print(parsed.output, parsed.exit_code);
  if (parsed.args.command.empty() && IsAppLaunch(argc, argv)) {
    parsed = Parse(table, kDescription, {"app"});
  }
  const ParsedArgs& a = parsed.args;
  // No command at all prints the general help and counts as a usage error, with exit code 2.
  if (a.command.empty()) return Print(Help(table, kDescription, {}), 2);

  // Set before dispatch so that whatever the command does runs under the chosen instance; a
  // rejected name stops here with 1.
  if (std::string instance = a.Get(kInstance); !instance.empty()) {
    if (auto set = config::SetInstance(instance); !set) {
      log::Error("invalid instance name", {{"error", set.error()}});
      return 1;
    }
  }

  const std::string& command = a.command.front();
  if (command == "version") {
    std::printf("%s\n", version::GetVersion().c_str());
    return 0;
  }
  if (command == "runtime") {
    std::printf("%s\n", kRuntime);
    return 0;
  }
  if (command == "windowsservice") {
    log::Info("windowsservice command only supported on windows. Use `qel sensor` on other platforms",
              {{"os", "linux"}});
    return 0;
  }
  if (command == "auth") {
    if (a.command.size() < 2) {
      std::printf("Usage: qel auth <login|logout|status>\n");
      return 1;
    }
    const std::string& sub = a.command[1];
    if (sub == "login") return AuthLogin();
    if (sub == "logout") return AuthLogout();
    // Login and logout are compared by name; the table's one other choice, status, is what
    // remains.
    return AuthStatus();
  }
  if (command == "app") {
    return apphost::RunApp({.Background = a.Has(kBackground), .DeferIntroduction = a.Has(kDeferIntroduction)});
  }
  if (command == "server") return MeasureServerCommand();
  if (command == "sensor" || command == "service") return SensorCommand(a.Get(kInterface));
  if (command == "link") return LinkCommand(a.Get(kToken), a.Has(kYes));
  if (command == "setup") return SetupCommand();
  if (command == "summary") return SummaryCommand(RemoteHostname(a));
  if (command == "diagnostics") return DiagnosticsCommand(RemoteHostname(a));
  if (command == "logs") return LogsCommand(RemoteHostname(a));
  // The second argument looks at --remote alone: a positional host is passed on but does not turn
  // on remote mode.
  if (command == "listen") return ListenCommand(RemoteHostname(a), !a.Get(kRemote).empty());
  return NotYetAvailable(command);
}

}  // namespace qel::cli
