// The sensor API's route table as data, and the router built from it for one
// listener.
//
// Each route names its method, its path pattern (wildcards "{name}" match one
// whole segment), its handler, whether its answers are compressed, what its
// authentication requires, and whether the plain local API lets it through.
// The table is the same for every listener; what differs is the chain around
// each handler, which BuildRouter applies in this order, inside out: the
// listener's transport middleware (the first listed innermost), then the
// compression middleware for compressed routes, then the route's
// authentication, outermost. Answers of authentication therefore carry no
// transport headers and are never compressed.
//
// Threads: RouteTable and BuildRouter are plain functions; the router they
// make is read-only (see router.h).
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "foundation/errors/error.h"
#include "sensor/sensorapi/handlers.h"
#include "sensor/sensorapi/request.h"
#include "sensor/sensorapi/router.h"

namespace qel::sensorapi {

// What a route's authentication demands; the authentication middleware is
// made from it by the listener's auth wrapper.
struct AuthRequirements {
  // Only in-process requests of origin "local" (no remote address).
  bool local_only = false;
  // The least role; kNone for none.
  RoleType required_role = RoleType::kNone;
  // The client-certificate rule does not apply.
  bool skip_client_cert_validation = false;

  friend bool operator==(const AuthRequirements&, const AuthRequirements&) = default;
};

struct Route {
  std::string method;
  std::string pattern;
  HandlerFunc handler;
  bool compressed = false;
  AuthRequirements auth;
  // Whether the local API's route limit lets the path through.
  bool local_api = false;
};

// The 31 routes in registration order, bound to `handlers` (kept alive by
// the routes).
std::vector<Route> RouteTable(std::shared_ptr<Handlers> handlers);

// Makes a route's authentication middleware from its requirements.
using AuthWrapper = std::function<Middleware(const AuthRequirements&)>;

// The middleware of one listener.
struct ListenerChain {
  // The listener's transport middleware, innermost first (CORS, Alt-Svc;
  // CORS, the local-API marker, the route limit; none in-process).
  std::vector<Middleware> transport;
  // gzip for the compressed routes; none leaves them uncompressed.
  Middleware compression;
  // The authentication of each route; none passes every request through
  // (tests of the handlers alone).
  AuthWrapper auth;
};

// The router over `routes` with each handler wrapped for `chain`. Fails only
// on a malformed or conflicting pattern (a programming error).
Expected<std::shared_ptr<const Router>> BuildRouter(std::span<const Route> routes,
                                                    const ListenerChain& chain);

}  // namespace qel::sensorapi
