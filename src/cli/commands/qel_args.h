// The qel program's argument table: every subcommand with its flags, its
// positional arguments and their help texts.
#pragma once

#include <string>

#include "cli/parser/command_line.h"

namespace qel::cli {

// The first lines of every help screen.
inline constexpr char kDescription[] = "Qel: Measure what matters\n\n(qel.dev)";

// Field names of ParsedArgs values.
inline constexpr char kInstance[] = "instance";
inline constexpr char kInterface[] = "interface";
inline constexpr char kToken[] = "token";
inline constexpr char kYes[] = "yes";
inline constexpr char kHost[] = "host";
inline constexpr char kRemote[] = "remote";
inline constexpr char kBackground[] = "background";
inline constexpr char kDeferIntroduction[] = "defer-introduction";

const CommandSpec& QelCommandLine();

// The host a remote command talks to: --remote when not empty, else the
// positional host, else "".
std::string RemoteHostname(const ParsedArgs& args);

}  // namespace qel::cli
