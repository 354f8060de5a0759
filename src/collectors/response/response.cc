/*
 * Turns trigger events into generations of two monitors, one per hop, and builds the probing
 * components they use. Configure assembles a complete Probes set aside and swaps it in under mu_;
 * StartMonitors takes one snapshot of that set and runs both monitors on it as tasks. RunLagMeter
 * runs a meter whose callbacks feed an aggregator, and the aggregators' one-second buckets go on
 * to the tracker and the store. A set must be in place before monitors can start, and a generation
 * must be cancelled before WaitForMonitors, which otherwise blocks until the monitors end by
 * themselves.
 */
#include "collectors/response/response.h"

#include <atomic>
#include <utility>

#include "collectors/options.h"
#include "collectors/response/bucket_measure.h"
#include "collectors/response/probes.h"
#include "collectors/trigger_event.h"
#include "foundation/log/log.h"
#include "probes/anyping/pinger.h"

namespace qel::collectors::response {

using namespace std::chrono_literals;

const Error kNoIntermediateHop("no intermediate hop to qel endpoint");

namespace {

constexpr auto kMaxCapRetention = 3s;
constexpr int kDebounceCount = 2;
constexpr int kLossWindow = 100;

// The window is raised to at least 1 before the cast: 0 becomes 1, and a negative setting cannot
// turn into a huge size_t.
std::shared_ptr<anyping::LagMeter> NewMeter(const config::LagConfig& lag,
                                            std::chrono::nanoseconds offset,
                                            const runtime::Clock& clock) {
  auto meter = anyping::NewLagMeter(lag.PingTimeout.value(), lag.ResendMultiplier,
                                    static_cast<size_t>(std::max<int64_t>(lag.HighWaterWindowSize, 1)),
                                    clock);
  meter->SetStartOffset(offset);
  return meter;
}

// Gives zero to two entries, in meter order: a meter that is already destroyed or has no pinger
// info is left out.
std::vector<datasets::PingerInfo> PingerInfos(
    const std::array<std::weak_ptr<anyping::LagMeter>, 2>& meters) {
  std::vector<datasets::PingerInfo> out;
  for (const auto& weak : meters) {
    auto meter = weak.lock();
    if (!meter) continue;
    if (auto info = meter->PingerInfo()) {
      out.push_back({info->Protocol, info->Address, info->IPVersion});
    }
  }
  return out;
}

}  // namespace

Status StartLagMeasureOngoing(const runtime::Context& ctx, std::string_view hop,
                              std::chrono::nanoseconds interval, anyping::LagMeter& meter,
                              const std::shared_ptr<anyping::MetricsAggregator>& aggregator,
                              bool measure_now) {
  log::Debug("starting lag measure ongoing", {{"hopType", hop}});
  if (!meter.HasPinger()) return Unexpected("lag meter pinger is nil");
  // Copied once, so results of this run stay under the same URL even if the meter is given another
  // pinger later.
  const std::string url = meter.URL();
  // The previous RTT of this run, exchanged atomically by callbacks that run
  // concurrently.
  auto previous = std::make_shared<std::atomic<int64_t>>(0);
  anyping::LagCallbacks callbacks =
      anyping::LagCallbacks()
          .WithLagEnd([aggregator, url](const anyping::LagResult& r) {
            (void)aggregator->AddLag(url, r.Lag);
          })
          .WithPingRecv([aggregator, url, previous](std::chrono::nanoseconds rtt) {
            (void)aggregator->AddRTT(url, rtt);
            // Zero means no earlier RTT, so the first ping adds no change. RTTs of 20, 26 and 23
            // ms file nothing, then +6 ms, then -3 ms; the sign is kept.
            const int64_t p = previous->exchange(rtt.count());
            if (p != 0) (void)aggregator->AddInterArrival(url, rtt - std::chrono::nanoseconds(p));
          })
          .WithPingLost([aggregator, url](std::chrono::nanoseconds) {
            (void)aggregator->AddLoss(url, 1);
          });
  // Set before any measurement starts, so that the immediate one below reports to this aggregator
  // too.
  meter.SetCallbacks(std::move(callbacks));
  if (measure_now) meter.StartMeasurement(ctx);
  return meter.Start(ctx, interval);
}

Response::Response(qelstore::MeasureIntake* store, hardware::Hardware hal,
                   ResponseSettings settings)
    : store_(store), hal_(std::move(hal)), settings_(std::move(settings)),
      clock_(settings_.clock) {}

// Tasks capture this, so they must be joined while the members still exist. Stopping the group
// also ends its context, which cancels the running monitors through the callback registered in
// StartMonitors.
Response::~Response() { tasks_.StopAndWait(); }

// Nothing visible changes until the swap at the end, so the early returns leave the previous set
// in use. Monitors that are already running keep their own reference to the old set.
Status Response::Configure(const Value& options) {
  log::Debug("configuring response collector");
  const auto* typed = OptionsAs<config::ResponseCollectorConfig>(options);
  if (typed == nullptr) {
    log::Error("response config invalid", {{"type", std::string(options.TypeName())}});
    return Unexpected("invalid config type");
  }
  auto p = std::make_shared<Probes>();
  p->config = *typed;
  log::Debug("creating pinger with auto protocol");
  p->discovery_pinger = hopping::NewPinger("udp");
  p->pinned_interface = hal_.Network ? hal_.PinnedInterface() : std::string();

  auto& internet = p->config.Internet;
  if (!internet.EnableICMP) {
    std::erase_if(internet.PingerURLs,
                  [](const std::string& u) { return u.starts_with("icmp://"); });
  }

  std::optional<Error> pool_error;
  {
    std::vector<anyping::Option> pinger_options = {
        anyping::WithPingInterval(internet.Lag.PingInterval.value()),
        anyping::WithMaxTimeout(internet.Lag.PingTimeout.value()),
        anyping::WithAdditionalRootCAs(settings_.additional_roots ? settings_.additional_roots()
                                                                  : nullptr),
        anyping::WithInterfaceName(p->pinned_interface),
    };
    auto pool = settings_.new_pinger_pool
                    ? settings_.new_pinger_pool(internet.PingerURLs, std::move(pinger_options), clock_)
                    : anyping::NewPingerPool(internet.PingerURLs, std::move(pinger_options), clock_);
    if (pool) {
      p->pool = *pool;
    } else {
      log::Error("failed to create response pinger pool", {{"error", pool.error()}});
      // Kept for the end instead of returned here, so that the first hop still gets its new
      // components when only the internet pool fails.
      pool_error = pool.error();
    }
  }

  p->first_hop_reliability = methodology::NewReliability(
      kDebounceCount, static_cast<int>(p->config.FirstHop.Lag.HighWaterWindowSize), kLossWindow);
  p->internet_reliability = methodology::NewReliability(
      kDebounceCount, static_cast<int>(internet.Lag.HighWaterWindowSize), kLossWindow);

  p->first_hop_meter = NewMeter(p->config.FirstHop.Lag, 10ms, clock_);
  // The two meters get different start offsets, 10 and 20 ms into the second, so their aligned
  // measurements do not begin at the same instant.
  p->internet_meters = {NewMeter(internet.Lag, 10ms, clock_), NewMeter(internet.Lag, 20ms, clock_)};

  qelstore::MeasureIntake* store = store_;
  // The callbacks below capture these pointers one by one rather than p. Capturing p would make
  // the set own a callback that owns the set, and it would never be freed.
  auto first_hop_reliability = p->first_hop_reliability;
  auto internet_reliability = p->internet_reliability;
  p->tracker = std::make_shared<CappedLagTracker>(
      [store, first_hop_reliability](runtime::WallTime, const anyping::PingMetrics& m) {
        SaveMetrics(*store, *first_hop_reliability, kHopFirstHop, m, {});
      },
      kMaxCapRetention);
  auto tracker = p->tracker;

  // First-hop buckets do not go straight to the store: they enter the tracker as primary values,
  // and its callback above saves what it hands out.
  auto first_hop_aggregator = anyping::NewMetricsAggregator(
      1s, [tracker](runtime::WallTime t, const anyping::PingMetrics& m) { tracker->AddPrimary(t, m); },
      clock_);
  if (!first_hop_aggregator) return Unexpected(first_hop_aggregator.error());
  p->first_hop_aggregator = std::move(*first_hop_aggregator);

  // Weak: the meters hold the aggregator through their callbacks.
  std::array<std::weak_ptr<anyping::LagMeter>, 2> meters = {p->internet_meters[0],
                                                            p->internet_meters[1]};
  auto internet_aggregator = anyping::NewMetricsAggregator(
      1s,
      [tracker, store, internet_reliability, meters](runtime::WallTime t,
                                                     const anyping::PingMetrics& m) {
        // The internet bucket serves twice: as the cap for the first hop's bucket and as a measure
        // of its own, saved with the pingers the meters hold at that moment.
        tracker->AddCap(t, m);
        SaveMetrics(*store, *internet_reliability, kHopInternet, m, PingerInfos(meters));
      },
      clock_);
  if (!internet_aggregator) return Unexpected(internet_aggregator.error());
  p->internet_aggregator = std::move(*internet_aggregator);

  {
    std::lock_guard lock(mu_);
    // The new aggregators carry on where the old ones stopped, so that no
    // second reaches the store twice across new options.
    if (probes_) {
      p->first_hop_aggregator->ContinueFrom(*probes_->first_hop_aggregator);
      p->internet_aggregator->ContinueFrom(*probes_->internet_aggregator);
    }
    probes_ = std::move(p);
  }
  // Reported only after the swap: the caller sees a failure although the new set, without a pool,
  // is already in place.
  if (pool_error) return Unexpected(*pool_error);
  return Ok();
}

Status Response::Collect(const runtime::Context& ctx, runtime::Chan<events::Event> triggers,
                         std::shared_ptr<Output> output) {
  auto [generation, cancel] = runtime::WithCancel(ctx);
  {
    std::lock_guard lock(mu_);
    output_ = std::move(output);
  }
  log::Debug("starting response collector");
  // The replacement derives from ctx, so it still ends with the collector. StartMonitors is not
  // called here; each trigger decides that for itself.
  auto renew = [&] {
    cancel();
    std::tie(generation, cancel) = runtime::WithCancel(ctx);
  };
  for (;;) {
    auto next = triggers.Receive(ctx);
    // A failed receive and an empty one are treated alike: both end the collector without an
    // error.
    if (!next || !*next) {
      // Not waiting for the monitors: they end with the context, and the
      // collector's group joins them when it goes.
      cancel();
      return Ok();
    }
    const events::Event& event = **next;
    log::Debug("received response event", {{"event", event.Key}});
    if (event.Key == "stop") {
      // Renewing instead of only cancelling leaves a live context behind, which a later publicIP
      // trigger needs for its lookup.
      renew();
    } else if (event.Key == "refresh") {
      renew();
      // No explicit wait is needed here, because StartMonitors first waits for the generation that
      // was just cancelled.
      StartMonitors(generation);
    } else if (event.Key == "publicIP") {
      RefreshPublicIP(generation);
    } else if (event.Key == "options.changed") {
      renew();
      // The replaced components must not change under monitors that still
      // use them: the old generation ends first.
      WaitForMonitors();
      // Other kinds of trigger under this key, or one without data, skip Configure and simply
      // restart the monitors on the current set.
      if (KindOf(event) == TriggerKind::kBusEvent) {
        if (auto data = OriginatingData(event)) {
          // A failure is logged and the monitors start anyway: on the old set after a wrong type,
          // or on the new set without a pool after a pool error.
          if (Status st = Configure(*data); !st) {
            log::Error("error changing options", {{"err", st.error()}});
          }
        }
      }
      StartMonitors(generation);
    }
  }
}

ConnectionStatus Response::FirstHopStatus() const {
  std::lock_guard lock(mu_);
  return first_hop_status_;
}

ConnectionStatus Response::InternetStatus() const {
  std::lock_guard lock(mu_);
  return internet_status_;
}

std::string Response::PublicIP() const {
  std::lock_guard lock(mu_);
  return public_ip_;
}

config::ResponseCollectorConfig Response::Config() const {
  std::lock_guard lock(mu_);
  return probes_ ? probes_->config : config::ResponseCollectorConfig{};
}

bool Response::HasPingerPool() const {
  std::lock_guard lock(mu_);
  return probes_ && probes_->pool;
}

std::shared_ptr<Response::Probes> Response::CurrentProbes() const {
  std::lock_guard lock(mu_);
  return probes_;
}

// The sink is called after mu_ is released, so it may use the status readers without deadlock; the
// local reference keeps it alive meanwhile. Before Collect has set an output, the event is
// dropped.
void Response::Publish(std::string_view key, const std::string& data) {
  std::shared_ptr<Output> output;
  {
    std::lock_guard lock(mu_);
    output = output_;
  }
  if (output) output->Event(key, Value(data));
}

// The second value tells whether the first is known. A stored type of "None" gives {false, true},
// any other string {true, true}, and a failed read, a missing value or a type that is not a string
// {false, false}.
std::pair<bool, bool> Response::IsNetworkInterfaceConnected() const {
  const std::string key = "network_interface";
  auto values = store_->Discrete(std::span<const std::string>(&key, 1));
  if (!values) {
    log::Error("Failed to get network interface", {{"error", values.error()}});
    return {false, false};
  }
  if (values->empty() || !values->front().Value) return {false, false};
  const Value v = values->front().Value->Value();
  const Value* type = v.Find("type");
  if (type == nullptr || !type->IsString()) return {false, false};
  return {type->AsString() != "None", true};
}

bool Response::SleepWithContext(const runtime::Context& ctx, std::chrono::nanoseconds d) const {
  return clock_.Sleep(ctx, d).has_value();
}

// Before the first generation the done contexts are absent, hence the started_ check. Calling it
// again after the monitors have ended returns at once, as happens when options.changed waits and
// StartMonitors then waits too.
void Response::WaitForMonitors() {
  if (!started_) return;
  first_hop_done_.Wait();
  internet_done_.Wait();
}

void Response::StartMonitors(const runtime::Context& ctx) {
  WaitForMonitors();
  // One snapshot for both monitors: a later Configure replaces probes_ but not the set this
  // generation works with.
  std::shared_ptr<Probes> p = CurrentProbes();
  if (!p) {
    log::Error("response collector is not configured, not starting monitors");
    return;
  }
  // Derived from the background context on purpose. Derived from ctx, the signals would fire on
  // cancellation, while the monitors were still winding down.
  auto [first_hop_done, first_hop_close] = runtime::WithCancel(runtime::Background());
  auto [internet_done, internet_close] = runtime::WithCancel(runtime::Background());
  first_hop_done_ = first_hop_done;
  internet_done_ = internet_done;
  started_ = true;
  // Closes the done signal however the task ends (a refused Run included:
  // the handler then runs on this thread).
  // Made in place and never copied: a copy (a temporary handed to
  // make_shared) would close the signal as it goes, long before the
  // monitor ends, and the next generation would not wait for it.
  struct Closer {
    explicit Closer(runtime::CancelFunc c) : close(std::move(c)) {}
    Closer(const Closer&) = delete;
    Closer& operator=(const Closer&) = delete;
    ~Closer() { close(); }
    runtime::CancelFunc close;
  };
  auto first_hop_closer = std::make_shared<Closer>(first_hop_close);
  auto internet_closer = std::make_shared<Closer>(internet_close);
  // The monitors (and the meters they run) also end when the collector's
  // group is stopped, whatever became of Collect's context.
  auto [monitors, end_monitors] = runtime::WithCancel(ctx);
  // The registration is shared so that the last monitor to end can remove it; otherwise callbacks
  // of finished generations would pile up on the group's context.
  auto registration = std::make_shared<runtime::CallbackRegistration>(
      tasks_.Context().OnDone(end_monitors));
  auto ended = std::make_shared<std::atomic<int>>(0);
  auto unregister = [registration, ended, end_monitors] {
    // fetch_add returns the count before the addition: 0 for the first monitor to end, 1 for the
    // second. Only the second cleans up, so one monitor ending early does not cancel the other.
    if (ended->fetch_add(1) == 1) {
      registration->Remove();
      end_monitors();
    }
  };
  tasks_.Run("first-hop-monitor", [this, monitors, p, first_hop_closer, unregister]() mutable -> Status {
    // Declared before the lock and so destroyed after it: the done signal cannot fire while this
    // task still holds the mutex.
    auto closer = std::move(first_hop_closer);
    std::lock_guard lock(first_hop_mu_);
    Status st = MonitorFirstHop(monitors, p);
    unregister();
    return st;
  });
  tasks_.Run("internet-monitor", [this, monitors, p, internet_closer, unregister]() mutable -> Status {
    auto closer = std::move(internet_closer);
    std::lock_guard lock(internet_mu_);
    Status st = MonitorInternet(monitors, p);
    unregister();
    return st;
  });
}

void Response::RunLagMeter(const runtime::Context& ctx, std::string_view hop,
                           std::chrono::nanoseconds interval,
                           std::shared_ptr<anyping::LagMeter> meter,
                           std::shared_ptr<anyping::MetricsAggregator> aggregator) {
  // Reduced to a bool before the task starts, because the string_view may not outlive this call
  // while the task runs on.
  const bool first_hop = hop == kHopFirstHop;
  tasks_.Run(first_hop ? "first-hop-lag" : "internet-lag",
             [ctx, first_hop, interval, meter, aggregator, clock = clock_]() -> Status {
               // An aligned meter started past its point in the second
               // measures first in the next second. When nothing has
               // measured this second yet (a new generation that took a
               // while to choose its targets), it measures at once too, so
               // that the second reaches the store like every other.
               const auto now = clock.Now().time_since_epoch();
               const auto offset = meter->StartOffset();
               // With an offset of 10 ms, a start at 400 ms into the second measures at once if
               // the current bucket is still uncovered, while a start at 4 ms waits for its
               // regular point at 10 ms.
               const bool measure_now =
                   offset > std::chrono::nanoseconds(0) &&
                   now - std::chrono::floor<std::chrono::seconds>(now) >= offset &&
                   !aggregator->CurrentBucketCovered();
               Status st = StartLagMeasureOngoing(ctx, first_hop ? kHopFirstHop : kHopInternet,
                                                  interval, *meter, aggregator, measure_now);
               if (!st) {
                 log::Error(first_hop ? "error measuring first hop lag"
                                      : "error measuring internet lag",
                            {{"error", st.error()}});
               }
               log::Debug(first_hop ? "first hop lag meter stopped" : "internet lag measure stopped");
               // Errors end here in the log; the group sees success whichever way the meter
               // stopped.
               return Ok();
             });
}

}  // namespace qel::collectors::response
