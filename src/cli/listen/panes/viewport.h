// A scrolling view: a block of content lines shown through a window of
// width × height, with the usual scrolling keys (up/k, down/j, pgup/b,
// pgdown/f/space, ctrl+u/u, ctrl+d/d, home/g, end/G).
//
// Plain value; one thread at a time.
#pragma once

#include <string_view>

#include "cli/listen/panes/canvas.h"

namespace qel::listen {

class Viewport {
 public:
  Viewport() = default;
  Viewport(int width, int height) : width_(width), height_(height) {}

  void SetSize(int width, int height);
  void SetContent(Block content);
  // Acts on a scrolling key; false for other keys.
  bool HandleKey(std::string_view key);

  void ScrollDown(int n);
  void ScrollUp(int n);
  void GotoTop() { y_offset_ = 0; }
  void GotoBottom() { y_offset_ = MaxOffset(); }

  int Width() const { return width_; }
  int Height() const { return height_; }
  int YOffset() const { return y_offset_; }
  int TotalLines() const { return content_.Height(); }
  const Block& Content() const { return content_; }
  // The visible lines, cut and padded to exactly width × height.
  Block View() const;

 private:
  int MaxOffset() const;

  int width_ = 0, height_ = 0, y_offset_ = 0;
  Block content_;
};

}  // namespace qel::listen
