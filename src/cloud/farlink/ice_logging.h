// Diagnostics of a farlink peer connection: structured log lines about its
// ICE servers, local and remote candidates, ICE state changes and selected
// candidate pairs. User names and credentials of ICE servers are never
// logged. Lines at debug level cost nothing unless debug logging is on.
//
// Threads: any; the handlers installed by LogICEEvents run on the WebRTC
// stack's threads.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cloud/farlink/peer_connection.h"
#include "foundation/log/log.h"

namespace qel::farlink {

// "no ICE servers configured" (warn, with "role") for an empty list;
// otherwise, with debug logging on, "ICE server configured" per server with
// "role", "index", "urls", "hasSTUN", "hasTURN" and "hasCredential".
void LogICEServers(const std::string& role, const std::vector<IceServer>& servers);

// Logs "farlink ICE setup" and installs the connection's ICE connection
// state, gathering state and selected-pair handlers, each logging its
// change with the time since this call. Replaces those three callbacks of
// `pc`; `on_gathering`, when given, is called after the gathering log line
// with each gathering state.
void LogICEEvents(PeerConnection& pc, const std::string& role, bool automatic_renomination,
                  std::vector<log::Attr> attrs,
                  std::function<void(const IceGatheringState&)> on_gathering = nullptr);

// "ICE candidate gathered" (debug) with "role", "candidateType",
// "protocol", "address", "port" and `attrs`.
void LogGatheredCandidate(const std::string& role, const IceCandidate& candidate,
                          const std::vector<log::Attr>& attrs = {});

// "remote ICE candidate (from SDP)" (debug) for each candidate line of the
// description, with "role" and "candidate".
void LogRemoteCandidates(const std::string& role, const std::optional<SessionDescription>& sd);

// The log group of a candidate: "type", "protocol", "address", "port" and,
// for a TCP candidate with a TCP type, "tcpType".
log::AttrGroup CandidateLogValue(const CandidateInfo& candidate);

}  // namespace qel::farlink
