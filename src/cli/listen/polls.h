// The two poll commands of a cycle: the discrete values of the Info pane and
// the new records of the dashboard's datasets, each turned into one message.
//
// `Getter` performs one GET of a path on the sensor and gives the response
// or the transport error (the context ends a request in flight); the polls log their failures (to the log file or
// nowhere, as the dashboard configures the process log) and never throw.
// They may run on any thread, concurrently with each other over the same
// getter.
#pragma once

#include <functional>
#include <string>

#include "cli/listen/panes/model.h"
#include "net/http/client.h"

namespace qel::listen {

using Getter = std::function<Expected<http::Response>(const runtime::Context& ctx, const std::string& path)>;

// "cli-listen-" and a random 64-bit number in lower-case hex, drawn once per
// process.
const std::string& ListenClientID();

// "/api/v3/discrete?key=a&key=b..." in layout order, unescaped.
std::string DiscretePath(const Layout& layout);
// "/api/v2/datasets/<name>.json?id=<client id>".
std::string DatasetPath(const std::string& name, const std::string& client_id);

// A DiscreteMsg, or a PollErrorMsg for a transport error, another status
// than 200 ("error getting discrete results: status=%d body=%s") or a body
// that is not a JSON array of {"key", "value"} items.
Msg GetResults(const runtime::Context& ctx, const Getter& get, const Layout& layout);
// The datasets that answered with a JSON array, each with its records in
// the order received; failures are logged and the dataset skipped.
DatasetsMsg GetDatasets(const runtime::Context& ctx, const Getter& get, const std::string& client_id);

}  // namespace qel::listen
