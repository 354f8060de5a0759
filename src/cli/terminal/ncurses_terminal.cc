/*
 * Drives ncursesw on the process's terminal and translates its keys, size and cells to the types
 * of listen::Terminal. OpenNcursesTerminal starts the screen and sets the modes, and the
 * destructor gives them back. In between, Wait only sleeps until something may have happened,
 * ReadKeys drains the input, and CheckResize updates the width and height that Paint fits its
 * frame to. ncurses keeps the current screen, its size and its colour limits in globals that these
 * methods share.
 */
#include "cli/terminal/ncurses_terminal.h"

#ifndef _XOPEN_SOURCE_EXTENDED
// Must be defined before curses.h is read, so that it declares the wide-character calls used
// below, such as get_wch and setcchar.
#define _XOPEN_SOURCE_EXTENDED 1
#endif
#include <ncursesw/curses.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstring>

namespace qel::terminal {

using listen::Block;
using listen::Cell;
using listen::Color;
using listen::Line;
using listen::Style;

namespace {

// Asks the kernel first, because COLS and LINES follow a new size only once ncurses has been
// resized. They serve when the call fails or reports a zero size.
std::pair<int, int> QuerySize() {
  struct winsize ws {};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
    return {ws.ws_col, ws.ws_row};
  }
  return {COLS, LINES};
}

// U+20AC takes the three-byte branch: 0xE0 | 0x2, 0x80 | 0x02 and 0x80 | 0x2C give E2 82 AC.
std::string Utf8(char32_t cp) {
  std::string out;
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
  return out;
}

// ncursesw on the process's terminal; see cli/listen/terminal.h.
class NcursesTerminal final : public listen::Terminal {
 public:
  NcursesTerminal() = default;
  ~NcursesTerminal() override;

  int Width() const override { return width_; }
  int Height() const override { return height_; }
  void Wait(std::chrono::milliseconds timeout, int extra_fd) override;
  std::vector<std::string> ReadKeys() override;
  bool CheckResize() override;
  void Paint(const Block& frame) override;

  int width_ = 0, height_ = 0;
  // Stays -1 when signalfd fails; the methods then skip it and resizes are found by comparing
  // sizes.
  int signal_fd_ = -1;
  SCREEN* screen_ = nullptr;
  bool colors_ = false;
  // Entry n holds pair number n + 1, because pair 0 is the terminal's default and cannot be
  // redefined here.
  std::vector<std::pair<uint64_t, short>> pairs_;

 private:
  short PairFor(const Style& style);
};

}  // namespace

std::string KeyName(int status, unsigned code) {
  if (status == KEY_CODE_YES) {
    switch (code) {
      case KEY_UP: return "up";
      case KEY_DOWN: return "down";
      case KEY_LEFT: return "left";
      case KEY_RIGHT: return "right";
      case KEY_NPAGE: return "pgdown";
      case KEY_PPAGE: return "pgup";
      case KEY_HOME: return "home";
      case KEY_END: return "end";
      case KEY_ENTER: return "enter";
      case KEY_BTAB: return "shift+tab";
      case KEY_BACKSPACE: return "backspace";
      case KEY_DC: return "delete";
      default: return "";
    }
  }
  if (status != OK) return "";
  switch (code) {
    case '\t': return "tab";
    case '\r':
    case '\n': return "enter";
    case 27: return "esc";
    case 127: return "backspace";
    case ' ': return " ";
    default: break;
  }
  // Code 3 gives 'a' + 2, "ctrl+c". Codes 9, 10 and 13 were taken by the switch, so ctrl+i, ctrl+j
  // and ctrl+m read as "tab" and "enter".
  if (code >= 1 && code <= 26) return std::string("ctrl+") + static_cast<char>('a' + code - 1);
  if (code < 0x20 || (code >= 0x7F && code < 0xA0) || code > 0x10FFFF) return "";
  return Utf8(static_cast<char32_t>(code));
}

Expected<std::unique_ptr<listen::Terminal>> OpenNcursesTerminal() {
  if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
    return Unexpected(Error("terminal: standard input and output must be a terminal"));
  }
  // ncursesw takes the character encoding from the locale, so this has to come before newterm.
  std::setlocale(LC_ALL, "");
  auto t = std::make_unique<NcursesTerminal>();
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGWINCH);
  // Non-blocking, so that the draining loop in CheckResize ends when no signal is left.
  t->signal_fd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  // Returns null on failure, where initscr would end the process.
  SCREEN* screen = newterm(nullptr, stdout, stdin);
  if (screen == nullptr) {
    if (t->signal_fd_ >= 0) close(t->signal_fd_);
    // Stops the destructor of t from closing the same descriptor again.
    t->signal_fd_ = -1;
    return Unexpected(Error("terminal: cannot start ncurses for TERM=" +
                            std::string(getenv("TERM") ? getenv("TERM") : "")));
  }
  t->screen_ = screen;
  // Raw mode delivers ctrl+c as a key instead of raising a signal.
  raw();
  noecho();
  nonl();
  keypad(stdscr, TRUE);
  // Makes get_wch return ERR when no key is pending, which is what ends the loop in ReadKeys.
  nodelay(stdscr, TRUE);
  set_escdelay(25);
  curs_set(0);
  if (has_colors()) {
    start_color();
    // Lets -1 stand for the terminal's own colour, as PairFor passes it to init_pair.
    use_default_colors();
    t->colors_ = true;
  }
  auto [w, h] = QuerySize();
  if (w != COLS || h != LINES) resizeterm(h, w);
  t->width_ = COLS;
  t->height_ = LINES;
  return std::unique_ptr<listen::Terminal>(std::move(t));
}

