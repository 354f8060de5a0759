/*
 * Builds the command table once and decides which host a remote command should use. The table is
 * data for the parser: flags and positionals are tied to the field constants, and callers read the
 * parsed values back under those same names. A command added here also needs a branch in RunQel,
 * which picks the action by command name.
 */
#include "cli/commands/qel_args.h"

namespace qel::cli {
namespace {

CommandSpec SensorCommand(std::string name, std::string help) {
  return {.name = std::move(name),
          .help = std::move(help),
          .flags = {{.long_name = "interface",
                     .takes_value = true,
                     .field = kInterface,
                     .help = "network interface to measure (e.g. eth1)"}}};
}

// The host can come in two ways, as the value of -r or as a bare argument. They are stored apart
// so that RemoteHostname can rank them and RunQel can tell whether --remote was used.
CommandSpec RemoteCommand(std::string name, std::string help) {
  return {.name = std::move(name),
          .help = std::move(help),
          .flags = {{.short_name = 'r',
                     .long_name = "remote",
                     .takes_value = true,
                     .field = kRemote,
                     .help = "connect to a remote host"}},
          .positionals = {{.field = kHost, .help = "remote host"}}};
}

CommandSpec Build() {
  CommandSpec root{.name = "qel"};
  root.flags = {{.short_name = 'i',
                 .long_name = "instance",
                 .takes_value = true,
                 .field = kInstance,
                 .help = "run against a named isolated instance"}};
  root.subcommands = {
      SensorCommand("sensor", "Run the Qel sensor"),
      SensorCommand("service", ""),
      {.name = "link",
       .help = "Link this Qel to an account",
       .flags = {{.short_name = 'y',
                  .long_name = "yes",
                  .field = kYes,
                  .help = "auto-accept link invites"}},
       .positionals = {{.field = kToken, .help = "deployment token or invite code"}}},
      {.name = "auth",
       .help = "Manage your Qel account login (login, logout, status)",
       .subcommands = {{.name = "login", .help = "Log in to your Qel account"},
                       {.name = "logout", .help = "Log out of your Qel account"},
                       {.name = "status", .help = "Show the current login status"}}},
      RemoteCommand("summary", "Show the latest summary for this Qel"),
      RemoteCommand("diagnostics", "Run sensor diagnostics"),
      RemoteCommand("logs", "View sensor logs"),
      RemoteCommand("listen", "Connect to a running Qel service"),
      {.name = "server", .help = "Run the Qel measurement server"},
      {.name = "version", .help = "Current version of Qel"},
      {.name = "windowsservice"},
      {.name = "app",
       .hidden = true,
       .flags = {{.long_name = "background",
                  .field = kBackground,
                  .help = "start the app in the background"},
                 {.long_name = "defer-introduction",
                  .field = kDeferIntroduction,
                  .help = "defer onboarding for this background launch"}},
       .check = [](const ParsedArgs& a) -> std::optional<std::string> {
         // A returned text is the complaint, nullopt accepts: --defer-introduction alone is
         // refused, together with --background it passes.
         if (a.Has(kDeferIntroduction) && !a.Has(kBackground)) {
           return "--defer-introduction requires --background";
         }
         return std::nullopt;
       }},
      {.name = "setup"},
      {.name = "runtime"},
  };
  return root;
}

}  // namespace

const CommandSpec& QelCommandLine() {
  // Built at the first call and kept for the life of the process, so the returned reference stays
  // valid and later calls build nothing.
  static const CommandSpec table = Build();
  return table;
}

std::string RemoteHostname(const ParsedArgs& args) {
  // With `--remote a b` the result is "a"; with just `b` it is "b".
  std::string remote = args.Get(kRemote);
  return remote.empty() ? args.Get(kHost) : remote;
}

}  // namespace qel::cli
