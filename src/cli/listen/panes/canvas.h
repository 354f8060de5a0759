// Styled text blocks for the terminal dashboard: a block is a rectangle of
// cells, each a character with its style, built from text and composed
// (framed, padded, joined side by side or one under another) before it is
// painted whole. A frame is built as one block and painted in one write, so
// the screen never shows half a frame.
//
// Widths are display columns: characters of East Asian wide forms take two
// columns (the second cell is a continuation), combining marks none.
// A box style's width and height count the content only: padding and border
// are added outside them.
//
// Plain values and pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::listen {

// A terminal colour: none (the terminal's own), a true colour or an index
// into the 256-colour palette.
struct Color {
  enum class Kind : uint8_t { kNone, kRgb, kIndex };
  Kind kind = Kind::kNone;
  uint32_t value = 0;

  static Color Rgb(uint32_t rgb) { return {Kind::kRgb, rgb}; }
  static Color Index(uint8_t index) { return {Kind::kIndex, index}; }
  // "#7A2FD0" or "240"; none for anything else.
  static Color Parse(std::string_view text);
  // The nearest entry of the 256-colour palette (indexes kept as they are).
  int ToIndex256() const;
  bool IsSet() const { return kind != Kind::kNone; }
  friend bool operator==(const Color&, const Color&) = default;
};

struct Style {
  Color fg, bg;
  bool bold = false;
  bool underline = false;
  friend bool operator==(const Style&, const Style&) = default;
};

struct Cell {
  char32_t ch = U' ';  // 0: the second column of a wide character
  Style style;
  friend bool operator==(const Cell&, const Cell&) = default;
};

using Line = std::vector<Cell>;

struct Block {
  std::vector<Line> lines;
  int Width() const;
  int Height() const { return static_cast<int>(lines.size()); }
  // The characters without styles, lines joined by "\n", trailing blanks of
  // each line kept.
  std::string Plain() const;
};

// Display columns of one character and of UTF-8 text (invalid bytes count
// as one column each, as U+FFFD).
int CharWidth(char32_t ch);
int TextWidth(std::string_view utf8);

// Text split into lines at "\n", every cell in `style`.
Block Text(std::string_view utf8, const Style& style = {});
// Sets fg, bg, bold and underline of every cell that has none of its own.
Block Inherit(Block block, const Style& style);

struct BoxStyle {
  std::optional<int> width;   // content width: longer lines wrap, shorter are padded
  std::optional<int> height;  // content height at least this
  int pad_top = 0, pad_right = 0, pad_bottom = 0, pad_left = 0;
  int margin_top = 0, margin_right = 0, margin_bottom = 0, margin_left = 0;
  bool border = false;  // rounded: ╭ ╮ ╰ ╯ ─ │
  Color border_fg;
  Style base;  // inherited by content cells and filling padding and blanks
};

// Lays out `content` in the box: wraps and pads to the width (lines padded
// to the widest line when no width is given), pads to the height, then adds
// padding, border and margins.
Block Render(Block content, const BoxStyle& box);
inline Block Render(std::string_view text, const BoxStyle& box) { return Render(Text(text), box); }

// Blocks side by side, aligned at their top (each padded to its own width).
Block JoinHorizontal(const std::vector<Block>& blocks);
// Blocks one under another, aligned left.
Block JoinVertical(std::vector<Block> blocks);

// The block cut or padded to exactly `width` × `height` cells.
Block Fit(Block block, int width, int height);

// A frame allocates and frees a few MB of cells. With glibc's default trim
// threshold that memory goes back to the system after every frame and is
// faulted in again for the next one, which costs more than the drawing
// itself (measured: 240x70 frames 15 ms instead of 0.4 ms). Keeps up to
// 64 MB of freed heap for reuse instead. Process-wide; for the dashboard's
// own process (and its benchmark), called once before drawing.
void KeepFrameMemory();

}  // namespace qel::listen
