/*
 * Builds and composes the rectangles of styled cells that make up a frame. Text decodes UTF-8 into
 * cells, Render wraps them and adds padding, border and margins, the Join functions combine
 * blocks, and Fit forces the result to an exact size. The common rule is that one cell is one
 * display column: a wide character is followed by a cell whose character is 0. Line width is
 * therefore just the cell count, and code that splits or cuts lines must keep such pairs together.
 */
#include "cli/listen/panes/canvas.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>

namespace qel::listen {
namespace {

// Decodes one UTF-8 sequence at `i`; invalid bytes give U+FFFD and advance by one.
char32_t Decode(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // Gives the six payload bits of the byte k places on, or -1 when the text ends or the byte is
  // not a continuation, so a truncated sequence is not read past its end.
  auto cont = [&](size_t k) -> int {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  // Lead bytes C0 and C1 are left out because they could only encode ASCII in two bytes. Example:
  // C3 A9 gives (3 << 6) | 0x29 = 0xE9.
  if (b0 >= 0xC2 && b0 < 0xE0) {
    if (int c1 = cont(1); c1 >= 0) {
      i += 2;
      return static_cast<char32_t>(((b0 & 0x1F) << 6) | c1);
    }
  } else if (b0 >= 0xE0 && b0 < 0xF0) {
    int c1 = cont(1), c2 = cont(2);
    if (c1 >= 0 && c2 >= 0) {
      char32_t cp = static_cast<char32_t>(((b0 & 0x0F) << 12) | (c1 << 6) | c2);
      // Rejects values that fit a shorter form, and the surrogate range, which is not valid in
      // UTF-8.
      if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) {
        i += 3;
        return cp;
      }
    }
  } else if (b0 >= 0xF0 && b0 < 0xF5) {
    int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 >= 0 && c2 >= 0 && c3 >= 0) {
      char32_t cp = static_cast<char32_t>(((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3);
      if (cp >= 0x10000 && cp <= 0x10FFFF) {
        i += 4;
        return cp;
      }
    }
  }
  // Every failed case lands here. Advancing by one byte guarantees progress and lets decoding pick
  // up again at the next valid lead byte.
  ++i;
  return 0xFFFD;
}

void Append(Line& line, char32_t ch, const Style& style) {
  const int w = CharWidth(ch);
  if (w == 0) return;  // control characters and combining marks take no cell
  line.push_back({ch, style});
  if (w == 2) line.push_back({0, style});
}

int LineWidth(const Line& line) { return static_cast<int>(line.size()); }


// Keeps the background alone, so underline and bold do not run on into padding.
Style FillStyle(const Style& base) {
  Style s;
  s.bg = base.bg;
  return s;
}

}  // namespace

Color Color::Parse(std::string_view text) {
  if (text.size() == 7 && text[0] == '#') {
    char* end = nullptr;
    std::string hex(text.substr(1));
    unsigned long v = std::strtoul(hex.c_str(), &end, 16);
    if (end && *end == '\0') return Rgb(static_cast<uint32_t>(v));
    return {};
  }
  // The limit of three digits keeps the number small enough for atoi; 256 to 999 still fall
  // through to no colour.
  if (!text.empty() && text.size() <= 3 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    int v = std::atoi(std::string(text).c_str());
    if (v < 256) return Index(static_cast<uint8_t>(v));
  }
  return {};
}

// Compares the nearest colour of the 6x6x6 cube with the nearest grey and takes the closer. For
// #7A2FD0 (122, 47, 208) the levels are 2, 0, 4, so the cube entry is 16 + 72 + 0 + 4 = 92 at
// squared distance 2427; the grey 128 is at 12997, so the result is 92.
int Color::ToIndex256() const {
  if (kind == Kind::kIndex) return static_cast<int>(value);
  if (kind != Kind::kRgb) return -1;
  const int r = (value >> 16) & 0xFF, g = (value >> 8) & 0xFF, b = value & 0xFF;
  // The cut-offs lie midway between neighbouring steps: 47 goes to 0, 48 to 95, 114 to 95 and 115
  // to 135.
  auto level = [](int c) { return c < 48 ? 0 : c < 115 ? 1 : (c - 35) / 40; };
  static constexpr int kSteps[6] = {0, 95, 135, 175, 215, 255};
  const int lr = level(r), lg = level(g), lb = level(b);
  const int cube = 16 + 36 * lr + 6 * lg + lb;
  auto dist = [&](int x, int y, int z) { return (x - r) * (x - r) + (y - g) * (y - g) + (z - b) * (z - b); };
  const int cube_d = dist(kSteps[lr], kSteps[lg], kSteps[lb]);
  const int avg = (r + g + b) / 3;
  // The grey ramp has 24 entries, from 8 to 238 in steps of 10, so the index is held within 0 to
  // 23.
  const int gray_i = avg > 238 ? 23 : std::max(0, (avg - 3) / 10);
  const int gray = 8 + 10 * gray_i;
  // The comparison is strict, so a tie goes to the cube.
  return dist(gray, gray, gray) < cube_d ? 232 + gray_i : cube;
}

int Block::Width() const {
  int w = 0;
  for (const Line& l : lines) w = std::max(w, LineWidth(l));
  return w;
}

std::string Block::Plain() const {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    for (const Cell& c : lines[i]) {
      // The second half of a wide character has no text of its own.
      if (c.ch == 0) continue;
      char32_t cp = c.ch;
      if (cp < 0x80) {
        out += static_cast<char>(cp);
      } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      }
    }
  }
  return out;
}

