// The transport middleware the listeners wrap around the route table, and
// the local API's guard.
//
// Each constructor returns a Middleware; what it compiles or allocates is
// made once, when the chain is built, and the middleware keeps no state
// between requests (the gzip pool is process-wide and safe from any thread).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/errors/error.h"
#include "sensor/sensorapi/request.h"

namespace qel::sensorapi {

// Compresses the body at gzip level 1 with a writer from a process-wide pool
// when "Accept-Encoding" contains "gzip" anywhere (also "x-gzip", also with a
// quality of zero): "Content-Encoding: gzip" and no "Content-Length". Other
// requests pass unchanged. Every body the handler writes, error bodies
// included, is compressed; the stream is ended when the handler returns.
Middleware MiddlewareCompression();

// "Access-Control-Allow-Origin: *" on every answer that passes it. No other
// CORS header, and no answer of its own to preflight requests. Never on the
// local API (see LocalAPIGuard).
Middleware MiddlewareCORS();

// Advertises HTTP/3 on `port`: "Alt-Svc: h3=":P"; ma=86400, h3-29=":P"; ma=86400".
Middleware MiddlewareAltSvc(uint16_t port);

// Lets through the requests whose path matches one of `patterns` (regular
// expressions, searched, so "^/api/v1/device" matches its sub-paths);
// others get the plain-text 404 "404 page not found". Fails, when the chain
// is built, with the pattern's error for one that does not compile.
Expected<Middleware> MiddlewareLimitRoutes(const std::vector<std::string>& patterns);

// The local API's route limit.
const std::vector<std::string>& LocalAPIRoutePatterns();

// Marks the request as received by the local API (Request::local_api). The
// local API listener marks every request itself before the route table runs,
// so that authentication sees it; this one is kept for chains built by hand.
Middleware MiddlewareLocalAPI();

// True when the request arrived on the local API listener.
bool IsLocalAPIRequest(const Request& r);

// The local API's guard against other sites and other hosts, run before the
// route table:
// - a Host (or :authority) that is not a loopback name or address ("localhost",
//   127.0.0.0/8, "::1"; with an API key also any IP literal, since a key
//   opens the API to the network) gets 403 "invalid Host header" — a page of
//   another site that rebinds its name to this machine is refused;
// - an "Origin" that is not a loopback origin gets 403 "origin not allowed";
//   a loopback origin is echoed in "Access-Control-Allow-Origin" with
//   "Vary: Origin" (never "*");
// - with `api_key` non-empty, a request without "Authorization: Bearer <key>"
//   gets 401 "unauthorized" with "WWW-Authenticate: Bearer" (compared in
//   constant time).
Middleware LocalAPIGuard(std::string api_key);

// Whether `host` (a Host value, with or without a port) names this machine's
// loopback: "localhost", an address in 127.0.0.0/8, or ::1.
bool IsLoopbackHost(std::string_view host);

}  // namespace qel::sensorapi
