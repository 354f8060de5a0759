// The terminal under the dashboard and the picker: ncursesw in raw mode on
// the process's terminal, keys read as text ("tab", "enter", "ctrl+c",
// "up", "q", ...), resizes learnt through a signalfd for SIGWINCH (and,
// should a thread that does not block it take the signal, from the size
// itself, which Wait's caller checks at least once a second), and a frame
// painted from one block in one refresh.
//
// BlockResizeSignal must run before the process starts its threads (so
// every thread inherits the blocked mask and the signal stays queued for the
// signalfd). One Terminal at a time; all calls from one thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "cli/listen/panes/canvas.h"
#include "foundation/errors/error.h"

namespace qel::listen {

// Blocks SIGWINCH in the calling thread (and the threads it starts later).
void BlockResizeSignal();

class Terminal {
 public:
  // Starts ncurses on standard input and output. Fails when they are not a
  // terminal or ncurses cannot start ("terminal: ...").
  static Expected<std::unique_ptr<Terminal>> Open();
  // Gives the terminal back (endwin), restoring the screen and modes.
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  int Width() const { return width_; }
  int Height() const { return height_; }

  // Waits until a key is pending, a resize came, `extra_fd` is readable or
  // `timeout` passed. Interrupted waits return early.
  void Wait(std::chrono::milliseconds timeout, int extra_fd);
  // The keys pending now, as text.
  std::vector<std::string> ReadKeys();
  // True when the terminal's size changed since the last call (the signal
  // consumed, ncurses resized).
  bool CheckResize();
  // Paints the frame: cut to the screen, the rest cleared, one refresh.
  void Paint(const Block& frame);

 private:
  Terminal() = default;
  short PairFor(const Style& style);

  int width_ = 0, height_ = 0;
  int signal_fd_ = -1;
  void* screen_ = nullptr;  // ncurses's SCREEN
  bool colors_ = false;
  std::vector<std::pair<uint64_t, short>> pairs_;
};

// One key from ncurses's get_wch result as the dashboard names it; empty for
// keys it does not name.
std::string KeyName(int status, unsigned code);

}  // namespace qel::listen
