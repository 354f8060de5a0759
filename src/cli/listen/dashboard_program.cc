/*
 * Drives the dashboard as a message loop. Each pass sleeps until a key, a mailbox post or a
 * deadline, gathers what arrived into one local queue, feeds it to Update message by message, and
 * paints once at the end. Commands returned by Update become poll requests to the workers, pending
 * ticks or further local messages. The mailbox is what the workers and the stop callback share
 * with the loop.
 */
#include "cli/listen/dashboard_program.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <vector>

#include "cli/listen/mailbox.h"
#include "cli/listen/panes/view.h"
#include "foundation/async/task_group.h"
#include "foundation/runtime/chan.h"

namespace qel::listen {
namespace {

using SteadyClock = std::chrono::steady_clock;

// How often the loop looks at the terminal's size even without a signal.
constexpr std::chrono::milliseconds kSizeCheck{1000};

}  // namespace

void RunDashboard(Terminal& terminal, Model model, const Getter& get, const runtime::Context& stop,
                  const std::function<std::string()>& link_status) {
  // Declared before the workers, which post into it, so it is destroyed after them.
  Mailbox<Msg> mailbox;
  // Posting a key message also wakes a loop that is asleep in Wait.
  auto stop_watch = stop.OnDone([&mailbox] { mailbox.Post(KeyMsg{"ctrl+c"}); });
  async::TaskGroup workers("listen");
  runtime::Chan<bool> discrete_requests(1), dataset_requests(1);
  // A copy, so the workers do not read the model while the loop changes it.
  const Layout layout = model.layout;
  const std::string client_id = ListenClientID();
  workers.Run("listen-discrete", [&]() -> Status {
    while (true) {
      auto next = discrete_requests.Receive(workers.Context());
      if (!next || !*next) return Ok();
      mailbox.Post(GetResults(workers.Context(), get, layout));
    }
  });
  workers.Run("listen-datasets", [&]() -> Status {
    while (true) {
      auto next = dataset_requests.Receive(workers.Context());
      if (!next || !*next) return Ok();
      mailbox.Post(GetDatasets(workers.Context(), get, client_id));
    }
  });

  std::vector<std::pair<SteadyClock::time_point, int>> ticks;
  std::deque<Msg> local;
  bool quit = false;
  auto run = [&](const Cmd& cmd) {
    if (cmd.poll) {
      (void)discrete_requests.TrySend(true);
      (void)dataset_requests.TrySend(true);
    }
    if (cmd.tick_after_interval) ticks.emplace_back(SteadyClock::now() + Countdown::kInterval, cmd.tick_after_interval);
    if (cmd.timeout_now) local.push_back(TimeoutMsg{cmd.timeout_now});
    if (cmd.quit) quit = true;
  };

  run(Init(model));
  (void)terminal.CheckResize();
  run(Update(model, SizeMsg{terminal.Width(), terminal.Height()}));
  terminal.Paint(View(model));
  auto last_size_check = SteadyClock::now();
  while (!quit && !stop.IsDone()) {
    auto now = SteadyClock::now();
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(last_size_check + kSizeCheck - now);
    // The cast drops fractions, so a millisecond is added: a tick 2.4 ms away waits 3 ms, not 2,
    // and is due on waking.
    for (const auto& [when, id] : ticks) {
      wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(when - now) +
                                std::chrono::milliseconds(1));
    }
    terminal.Wait(wait, mailbox.Fd());

    bool changed = false;
    now = SteadyClock::now();
    if (terminal.CheckResize()) {
      local.push_back(SizeMsg{terminal.Width(), terminal.Height()});
    }
    if (now - last_size_check >= kSizeCheck) last_size_check = now;
    for (std::string& key : terminal.ReadKeys()) local.push_back(KeyMsg{std::move(key)});
    for (Msg& msg : mailbox.Take()) local.push_back(std::move(msg));
    if (link_status) {
      if (std::string text = link_status(); text != model.linkStatus) local.push_back(LinkStatusMsg{std::move(text)});
    }
    for (auto it = ticks.begin(); it != ticks.end();) {
      if (it->first <= now) {
        local.push_back(TickMsg{it->second});
        it = ticks.erase(it);
      } else {
        ++it;
      }
    }
    // Running a command may append to this queue, as timeout_now does; such messages are handled
    // in the same pass, before the paint.
    while (!local.empty() && !quit) {
      Msg msg = std::move(local.front());
      local.pop_front();
      run(Update(model, msg));
      changed = true;
    }
    if (changed && !quit) terminal.Paint(View(model));
  }
  stop_watch.Remove();
  // Closing the channels lets idle workers leave their loops before the join.
  discrete_requests.Close();
  dataset_requests.Close();
  workers.StopAndWait(std::chrono::seconds(2));
}

}  // namespace qel::listen
