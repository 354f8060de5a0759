/*
 * Turns the ICE activity of a peer connection into structured log lines. LogICEEvents gathers the
 * attributes common to its lines once, then installs three callbacks that copy that list, append
 * what changed and the elapsed time, and log the result. The remaining Log functions report at
 * once what they are handed: configured servers, a gathered candidate, or the candidates in a
 * remote description. The callbacks outlive the call that installs them, so they own or share
 * their state and keep no reference to its arguments.
 */
#include "cloud/farlink/ice_logging.h"

#include <atomic>
#include <chrono>
#include <memory>

#include "cloud/farlink/sdp_lines.h"

namespace qel::farlink {

namespace {
std::string ListText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  return out + "]";
}
// One matching URL is enough, and both the plain and the TLS scheme count: "turns:host" gives true
// just as "turn:host" does.
bool AnyTurn(const std::vector<std::string>& urls) {
  for (const auto& u : urls) {
    if (u.starts_with("turn:") || u.starts_with("turns:")) return true;
  }
  return false;
}
bool AnyStun(const std::vector<std::string>& urls) {
  for (const auto& u : urls) {
    if (!u.starts_with("turn:") && !u.starts_with("turns:") && u.starts_with("stun:")) return true;
  }
  return false;
}
void Debug(std::string_view message, std::vector<log::Attr> attrs) {
  log::Log(log::Level::kDebug, message, attrs);
}
}  // namespace

// The warning comes before the level check, so an empty list is reported even when debug logging
// is off.
void LogICEServers(const std::string& role, const std::vector<IceServer>& servers) {
  if (servers.empty()) {
    log::Warn("no ICE servers configured", {{"role", role}});
    return;
  }
  if (!log::Enabled(log::Level::kDebug)) return;
  for (size_t i = 0; i < servers.size(); ++i) {
    const auto& s = servers[i];
    // Only the presence of a credential goes into the line, not its value. A server with both a
    // stun: and a turns: URL sets hasSTUN and hasTURN.
    log::Debug("ICE server configured",
               {{"role", role},
                {"index", static_cast<int64_t>(i)},
                {"urls", ListText(s.urls)},
                {"hasSTUN", AnyStun(s.urls)},
                {"hasTURN", AnyTurn(s.urls)},
                {"hasCredential", !s.credential.empty()}});
  }
}

log::AttrGroup CandidateLogValue(const CandidateInfo& c) {
  log::AttrGroup group{{"type", c.type},
                       {"protocol", c.protocol},
                       {"address", c.address},
                       {"port", c.port}};
  if (!c.tcp_type.empty()) group.emplace_back("tcpType", c.tcp_type);
  return group;
}

void LogICEEvents(PeerConnection& pc, const std::string& role, bool automatic_renomination,
                  std::vector<log::Attr> attrs,
                  std::function<void(const IceGatheringState&)> on_gathering) {
  const auto start = std::chrono::steady_clock::now();
  const std::string policy = pc.IceTransportPolicy();
  std::vector<log::Attr> base{{"role", role}, {"relayOnly", policy == "relay"}};
  for (auto& a : attrs) base.push_back(std::move(a));
  // Read-only from here on, so handlers on different threads can copy it without a lock.
  auto shared = std::make_shared<const std::vector<log::Attr>>(std::move(base));
  // Captures the start time by value; the steady clock keeps the result unaffected by changes to
  // the wall clock.
  auto elapsed = [start] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                start);
  };
  {
    auto all = *shared;
    all.emplace_back("iceTransportPolicy", policy);
    all.emplace_back("automaticRenomination", automatic_renomination);
    Debug("farlink ICE setup", std::move(all));
  }
  pc.OnIceConnectionStateChange([shared, elapsed](const IceConnectionState& state) {
    if (!log::Enabled(log::Level::kDebug)) return;
    auto all = *shared;
    all.emplace_back("state", state);
    all.emplace_back("elapsed", elapsed());
    Debug("ICE connection state changed", std::move(all));
  });
  pc.OnIceGatheringStateChange([shared, elapsed, on_gathering](const IceGatheringState& state) {
    // The level check wraps the logging instead of returning early, because on_gathering has to
    // run with debug logging off too.
    if (log::Enabled(log::Level::kDebug)) {
      auto all = *shared;
      all.emplace_back("state", state);
      all.emplace_back("elapsed", elapsed());
      Debug("ICE gathering state changed", std::move(all));
    }
    if (on_gathering) on_gathering(state);
  });
  auto selections = std::make_shared<std::atomic<int64_t>>(0);
  pc.OnSelectedCandidatePairChange(
      [shared, elapsed, selections](const CandidateInfo& local, const CandidateInfo& remote) {
        // Counted before the level check, so the number covers unlogged selections: if two happen
        // while debug logging is off, the next logged one says 3. Atomic because the handler runs
        // on the stack's threads.
        const int64_t count = ++*selections;
        if (!log::Enabled(log::Level::kDebug)) return;
        auto all = *shared;
        all.emplace_back("selection", count);
        all.emplace_back("elapsed", elapsed());
        // A relay candidate at either end is enough for the pair to count as relayed.
        all.emplace_back("relayed", local.type == "relay" || remote.type == "relay");
        all.emplace_back("local", CandidateLogValue(local));
        all.emplace_back("remote", CandidateLogValue(remote));
        Debug("farlink ICE candidate pair selected", std::move(all));
      });
}

void LogGatheredCandidate(const std::string& role, const IceCandidate& candidate,
                          const std::vector<log::Attr>& attrs) {
  if (!log::Enabled(log::Level::kDebug)) return;
  auto info = ParseCandidateLine(candidate.candidate);
  // A candidate that does not parse leaves no log line.
  if (!info) return;
  std::vector<log::Attr> all{{"role", role},
                             {"candidateType", info->type},
                             {"protocol", info->protocol},
                             {"address", info->address},
                             {"port", info->port}};
  for (const auto& a : attrs) all.push_back(a);
  Debug("ICE candidate gathered", std::move(all));
}

void LogRemoteCandidates(const std::string& role, const std::optional<SessionDescription>& sd) {
  if (!sd || !log::Enabled(log::Level::kDebug)) return;
  for (const auto& line : SdpLines(sd->sdp)) {
    // Matching lines are logged whole and unparsed, so a malformed candidate still shows up here.
    if (line.starts_with("a=candidate:")) {
      log::Debug("remote ICE candidate (from SDP)", {{"role", role}, {"candidate", line}});
    }
  }
}

}  // namespace qel::farlink
