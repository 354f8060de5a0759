#include "probes/anyping/selection/metrics_aggregator.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "foundation/log/log.h"
#include "foundation/runtime/select.h"

namespace qel::anyping {

using std::chrono::nanoseconds;

namespace {

// An endpoint is an outlier when its average lag is at least this much above
// the best endpoint's, in percent and in time (both bounds inclusive).
constexpr double kOutlierPercent = 50;
constexpr nanoseconds kOutlierMinDifference = std::chrono::milliseconds(20);
constexpr int kMaxHealthScore = 10;
// Intervals an endpoint counts down after turning bad.
constexpr int kFlappingCountdown = 4;
// Endpoints counting down at once that make an interval keep every endpoint.
constexpr int kFlappingQuorum = 2;

}  // namespace

Expected<std::unique_ptr<MetricsAggregator>> MetricsAggregator::New(
    nanoseconds sample_interval, MetricsCallback callback, const runtime::Clock& clock) {
  if (!callback) return Unexpected("callback is required for metrics aggregator");
  if (sample_interval <= nanoseconds(0)) sample_interval = std::chrono::seconds(1);
  return std::unique_ptr<MetricsAggregator>(
      new MetricsAggregator(sample_interval, std::move(callback), clock));
}

MetricsAggregator::MetricsAggregator(nanoseconds sample_interval, MetricsCallback callback,
                                     const runtime::Clock& clock)
    : clock_(clock), sampleInterval_(sample_interval), callback_(std::move(callback)) {}

MetricsAggregator::~MetricsAggregator() {
  async::StopReport report = tasks_.Stop();
  if (!report.Ok()) {
    log::Warn("metrics aggregator task did not stop in time",
              {{"tasks", static_cast<int64_t>(report.unfinished.size())}});
    // The task uses this aggregator: it must not go before the task ends.
    while (!tasks_.Wait(std::chrono::seconds(1))) {
    }
  }
}

runtime::WallTime MetricsAggregator::BucketStart(runtime::WallTime t) const {
  const nanoseconds since = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch());
  nanoseconds start = since - since % sampleInterval_;
  if (since % sampleInterval_ < nanoseconds(0)) start -= sampleInterval_;  // before 1970
  return runtime::WallTime(std::chrono::duration_cast<runtime::WallTime::duration>(start));
}

PingMetrics& MetricsAggregator::getOrCreateMetrics(const std::string& endpoint) {
  // A sample that comes after its second was handed over (a late callback
  // of a measurement that Stop overtook) goes to the first open second: a
  // second handed over again would reach the store twice.
  return metrics_[std::max(BucketStart(clock_.Now()), nextOpen_)][endpoint];
}

Status MetricsAggregator::AddLag(const std::string& endpoint, nanoseconds lag) {
  std::lock_guard lock(mu_);
  PingMetrics& m = getOrCreateMetrics(endpoint);
  m.LagTotal += lag;
  m.LagCount += 1;
  return Ok();
}

Status MetricsAggregator::AddRTT(const std::string& endpoint, nanoseconds rtt) {
  std::lock_guard lock(mu_);
  PingMetrics& m = getOrCreateMetrics(endpoint);
  m.RttTotal += rtt;
  m.RttCount += 1;
  lastRttTime_ = clock_.Now();
  return Ok();
}

Status MetricsAggregator::AddInterArrival(const std::string& endpoint, nanoseconds d) {
  std::lock_guard lock(mu_);
  PingMetrics& m = getOrCreateMetrics(endpoint);
  m.InterArrivalTotal += d < nanoseconds(0) ? -d : d;
  m.InterArrivalCount += 1;
  return Ok();
}

Status MetricsAggregator::AddLoss(const std::string& endpoint, int64_t count) {
  std::lock_guard lock(mu_);
  getOrCreateMetrics(endpoint).LossCount += count;
  return Ok();
}

runtime::WallTime MetricsAggregator::LastRttTime() const {
  std::lock_guard lock(mu_);
  return lastRttTime_;
}

void MetricsAggregator::ContinueFrom(const MetricsAggregator& previous) {
  runtime::WallTime next;
  {
    std::lock_guard lock(previous.mu_);
    next = previous.nextOpen_;
  }
  std::lock_guard lock(mu_);
  nextOpen_ = std::max(nextOpen_, next);
}

bool MetricsAggregator::CurrentBucketCovered() const {
  const runtime::WallTime start = BucketStart(clock_.Now());
  std::lock_guard lock(mu_);
  return start < nextOpen_ || metrics_.contains(start);
}

Status MetricsAggregator::Start(const runtime::Context& ctx) {
  runtime::Context stop;
  runtime::CancelFunc mark_ended;
  {
    std::lock_guard lock(mu_);
    if (isRunning_) return Unexpected("response metrics handler already running");
    auto [s, close] = runtime::WithCancel(runtime::Background());
    stop = s;
    stopCh_ = close;
    auto [ended, mark] = runtime::WithCancel(runtime::Background());
    loopEnded_ = ended;
    mark_ended = mark;
    isRunning_ = true;
  }
  tasks_.Run(
      "interval",
      [this, ctx, stop, mark_ended]() {
        Status st = Loop(ctx, stop);
        mark_ended();
        return st;
      },
      // Reached only when the task could not start or threw: nobody is
      // left to wait for.
      [mark_ended](const Error& err) {
        mark_ended();
        async::DefaultErrorHandler(err);
      });
  return Ok();
}

