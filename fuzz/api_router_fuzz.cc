// Fuzz target: the sensor API's router and query reading on arbitrary
// request lines. The input is "METHOD TARGET" (the first blank splits them;
// without one the whole input is the target of a GET). Every input must be
// routed or refused with the router's 404/405, never crash; a found route
// gives one non-empty value per wildcard; a 405 lists the methods the path
// has; the query readers agree with one another.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/url/url_parse.h"
#include "sensor/sensorapi/query.h"
#include "sensor/sensorapi/request.h"
#include "sensor/sensorapi/router.h"

namespace fuzz {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

class NullResponse final : public qel::sensorapi::Response {
 public:
  qel::http::Header& header() override { return header_; }
  void WriteHeader(int status_code) override {
    if (status == 0) status = status_code;
  }
  qel::Status Write(std::string_view) override {
    if (status == 0) status = 200;
    return qel::Ok();
  }
  void Flush() override {}
  int status = 0;

 private:
  qel::http::Header header_;
};

// The pattern shapes of the API: literals, wildcards in the middle and at
// the end, the same prefix under several methods, a literal beside a
// wildcard in one position.
const std::vector<std::pair<std::string, std::string>> kRoutes = {
    {"GET", "/api/v1/device"},
    {"POST", "/api/v1/device/link"},
    {"POST", "/api/v1/events/{key}/trigger"},
    {"GET", "/api/v1/logs"},
    {"POST", "/api/v1/logs"},
    {"POST", "/api/v1/farlink/{qel_id}/connect"},
    {"GET", "/api/v1/farlink/{qel_id}/status"},
    {"GET", "/api/v2/invites/{invite_code}"},
    {"POST", "/api/v2/invites/{invite_code}/accept"},
    {"DELETE", "/api/v2/device/links/{organization_id}"},
    {"GET", "/api/v2/datasets/{dataset}"},
    {"GET", "/api/v3/datasets/{dataset}/range"},
    {"GET", "/api/v3/datasets/catalog"},
    {"POST", "/api/v3/discrete/{key}"},
    {"POST", "/mcp"},
    {"GET", "/__down"},
};

const qel::sensorapi::Router& TheRouter() {
  static const qel::sensorapi::Router* router = [] {
    auto* r = new qel::sensorapi::Router();
    for (const auto& [method, pattern] : kRoutes) {
      const std::string p = pattern;
      Check(r->Handle(method, pattern, [p](qel::sensorapi::Request& req, qel::sensorapi::Response& w) {
                 // One non-empty value per wildcard of the pattern.
                 size_t wildcards = 0;
                 for (char c : p) wildcards += c == '{';
                 Check(req.path_values.size() == wildcards);
                 for (const auto& [name, value] : req.path_values) {
                   Check(!name.empty());
                   Check(req.PathValue(name) == value);
                 }
                 w.WriteHeader(200);
               }).has_value());
    }
    // A second registration of the same method and shape is refused.
    Check(!r->Handle("GET", "/api/v2/datasets/{other}", nullptr).has_value());
    return r;
  }();
  return *router;
}

}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (size > 4096) return 0;
  qel::sensorapi::Request r;
  const size_t blank = input.find(' ');
  r.method = blank == std::string_view::npos ? "GET" : std::string(input.substr(0, blank));
  r.target = std::string(blank == std::string_view::npos ? input : input.substr(blank + 1));

  fuzz::NullResponse w;
  fuzz::TheRouter().Serve(r, w);
  fuzz::Check(w.status == 200 || w.status == 404 || w.status == 405);
  if (w.status == 405) fuzz::Check(!w.header().Get("Allow").empty());

  // The readers of the query agree.
  const std::string_view query = r.Query();
  auto parsed = qel::url::ParseQuery(query);
  size_t values = 0;
  for (const auto& [name, list] : parsed.values) {
    values += list.size();
    auto first = qel::sensorapi::FirstQueryValue(query, name);
    fuzz::Check(list.empty() ? !first.has_value() : first == list.front());
    fuzz::Check(qel::sensorapi::QueryValues(query, name) == list);
  }
  fuzz::Check(qel::sensorapi::QueryPairs(query).size() == values);

  // Unescaping one segment never yields more bytes than it was given.
  if (auto segment = qel::sensorapi::UnescapePathSegment(r.Path())) {
    fuzz::Check(segment->size() <= r.Path().size());
  }
  return 0;
}
