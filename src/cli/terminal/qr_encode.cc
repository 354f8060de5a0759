/*
 * Encodes a string with libqrencode and draws the symbol as text, packing two rows into each line
 * with half-block characters. The dark lambda answers false outside the symbol, which supplies the
 * quiet zone.
 */
#include "cli/terminal/qr_encode.h"

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace qel::terminal {
namespace {

constexpr int kQuietZone = 2;

}  // namespace

Expected<std::string> EncodeQRText(std::string_view data) {
  std::string text(data);
  std::unique_ptr<QRcode, void (*)(QRcode*)> code(
      QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1), QRcode_free);
  if (!code) return Unexpected(Error(std::string("qr code: ") + std::strerror(errno)));
  const int width = code->width;
  const int size = width + 2 * kQuietZone;
  auto dark = [&](int row, int col) {
    row -= kQuietZone;
    col -= kQuietZone;
    if (row < 0 || col < 0 || row >= width || col >= width) return false;
    return (code->data[row * width + col] & 1) != 0;
  };
  std::string out;
  // A width of 21 gives size 25 and 13 lines; the last pairs row 24 with row 25, which dark
  // reports as light.
  for (int row = 0; row < size; row += 2) {
    for (int col = 0; col < size; ++col) {
      bool top = dark(row, col);
      bool bottom = dark(row + 1, col);
      out += top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ";
    }
    out += '\n';
  }
  return out;
}

}  // namespace qel::terminal
