// The first-hop monitor: finds the router one hop away with a TTL-1 probe,
// checks that it answers ICMP echo itself, points the first hop's lag meter
// at it and keeps the first hop's connection status.
#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>

#include "collectors/response/bucket_measure.h"
#include "collectors/response/probes.h"
#include "foundation/log/log.h"
#include "foundation/url/url_parse.h"
#include "probes/anyping/pingers/icmp_round_tripper.h"
#include "probes/anyping/pingers/pinger_factory.h"

namespace qel::collectors::response {

using namespace std::chrono_literals;

namespace {

// Waits between failed discoveries grow as 5 s, 10 s, 15 s and so on; from the twelfth failure in
// a row they are 60 s. A successful discovery goes back to 5 s.
constexpr auto kInitialBackoff = 5s;
constexpr auto kBackoffStep = 5s;
constexpr auto kMaxBackoff = 60s;

// The first IPv4 address of `host`.
Expected<std::string> ResolveIPv4(const std::string& host) {
  // AF_INET keeps IPv6 results out, which makes the sockaddr_in cast below valid. Naming one
  // socket type stops getaddrinfo from listing the same address once per type.
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0) {
    return Unexpected("lookup " + host + ": " + gai_strerror(rc));
  }
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, text, sizeof text);
  freeaddrinfo(res);
  return std::string(text);
}

}  // namespace

// Called at the start of a run, and again by its clean-up unless the status is disabled, so that
// an ended run leaves no stale status behind.
void Response::ResetFirstHopState() {
  (void)SetFirstHopStatus(std::string(kStatusUnknown));
  SetUnknownReliabilityState(*store_, kHopFirstHop);
}

// The interface state comes first and overrides what discovery found. Once the interface is back,
// a stored disconnected turns into unknown, which sends the monitor loop into discovery; other
// statuses are returned as they are.
ConnectionStatus Response::DetermineFirstHopStatus() const {
  auto [connected, known] = IsNetworkInterfaceConnected();
  if (!known) return std::string(kStatusUnknown);
  if (!connected) return std::string(kStatusDisconnected);
  std::lock_guard lock(mu_);
  if (first_hop_status_ == kStatusDisconnected) return std::string(kStatusUnknown);
  return first_hop_status_;
}

// A status equal to the current one ends here, so the loop may call this on every pass without
// repeating events or store writes. Compare and write share one lock, so two callers with the same
// new status publish it once. Events and the store write run after mu_ is released.
Status Response::SetFirstHopStatus(const ConnectionStatus& s) {
  {
    std::lock_guard lock(mu_);
    if (s == first_hop_status_) return Ok();
    first_hop_status_ = s;
  }
  log::Debug("first hop status changed", {{"status", s}});
  if (s == kStatusConnected) Publish("firsthop.connected", s);
  if (s == kStatusDisconnected) Publish("firsthop.disconnected", s);
  return store_->SetDiscreteString("first_hop_connection_status", s);
}

// A probe or echo test went unanswered: "unresponsive" once a hop was found
// before, "disabled" while none ever was.
void Response::SetFirstHopUnanswered() {
  bool found_before;
  {
    std::lock_guard lock(mu_);
    found_before = discovered_at_least_once_;
  }
  (void)SetFirstHopStatus(std::string(found_before ? kStatusUnresponsive : kStatusDisabled));
}

