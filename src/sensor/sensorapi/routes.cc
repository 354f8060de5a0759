/*
 * Lists the API's routes with their handlers and requirements, and turns such a list into a Router
 * for one listener. RouteTable binds member functions of one shared Handlers object; BuildRouter
 * then wraps each bound handler in the listener's layers and registers it. The table holds no
 * listener state, so one table can feed several BuildRouter calls.
 */
#include "sensor/sensorapi/routes.h"

namespace qel::sensorapi {
namespace {

using Method = void (Handlers::*)(Request&, Response&);

// Fields left out keep their defaults, so no role is asked for and the client-certificate rule is
// not skipped.
AuthRequirements LocalOnly() { return {.local_only = true}; }
AuthRequirements Role(RoleType role) { return {.required_role = role}; }

}  // namespace

// Each row reads method, pattern, handler, compressed, auth, local_api. The two flags are easy to
// swap: the summary row's `true, none, true` means compressed, no extra requirement, let through
// by the local API's route limit. A wildcard name such as "{key}" is the key under which
// Request::PathValue finds the value.
std::vector<Route> RouteTable(std::shared_ptr<Handlers> handlers) {
  auto bind = [&](Method m) -> HandlerFunc {
    // Each closure holds its own shared_ptr, so the handlers live as long as any route does.
    return [h = handlers, m](Request& r, Response& w) { ((*h).*m)(r, w); };
  };
  // `none` adds no requirement, but BuildRouter still wraps the route in the listener's
  // authentication when the chain has one.
  const AuthRequirements none;
  const AuthRequirements admin = Role(RoleType::kAdmin);
  const AuthRequirements member = Role(RoleType::kMember);
  // The account routes (link token, invite acceptance, link removal,
  // deployment token) need an admin on every core: any sensor of the same
  // cloud passes the client-certificate rule, so that rule alone must not
  // let one sensor re-link another.
  return {
      {"GET", "/api/v1/device", bind(&Handlers::HandleDevice), false, none, true},
      {"POST", "/api/v1/device/link", bind(&Handlers::HandleLegacyDeviceLink), false, none, true},
      {"POST", "/api/v1/device/rename", bind(&Handlers::HandleLegacyDeviceRename), false, none, true},
      {"GET", "/api/v1/summary", bind(&Handlers::HandleSummary), true, none, true},
      {"GET", "/api/v1/nearby", bind(&Handlers::HandleNearby), false, LocalOnly(), false},
      {"POST", "/api/v1/events/{key}/trigger", bind(&Handlers::HandleEventTrigger), false, none, false},
      {"GET", "/api/v1/logs", bind(&Handlers::HandleGetLogs), false, none, false},
      {"POST", "/api/v1/logs", bind(&Handlers::HandlePostLogs), false, LocalOnly(), false},
      {"POST", "/api/v1/farlink/{qel_id}/connect", bind(&Handlers::HandleFarlinkConnect), false,
       LocalOnly(), false},
      {"POST", "/api/v1/farlink/{qel_id}/disconnect", bind(&Handlers::HandleFarlinkDisconnect), false,
       LocalOnly(), false},
      {"GET", "/api/v1/farlink/{qel_id}/status", bind(&Handlers::HandleFarlinkStatus), false,
       LocalOnly(), false},
      {"GET", "/api/v2/config", bind(&Handlers::HandleGetConfig), false, none, false},
      {"POST", "/api/v2/config", bind(&Handlers::HandlePostConfig), false, admin, false},
      {"GET", "/api/v2/device/linktoken", bind(&Handlers::HandleDeviceLinkToken), false, admin, false},
      {"GET", "/api/v2/invites/{invite_code}", bind(&Handlers::HandleGetInviteDetails), false,
       LocalOnly(), false},
      {"POST", "/api/v2/invites/{invite_code}/accept", bind(&Handlers::HandleAcceptInvite), false,
       admin, false},
      {"DELETE", "/api/v2/device/links/{organization_id}", bind(&Handlers::HandleRemoveDeviceLink),
       false, admin, false},
      {"GET", "/api/v2/logs", bind(&Handlers::HandleGetLogs), false, member, false},
      {"POST", "/api/v2/device/rename", bind(&Handlers::HandleDeviceRename), false, admin, false},
      {"POST", "/api/v2/device/deployment", bind(&Handlers::HandleDeploymentToken), false, admin,
       false},
      {"GET", "/api/v2/user/sensor-token", bind(&Handlers::HandleGetUserSensorToken), false,
       LocalOnly(), false},
      {"POST", "/api/v2/events/{key}/trigger", bind(&Handlers::HandleEventTrigger), false, member,
       false},
      {"GET", "/api/v2/datasets/{dataset}", bind(&Handlers::HandleDatasets), true, none, true},
      {"POST", "/mcp", bind(&Handlers::HandleMCP), false, none, true},
      {"GET", "/__down", bind(&Handlers::HandleSpeedDownload), false,
       {.skip_client_cert_validation = true}, false},
      {"POST", "/__up", bind(&Handlers::HandleSpeedUpload), false,
       {.skip_client_cert_validation = true}, false},
      {"GET", "/api/v2/diagnostics", bind(&Handlers::HandleGetDiagnostics), false, none, false},
      {"GET", "/api/v3/discrete", bind(&Handlers::HandleDiscrete), false, none, false},
      {"POST", "/api/v3/discrete/{key}", bind(&Handlers::HandlePostDiscrete), false, LocalOnly(),
       false},
      {"GET", "/api/v3/datasets/{dataset}/range", bind(&Handlers::HandleDatasetsRange), false, none,
       false},
      {"GET", "/api/v3/datasets/catalog", bind(&Handlers::HandleDatasetsCatalog), true, none, false},
  };
}

// Layers wrap handlers, not the Router: a 404 or 405 comes straight from Router::Serve and runs
// through none of them. The first pattern refused ends the build, and the partly filled router is
// dropped.
Expected<std::shared_ptr<const Router>> BuildRouter(std::span<const Route> routes,
                                                    const ListenerChain& chain) {
  auto router = std::make_shared<Router>();
  for (const Route& route : routes) {
    // A fresh copy per route, since the layers added below differ from route to route.
    std::vector<Middleware> layers = chain.transport;
    if (route.compressed && chain.compression) layers.push_back(chain.compression);
    // Added last and so outermost. With transport {A, B}, a request for a compressed route passes
    // authentication, compression, B, A, then the handler.
    if (chain.auth) layers.push_back(chain.auth(route.auth));
    HandlerFunc handler = CombineMiddlewares(route.handler, layers);
    if (auto st = router->Handle(route.method, route.pattern, std::move(handler)); !st) {
      return Unexpected(st.error());
    }
  }
  // Const from here on, so that no route is added while requests are being matched.
  return std::shared_ptr<const Router>(std::move(router));
}

}  // namespace qel::sensorapi
