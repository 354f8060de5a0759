// The request router: path patterns with whole-segment wildcards ("{key}"),
// matched once per request, with the answers of Go's ServeMux for the misses:
// a path no pattern matches gets 404 "404 page not found"; a path some
// pattern matches under other methods gets 405 "Method Not Allowed" with an
// "Allow" header; a GET route also answers HEAD.
//
// Matching: the path is split at "/"; a literal segment matches itself
// exactly (case-sensitive, escaped form), a wildcard any non-empty segment,
// whose unescaped value the handler reads with Request::PathValue. Where two
// patterns match, the one with a literal at the first differing segment wins
// (a more specific pattern beats a wildcard). A trailing "/" is a segment of
// its own, so "/a/" does not match "/a".
//
// Threads: build with Handle before serving; afterwards Match and Serve may
// be called from any number of threads at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/errors/error.h"
#include "sensor/sensorapi/request.h"

namespace qel::sensorapi {

class Router {
 public:
  // What a request path and method come to.
  struct Match {
    enum class Kind { kFound, kNotFound, kMethodNotAllowed } kind = Kind::kNotFound;
    const HandlerFunc* handler = nullptr;  // kFound
    std::vector<std::pair<std::string, std::string>> path_values;  // kFound
    std::vector<std::string> allowed;  // kMethodNotAllowed: sorted methods
  };

  // Registers `handler` for `method` ("GET", "POST", ...) and `pattern`
  // ("/api/v1/events/{key}/trigger"). Fails with "invalid pattern %q" for a
  // pattern that does not start with "/", holds an empty or malformed
  // wildcard, or a wildcard name twice; with "pattern %q conflicts with an
  // earlier one" for the same method and segments again.
  Status Handle(std::string_view method, std::string_view pattern, HandlerFunc handler);

  // Finds the route of `method` and `path` (the path only, no query).
  Match Find(std::string_view method, std::string_view path) const;

  // Routes `r`: the handler with r.path_values set, or the 404/405 answer.
  void Serve(Request& r, Response& w) const;

  // The number of routes.
  size_t Size() const { return routes_.size(); }

 private:
  struct Segment {
    std::string text;  // the literal, or the wildcard's name
    bool wildcard = false;
  };
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<Segment> segments;
    HandlerFunc handler;
  };
  std::vector<Route> routes_;
};

// Go's PathUnescape of one segment: "%XX" decoded ("+" stays); absent when
// an escape is malformed.
std::optional<std::string> UnescapePathSegment(std::string_view segment);

}  // namespace qel::sensorapi
