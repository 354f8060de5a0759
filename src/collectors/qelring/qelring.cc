/*
 * Measures devices on the local network for a limited time, driven by triggers. Collect turns each
 * trigger into a start, a stop or new options; a start widens discovery and hands Run to the task
 * group, where one loop alternates between refreshing the target list and measuring the current
 * target. mu_ guards the targets, the index, the options and the two handles with which
 * StopMeasurement cancels a task and waits for it. The discovery configuration saved at the start
 * is put back before that wait ends, so a following start saves the original and not the widened
 * one.
 */
#include "collectors/qelring/qelring.h"

#include <mutex>
#include <utility>

#include "collectors/duration_from.h"
#include "collectors/options.h"
#include "collectors/trigger_event.h"
#include "foundation/log/log.h"
#include "foundation/runtime/select.h"
#include "probes/anyping/lag/lag_meter.h"
#include "probes/anyping/pingers/pinger_factory.h"

namespace qel::collectors {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Drops fractions of a microsecond, so 1,999 ns gives 1. The result has 32 bits, which hold a
// little over 71 minutes.
uint32_t Micros(nanoseconds d) {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

}  // namespace

config::QelringCollectorConfig DefaultQelringConfig() {
  config::QelringCollectorConfig c;
  c.DiscoveryInterval = 30s;
  c.EmptyDiscoveryInterval = 3s;
  c.MeasureDuration = 5s;
  c.Lag.HighWaterWindowSize = 5;
  c.Lag.PingInterval = 500ms;
  c.Lag.PingTimeout = 5s;
  c.Lag.ResendMultiplier = 1.5;
  return c;
}

// Durations are whole nanoseconds, so "below 1 ns" rejects exactly zero and negative values. Run
// and MeasureQelring use these values for their timers and the lag meter without checking them
// again.
Status ValidateQelringCollectorConfig(const config::QelringCollectorConfig& c) {
  if (c.DiscoveryInterval.value() < 1ns) return Unexpected("qelring discovery_interval must be > 0");
  if (c.EmptyDiscoveryInterval.value() < 1ns) {
    return Unexpected("qelring empty_discovery_interval must be > 0");
  }
  if (c.MeasureDuration.value() < 1ns) return Unexpected("qelring measure_duration must be > 0");
  if (c.Lag.HighWaterWindowSize < 1) {
    return Unexpected("qelring lag.highwater_window_size must be > 0");
  }
  if (c.Lag.PingInterval.value() < 1ns) return Unexpected("qelring lag.ping_interval must be > 0");
  if (c.Lag.PingTimeout.value() < 1ns) return Unexpected("qelring lag.ping_timeout must be > 0");
  // Written as a negation so that NaN, for which every ordered comparison is false, is rejected as
  // well.
  if (!(c.Lag.ResendMultiplier > 0)) return Unexpected("qelring lag.resend_multiplier must be > 0");
  return Ok();
}

datasets::ResponsivenessMeasures QelringMeasure(const anyping::Stats& stats) {
  datasets::ResponsivenessMeasures m;
  auto received = stats.Rtt.Received();
  m.RTTCount = static_cast<uint32_t>(received.size());
  m.PacketLossCount = static_cast<uint32_t>(stats.Rtt.Lost());
  m.RTT = Micros(stats.Rtt.Avg());
  m.InterpacketArrival = Micros(stats.Rtt.Jitter());
  m.Lag = Micros(stats.Lag.Avg());
  m.LagCount = static_cast<uint32_t>(stats.Lag.Received().size());
  return m;
}

std::string QelringLabel(const discovery::Service& service) {
  std::string kind = discovery::ServiceTypeName(service.Type);
  return service.Name + " (" + (kind.empty() ? "unknown" : kind) + ")";
}

// The defaults are in place from construction, so a measurement can run before Configure was ever
// called.
Qelring::Qelring(std::shared_ptr<discovery::ServiceDiscovery> sd,
                 std::shared_ptr<qelstore::MeasureIntake> store, runtime::Clock clock)
    : sd_(std::move(sd)),
      store_(std::move(store)),
      clock_(std::move(clock)),
      config_(DefaultQelringConfig()) {}

// StopMeasurement waits until the task has closed its done channel, which is the last step of
// finish but not the end of the task; StopAndWait covers what remains, while the members are still
// alive.
Qelring::~Qelring() {
  StopMeasurement();
  measurements_.StopAndWait();
}

Status Qelring::Configure(const Value& options) {
  const auto* c = OptionsAs<config::QelringCollectorConfig>(options);
  if (c == nullptr) {
    log::Error("qelring config invalid", {log::Attr("type", options.TypeName())});
    return Unexpected("invalid config type");
  }
  if (auto st = ValidateQelringCollectorConfig(*c); !st) {
    log::Error("qelring config invalid",
               {log::Attr("type", options.TypeName()), log::Attr("error", st.error())});
    return st;
  }
  // The lock is taken only after validation, so rejected options leave the previous ones in force
  // and readers see either the old record or the new one, never a mix.
  std::unique_lock lock(mu_);
  config_ = *c;
  return Ok();
}

config::QelringCollectorConfig Qelring::GetConfig() const {
  std::shared_lock lock(mu_);
  return config_;
}

bool Qelring::Measuring() const { return measuring_.load(); }

Status Qelring::Collect(const runtime::Context& ctx, runtime::Chan<events::Event> triggers,
                        std::shared_ptr<Output> /*output*/) {
  if (!sd_) return Unexpected("qelring collector requires service discovery");
  if (!store_) return Unexpected("qelring collector requires qel store");
  for (;;) {
    auto received = triggers.Receive(ctx);
    // A failed receive, as when ctx ends, and an empty result both end the loop.
    if (!received || !received->has_value()) break;
    const events::Event& event = **received;
    if (event.Key == "measure") {
      auto duration = DurationFromEvent(event);
      if (!duration) {
        log::Error("invalid qelring measure trigger", {log::Attr("error", duration.error())});
      } else if (auto st = StartMeasurement(ctx, *duration); !st) {
        log::Error("failed to start qelring measurement", {log::Attr("error", st.error())});
      }
    } else if (event.Key == "options.changed") {
      // A trigger without originating data is ignored, and options that fail validation are logged
      // while the loop goes on with the old ones.
      if (auto data = OriginatingData(event)) {
        if (auto st = Configure(*data); !st) {
          log::Error("error changing qelring options", {log::Attr("error", st.error())});
        }
      }
    } else if (event.Key == "stop") {
      StopMeasurement();
    }
  }
  // The end of ctx also cancels a running measurement, but only this call waits until its task has
  // restored discovery.
  StopMeasurement();
  return Ok();
}

// Checks the duration before anything else, so a bad request leaves a running measurement
// untouched. A good one replaces it, even if starting the new one then fails.
Status Qelring::StartMeasurement(const runtime::Context& ctx, nanoseconds duration) {
  if (duration <= 0ns) return Unexpected("qelring measurement duration must be > 0");
  // Must come before Config() is read: with the old measurement still running, the saved
  // configuration would be the widened one, and restoring it would leave discovery browsing
  // everything.
  StopMeasurement();

  // Measuring from the moment discovery is widened until it is restored.
  measuring_.store(true);
  discovery::ServiceDiscoveryConfiguration saved = sd_->Config();
  if (auto st = sd_->UpdateConfig(saved.PublishPort, saved.PublishOverrides, saved.MeasureServer,
                                  discovery::kBrowseAll, saved.BrowseCallback);
      !st) {
    measuring_.store(false);
    return st;
  }
  if (!sd_->Started()) {
    // Undoes the widening when discovery can't start. The caller gets the start error; an error of
    // the undo is only logged.
    if (auto st = sd_->Start(); !st) {
      if (auto restored = sd_->UpdateConfig(saved.PublishPort, saved.PublishOverrides,
                                            saved.MeasureServer, saved.BrowseTypes,
                                            saved.BrowseCallback);
          !restored) {
        log::Error("failed to restore service discovery after qelring start failure",
                   {log::Attr("error", restored.error()), log::Attr("start_error", st.error())});
      }
      measuring_.store(false);
      return st;
    }
  }

  auto [timed, cancel] = runtime::WithTimeout(ctx, duration, clock_);
  // No value is ever sent on this channel; closing it is the signal, and it also releases a
  // StopMeasurement that comes after the end.
  runtime::Chan<bool> done(0);
  {
    // Both handles are stored before the task is launched, so a stop can reach it from its first
    // moment.
    std::unique_lock lock(mu_);
    active_cancel_ = cancel;
    active_done_ = done;
  }
  // The order matters: done closes last, so whoever waits on it finds discovery restored and
  // Measuring() false.
  auto finish = [this, saved, cancel = cancel, done] {
    RestoreDiscovery(saved);
    cancel();
    measuring_.store(false);
    done.Close();
  };
  // Both the normal path and the error handler run finish; without it done would stay open and
  // StopMeasurement would block.
  measurements_.Run("measurement", [this, timed = timed, finish] {
    Run(timed);
    finish();
    return Ok();
  }, [finish](const Error& err) {
    async::DefaultErrorHandler(err);
    finish();
  });
  return Ok();
}

// Does nothing when no handles are stored. After a measurement that ran out by itself the handles
// are still there; cancelling again and receiving from the closed channel then return at once, and
// the handles are cleared.
void Qelring::StopMeasurement() {
  runtime::CancelFunc cancel;
  std::optional<runtime::Chan<bool>> done;
  {
    // The handles are copied so that the lock is released before the wait: the measurement task
    // takes mu_ itself, in DiscoverQelrings for example, and would deadlock with a waiter that
    // held it.
    std::shared_lock lock(mu_);
    if (!active_cancel_ || !active_done_) return;
    cancel = active_cancel_;
    done = active_done_;
  }
  cancel();
  (void)done->Receive();
  std::unique_lock lock(mu_);
  active_cancel_ = nullptr;
  active_done_.reset();
}

void Qelring::RestoreDiscovery(const discovery::ServiceDiscoveryConfiguration& saved) {
  if (auto st = sd_->UpdateConfig(saved.PublishPort, saved.PublishOverrides, saved.MeasureServer,
                                  saved.BrowseTypes, saved.BrowseCallback);
      !st) {
    log::Error("failed to restore service discovery after qelring measurement",
               {log::Attr("error", st.error())});
    return;
  }
  // Discovery is started again only if the saved configuration publishes or browses something;
  // with port 0 and no browse types there is nothing to start it for.
  if ((saved.PublishPort != 0 || saved.BrowseTypes != 0) && !sd_->Started()) {
    if (auto st = sd_->Start(); !st) {
      log::Error("failed to restart restored service discovery after qelring measurement",
                 {log::Attr("error", st.error())});
    }
  }
}

// Handles discovery and measuring in one loop, so the target list doesn't change during a
// measurement; a discovery timer that fires meanwhile is served afterwards. The first discovery
// runs at once, the first measurement one measure duration later, after 5 s by default.
void Qelring::Run(const runtime::Context& ctx) {
  runtime::Ticker ticker = clock_.NewTicker(GetConfig().MeasureDuration.value());
  DiscoverQelrings();
  runtime::Timer timer = clock_.NewTimer(NextDiscoveryInterval());
  for (bool running = true; running;) {
    runtime::Select()
        .Receive(ticker.C(), [&](std::optional<runtime::WallTime>) {
          RecordCurrentQelring(ctx);
          MoveToNext();
          // The next target one measure duration after this one ended.
          ticker.Reset(GetConfig().MeasureDuration.value());
        })
        .Receive(timer.C(), [&](std::optional<runtime::WallTime>) {
          DiscoverQelrings();
          // The timer is set anew each time because the interval depends on what was just found:
          // by default 30 s with targets, 3 s without.
          timer.Reset(NextDiscoveryInterval());
        })
        .Done(ctx, [&] { running = false; })
        .Wait();
  }
  log::Info("qelring collector stopped");
  timer.Stop();
  ticker.Stop();
}

nanoseconds Qelring::NextDiscoveryInterval() const {
  std::shared_lock lock(mu_);
  return qelrings_.empty() ? config_.EmptyDiscoveryInterval.value()
                           : config_.DiscoveryInterval.value();
}

void Qelring::DiscoverQelrings() {
  // The table is fetched before mu_ is taken, so the lock isn't held during the call into
  // discovery.
  discovery::ServiceTable table = sd_->GetLocalServices(discovery::kBrowseAllButSensors);
  log::Debug("discovering qelring devices", {log::Attr("count", table.size())});
  std::unique_lock lock(mu_);
  qelrings_.clear();
  for (auto& [key, service] : table) qelrings_.push_back(std::move(service));
  if (!qelrings_.empty()) {
    // The position survives a refresh if it still fits, so the round goes on instead of starting
    // over. With position 3 and only 2 services left it returns to 0. It is an index, not a
    // device, so it may now point at another one.
    if (current_ >= qelrings_.size()) current_ = 0;
    log::Debug("discovered qelring devices", {log::Attr("count", qelrings_.size())});
  } else {
    log::Debug("no qelring devices discovered");
  }
}

void Qelring::MoveToNext() {
  std::unique_lock lock(mu_);
  // Wraps at the end: with 3 targets, position 2 is followed by 0. The empty check avoids a modulo
  // by zero.
  if (!qelrings_.empty()) current_ = (current_ + 1) % qelrings_.size();
}

// Failures are only logged, and Run moves on afterwards in either case, so an unreachable device
// doesn't hold up the others.
void Qelring::RecordCurrentQelring(const runtime::Context& ctx) {
  std::optional<discovery::Service> target;
  {
    std::shared_lock lock(mu_);
    // Copied out so that the lock is free during the measurement; with an empty list the test
    // fails and target stays empty.
    if (current_ < qelrings_.size()) target = qelrings_[current_];
  }
  if (!target) {
    log::Debug("no qelring devices to ping");
    return;
  }
  std::string label = QelringLabel(*target);
  auto m = MeasureQelring(ctx, *target);
  if (!m) {
    log::Error("failed to ping qelring device",
               {log::Attr("hostname", label), log::Attr("error", m.error())});
    return;
  }
  log::Debug("measured qelring device", {log::Attr("hostname", label)});
  if (auto st = store_->RecordQelringResponsiveness(label, *m); !st) {
    log::Error("failed to record qelring responsiveness",
               {log::Attr("hostname", label), log::Attr("error", st.error())});
  }
}

Expected<datasets::ResponsivenessMeasures> Qelring::MeasureQelring(
    const runtime::Context& ctx, const discovery::Service& target) {
  auto address = target.BestAddress();
  if (!address) return Unexpected("no valid address for qelring device");
  // One snapshot serves the whole measurement; options changed meanwhile apply from the next
  // target on.
  config::QelringCollectorConfig c = GetConfig();
  std::string text = address->String();
  log::Debug("pinging qelring device",
             {log::Attr("hostname", QelringLabel(target)), log::Attr("address", text)});
  auto pinger = anyping::NewPinger("icmp", text);
  if (!pinger) return Unexpected(pinger.error());

  // Shared with the callbacks, so the statistics outlive this function if a callback still holds
  // them.
  auto stats = std::make_shared<anyping::Stats>();
  anyping::LagMeter meter(c.Lag.PingTimeout.value(), c.Lag.ResendMultiplier,
                          static_cast<size_t>(c.Lag.HighWaterWindowSize), clock_);
  meter.SetPinger(*pinger);
  meter.SetCallbacks(anyping::LagCallbacks()
                         .WithLagEnd([stats](const anyping::LagResult& r) {
                           // Lags of 0 are left out, so they neither lower the mean nor add to
                           // LagCount.
                           if (r.Lag > 0ns) stats->Lag.Add(r.Lag);
                         })
                         .WithPingRecv([stats](nanoseconds rtt) { stats->Rtt.Add(rtt); })
                         .WithPingLost([stats](nanoseconds) { stats->Rtt.AddLost(); }));
  // The measure duration ends the meter's loop (its deadline); lag
  // measurements still in flight then are not waited for.
  auto [timed, cancel] = runtime::WithTimeout(ctx, c.MeasureDuration.value(), clock_);
  Status st = meter.Start(timed, c.Lag.PingInterval.value());
  cancel();
  // An error counts only while ctx is still live. Once the whole measurement has been stopped or
  // has run out, the samples gathered so far are returned and recorded.
  if (!st && !ctx.Err()) return Unexpected(st.error());
  return QelringMeasure(*stats);
}

container::FactoryFunction QelringFactory(std::shared_ptr<discovery::ServiceDiscovery> sd,
                                          std::shared_ptr<qelstore::MeasureIntake> store) {
  // The std::any must hold a CollectorPtr, since std::any_cast matches the exact type and wouldn't
  // convert from a pointer to Qelring. Collectors made by one factory share discovery and store.
  return [sd = std::move(sd), store = std::move(store)](const container::Container&) {
    return std::any(CollectorPtr(std::make_shared<Qelring>(sd, store)));
  };
}

}  // namespace qel::collectors
