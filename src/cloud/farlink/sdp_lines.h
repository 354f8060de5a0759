// Reading ICE candidate lines and the SDP text around them: what the
// network policy, the logs and the statistics need of them, without the
// WebRTC stack.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/farlink/peer_connection.h"

namespace qel::farlink {

// Parses "candidate:<foundation> <component> <transport> <priority>
// <address> <port> typ <type> [raddr .. rport ..] [tcptype ..] ..." with or
// without a leading "a=". Transport and type are lower-cased; the id is
// "<foundation>-<address>-<port>". None for anything else.
std::optional<CandidateInfo> ParseCandidateLine(std::string_view line);

// The SDP with the candidate lines whose address `keep` refuses removed;
// the refused addresses are appended to `rejected`. Other lines, and the
// line endings, stay as they are.
std::string FilterSdpCandidates(std::string_view sdp,
                                const std::function<bool(std::string_view)>& keep,
                                std::vector<std::string>* rejected);

// The "a=mid:" of the media section at `mline_index` (0-based), if any.
std::optional<std::string> MidOfMLine(std::string_view sdp, unsigned mline_index);

// The index of the media section whose "a=mid:" is `mid`, if any.
std::optional<unsigned> MLineOfMid(std::string_view sdp, std::string_view mid);

// Each line of `sdp`, split at line feeds, without one trailing carriage
// return and without surrounding white space.
std::vector<std::string> SdpLines(std::string_view sdp);

}  // namespace qel::farlink
