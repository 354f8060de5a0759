// ConnectWithFallback: an outgoing farlink connection to a target sensor
// through the cloud's signalling. Attempt 1 uses every candidate kind within
// 5 s (10 s with disableTrickle); when it fails in a way worth retrying (its
// gathering or connection timed out, or the answer did not come within its
// limit, while the caller's context lives) the warning "farlink connection
// failed, retrying TURN relay only" is logged and attempt 2 uses relay
// candidates only within 10 s (20 s). Other failures, such as a refused
// session request (qelcloud::kErrFarlinkNotAuthorized), return at once.
//
// A failed attempt leaves nothing behind here: its client is closed and its
// candidate handler removed (the cloud-side session is not cancelled; a new
// attempt asks for a new session). Errors of an attempt:
//   "requesting farlink session: %w"  never retryable
//   "creating client: %w"             retryable for the gathering timeouts
//   "offering farlink: %w"            retryable when the attempt's limit ran out
//   "connecting: %w"                  retryable
// (retryable only while the caller's context lives).
//
// The negotiator is kept by a connected client until it is closed: its relay
// task sends the candidates gathered later through it.
//
// Threads: runs on the caller's task and blocks it for up to both limits.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "cloud/farlink/connect_client.h"
#include "cloud/farlink/peer_connection.h"

namespace qel::farlink {

// A connected client and the function that removes its remote-candidate
// handler from the negotiator (the owner calls it when it drops the client).
struct Connected {
  std::shared_ptr<OutgoingClient> client;
  std::function<void()> unregister;
};

// Settings of the host and tests; the defaults are the service's.
struct ConnectOptions {
  const runtime::Clock* clock = nullptr;  // the real clock when null
  std::vector<std::string> gather_addresses;
  std::shared_ptr<InterfaceSource> interfaces;
  // Replaces the attempts' limits (tests on a loaded machine); none: the
  // table above.
  std::optional<std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds>> limits;
};

struct AttemptLimits {
  std::chrono::nanoseconds first;
  std::chrono::nanoseconds relay;
};
// The limits of the two attempts, doubled with disableTrickle.
AttemptLimits AttemptLimitsFor(bool disable_trickle);

Expected<Connected> ConnectWithFallback(const runtime::Context& ctx, const std::shared_ptr<Negotiator>& negotiator,
                                        const std::string& target, bool disable_trickle,
                                        bool allow_local_network, const ConnectOptions& options = {});

// One attempt with ICE transport policy `policy` ("all" or "relay") within
// `limit` (none when zero).
Expected<Connected> ConnectAttempt(const runtime::Context& ctx, const std::shared_ptr<Negotiator>& negotiator,
                                   const std::string& target, const std::string& policy,
                                   std::chrono::nanoseconds limit, bool disable_trickle,
                                   bool allow_local_network, const ConnectOptions& options = {});

}  // namespace qel::farlink
