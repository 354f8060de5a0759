// The dashboard's palette and box styles, and the host picker's.
#pragma once

#include "cli/listen/panes/canvas.h"

namespace qel::listen {

inline const Color kAccentColor = Color::Rgb(0x7A2FD0);
inline const Color kMutedColor = Color::Index(240);
inline const Color kGoodColor = Color::Rgb(0x3ECF6C);
inline const Color kFairColor = Color::Rgb(0xE0B531);
inline const Color kPoorColor = Color::Rgb(0xE05B4F);

inline Style AccentStyle(bool bold = false) { return Style{.fg = kAccentColor, .bold = bold}; }
inline Style MutedStyle(bool bold = false) { return Style{.fg = kMutedColor, .bold = bold}; }

// The header line: rounded accent border, light text on the accent colour,
// one column of padding left and right.
inline BoxStyle HeaderStyle() {
  BoxStyle b;
  b.pad_left = b.pad_right = 1;
  b.border = true;
  b.border_fg = kAccentColor;
  b.base.fg = Color::Rgb(0xFFFDF5);
  b.base.bg = kAccentColor;
  return b;
}

// A pane's frame: rounded border (accent when focused, muted otherwise),
// padding 1 on every side.
inline BoxStyle PaneStyle(bool focused) {
  BoxStyle b;
  b.pad_top = b.pad_bottom = b.pad_left = b.pad_right = 1;
  b.border = true;
  b.border_fg = focused ? kAccentColor : kMutedColor;
  return b;
}

// The picker's row colour (256-colour palette).
inline const Color kPickerSelectedColor = Color::Index(170);

}  // namespace qel::listen
