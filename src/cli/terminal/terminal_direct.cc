// The terminal and the QR code linked into the program itself (programs
// that do not set QEL_TERMINAL_MODULE; see CMakeLists.txt): the test
// programs and tools.
#include "cli/auth/qr_text.h"
#include "cli/listen/terminal.h"
#include "cli/terminal/ncurses_terminal.h"
#include "cli/terminal/qr_encode.h"

namespace qel {

Expected<std::unique_ptr<listen::Terminal>> listen::Terminal::Open() {
  return terminal::OpenNcursesTerminal();
}

Status listen::Terminal::Load() { return {}; }

Expected<std::string> auth::QRText(std::string_view data) { return terminal::EncodeQRText(data); }

}  // namespace qel
