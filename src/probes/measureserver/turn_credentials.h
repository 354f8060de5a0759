// Short-lived TURN credentials by the TURN REST long-term credential scheme:
// the user name is "<expiry unix seconds>:<user>", the password the Base64
// HMAC-SHA1 of the user name keyed with the secret the relay shares. The
// relay accepts them until the expiry passes.
//
// The credentials route that hands them out is guarded by an Origin header,
// which any program can forge, so it is also rate-limited per client
// address, and the relay refuses to reach loopback, private, link-local and
// multicast peers (turn_relay.h). Neither the secret nor the credentials are
// ever logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/errors/error.h"
#include "foundation/runtime/clock.h"
#include "net/http/server.h"
#include "probes/measureserver/rate_limiter.h"

namespace qel::measureserver {

// The relay's UDP port and the life of one set of credentials.
inline constexpr uint16_t kTURNPort = 3478;
inline constexpr std::chrono::seconds kTURNCredentialTTL{60};
// The user part of every user name handed out.
inline constexpr std::string_view kTURNUser = "qel";

struct TURNCredentials {
  std::string username;
  std::string credential;
};

// Credentials for `user`, valid until `now` + `ttl` (whole seconds). Fails
// only when the HMAC cannot be computed.
Expected<TURNCredentials> GenerateTURNCredentials(std::string_view secret, std::string_view user,
                                                  std::chrono::seconds ttl,
                                                  std::chrono::system_clock::time_point now);

struct TURNCredentialsRoute {
  std::string shared_secret;
  std::string host;                // the relay's host, named in the reply's URI
  std::string allowed_origin_domain;
  const runtime::Clock* clock = &runtime::RealClock();
  // Shared by every request of the route; null: no rate limit.
  std::shared_ptr<RateLimiter> limiter;
};

// GET only (405); an Origin that IsAllowedOrigin refuses gets 403
// "forbidden"; a client beyond its rate gets 429 "too many requests". Else
// 200 with "Cache-Control: no-store" and the JSON object "username",
// "credential", "ttl" (60) and "uris" (["turn:<host>:3478?transport=udp"]).
http::Handler TURNCredentialsHandler(TURNCredentialsRoute route);

}  // namespace qel::measureserver
