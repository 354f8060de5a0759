// A QR code drawn with text on libqrencode (the contract is auth::QRText's,
// cli/auth/qr_text.h). Linked into programs directly (terminal_direct.cc) or
// built into the terminal module (terminal_module.h).
#pragma once

#include <string>
#include <string_view>

#include "foundation/errors/error.h"

namespace qel::terminal {

Expected<std::string> EncodeQRText(std::string_view data);

}  // namespace qel::terminal
