// The sensor's own route table as the server's listeners take it: every
// route of RouteTable over one set of handlers (whose dataset cursors all
// listeners share), with gzip for the compressed routes and each route's
// authentication made by the server from the route's requirements.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include <vector>

#include "sensor/sensorapi/handlers.h"
#include "sensor/sensorapi/routes.h"
#include "sensor/sensorapi/server.h"

namespace qel::sensorapi {

RouteTableBuilder SensorRoutes(std::shared_ptr<Handlers> handlers);

// The requests of that table that a listener may answer on its network
// thread (ServerOptions::answers_at_once): GET "/api/v1/summary" while the
// store's kept summary is current. Never waits.
std::function<bool(std::string_view method, std::string_view path)> SensorRoutesAnswersAtOnce(
    std::shared_ptr<Handlers> handlers);

// The same chain over `routes` (the sensor's table with other handlers: the
// fuzz target's).
RouteTableBuilder RoutesBuilder(std::vector<Route> routes);

}  // namespace qel::sensorapi
