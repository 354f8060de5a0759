// A plain HTTP server handler (http::Handler) mounted as a route handler of
// the API, so code written for http::Server serves the API's network
// listeners and its in-process requests alike: the handler sees the API
// request's fields (method, target, header, peer facts, body, context) and
// writes through the API's answer, and with it through the middleware
// around the route.
//
// Threads: the mounted handler runs on the calling request thread, like any
// route handler; an exception of the inner handler propagates.
#pragma once

#include "net/http/server.h"
#include "sensor/sensorapi/request.h"

namespace qel::sensorapi {

HandlerFunc MountHttpHandler(http::Handler handler);

}  // namespace qel::sensorapi
