// The sensor API behind a farlink session: adapts the in-process route table
// (Server::Handler(), which marks requests as in-process) to the farlink
// channel server's RequestHandler. The request keeps an empty remote address
// and no TLS state, so the API takes it as a remote-session request only
// through the origin headers the channel server sets.
//
// The reply is recorded in memory (status 200 unless the handler sets one;
// the header as it stood at the first WriteHeader or Write, or at the end)
// and sent whole once the handler returns. No Content-Type is guessed from
// the body, as the API's own listeners guess none.
//
// Threads: the handler it returns may run on several tasks at once.
#pragma once

#include "cloud/farlink/channel_server.h"
#include "sensor/sensorapi/request.h"

namespace qel::sensorapi {

farlink::RequestHandler FarlinkRequestHandler(HandlerFunc in_process);

}  // namespace qel::sensorapi
