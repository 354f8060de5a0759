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
//
// The ncurses side (cli/terminal/ncurses_terminal.h) is outside this
// library: linked into the program, or, in the qel program, in the terminal
// module it opens on the first Open (so the sensor never loads ncurses).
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
  // terminal or ncurses cannot start ("terminal: ..."), or when the program
  // keeps ncurses in its terminal module and that cannot be opened
  // ("terminal: the terminal module is not available: <reason>"; see
  // cli/terminal/terminal_loader.h).
  static Expected<std::unique_ptr<Terminal>> Open();
  // Opens what Open needs (the terminal module, where the program keeps
  // ncurses in one) without starting anything, so a command can fail with
  // Open's module error before it starts its work. Any thread.
  static Status Load();
  // Gives the terminal back (endwin), restoring the screen and modes.
  virtual ~Terminal() = default;

  virtual int Width() const = 0;
  virtual int Height() const = 0;

  // Waits until a key is pending, a resize came, `extra_fd` is readable or
  // `timeout` passed. Interrupted waits return early.
  virtual void Wait(std::chrono::milliseconds timeout, int extra_fd) = 0;
  // The keys pending now, as text.
  virtual std::vector<std::string> ReadKeys() = 0;
  // True when the terminal's size changed since the last call (the signal
  // consumed, ncurses resized).
  virtual bool CheckResize() = 0;
  // Paints the frame: cut to the screen, the rest cleared, one refresh.
  virtual void Paint(const Block& frame) = 0;

 protected:
  Terminal() = default;
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
};

}  // namespace qel::listen
