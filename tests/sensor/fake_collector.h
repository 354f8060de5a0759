// A collector whose behaviour a monitor test chooses, and a probe that shows
// what the monitor did with it: how many instances were made and started,
// the options each was configured with, every trigger event received, and
// how many ran at once.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "collectors/collector_base.h"
#include "foundation/container/container.h"
#include "foundation/events/event.h"
#include "foundation/value/value.h"
#include "support/eventually.h"

namespace qel::sensor::testing {

enum class Behaviour {
  kRecord,          // reads triggers until the context ends, returns no error
  kReturnAtOnce,    // returns no error at once
  kFailAtOnce,      // returns the error "probe failed" at once
  kThrow,           // throws std::runtime_error("probe threw") from Collect
  kFailConfigure,   // Configure returns "bad options"
  kThrowConfigure,  // Configure throws
  kStuck,           // never reads a trigger; returns when the context ends
  kSlowToStop,      // like kRecord, but lingers `linger` of real time after the end
};

class Probe {
 public:
  std::atomic<Behaviour> behaviour{Behaviour::kRecord};
  std::chrono::milliseconds linger{0};
  // When set before the start, Collect first publishes this event name
  // (with `publish_data`) through its output.
  std::string publish_on_start;
  Value publish_data;
  // When set before the start, Configure calls it first (on the thread that
  // applies the recipe), e.g. to hold a start at that point.
  std::function<void()> on_configure;

  int made() const { return made_.load(); }
  int started() const { return started_.load(); }
  int running() const { return running_.load(); }
  int max_running() const { return max_running_.load(); }
  std::vector<events::Event> triggers() const {
    std::lock_guard lock(mu_);
    return triggers_;
  }
  size_t trigger_count() const {
    std::lock_guard lock(mu_);
    return triggers_.size();
  }
  std::vector<Value> configured() const {
    std::lock_guard lock(mu_);
    return configured_;
  }
  // Waits (real time, bounded) until `n` trigger events have arrived.
  bool WaitForTriggers(size_t n) const {
    return qel::testing::Eventually([&] { return trigger_count() >= n; });
  }
  bool WaitForStarts(int n) const {
    return qel::testing::Eventually([&] { return started() >= n; });
  }
  void ClearTriggers() {
    std::lock_guard lock(mu_);
    triggers_.clear();
  }

 private:
  friend class FakeCollector;
  mutable std::mutex mu_;
  std::vector<events::Event> triggers_;
  std::vector<Value> configured_;
  std::atomic<int> made_{0}, started_{0}, running_{0}, max_running_{0};
};

class FakeCollector final : public collectors::CollectorBase {
 public:
  explicit FakeCollector(std::shared_ptr<Probe> probe) : probe_(std::move(probe)) { ++probe_->made_; }

  Status Configure(const Value& options) override {
    if (probe_->on_configure) probe_->on_configure();
    {
      std::lock_guard lock(probe_->mu_);
      probe_->configured_.push_back(options);
    }
    if (probe_->behaviour == Behaviour::kFailConfigure) return Unexpected("bad options");
    if (probe_->behaviour == Behaviour::kThrowConfigure) throw std::runtime_error("configure threw");
    return Ok();
  }

  Status Collect(const runtime::Context& ctx, runtime::Chan<events::Event> triggers,
                 std::shared_ptr<collectors::Output> output) override {
    if (!probe_->publish_on_start.empty()) output->Event(probe_->publish_on_start, probe_->publish_data);
    ++probe_->started_;
    int now = ++probe_->running_;
    int seen = probe_->max_running_.load();
    while (now > seen && !probe_->max_running_.compare_exchange_weak(seen, now)) {
    }
    struct Leave {
      Probe& p;
      ~Leave() { --p.running_; }
    } leave{*probe_};
    switch (probe_->behaviour.load()) {
      case Behaviour::kReturnAtOnce:
        return Ok();
      case Behaviour::kFailAtOnce:
        return Unexpected("probe failed");
      case Behaviour::kThrow:
        throw std::runtime_error("probe threw");
      case Behaviour::kStuck:
        ctx.Wait();
        return Ok();
      default:
        break;
    }
    while (true) {
      auto got = triggers.Receive(ctx);
      if (!got) break;  // the context ended
      if (!*got) break;
      std::lock_guard lock(probe_->mu_);
      probe_->triggers_.push_back(**got);
    }
    if (probe_->behaviour == Behaviour::kSlowToStop) std::this_thread::sleep_for(probe_->linger);
    return Ok();
  }

 private:
  std::shared_ptr<Probe> probe_;
};

// Registers a factory under `name` that makes a FakeCollector on `probe`.
inline void RegisterFake(container::Container& registry, const std::string& name,
                         std::shared_ptr<Probe> probe) {
  (void)registry.Register(name, [probe](const container::Container&) -> std::any {
    return collectors::CollectorPtr(std::make_shared<FakeCollector>(probe));
  });
}

}  // namespace qel::sensor::testing
