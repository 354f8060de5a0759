// A sensor-shaped load on the runtime: what a running sensor asks of the
// clock, the executor, task groups and the bus, without any measuring.
//
//  - 50 schedules ticking every second and 10 every 10 ms, each read by a
//    monitor task that publishes an event per tick on the notification bus;
//  - 8 subscriber tasks reading the bus;
//  - 200 contexts with deadlines kept alive: each expiry (on the executor)
//    replaces the context with a new one.
//
// Start() creates every thread the load needs; Stop() cancels and joins.
// Shared by the runtime benchmark and the leak and shutdown test.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "foundation/async/task_group.h"
#include "foundation/broadcast/bus.h"
#include "foundation/runtime/clock.h"
#include "foundation/runtime/context.h"
#include "foundation/scheduler/scheduler.h"

namespace qel::testing {

class SensorLoad {
 public:
  static constexpr int kSlowSchedules = 50;
  static constexpr int kFastSchedules = 10;
  static constexpr int kSubscribers = 8;
  static constexpr int kDeadlineContexts = 200;

  explicit SensorLoad(int subscribers = kSubscribers)
      : subscribers_(subscribers),
        scheduler_(runtime::RealClock()),
        bus_(broadcast::NewNotificationBus()) {}

  void Start() {
    for (int i = 0; i < subscribers_; ++i) {
      auto sub = bus_->Subscribe(tasks_.Context());
      tasks_.Run("subscriber", [this, sub]() -> Status {
        while (auto e = sub.Receive()) received_.fetch_add(1, std::memory_order_relaxed);
        return Ok();
      });
    }
    for (int i = 0; i < kSlowSchedules + kFastSchedules; ++i) {
      const bool fast = i >= kSlowSchedules;
      const std::string key = (fast ? "fast." : "slow.") + std::to_string(i);
      auto trigger = scheduler_.ScheduleWithStaggeredStart(
          key, fast ? std::chrono::milliseconds(10) : std::chrono::seconds(1), 0);
      tasks_.Run("monitor", [this, trigger, key]() -> Status {
        const runtime::Context& ctx = tasks_.Context();
        for (;;) {
          auto tick = trigger.Receive(ctx);
          if (!tick || !*tick) return Ok();
          events::Event e;
          e.Key = key;
          bus_->Publish(e);
          ticks_.fetch_add(1, std::memory_order_relaxed);
        }
      });
    }
    for (int i = 0; i < kDeadlineContexts; ++i) Renew(i);
  }

  // Cancels and joins everything; true when all of it ended within `deadline`.
  bool Stop(std::chrono::nanoseconds deadline) {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (auto& [ctx, cancel] : deadlines_) cancel();
    }
    scheduler_.CloseAll();
    bus_->Close();
    const bool ok = tasks_.Stop(deadline).Ok();
    // Deadline expiries may still sit in the executor's queue; they find
    // stopping_ set and do nothing.
    return ok;
  }

  uint64_t Ticks() const { return ticks_.load(); }
  uint64_t Received() const { return received_.load(); }
  uint64_t Expiries() const { return expiries_.load(); }

 private:
  // Keeps slot `i` holding a live context with a deadline 50-500 ms away.
  void Renew(int i) {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    if (deadlines_.size() <= static_cast<size_t>(i)) deadlines_.resize(i + 1);
    const auto timeout = std::chrono::milliseconds(50 + rng_() % 450);
    auto [ctx, cancel] = runtime::WithTimeout(tasks_.Context(), timeout, runtime::RealClock());
    ctx.OnDone([this, i, ctx = ctx] {
      if (ctx.Err() && Is(*ctx.Err(), runtime::kDeadlineExceeded)) {
        expiries_.fetch_add(1, std::memory_order_relaxed);
        Renew(i);
      }
    });
    deadlines_[i] = {std::move(ctx), std::move(cancel)};
  }

  const int subscribers_;
  async::TaskGroup tasks_{"load"};
  scheduler::Scheduler scheduler_;
  std::shared_ptr<broadcast::Channel<events::Event>> bus_;
  std::recursive_mutex mu_;
  bool stopping_ = false;
  std::vector<std::pair<runtime::Context, runtime::CancelFunc>> deadlines_;
  std::minstd_rand rng_{42};
  std::atomic<uint64_t> ticks_{0}, received_{0}, expiries_{0};
};

}  // namespace qel::testing
