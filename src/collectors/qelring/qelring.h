// Qelring: the collector of the "qelring" recipe. On request, and for a
// limited time, it measures how responsive the devices around the sensor on
// the local network are: it widens service discovery to browse every
// service type it knows, takes the printers, AirPlay and Cast receivers, Hue
// bridges and SMB servers it finds as targets (never other sensors), and
// measures them one after the other with an ICMP lag meter, each for the
// measure duration, with a rest of the same length between two. Each
// measurement goes to the store under "<name> (<kind>)". When the time is
// over, discovery gets its previous configuration back.
//
// Triggers: "measure" with a "duration" (re)starts a measurement for that
// long; "stop" ends it; "options.changed" applies new options, which a
// running measurement reads at its next step.
//
// Threads: Collect runs on the monitor's task; a measurement is one task of
// the collector's group at a time (a new one waits for the old one to end
// and restore discovery); the lag meter runs its own tasks. Collect stops
// the measurement before it returns.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "collectors/collector_base.h"
#include "foundation/container/container.h"
#include "foundation/async/task_group.h"
#include "foundation/runtime/chan.h"
#include "foundation/runtime/clock.h"
#include "platform/discovery/service_discovery.h"
#include "probes/anyping/pings.h"
#include "records/datasets/kinds/measures.h"
#include "shared/config/collector_options.h"
#include "store/qelstore/measure_intake.h"

namespace qel::collectors {

// The built-in options: re-discovery every 30 s (every 3 s while nothing is
// known), 5 s per target, lag window 5, ping interval 500 ms, timeout 5 s,
// resend multiplier 1.5.
config::QelringCollectorConfig DefaultQelringConfig();

// The first failing check, in order: "qelring discovery_interval must be >
// 0", "... empty_discovery_interval ...", "... measure_duration ...",
// "qelring lag.highwater_window_size must be > 0", "qelring
// lag.ping_interval must be > 0", "qelring lag.ping_timeout must be > 0",
// "qelring lag.resend_multiplier must be > 0".
Status ValidateQelringCollectorConfig(const config::QelringCollectorConfig& config);

// The store's form of what one target's measurement gathered: mean RTT,
// received count, jitter, lost count, mean of the lags above 0 and their
// count, all in whole microseconds.
datasets::ResponsivenessMeasures QelringMeasure(const anyping::Stats& stats);

// "<Name> (<kind>)", the kind "unknown" for a type without a name.
std::string QelringLabel(const discovery::Service& service);

class Qelring final : public CollectorBase {
 public:
  // `sd` and `store` may be null (Collect then fails). Timers run on `clock`.
  Qelring(std::shared_ptr<discovery::ServiceDiscovery> sd,
          std::shared_ptr<qelstore::MeasureIntake> store,
          runtime::Clock clock = runtime::RealClock());
  ~Qelring() override;

  // Accepts a valid config::QelringCollectorConfig; fails with "invalid
  // config type" for other options and with the validation's message.
  Status Configure(const Value& options) override;

  // Fails with "qelring collector requires service discovery" or "qelring
  // collector requires qel store"; otherwise acts on triggers until `ctx`
  // ends, then stops a running measurement; returns no error.
  Status Collect(const runtime::Context& ctx, runtime::Chan<events::Event> triggers,
                 std::shared_ptr<Output> output) override;

  // Whether a measurement runs (false again once it has restored
  // discovery). Any thread.
  bool Measuring() const;

 private:
  Status StartMeasurement(const runtime::Context& ctx, std::chrono::nanoseconds duration);
  void StopMeasurement();
  void RestoreDiscovery(const discovery::ServiceDiscoveryConfiguration& saved);
  void Run(const runtime::Context& ctx);
  std::chrono::nanoseconds NextDiscoveryInterval() const;
  void DiscoverQelrings();
  void MoveToNext();
  void RecordCurrentQelring(const runtime::Context& ctx);
  Expected<datasets::ResponsivenessMeasures> MeasureQelring(const runtime::Context& ctx,
                                                            const discovery::Service& target);
  config::QelringCollectorConfig GetConfig() const;

  const std::shared_ptr<discovery::ServiceDiscovery> sd_;
  const std::shared_ptr<qelstore::MeasureIntake> store_;
  const runtime::Clock clock_;
  mutable std::shared_mutex mu_;
  std::vector<discovery::Service> qelrings_;
  config::QelringCollectorConfig config_;
  size_t current_ = 0;
  runtime::CancelFunc active_cancel_;
  std::optional<runtime::Chan<bool>> active_done_;
  std::atomic<bool> measuring_{false};
  // Last member: stopped first, while the state above is alive.
  async::TaskGroup measurements_{"qelring"};
};

// The registry's factory of "qelring": a new collector with no targets yet
// on every call.
container::FactoryFunction QelringFactory(std::shared_ptr<discovery::ServiceDiscovery> sd,
                                          std::shared_ptr<qelstore::MeasureIntake> store);

}  // namespace qel::collectors
