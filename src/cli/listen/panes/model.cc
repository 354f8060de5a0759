/*
 * Applies one message at a time to the Model and returns the command that should follow it. Poll
 * answers are merged into the kept results first, and the pane contents are then rebuilt from
 * them. Sizes flow the other way: a size message recomputes the metrics, which the viewports and
 * the text wrapping then read. The countdown's id ties ticks and timeouts to the cycle that asked
 * for them.
 */
#include "cli/listen/panes/model.h"

#include <algorithm>

#include "cli/listen/panes/styles.h"
#include "cli/listen/panes/view.h"
#include "foundation/log/log.h"

namespace qel::listen {
namespace {

// Merges the lambdas' call operators so std::visit picks one by message type; a Msg alternative
// without a handler does not compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Both polls of a cycle may answer, so the running check lets only the first start a tick. The
// remaining check keeps a countdown that has run out from restarting before its TimeoutMsg
// replaces it.
Cmd StartCountdown(Model& m) {
  if (m.timer.running || m.timer.remaining <= std::chrono::milliseconds::zero()) return {};
  m.timer.running = true;
  return Cmd{.tick_after_interval = m.timer.id};
}

}  // namespace

Model InitialModel(std::string hostname) {
  Model m;
  m.hostname = std::move(hostname);
  m.layout = DashboardLayout();
  return m;
}

Cmd Init(const Model&) { return Cmd{.poll = true}; }

void ComputeLayout(Model& m) {
  // Integer division: width 80 gives 26 on the left and 160 / 3 - 7 = 46 on the right. The right
  // width must be set before LiveHeaderText uses it below.
  m.metrics.leftWidth = m.width / 3;
  m.metrics.rightWidth = (2 * m.width) / 3 - 7;
  // Line breaks: the header block is its lines plus one break; the footer
  // block is one break and its line.
  const int header_breaks = HeaderView(m).Height();
  const int footer_breaks = 1;
  m.metrics.contentHeight = m.height - header_breaks - footer_breaks - 7;
  const int live_breaks = LiveHeaderText(m.datasetResults, m.metrics.rightWidth).Height() - 1;
  // With 13 content lines and a one-line live header, 13 - 0 - 4 = 9 is cut to 5; a tall header
  // still leaves one row.
  m.metrics.speedHeight = std::clamp(m.metrics.contentHeight - live_breaks - 4, 1, 5);
}

Block MetricString(const Model& m) {
  if (m.discreteResults.empty()) return Text("Loading...");
  BoxStyle base;
  base.width = m.metrics.leftWidth;
  return m.layout.GenerateString(m.discreteResults, base);
}

std::vector<Cell> Scrollbar(int height, int total, int offset) {
  if (total <= height || height <= 0) return {};
  const int thumb = std::max(height * height / total, 1);
  // Maps offset 0..total - height onto the thumb's travel. Height 10, total 40, offset 15: thumb
  // 2, start 8 * 15 / 30 = 4, so cells 4 and 5 are lit.
  const int start = total - height <= 0 ? 0 : (height - thumb) * offset / (total - height);
  std::vector<Cell> cells;
  for (int i = 0; i < height; ++i) {
    const bool in_thumb = i >= start && i < start + thumb;
    cells.push_back(in_thumb ? Cell{U'┃', AccentStyle()} : Cell{U'│', MutedStyle()});
  }
  return cells;
}

Cmd Update(Model& m, const Msg& msg) {
  // Runs before the visitor, so "tab" reaches the pane that had focus before the switch.
  if (const auto* key = std::get_if<KeyMsg>(&msg)) {
    (m.focus == 1 ? m.speedViewport : m.viewport).HandleKey(key->key);
  }
  return std::visit(
      Overloaded{
          [&](const DatasetsMsg& d) {
            for (const auto& [name, records] : d.records) {
              // Indexing the map would create an empty entry, and LiveHeaderText would then stop
              // showing "Loading...".
              if (records.empty()) continue;
              auto& kept = m.datasetResults[name];
              kept.insert(kept.end(), records.begin(), records.end());
              // Drops from the front, where the oldest are: 55 kept plus 10 new erases 5.
              if (kept.size() > kMaxKeptRecords) kept.erase(kept.begin(), kept.end() - kMaxKeptRecords);
            }
            m.speedViewport.SetContent(SpeedTableParts(m.datasetResults).rows);
            return StartCountdown(m);
          },
          [&](const DiscreteMsg& d) {
            for (const auto& [key, value] : d.results) m.discreteResults[key] = value;
            m.viewport.SetContent(MetricString(m));
            return StartCountdown(m);
          },
          [&](const PollErrorMsg& e) {
            log::Error("error in listen", {{"error", e.error}});
            return StartCountdown(m);
          },
          [&](const KeyMsg& k) {
            if (k.key == "tab") m.focus = 1 - m.focus;
            if (k.key == "q" || k.key == "ctrl+c") return Cmd{.quit = true};
            return Cmd{};
          },
          [&](const TickMsg& t) {
            if (t.timer_id != m.timer.id || !m.timer.running) return Cmd{};
            m.timer.remaining -= Countdown::kInterval;
            if (m.timer.remaining <= std::chrono::milliseconds::zero()) {
              m.timer.running = false;
              return Cmd{.timeout_now = m.timer.id};
            }
            return Cmd{.tick_after_interval = m.timer.id};
          },
          [&](const TimeoutMsg& t) {
            if (t.timer_id != m.timer.id) return Cmd{};
            // A fresh id makes late ticks and timeouts of the old countdown fall through the id
            // checks.
            const int next = m.timer.id + 1;
            m.timer = Countdown{.id = next};
            return Cmd{.poll = true};
          },
          [&](const LinkStatusMsg& l) {
            m.linkStatus = l.text;
            return Cmd{};
          },
          [&](const SizeMsg& s) {
            m.width = s.width;
            m.height = s.height;
            ComputeLayout(m);
            if (m.ready) {
              m.viewport.SetSize(m.metrics.leftWidth, m.metrics.contentHeight);
              m.speedViewport.SetSize(m.metrics.rightWidth - 2, m.metrics.speedHeight);
            } else {
              m.viewport = Viewport(m.metrics.leftWidth, m.metrics.contentHeight);
              m.speedViewport = Viewport(m.metrics.rightWidth - 2, m.metrics.speedHeight);
              m.viewport.SetContent(Text("Loading..."));
              m.speedViewport.SetContent(Text("Loading..."));
              m.ready = true;
            }
            return Cmd{};
          },
      },
      msg);
}

}  // namespace qel::listen
