// A declarative command-line parser: one table of nested subcommands, each
// with its flags and positional arguments, parsed into the chosen command
// path and the values given.
//
// It does no I/O: Parse returns what to print (help, or usage with an
// "error:" line) and the exit code, so the program's entry prints and exits
// and tests read the texts directly. Conventions:
//   - "-h"/"--help" at any level: that level's help, exit 0;
//   - an unknown flag or subcommand, a missing flag value, a surplus
//     argument or a failed check: the usage of the command concerned and
//     "error: <message>", exit 2;
//   - flags of a command are accepted after it and after any of its
//     subcommands ("qel auth status -i work"); "--name=value", "--name value"
//     and "-n value" all give a value; "--" ends the flags;
//   - a command with subcommands need not be given one: the caller decides.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qel::cli {

struct FlagSpec {
  char short_name = 0;    // 0: none
  std::string long_name;  // without "--"
  bool takes_value = false;
  std::string field;      // the key in ParsedArgs; shown in capitals as the value
  std::string help;
};

struct PositionalSpec {
  std::string field;  // shown in capitals
  std::string help;
  bool optional = true;
};

struct ParsedArgs;

struct CommandSpec {
  std::string name;
  std::string help;  // empty: listed without text
  bool hidden = false;
  std::vector<FlagSpec> flags;
  std::vector<PositionalSpec> positionals;
  std::vector<CommandSpec> subcommands;
  // Checks the parsed values of this command when it was chosen; a message
  // is a usage error.
  std::function<std::optional<std::string>(const ParsedArgs&)> check;
};

struct ParsedArgs {
  // The chosen subcommands from the top down ("auth", "login"); empty when
  // none was given.
  std::vector<std::string> command;
  // Values of flags that take one and of positionals, by field; given flags
  // without a value map to "true".
  std::map<std::string, std::string> values;

  bool Has(const std::string& field) const { return values.count(field) != 0; }
  std::string Get(const std::string& field) const;
  bool Chose(const std::string& name) const;  // `name` anywhere in the path
};

struct ParseResult {
  ParsedArgs args;
  // True when the parser has answered (help or error): print `output` on
  // standard output and exit with `exit_code`.
  bool done = false;
  int exit_code = 0;
  std::string output;
};

// `root` is the program itself (its name and its description, the first
// lines of every help screen); `args` excludes the program name.
ParseResult Parse(const CommandSpec& root, const std::string& description,
                  const std::vector<std::string>& args);

// The help screen of the command at `path` (empty: the program's).
std::string Help(const CommandSpec& root, const std::string& description,
                 const std::vector<std::string>& path);

}  // namespace qel::cli
