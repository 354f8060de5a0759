/*
 * Joins the route table to what a listener supplies: its transport middleware and its
 * authentication factory. RoutesBuilder returns a function that yields one HandlerFunc for a
 * listener; each call builds a new Router from the same shared table.
 */
#include "sensor/sensorapi/sensor_routes.h"

#include <vector>

#include "foundation/log/log.h"
#include "sensor/sensorapi/answers.h"
#include "sensor/sensorapi/middleware.h"
#include "sensor/sensorapi/routes.h"

namespace qel::sensorapi {

RouteTableBuilder SensorRoutes(std::shared_ptr<Handlers> handlers) {
  return RoutesBuilder(RouteTable(std::move(handlers)));
}

std::function<bool(std::string_view, std::string_view)> SensorRoutesAnswersAtOnce(
    std::shared_ptr<Handlers> handlers) {
  return [handlers = std::move(handlers)](std::string_view method, std::string_view path) {
    // The plain comparisons come first, so the handlers are asked only about this one route.
    return method == "GET" && path == "/api/v1/summary" && handlers->SummaryAnswersAtOnce();
  };
}

RouteTableBuilder RoutesBuilder(std::vector<Route> table) {
  // Shared and const, so copies of the returned function use one table instead of duplicating it.
  auto shared = std::make_shared<const std::vector<Route>>(std::move(table));
  return [shared](std::span<const Middleware> transport, const RouteAuthFactory& auth) -> HandlerFunc {
    ListenerChain chain;
    chain.transport.assign(transport.begin(), transport.end());
    chain.compression = MiddlewareCompression();
    // Runs once per route while the router is built, not per request; kNone adds no role option.
    chain.auth = [auth](const AuthRequirements& required) {
      std::vector<AuthOption> options;
      if (required.local_only) options.push_back(LocalOnly());
      if (required.required_role == RoleType::kAdmin) options.push_back(RequireAdmin());
      if (required.required_role == RoleType::kMember) options.push_back(RequireMember());
      if (required.skip_client_cert_validation) options.push_back(SkipClientCertValidation());
      return auth(std::move(options));
    };
    auto router = BuildRouter(*shared, chain);
    if (!router) {
      // A malformed pattern is a programming error; answer rather than crash.
      log::Error("error building the sensor API routes", {{"error", router.error()}});
      return [](Request&, Response& w) { WritePlainError(w, 500, "routes unavailable"); };
    }
    // The captured shared_ptr keeps the router, and so its handlers, alive while requests run.
    return [r = *router](Request& request, Response& w) { r->Serve(request, w); };
  };
}

}  // namespace qel::sensorapi
