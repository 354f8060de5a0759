// A QR code drawn with text: the lowest error-correction level, two rows of
// modules per line (upper and lower half blocks), dark modules drawn as ink
// (not inverted), with a quiet zone of two modules.
#pragma once

#include <string>
#include <string_view>

#include "foundation/errors/error.h"

namespace qel::auth {

// Fails when the text cannot be encoded (too long for any QR version), or
// when the program keeps libqrencode in its terminal module and that cannot
// be opened ("qr code: the terminal module is not available: <reason>"; see
// cli/terminal/terminal_loader.h). Any thread.
Expected<std::string> QRText(std::string_view data);

}  // namespace qel::auth
