// The "POST /mcp" route: reads the request (body up to
// json::kMaxMcpRequestBytes), hands it to a McpServer and sends the answer.
// A failed send is logged at error level ("mcp: failed to write result" or
// "mcp: failed to write error", attribute "err").
//
// On the local API the tools get the configuration's local API section. A
// configuration without a datasets section gives an empty one: nothing is
// listed or read there and records would be masked (the local API never
// falls back to the unrestricted view of the sensor port).
//
// Threads: the handler runs on any number of request threads at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "foundation/errors/error.h"
#include "sensor/sensorapi/mcp_server.h"
#include "sensor/sensorapi/request.h"
#include "shared/config/config_data.h"

namespace qel::sensor {
class Qel;
}

namespace qel::sensorapi {

// The section the tools get: none off the local API; on it the datasets
// section's "api" part, or an empty part when there is no datasets section.
std::optional<config::DataAPI> McpLocalSection(bool local_api,
                                               const std::optional<config::Datasets>& datasets);

// The route's handler over `server`; `datasets` reads the configuration's
// datasets section at each local API request.
HandlerFunc McpHandler(std::shared_ptr<const McpServer> server,
                       std::function<std::optional<config::Datasets>()> datasets);

// The tools' data over the core's store.
std::shared_ptr<McpData> StoreMcpData(const sensor::Qel& qel);

// The handler over the core (which must outlive it), with the embedded tool
// list; fails when that list does not parse ("mcp/tools.json is invalid:
// ..."), which stops the sensor at start.
Expected<HandlerFunc> NewMcpHandler(const sensor::Qel& qel);

}  // namespace qel::sensorapi
