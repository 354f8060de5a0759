#include "cloud/farlink/status.h"

#include <fmt/format.h>

#include "foundation/log/log.h"

namespace qel::farlink {

namespace {
log::AttrGroup CandidateGroup(const CandidateInfo& c) {
  return {{"id", c.id}, {"candidateType", c.type}, {"address", c.address},
          {"port", c.port}, {"protocol", c.protocol}};
}
std::string Describe(const StatsReport& report, const std::string& id) {
  auto found = CandidateStatsFor(report, id);
  if (!found) return id;
  const auto& c = found->candidate;
  return fmt::format("{} {}:{}/{}", c.type, c.address, c.port, c.protocol);
}
}  // namespace

std::optional<CandidateStats> CandidateStatsFor(const StatsReport& report, const std::string& id) {
  auto it = report.find(id);
  if (it == report.end()) return std::nullopt;
  if (const auto* c = std::get_if<CandidateStats>(&it->second)) return *c;
  return std::nullopt;
}

Status StatusFromReport(const StatsReport& report, const std::string& connection_state) {
  Status out;
  for (const auto& [id, entry] : report) {
    if (const auto* pair = std::get_if<CandidatePairStats>(&entry)) {
      if (!pair->nominated || pair->state != "succeeded") continue;
      if (auto local = CandidateStatsFor(report, pair->local_candidate_id)) {
        log::Debug("Local ICE candidate", {{"localStat", CandidateGroup(local->candidate)}});
        out.LocalIceCandidateType = local->candidate.type;
      }
      if (auto remote = CandidateStatsFor(report, pair->remote_candidate_id)) {
        log::Debug("Remote ICE candidate", {{"remoteStat", CandidateGroup(remote->candidate)}});
        out.RemoteIceCandidateType = remote->candidate.type;
      }
    } else if (const auto* channel = std::get_if<DataChannelStats>(&entry)) {
      out.BytesReceived += channel->bytes_received;
      out.BytesSent += channel->bytes_sent;
    }
  }
  out.ConnectionState = connection_state;
  return out;
}

Status GetStatus(const PeerConnection& pc) {
  return StatusFromReport(pc.Stats(), pc.ConnectionState());
}

void LogAllCandidatePairs(const std::string& role, const PeerConnection& pc) {
  if (!log::Enabled(log::Level::kDebug)) return;
  const StatsReport report = pc.Stats();
  for (const auto& [id, entry] : report) {
    const auto* pair = std::get_if<CandidatePairStats>(&entry);
    if (!pair) continue;
    log::Debug("ICE candidate pair",
               {{"role", role},
                {"local", Describe(report, pair->local_candidate_id)},
                {"remote", Describe(report, pair->remote_candidate_id)},
                {"state", pair->state},
                {"nominated", pair->nominated},
                {"requestsSent", pair->requests_sent},
                {"responsesReceived", pair->responses_received},
                {"requestsReceived", pair->requests_received},
                {"responsesSent", pair->responses_sent}});
  }
}

}  // namespace qel::farlink
