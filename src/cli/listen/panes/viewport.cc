/*
 * Shows a window onto a longer block by tracking the index of the first visible line. Resizing,
 * new content and scrolling keep that offset between 0 and MaxOffset, and View copies lines from
 * there on. HandleKey turns keys into scrolling calls and reports whether it used the key.
 */
#include "cli/listen/panes/viewport.h"

#include <algorithm>

namespace qel::listen {

void Viewport::SetSize(int width, int height) {
  width_ = std::max(width, 0);
  height_ = std::max(height, 0);
  y_offset_ = std::min(y_offset_, MaxOffset());
}

void Viewport::SetContent(Block content) {
  content_ = std::move(content);
  // The reader's place is kept while the offset is still in range; shorter content moves to its
  // last page.
  if (y_offset_ > MaxOffset()) GotoBottom();
}

// 50 lines in a window of 20 give 30; content that fits gives 0 and cannot scroll.
int Viewport::MaxOffset() const { return std::max(0, content_.Height() - height_); }

void Viewport::ScrollDown(int n) { y_offset_ = std::clamp(y_offset_ + n, 0, MaxOffset()); }
void Viewport::ScrollUp(int n) { y_offset_ = std::clamp(y_offset_ - n, 0, MaxOffset()); }

bool Viewport::HandleKey(std::string_view key) {
  // At least one line, so paging keys still move in a window of height 0.
  const int page = std::max(height_, 1);
  const int half = std::max(height_ / 2, 1);
  if (key == "down" || key == "j") {
    ScrollDown(1);
  } else if (key == "up" || key == "k") {
    ScrollUp(1);
  } else if (key == "pgdown" || key == "f" || key == " " || key == "space") {
    ScrollDown(page);
  } else if (key == "pgup" || key == "b") {
    ScrollUp(page);
  } else if (key == "ctrl+d" || key == "d") {
    ScrollDown(half);
  } else if (key == "ctrl+u" || key == "u") {
    ScrollUp(half);
  } else if (key == "home" || key == "g") {
    GotoTop();
  } else if (key == "end" || key == "G") {
    GotoBottom();
  } else {
    return false;
  }
  return true;
}

Block Viewport::View() const {
  Block out;
  const int end = std::min(content_.Height(), y_offset_ + height_);
  for (int i = y_offset_; i < end; ++i) out.lines.push_back(content_.lines[static_cast<size_t>(i)]);
  return Fit(std::move(out), width_, height_);
}

}  // namespace qel::listen