NcursesTerminal::~NcursesTerminal() {
  // Also reached when ncurses did not start (no screen to give back).
  if (screen_ != nullptr) {
    endwin();
    delscreen(screen_);
  }
  if (signal_fd_ >= 0) close(signal_fd_);
}

// Does not say what woke it and reads nothing, so the caller tries each source afterwards. A
// negative timeout becomes 0, since poll would take it as no limit.
void NcursesTerminal::Wait(std::chrono::milliseconds timeout, int extra_fd) {
  struct pollfd fds[3];
  nfds_t n = 0;
  fds[n++] = {STDIN_FILENO, POLLIN, 0};
  if (signal_fd_ >= 0) fds[n++] = {signal_fd_, POLLIN, 0};
  if (extra_fd >= 0) fds[n++] = {extra_fd, POLLIN, 0};
  (void)poll(fds, n, static_cast<int>(std::max<int64_t>(timeout.count(), 0)));
}

std::vector<std::string> NcursesTerminal::ReadKeys() {
  std::vector<std::string> keys;
  wint_t ch = 0;
  for (int status; (status = get_wch(&ch)) != ERR;) {
    if (status == KEY_CODE_YES && ch == KEY_RESIZE) continue;
    std::string name = KeyName(status, static_cast<unsigned>(ch));
    if (!name.empty()) keys.push_back(std::move(name));
  }
  return keys;
}

bool NcursesTerminal::CheckResize() {
  if (signal_fd_ >= 0) {
    struct signalfd_siginfo info;
    // Queued signals must be read off, or the descriptor stays readable and Wait returns at once
    // every time.
    while (read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    }
  }
  auto [w, h] = QuerySize();
  // The size decides, not the signal: a SIGWINCH without a change gives false.
  if (w == width_ && h == height_) return false;
  resizeterm(h, w);
  width_ = w;
  height_ = h;
  return true;
}

short NcursesTerminal::PairFor(const Style& style) {
  if (!colors_) return 0;
  auto index = [](const Color& c) {
    int i = c.ToIndex256();
    // A colour beyond the terminal's palette falls back to the default colour.
    return i >= COLORS ? -1 : i;
  };
  const int fg = index(style.fg), bg = index(style.bg);
  if (fg < 0 && bg < 0) return 0;
  // Adding 1 turns the default, -1, into 0: foreground 1 on the default background gives 0x20000.
  const uint64_t key = (static_cast<uint64_t>(fg + 1) << 16) | static_cast<uint64_t>(bg + 1);
  for (const auto& [k, pair] : pairs_) {
    if (k == key) return pair;
  }
  // Pairs are not recycled. With COLOR_PAIRS at 64 the last one handed out is 63; further
  // combinations are drawn in the default colours.
  if (static_cast<int>(pairs_.size()) + 1 >= COLOR_PAIRS || pairs_.size() >= 32000) return 0;
  const short pair = static_cast<short>(pairs_.size() + 1);
  init_pair(pair, static_cast<short>(fg), static_cast<short>(bg));
  pairs_.emplace_back(key, pair);
  return pair;
}

void NcursesTerminal::Paint(const Block& frame) {
  // The loop indexes height_ lines, so it relies on Fit returning that many.
  Block fitted = Fit(frame, width_, height_);
  std::vector<cchar_t> row;
  for (int y = 0; y < height_; ++y) {
    const Line& line = fitted.lines[static_cast<size_t>(y)];
    row.clear();
    for (const Cell& c : line) {
      if (c.ch == 0) continue;  // the second column of a wide character
      cchar_t cc;
      wchar_t text[2] = {static_cast<wchar_t>(c.ch), 0};
      attr_t attrs = A_NORMAL;
      if (c.style.bold) attrs |= A_BOLD;
      if (c.style.underline) attrs |= A_UNDERLINE;
      setcchar(&cc, text, attrs, PairFor(c.style), nullptr);
      row.push_back(cc);
    }
    // The last screen cell is written without moving past it.
    mvadd_wchnstr(y, 0, row.data(), static_cast<int>(row.size()));
  }
  wnoutrefresh(stdscr);
  // Output is sent here, and only for cells that differ from what the screen already shows.
  doupdate();
}

}  // namespace qel::terminal
