// CollectorRun: one collector running as a monitor would run it, for tests.
//
// It owns the bus (the real notification bus), a subscription to it, the
// trigger channel and the collector's task. Collect starts on construction
// under a context of its own; Stop cancels that context and joins the task,
// which must then have returned.
//
//   CollectorRun run(collector, "network");
//   run.Trigger("cycle");
//   auto event = run.Next();            // the next bus event, or nothing
//   run.Stop();
//   EXPECT_TRUE(run.result().has_value());
//
// Threads: one test thread drives it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "collectors/output_publisher.h"
#include "collectors/trigger_channel.h"
#include "foundation/async/task_group.h"
#include "foundation/broadcast/bus.h"
#include "foundation/container/collector.h"
#include "foundation/events/event.h"
#include "foundation/runtime/context.h"
#include "foundation/runtime/select.h"

namespace qel::collectors::testing {

class CollectorRun {
 public:
  CollectorRun(std::shared_ptr<Collector> collector, std::string ns)
      : bus_(broadcast::NewNotificationBus()),
        sub_ctx_(runtime::WithCancel(runtime::Background())),
        subscription_(bus_->Subscribe(sub_ctx_.first)),
        triggers_(ns),
        collector_(std::move(collector)),
        output_(std::make_shared<OutputPublisher>(
            events::CollectorMetadata{ns, collector_->Version()}, ns, bus_)),
        tasks_("collector-test") {
    tasks_.Run("collect", [this]() -> Status {
      auto st = collector_->Collect(tasks_.Context(), triggers_.chan(), output_);
      std::lock_guard lock(mu_);
      result_ = st;
      return Ok();
    });
  }
  ~CollectorRun() {
    Stop();
    sub_ctx_.second();
  }

  // Delivers a "schedule" trigger event named `key`.
  void Trigger(const std::string& key) {
    events::Event e;
    e.Key = key;
    e.Type = "schedule";
    (void)triggers_.Offer(runtime::Background(), std::move(e));
  }

  // Delivers `event` as it is (a bus-fired trigger carries its bus event in
  // Data, see events::EventValue).
  void Deliver(events::Event event) { (void)triggers_.Offer(runtime::Background(), std::move(event)); }

  // The next bus event, waiting at most `limit` of real time.
  std::optional<events::Event> Next(std::chrono::nanoseconds limit = std::chrono::seconds(20)) {
    std::optional<events::Event> got;
    runtime::Select()
        .Receive(subscription_, [&](std::optional<events::Event> e) { got = std::move(e); })
        .Timeout(runtime::RealClock(), limit)
        .Wait();
    return got;
  }
  // The next bus event with key `key`, skipping others (kept in skipped()).
  std::optional<events::Event> NextWithKey(const std::string& key,
                                           std::chrono::nanoseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto e = Next(deadline - std::chrono::steady_clock::now());
      if (!e) return std::nullopt;
      if (e->Key == key) return e;
      skipped_.push_back(*e);
    }
    return std::nullopt;
  }
  // Bus events already waiting, without waiting.
  std::vector<events::Event> Drain() {
    std::vector<events::Event> out;
    while (auto e = subscription_.TryReceive()) out.push_back(std::move(*e));
    return out;
  }

  // Cancels the collector's context and joins its task.
  void Stop() { tasks_.StopAndWait(std::chrono::seconds(10)); }

  // Whether Collect has returned.
  bool Returned() const {
    std::lock_guard lock(mu_);
    return result_.has_value();
  }
  // What Collect returned (nothing while it runs).
  std::optional<Status> result() const {
    std::lock_guard lock(mu_);
    return result_;
  }
  const std::vector<events::Event>& skipped() const { return skipped_; }
  std::shared_ptr<OutputPublisher> output() const { return output_; }

 private:
  std::shared_ptr<collectors::Bus> bus_;
  std::pair<runtime::Context, runtime::CancelFunc> sub_ctx_;
  runtime::Chan<events::Event> subscription_;
  TriggerChannel triggers_;
  std::shared_ptr<Collector> collector_;
  std::shared_ptr<OutputPublisher> output_;
  mutable std::mutex mu_;
  std::optional<Status> result_;
  std::vector<events::Event> skipped_;
  async::TaskGroup tasks_;  // last: joined before the members its task uses go
};

}  // namespace qel::collectors::testing