int CharWidth(char32_t ch) {
  if (ch < 0x20 || (ch >= 0x7F && ch < 0xA0)) return 0;
  // Combining marks, zero-width characters and the emoji variation selector take no column.
  if ((ch >= 0x300 && ch <= 0x36F) || (ch >= 0x200B && ch <= 0x200F) || ch == 0xFE0F) return 0;
  if ((ch >= 0x1100 && ch <= 0x115F) || (ch >= 0x2E80 && ch <= 0xA4CF && ch != 0x303F) ||
      (ch >= 0xAC00 && ch <= 0xD7A3) || (ch >= 0xF900 && ch <= 0xFAFF) || (ch >= 0xFE30 && ch <= 0xFE4F) ||
      (ch >= 0xFF00 && ch <= 0xFF60) || (ch >= 0xFFE0 && ch <= 0xFFE6) || (ch >= 0x1F300 && ch <= 0x1F64F) ||
      (ch >= 0x1F900 && ch <= 0x1F9FF) || (ch >= 0x20000 && ch <= 0x3FFFD)) {
    return 2;
  }
  return 1;
}

int TextWidth(std::string_view utf8) {
  int w = 0;
  for (size_t i = 0; i < utf8.size();) w += CharWidth(Decode(utf8, i));
  return w;
}

// The result has at least one line, even for empty text, and a final line break leaves an empty
// line at the end.
Block Text(std::string_view utf8, const Style& style) {
  Block b;
  b.lines.emplace_back();
  for (size_t i = 0; i < utf8.size();) {
    if (utf8[i] == '\n') {
      b.lines.emplace_back();
      ++i;
      continue;
    }
    Append(b.lines.back(), Decode(utf8, i), style);
  }
  return b;
}

// Colours already set on a cell win, but bold and underline are merged with OR, so a cell cannot
// opt out of an outer bold.
Block Inherit(Block block, const Style& style) {
  for (Line& l : block.lines) {
    for (Cell& c : l) {
      if (!c.style.fg.IsSet()) c.style.fg = style.fg;
      if (!c.style.bg.IsSet()) c.style.bg = style.bg;
      c.style.bold = c.style.bold || style.bold;
      c.style.underline = c.style.underline || style.underline;
    }
  }
  return block;
}

