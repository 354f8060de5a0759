/*
 * Scans for nearby access points on the wireless interface chosen from the store and records the
 * deduplicated rows. Collect reads triggers and runs scans on a task group, either once, for a
 * limited time or continuously. The current cell holds the context and cancel function of the
 * running work. Renew replaces it to stop that work, and StartMonitor then waits for the old
 * monitor to finish, so Renew has to come before StartMonitor.
 */
#include "collectors/wifi/nearby_ap.h"

#include <map>
#include <string>
#include <utility>

#include "collectors/duration_from.h"
#include "collectors/options.h"
#include "collectors/trigger_event.h"
#include "collectors/wifi/wifi_interface.h"
#include "foundation/log/log.h"
#include "shared/config/collector_options.h"

namespace qel::collectors {
namespace {

using std::chrono::nanoseconds;

// Strips at most one quote from each end, independently. A name that is just one quote is empty
// after the first step, which is why emptiness is tested again.
std::string Unquoted(std::string ssid) {
  if (!ssid.empty() && ssid.front() == '"') ssid.erase(0, 1);
  if (!ssid.empty() && ssid.back() == '"') ssid.pop_back();
  return ssid;
}

}  // namespace

std::vector<types::NearbyAPMeasure> DedupeAccessPoints(
    const std::vector<hardware::AccessPoint>& aps) {
  // The map points into the input, which must stay unchanged until the rows are built. Keys are
  // the names as reported, before unquoting, and their order makes the output sorted by SSID, then
  // BSSID.
  std::map<std::pair<std::string, std::string>, const hardware::AccessPoint*> best;
  for (const auto& ap : aps) {
    if (ap.SSID.empty() && ap.BSSID.empty()) continue;
    auto [it, inserted] = best.try_emplace({ap.SSID, ap.BSSID}, &ap);
    if (inserted) continue;
    const hardware::AccessPoint& held = *it->second;
    // The latest sighting wins, and at equal times the stronger signal: -50 replaces -70. On a
    // full tie the first one stays.
    if (ap.LastSeen > held.LastSeen || (ap.LastSeen == held.LastSeen && ap.RSSI > held.RSSI)) {
      it->second = &ap;
    }
  }
  std::vector<types::NearbyAPMeasure> out;
  out.reserve(best.size());
  for (const auto& [key, ap] : best) {
    types::NearbyAPMeasure m;
    m.SSID = Unquoted(ap->SSID);
    m.BSSID = ap->BSSID;
    m.WifiStandard = ap->WifiStandard;
    m.FrequencyMhz = ap->FrequencyMhz;
    m.ChannelNumber = ap->ChannelNumber;
    m.ChannelWidth = std::string(hardware::String(ap->ChannelWidth));
    m.RSSI = ap->RSSI;
    m.LastSeen = ap->LastSeen;
    out.push_back(std::move(m));
  }
  log::Debug("access points found", {log::Attr("originalCount", aps.size()),
                                     log::Attr("dedupedCount", out.size())});
  return out;
}

NearbyAP::NearbyAP(hardware::Hardware hal, std::shared_ptr<qelstore::MeasureIntake> store,
                   runtime::Clock clock)
    : hal_(std::move(hal)), store_(std::move(store)), clock_(std::move(clock)) {}

// Zero turns continuous scanning off, a positive value below the minimum is raised to it, and a
// negative value matches no branch, leaving the earlier interval in force.
Status NearbyAP::Configure(const Value& options) {
  const auto* config = OptionsAs<config::NearbyAPCollectorConfig>(options);
  if (config == nullptr) return Unexpected("invalid config type: " + options.TypeName());
  nanoseconds interval = config->PollInterval.value();
  if (interval == nanoseconds(0)) {
    log::Debug("disabling nearby_ap due to zero poll interval");
    poll_interval_ = interval;
  } else if (interval > nanoseconds(0) && interval < kMinPollInterval) {
    log::Warn("configured nearby_ap poll duration below min for this platform, using minimum",
              {log::Attr("configured", interval),
               log::Attr("minimum", nanoseconds(kMinPollInterval))});
    poll_interval_ = kMinPollInterval;
  } else if (interval > nanoseconds(0)) {
    poll_interval_ = interval;
  }
  return Ok();
}

NearbyAP::Cell NearbyAP::Current() const {
  std::lock_guard lock(cell_mu_);
  return cell_;
}

// The new cell is installed before the old one is cancelled, so code woken by the cancellation
// already finds the replacement through Current. Cancelling happens outside the lock, so whatever
// it triggers may call Current.
void NearbyAP::Renew(const runtime::Context& parent) {
  auto [ctx, cancel] = runtime::WithCancel(parent);
  Cell old;
  {
    std::lock_guard lock(cell_mu_);
    old = std::exchange(cell_, Cell{ctx, cancel});
  }
  if (old.cancel) old.cancel();
}

Status NearbyAP::Collect(const runtime::Context& ctx, runtime::Chan<events::Event> triggers,
                         std::shared_ptr<Output> /*output*/) {
  if (!hal_.IsNearbyAPMeasurementSupported()) {
    log::Info("nearby_ap measurements not supported on this platform, skipping collection");
    return Ok();
  }
  async::TaskGroup group("nearby_ap", ctx);
  // Gives Current a live context before the first trigger; no scan starts until one arrives.
  Renew(ctx);
  log::Info("starting nearby_ap collector");
  for (;;) {
    auto received = triggers.Receive(ctx);
    if (!received || !received->has_value()) break;
    const events::Event& event = **received;
    log::Debug("received nearby_ap event", {log::Attr("event", event.Key)});
    if (event.Key == "stop") {
      Renew(ctx);
    } else if (event.Key == "options.changed") {
      // Ends the running monitor first, since StartMonitor waits for it. If the new options are
      // rejected, monitoring still restarts with the previous interval.
      Renew(ctx);
      if (auto data = OriginatingData(event)) {
        if (auto st = Configure(*data); !st) {
          log::Error("error changing options", {log::Attr("err", st.error())});
        }
      }
      StartMonitor(group, Current().ctx, nanoseconds(0));
    } else if (event.Key == "start" || event.Key == "scan") {
      // Continuous scanning already covers these requests, so it is not cut short by a timed one.
      if (state() == MonitorState::kContinuous) continue;
      auto duration = DurationFromEvent(event);
      if (!duration) {
        log::Error("invalid nearby_ap measure trigger", {log::Attr("error", duration.error())});
        continue;
      }
      // A start with zero duration runs continuously, either key with a positive duration runs for
      // that long, and a scan with zero duration polls once, if no monitor is running.
      if (event.Key == "start" || *duration > nanoseconds(0)) {
        Renew(ctx);
        StartMonitor(group, Current().ctx, *duration);
      } else if (state() == MonitorState::kIdle) {
        group.Run("scan", [this] {
          if (auto st = Poll(Current().ctx); !st) {
            log::Debug("error polling wifi measurements",
                       {log::Attr("error", st.error().Message())});
          }
          return Ok();
        });
      }
    }
  }
  // The loop can also end on an empty receive while the outer context is still live, so the
  // monitor is cancelled explicitly before the wait.
  if (auto cancel = Current().cancel) cancel();
  group.StopAndWait();
  return Ok();
}

void NearbyAP::StartMonitor(async::TaskGroup& group, const runtime::Context& ctx,
                            nanoseconds duration) {
  // Only a continuous run is refused when the interval is zero; a timed one goes ahead at the
  // minimum interval set below.
  if (poll_interval_ == nanoseconds(0) && duration == nanoseconds(0)) {
    log::Warn("nearby_ap disabled, set poll_interval > 0 to enable");
    return;
  }
  // Blocks until the previous monitor closes its channel. Without a prior Renew a continuous
  // monitor would keep this waiting. A channel that is already closed returns at once.
  if (monitor_done_) (void)monitor_done_->Receive();
  runtime::Chan<bool> done(0);
  monitor_done_ = done;
  // The interval is read here, on the Collect task that also configures.
  nanoseconds interval = poll_interval_;
  if (interval == nanoseconds(0) && duration > nanoseconds(0)) interval = kMinPollInterval;
  group.Run("nearby aps", [this, ctx, duration, interval, done] {
    state_.store(static_cast<int>(duration > nanoseconds(0) ? MonitorState::kTimed
                                                             : MonitorState::kContinuous));
    if (duration > nanoseconds(0)) {
      auto [timed, cancel] = runtime::WithTimeout(ctx, duration, clock_);
      MonitorNearbyAPs(timed, interval);
      cancel();
    } else {
      MonitorNearbyAPs(ctx, interval);
    }
    // Idle is stored before the channel closes. The next monitor starts only after that close, so
    // this store cannot overwrite its state.
    state_.store(static_cast<int>(MonitorState::kIdle));
    done.Close();
    return Ok();
  }, [this, done](const Error& err) {
    // Repeats the normal ending for a task that failed, as otherwise the next StartMonitor would
    // wait forever.
    async::DefaultErrorHandler(err);
    state_.store(static_cast<int>(MonitorState::kIdle));
    done.Close();
  });
}

void NearbyAP::MonitorNearbyAPs(const runtime::Context& ctx, nanoseconds interval) {
  log::Info("starting nearby ap scanning", {log::Attr("poll_interval", interval)});
  auto scan = [&] {
    if (auto st = Poll(ctx); !st) {
      log::Debug("error polling wifi measurements", {log::Attr("error", st.error().Message())});
    }
  };
  // The first scan runs at once, not after one interval: with 30 s, scans fall at about 0, 30 and
  // 60 s. A failed scan is logged and the loop goes on.
  scan();
  runtime::Ticker ticker = clock_.NewTicker(interval);
  while (ticker.C().Receive(ctx)) scan();
  log::Info("stopping nearby ap scanning");
  ticker.Stop();
}

Status NearbyAP::Poll(const runtime::Context& ctx) {
  auto iface = WifiInterfaceToPoll(*store_);
  // Having no interface to poll counts as success, so it is not logged as a scan error.
  if (!iface) return Ok();
  auto aps = hal_.GetNearbyAccessPoints(ctx, *iface);
  if (!aps) return Unexpected(aps.error());
  auto rows = DedupeAccessPoints(*aps);
  // An empty result is not sent to the store.
  if (!rows.empty()) (void)store_->RecordNearbyAPs(rows);
  return Ok();
}

container::FactoryFunction NearbyAPFactory(hardware::Hardware hal,
                                           std::shared_ptr<qelstore::MeasureIntake> store) {
  return [hal = std::move(hal), store = std::move(store)](const container::Container&) {
    return std::any(CollectorPtr(std::make_shared<NearbyAP>(hal, store)));
  };
}

}  // namespace qel::collectors
