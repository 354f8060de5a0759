// Response: the collector of the responsiveness recipe.
//
// It keeps two monitors running side by side, in generations: the first-hop
// monitor (finds the router one hop away and measures lag to it over ICMP)
// and the internet monitor (keeps two lag meters pointed at internet
// targets chosen from a pinger pool by a selection race). Each hop's lag
// meters feed its metrics aggregator, which closes one bucket per second;
// every internet bucket becomes an internet measure, and every first-hop
// bucket is first capped by the internet bucket of the same second
// (CappedLagTracker). On the way each hop's classifier is fed and its lag
// and loss statuses written as discrete values.
//
// Triggers: "refresh" and "options.changed" end the running generation,
// wait until both of its monitors have ended and start a new one
// ("options.changed" first applies the new options, so the replaced
// components are never used by the new generation while the old one still
// winds down on its own); "stop" ends the generation; "publicIP" looks the
// public address up on the Collect task.
//
// Threads: Configure and Collect are called by the monitor, Configure
// before Collect and then only from Collect; the status readers from any
// thread. The monitors, the lag meters' runs and the aggregators' interval
// tasks run on tasks of the collector's own group, stopped (and waited for)
// when the collector goes.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "collectors/collector_base.h"
#include "collectors/connection_status.h"
#include "collectors/response/public_address.h"
#include "foundation/async/task_group.h"
#include "foundation/runtime/clock.h"
#include "platform/hardware/hardware.h"
#include "probes/anyping/lag/lag_meter.h"
#include "probes/anyping/selection/metrics_aggregator.h"
#include "probes/anyping/selection/pinger_pool.h"
#include "shared/config/collector_options.h"
#include "store/qelstore/measure_intake.h"

namespace qel::tls {
class CaPool;
}  // namespace qel::tls

namespace qel::collectors::response {

// "no intermediate hop to qel endpoint": the first-hop probe was answered by
// its destination itself.
extern const Error kNoIntermediateHop;

// What the collector needs besides the store and the platform layer; the
// defaults are the production ones.
struct ResponseSettings {
  runtime::Clock clock = runtime::RealClock();
  PublicAddressSettings public_address = DefaultPublicAddressSettings();
  // First-hop discovery targets without a measurement endpoint.
  std::vector<std::string> first_hop_destinations = {"192.0.2.1", "1.1.1.1"};
  // The roots the internet pingers accept besides the system's, read at
  // each Configure (the process CA pool); none when empty.
  std::function<std::shared_ptr<const tls::CaPool>()> additional_roots;
  // Builds the internet pinger pool from the URLs left after the ICMP
  // filter; anyping::NewPingerPool when empty (tests give scripted pingers).
  std::function<Expected<std::shared_ptr<anyping::PingerPool>>(
      const std::vector<std::string>& urls, std::vector<anyping::Option> options,
      const runtime::Clock& clock)>
      new_pinger_pool;
};

// Points `meter` at `aggregator` (every finished lag, answered RTT with the
// change from the run's previous RTT, and lost ping is filed under the
// meter's URL as it stands at the start) and runs it until `ctx` ends or the
// meter is stopped. With `measure_now`, one measurement starts at once,
// before the meter waits for its aligned second. "lag meter pinger is nil"
// without a pinger. Blocks.
Status StartLagMeasureOngoing(const runtime::Context& ctx, std::string_view hop,
                              std::chrono::nanoseconds interval, anyping::LagMeter& meter,
                              const std::shared_ptr<anyping::MetricsAggregator>& aggregator,
                              bool measure_now = false);

class Response final : public CollectorBase {
 public:
  // `store` must outlive the collector.
  Response(qelstore::MeasureIntake* store, hardware::Hardware hal, ResponseSettings settings = {});
  // Ends the monitors and waits for every task of the collector.
  ~Response() override;

