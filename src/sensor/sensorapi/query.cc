/*
 * Reads parameters from a raw query string through url::ParseQuery. Two lookups fetch the first or
 * all values of one name, while QueryPairs returns every pair in request order.
 */
#include "sensor/sensorapi/query.h"

#include "foundation/url/url_parse.h"

namespace qel::sensorapi {

std::optional<std::string> FirstQueryValue(std::string_view query, std::string_view name) {
  auto parsed = url::ParseQuery(query);
  auto it = parsed.values.find(std::string(name));
  if (it == parsed.values.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

std::vector<std::string> QueryValues(std::string_view query, std::string_view name) {
  auto parsed = url::ParseQuery(query);
  auto it = parsed.values.find(std::string(name));
  if (it == parsed.values.end()) return {};
  // The parse result is local, so its values can be moved out.
  return std::move(it->second);
}

std::vector<std::pair<std::string, std::string>> QueryPairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    // Without a further "&" this takes the whole rest, and the next line empties `query` to end
    // the loop. "b=1&a=2&b=3" gives b, a, b.
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // One pair at a time keeps the request order across names.
    auto parsed = url::ParseQuery(pair);
    for (auto& [name, values] : parsed.values) {
      for (auto& value : values) out.emplace_back(name, std::move(value));
    }
  }
  return out;
}

}  // namespace qel::sensorapi
