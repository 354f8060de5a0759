// MetricsAggregator: sums the samples of several endpoints' lag meters per
// sample interval (1 s in every use) and hands one combined PingMetrics per
// interval to a callback.
//
// While combining an interval it judges each endpoint against the best one
// of that interval: an endpoint whose average lag is at least 50% and at
// least 20 ms above the best is an outlier, left out of the sums, and its
// health score (0 healthy .. 10 unhealthy) rises; a good interval lowers it.
// An endpoint turning bad starts a countdown over its next 4 intervals; while
// two or more endpoints of an interval are counting down, every endpoint of
// it is summed (the network, not one target, is flapping).
//
// Threads: the Add operations, the health queries and Start/Stop may be
// called from any thread; samples are added from many lag-meter callbacks at
// once. Start runs one interval task of the aggregator's own; the callback
// runs on it with no lock held. Time (bucket starts, ticks) comes from the
// given clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/async/task_group.h"
#include "foundation/errors/error.h"
#include "foundation/runtime/clock.h"
#include "foundation/runtime/context.h"

namespace qel::anyping {

// The sums of one endpoint in one interval, or of the retained endpoints
// combined.
struct PingMetrics {
  std::chrono::nanoseconds LagTotal{0};
  int64_t LagCount = 0;
  std::chrono::nanoseconds RttTotal{0};
  int64_t RttCount = 0;
  std::chrono::nanoseconds InterArrivalTotal{0};
  int64_t InterArrivalCount = 0;
  int64_t LossCount = 0;

  bool operator==(const PingMetrics&) const = default;
};

// Receives every finished bucket: its start time and its combined sums.
using MetricsCallback = std::function<void(runtime::WallTime bucket_start, const PingMetrics&)>;

class MetricsAggregator {
 public:
  // Fails with "callback is required for metrics aggregator" without a
  // callback; a non-positive interval is taken as 1 s.
  static Expected<std::unique_ptr<MetricsAggregator>> New(
      std::chrono::nanoseconds sample_interval, MetricsCallback callback,
      const runtime::Clock& clock = runtime::RealClock());
  // Ends the interval task without handing anything over.
  ~MetricsAggregator();
  MetricsAggregator(const MetricsAggregator&) = delete;
  MetricsAggregator& operator=(const MetricsAggregator&) = delete;

  // Samples, added to the bucket of the current time; they never fail.
  Status AddLag(const std::string& endpoint, std::chrono::nanoseconds lag);
  // Also notes the time for LastRttTime.
  Status AddRTT(const std::string& endpoint, std::chrono::nanoseconds rtt);
  // The absolute value is added.
  Status AddInterArrival(const std::string& endpoint, std::chrono::nanoseconds d);
  Status AddLoss(const std::string& endpoint, int64_t count);
  // When the latest RTT was added; the zero time before the first.
  runtime::WallTime LastRttTime() const;
  // Carries on from `previous`, which this aggregator replaces: the bucket
  // times `previous` has handed over are not handed over again here
  // (samples for them go to the next bucket). Call before adding samples.
  void ContinueFrom(const MetricsAggregator& previous);
  // True when the bucket of the current time already holds samples, or has
  // been handed over: a measurement now is not the only one of its second.
  bool CurrentBucketCovered() const;

  // Starts the interval task: on every tick (one interval after Start, then
  // every interval) the buckets that began before the current interval go to
  // the callback. "response metrics handler already running" when running.
  // When `ctx` ends the task ends without handing over, and the aggregator
  // stays marked running until Stop.
  Status Start(const runtime::Context& ctx);
  // Makes the interval task hand over every bucket, the current one
  // included, and end, and returns once it has (the callback has run for
  // each of them). Once a bucket is handed over, samples that still come
  // for its time go to the next bucket, so no bucket time is handed over
  // twice. "response metrics handler not running" when not running. Never
  // call it from the callback.
  Status Stop();

  // True when the endpoint has no score or a score below 10.
  bool EndpointIsHealthy(const std::string& endpoint) const;
  // The endpoint with the lowest score (the first in byte order among
  // equals); empty when no endpoint has a score.
  std::string BestEndpoint() const;
  // Clears scores and flapping countdowns (not the last-check marks).
  void ResetHealth();
  // An endpoint's score (0 when it has none), for inspection.
  int HealthScore(const std::string& endpoint) const;

  // Combines one bucket (endpoint to sums), updating the health tables: the
  // step the interval task runs for every bucket it hands over.
  PingMetrics processMetrics(const std::map<std::string, PingMetrics>& bucket);

 private:
  MetricsAggregator(std::chrono::nanoseconds sample_interval, MetricsCallback callback,
                    const runtime::Clock& clock);
  PingMetrics& getOrCreateMetrics(const std::string& endpoint);  // under mu_
  runtime::WallTime BucketStart(runtime::WallTime t) const;
  runtime::WallTime FlushCutoff() const;
  void HandOver(runtime::WallTime cutoff);
  Status Loop(runtime::Context ctx, runtime::Context stop);

  runtime::Clock clock_;
  const std::chrono::nanoseconds sampleInterval_;
  const MetricsCallback callback_;

  mutable std::mutex mu_;
  std::map<runtime::WallTime, std::map<std::string, PingMetrics>> metrics_;  // guarded by mu_
  runtime::WallTime lastRttTime_{};                                           // guarded by mu_
  bool isRunning_ = false;                                                    // guarded by mu_
  runtime::CancelFunc stopCh_;                                                // guarded by mu_
  runtime::Context loopEnded_;  // guarded by mu_; done once the interval task has left
  // Buckets before this were handed over: later samples go to this one.
  runtime::WallTime nextOpen_{};  // guarded by mu_

  mutable std::mutex healthMu_;
  std::map<std::string, int> healthScore_;           // guarded by healthMu_
  std::map<std::string, int> flappingEndpoints_;     // guarded by healthMu_
  std::map<std::string, bool> failedLastCheck_;      // guarded by healthMu_

  async::TaskGroup tasks_{"metrics-aggregator"};
};

// MetricsAggregator::New.
inline Expected<std::unique_ptr<MetricsAggregator>> NewMetricsAggregator(
    std::chrono::nanoseconds sample_interval, MetricsCallback callback,
    const runtime::Clock& clock = runtime::RealClock()) {
  return MetricsAggregator::New(sample_interval, std::move(callback), clock);
}

}  // namespace qel::anyping
