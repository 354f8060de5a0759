/*
 * Races pingers in a task group owned by the caller, picks a best one and orders the rest.
 * PrioritizedPingerSelection runs two PingerSelection races side by side and takes the secondary
 * outcome through a channel only if the primaries give no best result. Inside a race, the tasks
 * share a candidate list and a count of running tasks, which together decide when the list closes.
 * CandidateBefore and SortCandidates apply a separate ranking rule that, unlike the choice of
 * best, also weighs how much slower a result is.
 */
#include "probes/anyping/selection/selection.h"

#include <atomic>

#include "foundation/async/group.h"
#include "foundation/async/run.h"
#include "foundation/log/log.h"
#include "foundation/runtime/chan.h"
#include "probes/anyping/pings.h"

namespace qel::anyping {

using std::chrono::nanoseconds;

std::string SelectionResult::URL() const {
  if (!pinger) return "";
  return pinger->Protocol() + "://" + pinger->Address();
}

void SelectionCandidates::Add(std::shared_ptr<SelectionResult> r) {
  if (!r || !r->pinger) return;
  std::lock_guard lock(mu_);
  // Checked under the lock that Close takes, so a result either lands before the close or is
  // dropped.
  if (closed_) return;
  results_.push_back(std::move(r));
}

void SelectionCandidates::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

bool SelectionCandidates::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::vector<std::shared_ptr<SelectionResult>> SelectionCandidates::Results() const {
  std::lock_guard lock(mu_);
  return results_;
}

// Ignores closed_, which lets the pool write sorted results back after the race has closed the
// list.
void SelectionCandidates::SetResults(std::vector<std::shared_ptr<SelectionResult>> results) {
  std::lock_guard lock(mu_);
  results_ = std::move(results);
}

namespace {

// Counts the race's running tasks and cancels `all_done` when the last ends.
struct RaceState {
  std::atomic<size_t> running;
  runtime::CancelFunc all_done;
};

struct TaskEnd {
  std::shared_ptr<RaceState> race;
  // Runs on each way out of a task, failures included. fetch_sub returns the old value: with three
  // tasks it gives 3, 2, 1, and the one that sees 1 cancels the wait.
  ~TaskEnd() {
    if (race->running.fetch_sub(1) == 1) race->all_done();
  }
};

}  // namespace

Expected<SelectionOutcome> PingerSelection(async::TaskGroup& group, const runtime::Context& ctx,
                                           nanoseconds cutoff,
                                           nanoseconds timeout, int count,
                                           const std::vector<std::shared_ptr<Pinger>>& pingers,
                                           const runtime::Clock& clock) {
  if (pingers.empty()) return SelectionOutcome{};
  if (count <= 0) count = 1;
  auto candidates = std::make_shared<SelectionCandidates>();
  // Derived from Background, so cancelling ctx does not itself end the cutoff window; it ends when
  // the tasks do or when the cutoff passes.
  auto [all_done_ctx, all_done] = runtime::WithCancel(runtime::Background());
  auto race = std::make_shared<RaceState>();
  // Set in full before a task can start; counting up inside the tasks could reach zero early and
  // cut the window short.
  race->running = pingers.size();
  race->all_done = all_done;

  std::vector<async::TaskWithResult<std::shared_ptr<SelectionResult>>> tasks;
  for (const auto& pinger : pingers) {
    // Captures by value, since a task may still be running after this function has returned.
    tasks.push_back([pinger, ctx, timeout, count, candidates,
                     race]() -> Expected<std::shared_ptr<SelectionResult>> {
      TaskEnd end{race};
      // The timeout applies afresh to the resolve and to each ping, so with 2 s and count 1 a task
      // may take about 4 s. The resolve is not given ctx.
      if (Status s = pinger->ResolveHostname(timeout); !s) {
        log::Debug("pinger selection: resolve failed",
                   {{"address", pinger->Address()}, {"error", s.error()}});
        return Unexpected(s.error());
      }
      Pings pings;
      for (int i = 0; i < count; ++i) {
        Expected<nanoseconds> rtt = pinger->Ping(ctx, timeout);
        if (!rtt) {
          log::Debug("pinger selection: ping failed",
                     {{"address", pinger->Address()}, {"error", rtt.error()}});
          // One failed ping discards the round trips already collected for this pinger.
          return Unexpected(rtt.error());
        }
        pings.Add(*rtt);
      }
      auto r = std::make_shared<SelectionResult>();
      r->pinger = pinger;
      r->PingCount = static_cast<int>(pings.Received().size());
      r->AvgRTT = pings.Avg();
      r->MinRtt = pings.Min();
      r->MaxRTT = pings.Max();
      // Added before the task returns and before TaskEnd counts it out, so the first success is
      // already listed, and a window ended by the last task misses no result.
      candidates->Add(r);
      return r;
    });
  }
  Expected<std::shared_ptr<SelectionResult>> first = async::First(std::move(tasks), group);
  if (!first) return Unexpected(first.error());

  // The cutoff window, counted from the first success.
  auto [window, end_window] = runtime::WithTimeout(all_done_ctx, cutoff, clock);
  // Returns at whichever comes first. With a first success at 30 ms and a 400 ms cutoff, the list
  // closes by about 430 ms, or sooner if the other tasks end.
  window.Wait();
  end_window();
  candidates->Close();

  std::shared_ptr<SelectionResult> best = *first;
  int best_priority = ProtocolPriority(best->pinger->Protocol());
  for (const auto& r : candidates->Results()) {
    if (r->AvgRTT == nanoseconds(0)) continue;
    int priority = ProtocolPriority(r->pinger->Protocol());
    // Priority wins at any speed here: priority 2 at 90 ms replaces priority 1 at 10 ms. An exact
    // tie keeps the current best.
    if (priority > best_priority || (priority == best_priority && r->AvgRTT < best->AvgRTT)) {
      best = r;
      best_priority = priority;
    }
  }
  return SelectionOutcome{best, candidates};
}

Expected<SelectionOutcome> PrioritizedPingerSelection(
    async::TaskGroup& group, const runtime::Context& ctx, nanoseconds cutoff, nanoseconds timeout,
    const std::vector<std::shared_ptr<Pinger>>& primaries,
    const std::vector<std::shared_ptr<Pinger>>& secondaries, const runtime::Clock& clock) {
  auto [child, cancel_child] = runtime::WithCancel(ctx);
  using Outcome = std::shared_ptr<Expected<SelectionOutcome>>;
  // One slot lets the secondary task leave its outcome and finish even when the primaries have won
  // and nobody receives.
  runtime::Chan<Outcome> secondary(1);
  // Copied because clock is a reference parameter and the task may outlive this call.
  runtime::Clock task_clock = clock;
  group.Run(
      "secondary-selection",
      [&group, secondary, child = child, cutoff, timeout, secondaries, task_clock]() -> Status {
        secondary.TrySend(std::make_shared<Expected<SelectionOutcome>>(
            PingerSelection(group, child, cutoff, timeout, 1, secondaries, task_clock)));
        return Ok();
      },
      [secondary](const Error& err) {
        secondary.TrySend(std::make_shared<Expected<SelectionOutcome>>(Unexpected(err)));
      });
  Expected<SelectionOutcome> primary =
      PingerSelection(group, ctx, cutoff, timeout, 1, primaries, clock);
  // A primary error and an empty primary list both fall through to the secondary outcome; the
  // primary error is not passed on.
  if (primary && primary->best) {
    cancel_child();
    return primary;
  }
  std::optional<Outcome> outcome = secondary.Receive();
  // Cancelled only after Receive, because cancelling earlier would abort the race being waited
  // for. Now it only reaches secondary pings still running past their cutoff.
  cancel_child();
  if (!outcome || !*outcome) return Unexpected("secondary pinger selection did not report");
  return std::move(**outcome);
}

// With b at 50 ms, a at 80 ms is 30 ms or 60% over, so it never goes before b. At 72 ms it is 22
// ms but only 44% over, so priority decides. Both limits must be met, and an excess of exactly 20
// ms does not count. When a is faster, diff is negative and the test is skipped.
bool CandidateBefore(const SelectionResult& a, const SelectionResult& b) {
  const nanoseconds diff = a.AvgRTT - b.AvgRTT;
  bool much_slower = false;
  if (diff > std::chrono::milliseconds(20)) {
    // b's average may be 0 (a result that only holds its pinger): then any
    // such excess counts as at least 50%.
    much_slower = b.AvgRTT <= nanoseconds(0) ||
                  static_cast<double>(diff.count()) / static_cast<double>(b.AvgRTT.count()) *
                          100.0 >=
                      50.0;
  }
  if (much_slower) return false;
  const int pa = a.pinger ? ProtocolPriority(a.pinger->Protocol()) : 0;
  const int pb = b.pinger ? ProtocolPriority(b.pinger->Protocol()) : 0;
  if (pa != pb) return pa > pb;
  return a.AvgRTT < b.AvgRTT;
}

// Entries must not be null, as each is dereferenced. For example, priority 2 at 100 ms and
// priority 1 at 40 ms are unordered, so they stay as they came in.
void SortCandidates(std::vector<std::shared_ptr<SelectionResult>>& results) {
  std::vector<std::shared_ptr<SelectionResult>> placed;
  placed.reserve(results.size());
  for (auto& r : results) {
    auto at = placed.begin();
    while (at != placed.end() && !CandidateBefore(*r, **at)) ++at;
    // Moving leaves a null pointer behind in results, so the whole vector is replaced at the end.
    placed.insert(at, std::move(r));
  }
  results = std::move(placed);
}

}  // namespace qel::anyping
