// The terminal of the dashboard and the picker on ncursesw (the contract is
// listen::Terminal's, cli/listen/terminal.h). Linked into programs directly
// (terminal_direct.cc) or built into the terminal module (terminal_module.h).
#pragma once

#include <memory>
#include <string>

#include "cli/listen/terminal.h"
#include "foundation/errors/error.h"

namespace qel::terminal {

// Starts ncurses on standard input and output; see listen::Terminal::Open.
Expected<std::unique_ptr<listen::Terminal>> OpenNcursesTerminal();

// One key from ncurses's get_wch result as the dashboard names it; empty for
// keys it does not name.
std::string KeyName(int status, unsigned code);

}  // namespace qel::terminal
