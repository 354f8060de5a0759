// The dashboard's state and its update: messages (key presses, the
// terminal's size, the poll countdown's ticks, poll results) in, a new state
// and at most a few commands out. No I/O and no clock: the driver runs the
// commands (polls, a tick after the interval, quitting) and feeds their
// results back as messages. Only the driver's loop thread touches a Model.
//
// The poll cycle: a result or an error starts the 1-second countdown unless
// it is already ticking; the tick that runs it out yields a timeout message,
// which replaces the countdown with a fresh one and asks for the next poll.
// So a cycle begins one second after the first answer that arrived after
// the previous cycle began, and none begins while nothing answers.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "cli/listen/panes/texts.h"
#include "cli/listen/panes/viewport.h"
#include "foundation/errors/error.h"

namespace qel::listen {

// At most this many records are kept per dataset (the newest).
inline constexpr size_t kMaxKeptRecords = 60;

struct DatasetsMsg {
  DatasetResults records;  // new records per dataset that answered
};
struct DiscreteMsg {
  DiscreteResults results;
};
struct PollErrorMsg {
  Error error;
};
struct KeyMsg {
  std::string key;  // "tab", "q", "ctrl+c", "up", "a", ...
};
struct SizeMsg {
  int width = 0, height = 0;
};
struct TickMsg {
  int timer_id = 0;
};
struct TimeoutMsg {
  int timer_id = 0;
};
// How the connection to a remote sensor stands, for the footer: empty while
// it is up (and always in local mode).
struct LinkStatusMsg {
  std::string text;
};
using Msg =
    std::variant<DatasetsMsg, DiscreteMsg, PollErrorMsg, KeyMsg, SizeMsg, TickMsg, TimeoutMsg, LinkStatusMsg>;

// What the driver is asked to do after an update.
struct Cmd {
  bool poll = false;          // run both polls now, concurrently
  bool quit = false;          // end the program
  int tick_after_interval = 0;  // non-zero: deliver TickMsg{id} one interval from now
  int timeout_now = 0;          // non-zero: deliver TimeoutMsg{id} next
};

// The poll cycle's countdown: timeout 1 s, one tick per second.
struct Countdown {
  static constexpr std::chrono::milliseconds kTimeout{1000};
  static constexpr std::chrono::milliseconds kInterval{1000};
  int id = 1;
  std::chrono::milliseconds remaining = kTimeout;
  bool running = false;
};

struct PaneMetrics {
  int leftWidth = 0, rightWidth = 0, contentHeight = 0, speedHeight = 0;
  friend bool operator==(const PaneMetrics&, const PaneMetrics&) = default;
};

struct Model {
  Countdown timer;
  Viewport viewport;       // the Info pane
  Viewport speedViewport;  // the speed table's rows
  bool ready = false;
  int width = 80, height = 24;
  PaneMetrics metrics;
  std::string hostname;
  DiscreteResults discreteResults;
  DatasetResults datasetResults;
  Layout layout;
  int focus = 0;  // 0 Info, 1 Metrics
  std::string linkStatus;  // the last LinkStatusMsg's text
};

Model InitialModel(std::string hostname);
// The first cycle's command: both polls, countdown not started.
Cmd Init(const Model& model);
Cmd Update(Model& model, const Msg& msg);

// Pane sizes from the terminal size and the live header as it is now.
void ComputeLayout(Model& model);
// The Info pane text: "Loading..." with no discrete results.
Block MetricString(const Model& model);
// Bar cells (thumb "┃" accent, track "│" muted) for a view of `height`
// lines over `total` lines starting at `offset`; empty when all fit.
std::vector<Cell> Scrollbar(int height, int total, int offset);

}  // namespace qel::listen
