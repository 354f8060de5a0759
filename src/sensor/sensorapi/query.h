// The query of a request as the handlers read it: Go's url.ParseQuery (a
// malformed pair is skipped, the rest still read), with the first value of a
// name and all values of a name in request order.
//
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::sensorapi {

// The first value of `name`; absent when the name is not there.
std::optional<std::string> FirstQueryValue(std::string_view query, std::string_view name);
// Every value of `name`, in request order.
std::vector<std::string> QueryValues(std::string_view query, std::string_view name);
// Every (name, value) pair in request order; malformed pairs are left out.
std::vector<std::pair<std::string, std::string>> QueryPairs(std::string_view query);

}  // namespace qel::sensorapi
