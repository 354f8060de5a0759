// The contract between the qel program and its terminal module: ncursesw
// (with its terminfo library) and libqrencode, used only by the dashboard,
// the host picker and the QR code of a login, live in a shared module
// beside the program that the program opens on the first terminal or QR
// code it makes (terminal_loader.h), so `qel sensor` never maps them.
//
// The module exports one C entry point, kTerminalModuleEntry, returning its
// table below. The program checks `abi` and `build` before it calls
// anything else: the module shares the program's C++ types (strings,
// Expected, listen::Terminal and its canvas) and takes the program's own
// errors and canvas code, so it must come from the same build. Bump
// kTerminalModuleAbi when the table, listen::Terminal or the canvas change.
//
// Threads: the table is constant; its functions take the threading rules of
// listen::Terminal (cli/listen/terminal.h) and auth::QRText.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "cli/listen/terminal.h"
#include "foundation/errors/error.h"
#include "foundation/modules/module_file.h"

namespace qel::terminal {

inline constexpr uint32_t kTerminalModuleAbi = 1;
inline constexpr const char* kTerminalModuleBuild = modules::kModuleBuild;

// The name of the entry point: `const TerminalModule* qel_terminal_module()`.
inline constexpr const char* kTerminalModuleEntry = "qel_terminal_module";

struct TerminalModule {
  uint32_t abi;
  const char* build;
  Expected<std::unique_ptr<listen::Terminal>> (*open_terminal)();
  Expected<std::string> (*qr_text)(std::string_view data);
};

}  // namespace qel::terminal
