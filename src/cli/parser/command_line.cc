/*
 * Turns an argument list into a command path and a field-to-value map, or into finished help or
 * error text, in one pass from left to right over a tree of CommandSpec. The path chosen so far
 * ties the helpers together: Find, VisibleFlags and UsageLine walk it again from the root, so flag
 * lookup and error usage follow the command reached at that moment. Missing positionals and the
 * check callbacks are looked at only after the last argument.
 */
#include "cli/parser/command_line.h"

#include <algorithm>
#include <cctype>

namespace qel::cli {
namespace {

std::string Upper(std::string s) {
  // toupper is defined only for unsigned char values and EOF, so a negative char has to be
  // converted first.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

struct Level {
  const CommandSpec* spec;
  std::vector<std::string> path;  // names from the top down
};

// The flags visible at a level: its own and every enclosing command's, the
// innermost first so that a subcommand may reuse a name.
std::vector<const FlagSpec*> VisibleFlags(const CommandSpec& root,
                                          const std::vector<std::string>& path) {
  // The chain and the returned list point into the spec tree, so the tree must outlive them.
  std::vector<const CommandSpec*> chain{&root};
  for (const std::string& name : path) {
    for (const CommandSpec& sub : chain.back()->subcommands) {
      if (sub.name == name) {
        chain.push_back(&sub);
        break;
      }
    }
  }
  std::vector<const FlagSpec*> flags;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    for (const FlagSpec& f : (*it)->flags) flags.push_back(&f);
  }
  return flags;
}

// A name without a match is skipped and the next one is looked up at the same level, so there is a
// command to return for any path. The empty path gives the root.
const CommandSpec& Find(const CommandSpec& root, const std::vector<std::string>& path) {
  const CommandSpec* cur = &root;
  for (const std::string& name : path) {
    for (const CommandSpec& sub : cur->subcommands) {
      if (sub.name == name) {
        cur = &sub;
        break;
      }
    }
  }
  return *cur;
}

std::string FlagLabel(const FlagSpec& f) {
  // Four blanks take the place of "-i, " so that the long names start in the same column.
  std::string label = f.short_name ? std::string("-") + f.short_name + ", " : "    ";
  label += "--" + f.long_name;
  if (f.takes_value) label += "=" + Upper(f.field);
  return label;
}

std::string PositionalLabel(const PositionalSpec& p) {
  std::string label = "<" + Upper(p.field) + ">";
  return p.optional ? "[" + label + "]" : label;
}

std::string UsageLine(const CommandSpec& root, const std::vector<std::string>& path) {
  const CommandSpec& cmd = Find(root, path);
  std::string line = "Usage: " + root.name;
  for (const std::string& name : path) line += " " + name;
  for (const PositionalSpec& p : cmd.positionals) line += " " + PositionalLabel(p);
  if (!cmd.subcommands.empty()) line += " <command>";
  line += " [flags]";
  return line;
}

void Table(std::string& out, const std::vector<std::pair<std::string, std::string>>& rows) {
  size_t width = 0;
  for (const auto& [left, right] : rows) width = std::max(width, left.size());
  for (const auto& [left, right] : rows) {
    out += "  " + left;
    // With left texts of 10 and 6 characters the width is 10; the shorter row gets 10 - 6 + 4 = 8
    // blanks and both right texts line up. A row without text gets no trailing blanks.
    if (!right.empty()) out += std::string(width - left.size() + 4, ' ') + right;
    out += "\n";
  }
}

ParseResult Fail(const CommandSpec& root, const std::vector<std::string>& path,
                 const std::string& message) {
  // Starts from a new result, so values parsed before the error do not reach the caller.
  ParseResult r;
  r.done = true;
  r.exit_code = 2;
  r.output = UsageLine(root, path) + "\n\nerror: " + message + "\n";
  return r;
}

}  // namespace

std::string ParsedArgs::Get(const std::string& field) const {
  auto it = values.find(field);
  // A field that was not given and one given as "" look the same here; Has tells them apart.
  return it == values.end() ? std::string() : it->second;
}

bool ParsedArgs::Chose(const std::string& name) const {
  return std::find(command.begin(), command.end(), name) != command.end();
}

std::string Help(const CommandSpec& root, const std::string& description,
                 const std::vector<std::string>& path) {
  const CommandSpec& cmd = Find(root, path);
  std::string out = description + "\n\n" + UsageLine(root, path) + "\n";
  if (!path.empty() && !cmd.help.empty()) out += "\n" + cmd.help + "\n";
  if (!cmd.positionals.empty()) {
    out += "\nArguments:\n";
    std::vector<std::pair<std::string, std::string>> rows;
    for (const PositionalSpec& p : cmd.positionals) rows.emplace_back(PositionalLabel(p), p.help);
    Table(out, rows);
  }
  out += "\nFlags:\n";
  std::vector<std::pair<std::string, std::string>> rows{
      {"-h, --help", "Show context-sensitive help."}};
  std::vector<const FlagSpec*> flags = VisibleFlags(root, path);
  std::reverse(flags.begin(), flags.end());  // the program's own first
  for (const FlagSpec* f : flags) rows.emplace_back(FlagLabel(*f), f->help);
  Table(out, rows);
  std::vector<std::pair<std::string, std::string>> commands;
  for (const CommandSpec& sub : cmd.subcommands) {
    // Hiding affects this list alone: Parse still accepts the name, and help for that command
    // still works.
    if (sub.hidden) continue;
    std::string left = sub.name;
    for (const PositionalSpec& p : sub.positionals) left += " " + PositionalLabel(p);
    commands.emplace_back(left, sub.help);
  }
  if (!commands.empty()) {
    out += "\nCommands:\n";
    Table(out, commands);
  }
  return out;
}

ParseResult Parse(const CommandSpec& root, const std::string& description,
                  const std::vector<std::string>& args) {
  ParseResult result;
  ParsedArgs& parsed = result.args;
  const CommandSpec* cur = &root;
  size_t next_positional = 0;
  bool flags_ended = false;

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Only the first "--" is dropped. A second one is an ordinary word.
    if (!flags_ended && arg == "--") {
      flags_ended = true;
      continue;
    }
    if (!flags_ended && (arg == "-h" || arg == "--help")) {
      // Answers at once, so later arguments, missing positionals and checks are not looked at. An
      // error further left has already returned.
      result.done = true;
      result.exit_code = 0;
      result.output = Help(root, description, parsed.command);
      return result;
    }
    // A lone "-" is too short to be a flag and is handled as a word.
    if (!flags_ended && arg.size() > 1 && arg[0] == '-') {
      std::vector<const FlagSpec*> visible = VisibleFlags(root, parsed.command);
      const FlagSpec* flag = nullptr;
      std::optional<std::string> inline_value;
      std::string shown;
      if (arg.rfind("--", 0) == 0) {
        std::string name = arg.substr(2);
        // Splits at the first "=", so "--name=a=b" gives "a=b". "--name=" gives an empty value,
        // which still counts as given.
        if (size_t eq = name.find('='); eq != std::string::npos) {
          inline_value = name.substr(eq + 1);
          name.resize(eq);
        }
        shown = "--" + name;
        for (const FlagSpec* f : visible) {
          if (f->long_name == name) {
            flag = f;
            break;
          }
        }
      } else {
        shown = arg.substr(0, 2);
        for (const FlagSpec* f : visible) {
          if (f->short_name == arg[1]) {
            flag = f;
            break;
          }
        }
        if (flag && arg.size() > 2) {
          // Short flags cannot be bundled: "-ab" is an error when "-a" takes no value, and the
          // message shows the whole argument.
          if (!flag->takes_value) return Fail(root, parsed.command, "unknown flag " + arg);
          // "-nwork" and "-n=work" both give "work".
          inline_value = arg.substr(arg[2] == '=' ? 3 : 2);
        }
      }
      if (!flag) return Fail(root, parsed.command, "unknown flag " + shown);
      if (flag->takes_value) {
        if (!inline_value) {
          if (i + 1 >= args.size()) {
            return Fail(root, parsed.command, shown + ": expected a value");
          }
          // The next argument is taken whatever it looks like, even "--" or "-h". Advancing i
          // keeps the loop from reading it a second time.
          inline_value = args[++i];
        }
        // A repeated flag overwrites its earlier value. Flags and positionals share this map, so
        // two specs with the same field share one entry.
        parsed.values[flag->field] = *inline_value;
      } else {
        if (inline_value) return Fail(root, parsed.command, shown + ": takes no value");
        parsed.values[flag->field] = "true";
      }
      continue;
    }
    // A word: a subcommand where the command has them, else a positional.
    if (!cur->subcommands.empty() && next_positional == 0) {
      const CommandSpec* sub = nullptr;
      for (const CommandSpec& s : cur->subcommands) {
        if (s.name == arg) sub = &s;
      }
      // Where subcommands exist, a word that names none of them ends the parse instead of being
      // tried as a positional.
      if (!sub) return Fail(root, parsed.command, "unexpected argument " + arg);
      // The longer path makes the subcommand's flags visible from the next argument on; before its
      // name they are unknown.
      parsed.command.push_back(sub->name);
      cur = sub;
      next_positional = 0;
      continue;
    }
    if (next_positional < cur->positionals.size()) {
      parsed.values[cur->positionals[next_positional++].field] = arg;
      continue;
    }
    return Fail(root, parsed.command, "unexpected argument " + arg);
  }

  // Positionals fill from left to right, so those from next_positional on were not given. With two
  // declared and one word given, only index 1 is tested.
  for (size_t p = next_positional; p < cur->positionals.size(); ++p) {
    if (!cur->positionals[p].optional) {
      return Fail(root, parsed.command, "expected <" + Upper(cur->positionals[p].field) + ">");
    }
  }
  std::vector<std::string> path;
  const CommandSpec* level = &root;
  // Runs the checks from the root down to the chosen command: for "auth login" the root, then
  // auth, then login. The first message wins and is shown with the usage of the level whose check
  // failed. The break stands after the check so that the deepest level is checked too.
  for (size_t depth = 0;; ++depth) {
    if (level->check) {
      if (auto message = level->check(parsed)) return Fail(root, path, *message);
    }
    if (depth == parsed.command.size()) break;
    path.push_back(parsed.command[depth]);
    level = &Find(root, path);
  }
  return result;
}

}  // namespace qel::cli