Status MetricsAggregator::Stop() {
  runtime::Context loop_ended;
  {
    std::lock_guard lock(mu_);
    if (!isRunning_) return Unexpected("response metrics handler not running");
    stopCh_();
    stopCh_ = nullptr;
    isRunning_ = false;
    loop_ended = loopEnded_;
  }
  // The interval task hands the last buckets over as it leaves; waiting for
  // it means an owner may destroy the aggregator as soon as Stop returns.
  loop_ended.Wait();
  return Ok();
}

runtime::WallTime MetricsAggregator::FlushCutoff() const {
  // The end of the current bucket: every bucket so far, none yet to come.
  return BucketStart(clock_.Now()) + std::chrono::duration_cast<runtime::WallTime::duration>(
                                         sampleInterval_);
}

Status MetricsAggregator::Loop(runtime::Context ctx, runtime::Context stop) {
  runtime::Ticker ticker = clock_.NewTicker(sampleInterval_);
  for (;;) {
    enum { kTick, kStop, kEnd } what = kEnd;
    runtime::Select()
        .Receive(ticker.C(), [&](std::optional<runtime::WallTime>) { what = kTick; })
        .Done(stop, [&] { what = kStop; })
        .Done(ctx, [&] { what = kEnd; })
        .Done(tasks_.Context(), [&] { what = kEnd; })
        .Wait();
    switch (what) {
      case kTick:
        HandOver(BucketStart(clock_.Now()));
        break;
      case kStop:
        HandOver(FlushCutoff());
        return Ok();
      case kEnd:
        return Ok();
    }
  }
}

void MetricsAggregator::HandOver(runtime::WallTime cutoff) {
  std::vector<std::pair<runtime::WallTime, std::map<std::string, PingMetrics>>> ready;
  {
    std::lock_guard lock(mu_);
    nextOpen_ = std::max(nextOpen_, cutoff);
    auto end = metrics_.lower_bound(cutoff);
    for (auto it = metrics_.begin(); it != end; ++it) ready.emplace_back(it->first, std::move(it->second));
    metrics_.erase(metrics_.begin(), end);
  }
  for (const auto& [start, bucket] : ready) callback_(start, processMetrics(bucket));
}

PingMetrics MetricsAggregator::processMetrics(const std::map<std::string, PingMetrics>& bucket) {
  std::lock_guard lock(healthMu_);
  nanoseconds best = nanoseconds::max();
  int flapping = 0;
  bool any = false;
  for (const auto& [name, m] : bucket) {
    if (m.LagCount == 0) continue;
    any = true;
    best = std::min(best, m.LagTotal / m.LagCount);
    auto f = flappingEndpoints_.find(name);
    if (f != flappingEndpoints_.end() && f->second > 0) ++flapping;
  }
  PingMetrics out;
  if (!any || best <= nanoseconds(0)) return out;

  for (const auto& [name, m] : bucket) {
    if (m.LagCount == 0) continue;  // no lag: takes no part, health unchanged
    const nanoseconds avg = m.LagTotal / m.LagCount;
    const nanoseconds diff = avg - best;
    const bool outlier =
        static_cast<double>(diff.count()) / static_cast<double>(best.count()) * 100 >=
            kOutlierPercent &&
        diff >= kOutlierMinDifference;
    bool& failed_last = failedLastCheck_[name];
    if (!outlier || flapping >= kFlappingQuorum) {
      out.LagTotal += m.LagTotal;
      out.LagCount += m.LagCount;
      out.RttTotal += m.RttTotal;
      out.RttCount += m.RttCount;
      out.LossCount += m.LossCount;
      // Inter-arrival spans the interval before, when it was an outlier.
      if (!failed_last) {
        out.InterArrivalTotal += m.InterArrivalTotal;
        out.InterArrivalCount += m.InterArrivalCount;
      }
    }
    int& score = healthScore_[name];
    int& countdown = flappingEndpoints_[name];
    if (!outlier) {
      score = std::max(score - 1, 0);
      failed_last = false;
      if (countdown > 0) --countdown;
    } else {
      score = std::min(score + 1, kMaxHealthScore);
      if (failed_last) {
        if (countdown > 0) --countdown;
      } else {
        countdown = kFlappingCountdown;
      }
      failed_last = true;
    }
  }
  return out;
}

bool MetricsAggregator::EndpointIsHealthy(const std::string& endpoint) const {
  std::lock_guard lock(healthMu_);
  auto it = healthScore_.find(endpoint);
  return it == healthScore_.end() || it->second < kMaxHealthScore;
}

std::string MetricsAggregator::BestEndpoint() const {
  std::lock_guard lock(healthMu_);
  std::string best;
  int lowest = std::numeric_limits<int>::max();
  // The map is in byte order: the first of equal lowest scores wins.
  for (const auto& [name, score] : healthScore_) {
    if (score < lowest) {
      lowest = score;
      best = name;
    }
  }
  return best;
}

void MetricsAggregator::ResetHealth() {
  std::lock_guard lock(healthMu_);
  healthScore_.clear();
  flappingEndpoints_.clear();
}

int MetricsAggregator::HealthScore(const std::string& endpoint) const {
  std::lock_guard lock(healthMu_);
  auto it = healthScore_.find(endpoint);
  return it == healthScore_.end() ? 0 : it->second;
}

}  // namespace qel::anyping
