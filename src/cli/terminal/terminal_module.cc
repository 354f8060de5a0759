// The terminal module's one export (see terminal_module.h). Built into the
// module only.
#include "cli/terminal/terminal_module.h"

#include "cli/terminal/ncurses_terminal.h"
#include "cli/terminal/qr_encode.h"

namespace {

const qel::terminal::TerminalModule kModule{
    qel::terminal::kTerminalModuleAbi,
    qel::terminal::kTerminalModuleBuild,
    &qel::terminal::OpenNcursesTerminal,
    &qel::terminal::EncodeQRText,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const qel::terminal::TerminalModule*
qel_terminal_module() {
  return &kModule;
}
