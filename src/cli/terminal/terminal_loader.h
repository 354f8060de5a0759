// The program's side of the terminal module (terminal_module.h):
// listen::Terminal::Open and auth::QRText for programs that link this
// instead of ncurses and libqrencode (the qel program). The first of them
// opens the module; later ones use it. A module that cannot be opened makes
// that call fail with "<what>: the terminal module is not available:
// <reason>" (what: "terminal" or "qr code") and nothing else: `qel listen`
// ends with that message, a login shows no QR code, and the next call tries
// again (a module put in place later is taken).
//
// Safety: as every module of the program (foundation/modules/module_file.h):
// opened only by absolute path from the program's own folder, refused when
// it is not a regular file, is writable by others than its owner, belongs
// to another user than root or the program's own, or comes from another
// build.
//
// Threads: all functions may be called from any thread; one opening runs at
// a time. The module is never closed once open.
#pragma once

#include <string>

#include "cli/terminal/terminal_module.h"
#include "foundation/errors/error.h"

namespace qel::terminal {

// The module's file name, beside the program.
std::string TerminalModuleFileName();

// The path the program's module is opened from: the program's folder and
// TerminalModuleFileName().
Expected<std::string> TerminalModulePath();

// Opens the module at `path` (absolute) and checks it as above, without
// keeping it as the program's module. The error is the reason alone.
Expected<const TerminalModule*> OpenTerminalModule(const std::string& path);

}  // namespace qel::terminal
