#include "records/datasets/sets/wall_clock_ticker.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "foundation/qeltime/time.h"
#include "foundation/text/format.h"

namespace qel::datasets {
namespace {

using std::chrono::nanoseconds;

// Unix nanoseconds of 0001-01-01T00:00:00Z, the origin of absolute time.
constexpr __int128 kAbsoluteOriginNs =
    static_cast<__int128>(qeltime::Time::kZeroUnixSeconds) * 1'000'000'000;

// `t` truncated to a multiple of `d` counted from the origin of absolute time.
runtime::WallTime Truncate(runtime::WallTime t, nanoseconds d) {
  const auto ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
  const __int128 since_origin = static_cast<__int128>(ns) - kAbsoluteOriginNs;
  const auto rem = static_cast<int64_t>(since_origin % d.count());
  return t - nanoseconds(rem);
}

void CheckDuration(nanoseconds d) {
  if (d <= nanoseconds(0)) {
    throw std::logic_error(text::Sprintf("WallClockTicker: duration %v must be > 0", d));
  }
}

}  // namespace

// One ticker of either form. The mutex guards a few fields and is never held
// across anything slow: the queue form offers under it (a send that never
// waits), the call form runs its function outside it.
struct WallClockCalls::State : std::enable_shared_from_this<State> {
  State(const runtime::Clock& c, nanoseconds period) : clock(c), d(period) {}

  runtime::Clock clock;
  const nanoseconds d;
  // Exactly one of the two is set.
  std::optional<runtime::Chan<runtime::WallTime>> ticks;
  std::function<void(runtime::WallTime)> on_tick;

  std::mutex mu;
  std::condition_variable idle;
  bool stopped = false;
  bool running = false;  // a call of on_tick is under way
  runtime::WallTime next;
  runtime::FuncTimer timer;

  void Begin() {
    std::lock_guard lock(mu);
    const runtime::WallTime now = clock.Now();
    next = Truncate(now, d) + d;
    ArmLocked(next - now);
  }

  // Stops the timer and, for the queue form, closes the queue; a firing that
  // raced with it finds the ticker stopped. Never waits. Any thread.
  void End() {
    {
      std::lock_guard lock(mu);
      if (stopped) return;
      stopped = true;
      timer.Stop();
    }
    if (ticks) ticks->Close();
  }

  // End, then waits until no call runs.
  void EndAndWait() {
    End();
    std::unique_lock lock(mu);
    idle.wait(lock, [this] { return !running; });
  }

  void ArmLocked(nanoseconds delay) {
    auto fire = [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->Fire();
    };
    timer = on_tick ? clock.AfterFunc(delay, std::move(fire)) : clock.AfterSignal(delay, std::move(fire));
  }

  // Moves `next` on past the current time; returns the boundary to deliver,
  // if this firing delivers one.
  std::optional<runtime::WallTime> AdvanceLocked() {
    const runtime::WallTime now = clock.Now();
    if (now < next) {
      // The wall clock went back while we waited: the boundary has not
      // come yet by the new time, so realign rather than tick early or
      // wait out the whole jump.
      next = Truncate(now, d) + d;
      return std::nullopt;
    }
    std::optional<runtime::WallTime> tick;
    if (now - next <= d) tick = next;
    const runtime::WallTime candidate = next + d;
    next = candidate < now ? Truncate(now, d) + d : candidate;
    return tick;
  }

  void Fire() {
    std::unique_lock lock(mu);
    if (stopped) return;
    std::optional<runtime::WallTime> tick = AdvanceLocked();
    if (tick && ticks) ticks->TrySend(*tick);  // slot taken: this tick is lost
    if (tick && on_tick) {
      running = true;
      lock.unlock();
      on_tick(*tick);
      lock.lock();
      running = false;
      idle.notify_all();
      if (stopped) return;
    }
    ArmLocked(next - clock.Now());
  }
};

runtime::Chan<runtime::WallTime> WallClockTicker(async::TaskGroup& group,
                                                 const runtime::Clock& clock, nanoseconds d) {
  CheckDuration(d);
  auto ticker = std::make_shared<WallClockCalls::State>(clock, d);
  ticker->ticks.emplace(1);
  ticker->Begin();
  // The group's end stops the ticker; this registration is what keeps it
  // alive until then (runs at once when the group has ended already).
  group.Context().OnDone([ticker] { ticker->End(); });
  return *ticker->ticks;
}

std::shared_ptr<WallClockCalls> WallClockCalls::Start(
    const runtime::Context& ctx, const runtime::Clock& clock, nanoseconds d,
    std::function<void(runtime::WallTime)> on_tick) {
  CheckDuration(d);
  auto state = std::make_shared<State>(clock, d);
  state->on_tick = std::move(on_tick);
  state->Begin();
  std::shared_ptr<WallClockCalls> calls(new WallClockCalls(state));
  // The context's end stops the ticker without waiting (it may end on a
  // call's own thread); Stop is what waits.
  calls->on_done_ = ctx.OnDone([weak = std::weak_ptr<State>(state)] {
    if (auto s = weak.lock()) s->End();
  });
  return calls;
}

WallClockCalls::~WallClockCalls() { Stop(); }

void WallClockCalls::Stop() {
  on_done_.Remove();
  s_->EndAndWait();
}

}  // namespace qel::datasets
