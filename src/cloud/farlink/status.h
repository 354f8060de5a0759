// How a farlink peer connection stands: its state, the candidate types of
// the pair in use and the bytes its data channels carried, reduced from one
// statistics snapshot; and a debug line per candidate pair.
//
// Threads: any, while the connection is in use; nothing is kept between
// calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "cloud/farlink/peer_connection.h"
#include "foundation/json/fields.h"

namespace qel::farlink {

struct Status {
  std::string ConnectionState;
  std::string LocalIceCandidateType;   // "" when no pair is in use
  std::string RemoteIceCandidateType;  // "" when no pair is in use
  uint64_t BytesReceived = 0;
  uint64_t BytesSent = 0;

  friend bool operator==(const Status&, const Status&) = default;
  static constexpr auto kJsonFields = std::tuple{
      json::Field("connection_state", &Status::ConnectionState),
      json::Field("local_ice_candidate_type", &Status::LocalIceCandidateType),
      json::Field("remote_ice_candidate_type", &Status::RemoteIceCandidateType),
      json::Field("bytes_received", &Status::BytesReceived),
      json::Field("bytes_sent", &Status::BytesSent),
  };
};

// The entry stored under `id` when it is a (local or remote) candidate.
std::optional<CandidateStats> CandidateStatsFor(const StatsReport& report, const std::string& id);

// The status from one snapshot of `report`: candidate types from a pair
// that is nominated and has succeeded (the last one visited when there are
// several), byte totals over every data channel, and `connection_state`.
Status StatusFromReport(const StatsReport& report, const std::string& connection_state);

// getStatus: StatusFromReport of one snapshot of the connection.
Status GetStatus(const PeerConnection& pc);

// With debug logging on only: one "ICE candidate pair" line per pair of
// one snapshot, with "role", "local", "remote" ("<type> <address>:<port>/
// <protocol>", or the bare id of a candidate the snapshot lacks), "state",
// "nominated" and the four check counters.
void LogAllCandidatePairs(const std::string& role, const PeerConnection& pc);

}  // namespace qel::farlink