// Probes the destinations in turn until one yields a hop, then pings that hop directly, and swaps
// the meter's pinger only when the hop's address differs from peer_ip_. Setting the connected
// status is left to the caller; an unanswered probe changes the status here.
Status Response::DiscoverFirstHop(const runtime::Context& ctx, Probes& p) {
  log::Debug("discovering first hop");
  std::vector<std::string> destinations;
  if (!p.config.QelEndpoint.empty()) {
    auto split = url::SplitHostPort(p.config.QelEndpoint);
    if (!split) {
      return Unexpected(Error::Wrap("invalid qel endpoint \"" + p.config.QelEndpoint + "\"", split.error()));
    }
    auto ip = ResolveIPv4(split->first);
    if (!ip) {
      return Unexpected(Error::Wrap("could not resolve qel endpoint \"" + split->first + "\"", ip.error()));
    }
    log::Debug("discovering first hop towards qel endpoint", {{"destination", *ip}});
    destinations.push_back(*ip);
  } else {
    destinations = settings_.first_hop_destinations;
  }

  const std::chrono::nanoseconds timeout = p.config.FirstHop.DiscoveryTimeout.value();
  Expected<hopping::HopInfo> hop = Unexpected("no first-hop destination");
  std::string answered;
  for (const std::string& destination : destinations) {
    log::Debug("pinging first hop", {{"destination", destination}, {"timeout", std::chrono::nanoseconds(timeout)}});
    hop = p.discovery_pinger->PingHop(ctx, destination, 1, timeout);
    if (hop) {
      answered = destination;
      break;
    }
    log::Debug("first hop discovery failed, trying next destination",
               {{"destination", destination}, {"error", hop.error()}});
  }
  // When the destination itself answers at TTL 1 there is no router in between. If this happens
  // while the loop is still looking for a hop, it ends the run as disabled.
  if (hop && hop->PeerIP == answered) return Unexpected(kNoIntermediateHop);
  if (!hop) {
    // hop holds the error of the last destination tried. Only silence and a missing route count as
    // unanswered; other errors, such as missing permission, leave the status alone for the caller
    // to judge.
    if (Is(hop.error(), hopping::kNoResponseFromHop) || Is(hop.error(), hopping::kNoRouteToHost)) {
      SetFirstHopUnanswered();
    }
    return Unexpected(hop.error());
  }

  auto echo = anyping::NewPinger("icmp", hop->PeerIP,
                                 {anyping::WithInterfaceName(p.pinned_interface)});
  if (!echo) return Unexpected(echo.error());
  // A router can report an expired TTL and still ignore echo requests. The lag meter pings the hop
  // directly, so such a hop counts as unanswered.
  if (auto rtt = (*echo)->Ping(ctx, timeout); !rtt) {
    SetFirstHopUnanswered();
    return Unexpected(rtt.error());
  }

  {
    std::lock_guard lock(mu_);
    // Set for an unchanged hop too, which restarts the DiscoveryTTL while a running meter goes on
    // undisturbed.
    last_discovered_ = clock_.Now();
    discovered_at_least_once_ = true;
    if (peer_ip_ == hop->PeerIP) {
      log::Debug("first hop is the same", {{"hop", hop->PeerIP}});
      return Ok();
    }
  }
  log::Info("discovered new first hop", {{"hop", hop->PeerIP}});
  const auto& lag = p.config.FirstHop.Lag;
  auto pinger = anyping::NewPinger("icmp", hop->PeerIP,
                                   {anyping::WithPingInterval(lag.PingInterval.value()),
                                    anyping::WithMaxTimeout(lag.PingTimeout.value()),
                                    anyping::WithInterfaceName(p.pinned_interface)});
  if (!pinger) return Unexpected(pinger.error());
  {
    std::lock_guard lock(mu_);
    // peer_ip_ changes only once the new pinger exists. Were it set earlier, a failed build would
    // make the next discovery take the hop for unchanged and leave the meter with its old pinger.
    peer_ip_ = hop->PeerIP;
  }
  // The meter is left stopped; the monitor loop sees that it is not running and starts it with the
  // new pinger.
  p.first_hop_meter->Stop();
  p.first_hop_meter->SetPinger(*pinger);
  return Ok();
}

