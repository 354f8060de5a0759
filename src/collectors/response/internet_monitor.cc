// The internet monitor: keeps the two internet lag meters pointed at targets
// chosen by the pinger pool's selection race, replaces targets that turn
// unhealthy or have served for the pinger lifetime, and keeps the internet
// connection status; and the public-address refresh.
#include <algorithm>
#include <cstdint>

#include "collectors/response/bucket_measure.h"
#include "collectors/response/probes.h"
#include "foundation/log/log.h"

namespace qel::collectors::response {

using namespace std::chrono_literals;

namespace {

constexpr auto kUnhealthyRefreshEvery = 60s;
constexpr auto kBanTime = 30min;

uint64_t Fnv1a(uint64_t hash, std::string_view text) {
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  return hash;
}

}  // namespace

void Response::ResetInternetState() {
  (void)SetInternetStatus(std::string(kStatusUnknown));
  SetUnknownReliabilityState(*store_, kHopInternet);
}

// With an endpoint configured the interval is halved, but the result is never below 500 ms: 2 s
// becomes 1 s, while 800 ms becomes 500 ms. Without one the configured value is used as it is.
std::chrono::nanoseconds Response::InternetPingInterval(const Probes& p) const {
  const auto interval = p.config.Internet.Lag.PingInterval.value();
  if (p.config.QelEndpoint.empty()) return interval;
  return std::max<std::chrono::nanoseconds>(interval / 2, 500ms);
}

// The interface state wins over the stored status. A stored disconnected becomes unknown once the
// interface is back. Unresponsive turns into connected when the aggregator has an RTT newer than
// the moment that status was set, so one later reply is enough.
ConnectionStatus Response::DetermineInternetStatus(const Probes& p) const {
  auto [connected, known] = IsNetworkInterfaceConnected();
  if (!known) {
    log::Debug("network interface is unknown");
    return std::string(kStatusUnknown);
  }
  if (!connected) return std::string(kStatusDisconnected);
  std::lock_guard lock(mu_);
  if (internet_status_ == kStatusDisconnected) return std::string(kStatusUnknown);
  if (internet_status_ == kStatusUnresponsive &&
      p.internet_aggregator->LastRttTime() > status_last_updated_) {
    return std::string(kStatusConnected);
  }
  return internet_status_;
}

Status Response::SetInternetStatus(const ConnectionStatus& s) {
  {
    std::lock_guard lock(mu_);
    if (s == internet_status_) return Ok();
    internet_status_ = s;
    // Moves only on a real change. Setting unresponsive again therefore does not push the time
    // past an RTT that already shows recovery.
    status_last_updated_ = clock_.Now();
  }
  log::Debug("internet status changed", {{"status", s}});
  if (s == kStatusConnected) Publish("internet.connected", s);
  if (s == kStatusDisconnected) Publish("internet.disconnected", s);
  if (s == kStatusUnresponsive) Publish("internet.unresponsive", s);
  return store_->SetDiscreteString("internet_connection_status", s);
}

Status Response::MonitorInternet(const runtime::Context& ctx, const std::shared_ptr<Probes>& probes) {
  Probes& p = *probes;
  ResetInternetState();
  if (!p.pool) {
    // The options named a pinger that cannot be built: nothing to measure
    // until options that work arrive.
    log::Error("no response pinger pool, internet monitoring is off");
    ctx.Wait();
    return Ok();
  }
  p.internet_reliability->Reset();
  p.pool->Reset();
  p.internet_aggregator->ResetHealth();
  {
    // Without this, times left by the previous run could hold back the first refresh of this one.
    std::lock_guard lock(mu_);
    last_full_refresh_ = {};
    last_unhealthy_refresh_ = {};
  }
  // Not ended by the generation's context: an interval task that ends with
  // it leaves the unfinished second unreported, and that second would be
  // lost when new options replace the aggregator. The clean-up's Stop ends
  // it and hands over every second measured.
  if (Status st = p.internet_aggregator->Start(runtime::Background()); !st) return st;
  struct CleanUp {
    Response* self;
    Probes& p;
    // The aggregator hands over its last buckets before the statuses are
    // emptied, so that no late bucket writes a status after the reset.
    ~CleanUp() {
      p.internet_reliability->Deactivate();
      (void)p.internet_aggregator->Stop();
      self->ResetInternetState();
    }
  } clean_up{this, p};

  // A pass settles the status, then the targets, then the meters. The order matters: a refresh may
  // stop a meter and give it a new pinger, and the last step starts each meter that has a pinger
  // but is not running, also after a disconnect.
  while (!ctx.IsDone()) {
    const ConnectionStatus status = DetermineInternetStatus(p);
    if (Status st = SetInternetStatus(status); !st) {
      log::Error("error setting internet status", {{"error", st.error()}});
      SleepWithContext(ctx, 5s);
      continue;
    }
    if (status == kStatusDisconnected) {
      log::Debug("internet is disconnected, skipping monitoring", {{"status", status}});
      for (auto& meter : p.internet_meters) meter->Stop();
      SetUnknownReliabilityState(*store_, kHopInternet);
      SleepWithContext(ctx, 5s);
      continue;
    }
    if (Status st = RefreshPingers(ctx, p); !st) {
      if (ctx.IsDone()) continue;
      log::Error("error refreshing pinger", {{"error", st.error()}});
      SleepWithContext(ctx, 5s);
      continue;
    }
    for (auto& meter : p.internet_meters) {
      if (!meter->IsRunning() && meter->HasPinger()) {
        RunLagMeter(ctx, kHopInternet, InternetPingInterval(p), meter, p.internet_aggregator);
      }
    }
    SleepWithContext(ctx, 1s);
  }
  log::Debug("internet monitor stopped", {{"error", ctx.Err().value_or(Error(""))}});
  return Ok();
}

Status Response::RefreshPingers(const runtime::Context& ctx, Probes& p) {
  size_t with_pinger = 0;
  for (const auto& meter : p.internet_meters) with_pinger += meter->HasPinger() ? 1 : 0;
  // With no more pingers in the pool than meters in use there is nothing to switch to: two filled
  // meters and a pool of two end here, a pool of three goes on. With no meter filled the check
  // does not apply.
  if (with_pinger > 0 && p.pool->Pingers().size() <= with_pinger) return Ok();

  bool all;
  {
    std::lock_guard lock(mu_);
    const auto now = clock_.Now();
    // A full refresh is due once PingerTTL has passed and may replace healthy targets too. In
    // between, passes that replace only unhealthy targets run more than a minute apart. The two
    // kinds keep separate times.
    if (now - last_full_refresh_ > p.config.Internet.PingerTTL.value()) {
      last_full_refresh_ = now;
      all = true;
    } else if (now - last_unhealthy_refresh_ <= kUnhealthyRefreshEvery) {
      return Ok();
    } else {
      last_unhealthy_refresh_ = now;
      all = false;
    }
  }

  std::vector<size_t> indices;
  // Healthy targets by URL, with the meter that serves them. In a full refresh a meter can be both
  // here and in indices: it is up for replacement but keeps its target if that is chosen again.
  std::map<std::string, size_t> active;
  const std::string best = p.internet_aggregator->BestEndpoint();
  for (size_t j = 0; j < p.internet_meters.size(); ++j) {
    const auto& meter = p.internet_meters[j];
    const std::string url = meter->URL();
    if (p.internet_aggregator->EndpointIsHealthy(url)) {
      if (all) {
        // The best endpoint keeps its meter through a full refresh; a meter without a URL is up
        // for filling.
        if (url.empty() || url != best) {
          p.pool->ResetSkipNext(url);
          indices.push_back(j);
        }
      } else {
        p.pool->SetSkipNext(url);
      }
      if (meter->HasPinger()) {
        active[url] = j;
        log::Debug("active", {{"url", url}});
      }
    } else {
      log::Warn("removing unhealthy endpoint",
                {{"url", url}, {"ban time", std::chrono::nanoseconds(kBanTime)}});
      // The URL is not entered in active, so ReplacePingers does not count it as already served.
      p.pool->SetSkipUntil(url, clock_.Now() + kBanTime);
      indices.push_back(j);
    }
  }
  if (indices.empty()) return Ok();
  return ReplacePingers(ctx, p, std::move(indices), active);
}

// Walks the candidates in order and gives each new one to the first meter in indices. Say meter 0
// has A, the best, meter 1 has B, and a full refresh passes index 1. Candidates C, B put C on
// meter 1. Candidates B, C strike meter 1 from indices, so B stays and C is not used. Candidates
// A, C skip A and put C on meter 1.
Status Response::ReplacePingers(const runtime::Context& ctx, Probes& p, std::vector<size_t> indices,
                                const std::map<std::string, size_t>& active) {
  auto candidates = p.pool->Candidates(ctx);
  // Checked before the candidates are judged: a selection cut short by the context could otherwise
  // be recorded as an outage, with the status set to unresponsive.
  if (ctx.IsDone()) {
    log::Debug("context cancelled, stopping pinger replacement",
               {{"error", ctx.Err().value_or(Error(""))}});
    return Unexpected(ctx.Err().value_or(runtime::kCanceled));
  }
  if (candidates && !candidates->Results().empty()) {
    p.internet_reliability->ClearOutage();
    (void)SetInternetStatus(std::string(kStatusConnected));
  } else {
    log::Warn("using default pinger candidates");
    // Measuring goes on with the defaults during the outage, and a later RTT lets
    // DetermineInternetStatus report connected again.
    candidates = p.pool->DefaultCandidates();
    p.internet_aggregator->ResetHealth();
    p.internet_reliability->SetOutage();
    (void)SetInternetStatus(std::string(kStatusUnresponsive));
  }
  const auto results = candidates ? candidates->Results()
                                  : std::vector<std::shared_ptr<anyping::SelectionResult>>{};
  if (results.empty()) return Unexpected("no pinger candidates are available");

  for (const auto& result : results) {
    if (indices.empty()) break;
    const std::string url = result ? result->URL() : std::string();
    if (auto it = active.find(url); it != active.end()) {
      if (auto pos = std::find(indices.begin(), indices.end(), it->second); pos != indices.end()) {
        indices.erase(pos);
      }
      log::Debug("already active", {{"url", url}});
      continue;
    }
    const size_t i = indices.front();
    indices.erase(indices.begin());
    auto& meter = p.internet_meters[i];
    // An empty candidate still uses up a place in indices: its meter is stopped and emptied, and
    // MonitorInternet does not start it while it has no pinger.
    if (!result || !result->pinger) {
      log::Warn("no available pinger candidates");
      meter->Stop();
      meter->SetPinger(nullptr);
      continue;
    }
    if (const std::string old = meter->URL(); !old.empty()) {
      log::Debug("Replacing pinger", {{"old", old}, {"new", url}});
    }
    // Stopped first, so that the pinger is not swapped under a running meter; MonitorInternet
    // starts it again.
    meter->Stop();
    meter->SetPinger(result->pinger);
  }
  return SavePingersDiscrete(p);
}

// Stores the targets under their meter index, so with only meter 1 filled the map has the single
// key 1. The hash over the URLs in meter order only picks the log level, info for a change and
// debug otherwise; the store is written each time.
Status Response::SavePingersDiscrete(Probes& p) {
  Value::Object pingers;
  uint64_t hash = 14695981039346656037ULL;
  bool any = false;
  for (size_t i = 0; i < p.internet_meters.size(); ++i) {
    auto info = p.internet_meters[i]->PingerInfo();
    if (!info) continue;
    any = true;
    pingers[std::to_string(i)] = Value(Value::Object{{"address", Value(info->Address)},
                                                     {"protocol", Value(info->Protocol)},
                                                     {"ipv", Value(int64_t{info->IPVersion})}});
    hash = Fnv1a(hash, info->URL());
  }
  const std::string fingerprint = any ? std::to_string(hash) : std::string();
  bool changed;
  {
    std::lock_guard lock(mu_);
    changed = fingerprint != last_pinger_hash_;
    if (changed) last_pinger_hash_ = fingerprint;
  }
  if (changed) {
    log::Info("Pingers", {{"pingers", Value(pingers)}});
  } else {
    log::Debug("Pingers", {{"pingers", Value(pingers)}});
  }
  return store_->SetDiscreteMap("internet_pinger", std::move(pingers));
}

// Needs the connected status, then asks DNS and, if that fails, the trace page. A failed lookup
// leaves the last known address in place. The event goes out only when the address differs, after
// mu_ is released; the store write is repeated on every success.
void Response::RefreshPublicIP(const runtime::Context& ctx) {
  log::Debug("resolving public IP");
  if (ctx.IsDone()) {
    log::Debug("refresh public IP stopped", {{"error", ctx.Err().value_or(Error(""))}});
    return;
  }
  if (InternetStatus() != kStatusConnected) {
    log::Debug("not connected to the internet, skipping public IP lookup");
    return;
  }
  const std::string pinned = hal_.Network ? hal_.PinnedInterface() : std::string();
  auto ip = ResolvePublicIP(ctx, settings_.public_address, pinned);
  if (!ip) ip = ResolvePublicIPFromTrace(ctx, settings_.public_address);
  if (!ip) {
    log::Debug("public IP lookup failed", {{"error", ip.error()}});
    return;
  }
  bool changed;
  std::string current;
  {
    std::lock_guard lock(mu_);
    changed = *ip != public_ip_;
    if (changed) public_ip_ = *ip;
    current = public_ip_;
  }
  if (changed) Publish("publicIP.changed", *ip);
  (void)store_->SetDiscreteString("public_ip", current);
}

}  // namespace qel::collectors::response
