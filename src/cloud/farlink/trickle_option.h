// Trickle ICE in session descriptions: whether a peer's description says it
// takes candidates one by one after the offer ("a=ice-options:trickle"), and
// our own descriptions with that option advertised or left out.
//
// Threads: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cloud/farlink/peer_connection.h"

namespace qel::farlink {

// "supported" when `remote` advertises trickle ICE (at session level or in
// any media section), "unsupported" when it does not, "unknown" when there
// is no remote description yet.
std::string CanTrickleIceCandidates(const std::optional<SessionDescription>& remote);

// `sdp` with the "trickle" option removed from every "a=ice-options:" line
// (a line left without options is dropped) and, when `advertise`, one
// session-level "a=ice-options:trickle" line before the first media
// section. Line endings follow the text's own (CRLF when it has any).
std::string WithTrickleOption(std::string_view sdp, bool advertise);

}  // namespace qel::farlink