  // Takes a config::ResponseCollectorConfig. Fails with "invalid config
  // type" (nothing changes) for anything else, and with the pool's error
  // when the pinger pool cannot be built: the other components are then
  // replaced all the same and the internet monitor idles without a pool.
  Status Configure(const Value& options) override;
  // Runs until `ctx` ends; returns no error then.
  Status Collect(const runtime::Context& ctx, runtime::Chan<events::Event> triggers,
                 std::shared_ptr<Output> output) override;

  // Observers (any thread).
  ConnectionStatus FirstHopStatus() const;
  ConnectionStatus InternetStatus() const;
  std::string PublicIP() const;
  // The options after the ICMP filter (a copy).
  config::ResponseCollectorConfig Config() const;
  // Whether Configure has a pinger pool in place.
  bool HasPingerPool() const;

  // The components one Configure builds; a generation of monitors keeps the
  // set it started with.
  struct Probes;

 private:
  std::shared_ptr<Probes> CurrentProbes() const;
  void Publish(std::string_view key, const std::string& data);
  std::pair<bool, bool> IsNetworkInterfaceConnected() const;
  void WaitForMonitors();
  void StartMonitors(const runtime::Context& ctx);
  // Runs `meter` on a task of the group for `hop`, logging how it ended.
  void RunLagMeter(const runtime::Context& ctx, std::string_view hop,
                   std::chrono::nanoseconds interval, std::shared_ptr<anyping::LagMeter> meter,
                   std::shared_ptr<anyping::MetricsAggregator> aggregator);
  bool SleepWithContext(const runtime::Context& ctx, std::chrono::nanoseconds d) const;

  // First-hop monitor (first_hop_monitor.cc).
  Status MonitorFirstHop(const runtime::Context& ctx, const std::shared_ptr<Probes>& p);
  Status DiscoverFirstHop(const runtime::Context& ctx, Probes& p);
  ConnectionStatus DetermineFirstHopStatus() const;
  Status SetFirstHopStatus(const ConnectionStatus& s);
  void ResetFirstHopState();
  void SetFirstHopUnanswered();

  // Internet monitor (internet_monitor.cc).
  Status MonitorInternet(const runtime::Context& ctx, const std::shared_ptr<Probes>& p);
  std::chrono::nanoseconds InternetPingInterval(const Probes& p) const;
  ConnectionStatus DetermineInternetStatus(const Probes& p) const;
  Status SetInternetStatus(const ConnectionStatus& s);
  void ResetInternetState();
  Status RefreshPingers(const runtime::Context& ctx, Probes& p);
  Status ReplacePingers(const runtime::Context& ctx, Probes& p, std::vector<size_t> indices,
                        const std::map<std::string, size_t>& active);
  Status SavePingersDiscrete(Probes& p);
  void RefreshPublicIP(const runtime::Context& ctx);

  qelstore::MeasureIntake* const store_;
  const hardware::Hardware hal_;
  const ResponseSettings settings_;
  const runtime::Clock clock_;

  mutable std::mutex mu_;
  std::shared_ptr<Probes> probes_;          // guarded by mu_
  std::shared_ptr<Output> output_;          // guarded by mu_
  // First hop.
  ConnectionStatus first_hop_status_;       // guarded by mu_
  runtime::WallTime last_discovered_{};     // guarded by mu_
  std::string peer_ip_;                     // guarded by mu_
  bool discovered_at_least_once_ = false;   // guarded by mu_
  // Internet.
  ConnectionStatus internet_status_;        // guarded by mu_
  runtime::WallTime status_last_updated_{}; // guarded by mu_
  runtime::WallTime last_full_refresh_{};   // guarded by mu_
  runtime::WallTime last_unhealthy_refresh_{};  // guarded by mu_
  std::string last_pinger_hash_;            // guarded by mu_
  // Public address.
  std::string public_ip_;                   // guarded by mu_

  // One monitor of each kind at a time.
  std::mutex first_hop_mu_, internet_mu_;
  // Done once the current generation's monitor has ended; absent before the
  // first generation. Only the Collect task touches them.
  runtime::Context first_hop_done_, internet_done_;
  bool started_ = false;

  async::TaskGroup tasks_{"response"};
};

}  // namespace qel::collectors::response
