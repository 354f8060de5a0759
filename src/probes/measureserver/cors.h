// The cross-origin rules of the measurement server's HTTPS side: web pages
// served from subdomains of the cloud's base domain may measure against it
// and read its timing; every reply exposes the headers a speed test reads.
#pragma once

#include <string>
#include <string_view>

#include "net/http/server.h"

namespace qel::measureserver {

// True when `origin` is "https://" followed by a host name that ends with
// "." and `allowed_domain` (a subdomain, never the bare domain). An origin
// with a path, user information, a query or a port, and any origin when
// `allowed_domain` is empty, is refused.
bool IsAllowedOrigin(std::string_view origin, std::string_view allowed_domain);

// Wraps `next`: grants an allowed Origin ("Access-Control-Allow-Origin" and
// "Timing-Allow-Origin"), always sets "Access-Control-Expose-Headers", and
// answers OPTIONS on any path itself (204 with the allowed methods, headers
// and a 600-second max age).
http::Handler WithCors(std::string allowed_domain, http::Handler next);

// Wraps `next`: sets "X-Qel-Server-PoP" to `pop` on every reply. An empty
// `pop` returns `next` unchanged.
http::Handler WithServerPoP(std::string pop, http::Handler next);

}  // namespace qel::measureserver