// Widths grow outwards from the content: width 10 with one column of padding on each side and a
// border gives padded 12 and bordered 14, and the margins are then added to make the total.
Block Render(Block content, const BoxStyle& box) {
  content = Inherit(std::move(content), box.base);
  const Style fill = FillStyle(box.base);
  std::vector<Line> lines;
  if (box.width) {
    const int w = std::max(*box.width, 0);
    for (Line& l : content.lines) {
      if (LineWidth(l) <= w) {
        lines.push_back(std::move(l));
        continue;
      }
      Line cur;
      // Wraps by cell, not at word boundaries: 10 narrow cells at width 4 become lines of 4, 4 and
      // 2. A wide character moves to the next line whole when just one column is left.
      for (size_t i = 0; i < l.size(); ++i) {
        const bool wide = i + 1 < l.size() && l[i + 1].ch == 0;
        const int need = wide ? 2 : 1;
        if (l[i].ch == 0) continue;
        if (LineWidth(cur) + need > w && !cur.empty()) {
          lines.push_back(std::move(cur));
          cur.clear();
        }
        if (need > w) continue;  // a wide character that fits nowhere
        cur.push_back(l[i]);
        if (wide) cur.push_back(l[i + 1]);
      }
      lines.push_back(std::move(cur));
    }
  } else {
    lines = std::move(content.lines);
  }
  int width = box.width ? std::max(*box.width, 0) : 0;
  if (!box.width) {
    for (const Line& l : lines) width = std::max(width, LineWidth(l));
  }
  // The height is a minimum; content with more lines is not cut here.
  if (box.height) {
    while (static_cast<int>(lines.size()) < *box.height) lines.emplace_back();
  }
  // Padding, border and margins: each row is built once, at its full width.
  const int padded = width + box.pad_left + box.pad_right;
  const int bordered = padded + (box.border ? 2 : 0);
  const int total = bordered + box.margin_left + box.margin_right;
  Style bs;
  bs.fg = box.border_fg;
  auto row = [&](auto&& middle) {
    Line r;
    r.reserve(static_cast<size_t>(total));
    // Margins use default cells, so the box's background does not reach them.
    r.insert(r.end(), static_cast<size_t>(box.margin_left), Cell{});
    if (box.border) r.push_back({U'│', bs});
    middle(r);
    if (box.border) r.push_back({U'│', bs});
    r.insert(r.end(), static_cast<size_t>(box.margin_right), Cell{});
    return r;
  };
  auto edge = [&](char32_t left, char32_t right) {
    Line r;
    r.reserve(static_cast<size_t>(total));
    r.insert(r.end(), static_cast<size_t>(box.margin_left), Cell{});
    r.push_back({left, bs});
    r.insert(r.end(), static_cast<size_t>(padded), Cell{U'─', bs});
    r.push_back({right, bs});
    r.insert(r.end(), static_cast<size_t>(box.margin_right), Cell{});
    return r;
  };
  auto blank_row = [&] { return row([&](Line& r) { r.insert(r.end(), static_cast<size_t>(padded), Cell{U' ', fill}); }); };
  std::vector<Line> out;
  out.reserve(lines.size() + static_cast<size_t>(box.pad_top + box.pad_bottom + box.margin_top + box.margin_bottom) + 2);
  for (int i = 0; i < box.margin_top; ++i) out.emplace_back(static_cast<size_t>(total), Cell{});
  if (box.border) out.push_back(edge(U'╭', U'╮'));
  for (int i = 0; i < box.pad_top; ++i) out.push_back(blank_row());
  for (Line& l : lines) {
    out.push_back(row([&](Line& r) {
      r.insert(r.end(), static_cast<size_t>(box.pad_left), Cell{U' ', fill});
      r.insert(r.end(), l.begin(), l.end());
      // The count cannot be negative: the lines were either wrapped to this width or the width was
      // taken from the widest of them.
      r.insert(r.end(), static_cast<size_t>(width - LineWidth(l)), Cell{U' ', fill});
      r.insert(r.end(), static_cast<size_t>(box.pad_right), Cell{U' ', fill});
    }));
  }
  for (int i = 0; i < box.pad_bottom; ++i) out.push_back(blank_row());
  if (box.border) out.push_back(edge(U'╰', U'╯'));
  for (int i = 0; i < box.margin_bottom; ++i) out.emplace_back(static_cast<size_t>(total), Cell{});
  return Block{std::move(out)};
}

// Each block is filled out to its own width on every row, also below its last line, so the blocks
// to its right stay in their columns. Heights 3 and 5 give 5 rows.
Block JoinHorizontal(const std::vector<Block>& blocks) {
  int height = 0;
  for (const Block& b : blocks) height = std::max(height, b.Height());
  int total = 0;
  for (const Block& b : blocks) total += b.Width();
  Block out;
  out.lines.resize(static_cast<size_t>(height));
  for (Line& l : out.lines) l.reserve(static_cast<size_t>(total));
  for (const Block& b : blocks) {
    const int w = b.Width();
    for (int i = 0; i < height; ++i) {
      Line& dst = out.lines[static_cast<size_t>(i)];
      if (i < b.Height()) {
        const Line& src = b.lines[static_cast<size_t>(i)];
        dst.insert(dst.end(), src.begin(), src.end());
        dst.insert(dst.end(), static_cast<size_t>(w - LineWidth(src)), Cell{});
      } else {
        dst.insert(dst.end(), static_cast<size_t>(w), Cell{});
      }
    }
  }
  return out;
}

// Lines keep their own lengths here; Render or Fit evens them out later.
Block JoinVertical(std::vector<Block> blocks) {
  size_t n = 0;
  for (const Block& b : blocks) n += b.lines.size();
  Block out;
  out.lines.reserve(n);
  for (Block& b : blocks) {
    for (Line& l : b.lines) out.lines.push_back(std::move(l));
  }
  return out;
}

void KeepFrameMemory() { mallopt(M_TRIM_THRESHOLD, 64 << 20); }

Block Fit(Block block, int width, int height) {
  width = std::max(width, 0);
  height = std::max(height, 0);
  // Rows added here start empty and are filled with blanks by the loop below.
  block.lines.resize(static_cast<size_t>(height));
  for (Line& l : block.lines) {
    if (LineWidth(l) > width) {
      l.resize(static_cast<size_t>(width));
      // Never leave half a wide character at the edge.
      if (!l.empty() && l.back().ch != 0 && CharWidth(l.back().ch) == 2) l.back() = Cell{U' ', l.back().style};
    } else {
      l.resize(static_cast<size_t>(width), Cell{});
    }
  }
  return block;
}

}  // namespace qel::listen