Status Response::MonitorFirstHop(const runtime::Context& ctx, const std::shared_ptr<Probes>& probes) {
  Probes& p = *probes;
  ResetFirstHopState();
  if (p.config.FirstHop.IsDisabled) {
    log::Info("First Hop monitoring is disabled");
    (void)SetFirstHopStatus(std::string(kStatusDisabled));
    return Ok();
  }
  p.first_hop_reliability->Reset();
  {
    // Clearing peer_ip_ makes the first discovery of this run install a pinger even if the router
    // is the same as before. Clearing discovered_at_least_once_ makes an unanswered first probe
    // report disabled, not unresponsive.
    std::lock_guard lock(mu_);
    last_discovered_ = {};
    discovered_at_least_once_ = false;
    peer_ip_.clear();
  }
  // Not ended by the generation's context: an interval task that ends with
  // it leaves the unfinished second unreported, and that second would be
  // lost when new options replace the aggregator. The clean-up's Stop ends
  // it and hands over every second measured.
  if (Status st = p.first_hop_aggregator->Start(runtime::Background()); !st) return st;
  struct CleanUp {
    Response* self;
    Probes& p;
    // The aggregator hands over its last buckets before the statuses are
    // emptied, so that no late bucket writes a status after the reset.
    ~CleanUp() {
      p.first_hop_reliability->Deactivate();
      (void)p.first_hop_aggregator->Stop();
      // A final disabled, set for lack of permission or of an intermediate hop, stays visible
      // after the run has ended.
      if (self->FirstHopStatus() != kStatusDisabled) self->ResetFirstHopState();
    }
  } clean_up{this, p};

  if (!p.pinned_interface.empty()) {
    if (auto iface = hal_.ActiveNetworkInterface()) p.discovery_pinger->PinLocalIP(iface->LocalIP);
  }

  std::chrono::nanoseconds backoff = kInitialBackoff;
  auto grow = [&] { backoff = std::min<std::chrono::nanoseconds>(backoff + kBackoffStep, kMaxBackoff); };
  for (;;) {
    if (ctx.IsDone()) {
      log::Debug("first hop monitor stopped", {{"error", ctx.Err().value_or(Error(""))}});
      return Ok();
    }
    const ConnectionStatus status = DetermineFirstHopStatus();
    if (Status st = SetFirstHopStatus(status); !st) {
      log::Error("error setting first hop status", {{"error", st.error()}});
      SleepWithContext(ctx, 5s);
      continue;
    }
    if (status == kStatusDisconnected) {
      log::Debug("first hop not responding, skipping monitoring", {{"status", status}});
      p.first_hop_meter->Stop();
      SetUnknownReliabilityState(*store_, kHopFirstHop);
      SleepWithContext(ctx, 5s);
      continue;
    }
    if (status == kStatusConnected) {
      runtime::WallTime last;
      {
        std::lock_guard lock(mu_);
        last = last_discovered_;
      }
      if (clock_.Since(last) > p.config.FirstHop.DiscoveryTTL.value()) {
        // After a failure the status decides the next pass. If discovery set it to unresponsive or
        // disabled, the search below takes over with the same backoff; otherwise last_discovered_
        // is still too old and rediscovery is tried here again.
        if (Status st = DiscoverFirstHop(ctx, p); !st) {
          log::Error("error rediscovering first hop",
                     {{"error", st.error()}, {"retrying in", backoff}});
          SleepWithContext(ctx, backoff);
          grow();
          continue;
        }
        backoff = kInitialBackoff;
      }
      if (!p.first_hop_meter->IsRunning() && p.first_hop_meter->HasPinger()) {
        RunLagMeter(ctx, kHopFirstHop, p.config.FirstHop.Lag.PingInterval.value(), p.first_hop_meter,
                    p.first_hop_aggregator);
      }
      SleepWithContext(ctx, 1s);
      continue;
    }
    // Not yet determined, unresponsive or disabled: look for the hop.
    if (Status st = DiscoverFirstHop(ctx, p); st) {
      (void)SetFirstHopStatus(std::string(kStatusConnected));
      backoff = kInitialBackoff;
      SleepWithContext(ctx, 1s);
      continue;
    } else {
      if (ctx.IsDone()) continue;
      log::Warn("unable to discover first hop", {{"error", st.error()}});
      if (Is(st.error(), hopping::kSocketOperationNotPermitted) ||
          anyping::IsSocketNotPermitted(st.error())) {
        log::Error("insufficient permissions to ping first hop, disabling first hop monitoring");
        (void)SetFirstHopStatus(std::string(kStatusDisabled));
        return Ok();
      }
      if (Is(st.error(), kNoIntermediateHop)) {
        log::Info("no intermediate first hop to monitor");
        (void)SetFirstHopStatus(std::string(kStatusDisabled));
        return Ok();
      }
      SleepWithContext(ctx, backoff);
      grow();
    }
  }
}

}  // namespace qel::collectors::response
