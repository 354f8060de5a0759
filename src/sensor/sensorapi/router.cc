/*
 * Stores routes as lists of segments and picks one per request by a linear scan. Handle checks a
 * pattern and appends it; Find splits the request path the same way, compares it segment by
 * segment and fills a Match; Serve acts on that Match by calling the handler or writing the 404 or
 * 405. A Match points at a handler inside `routes_`, so a later Handle, which may move the
 * vector's elements, can leave it dangling.
 */
#include "sensor/sensorapi/router.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "sensor/sensorapi/answers.h"

namespace qel::sensorapi {
namespace {

std::vector<std::string_view> SplitPath(std::string_view path) {
  // "/a/b" -> {"a","b"}; "/" -> {""}; "/a/" -> {"a",""}.
  std::vector<std::string_view> out;
  // No parts means no match: a registered pattern has a leading "/" and so at least one segment.
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  while (true) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool MethodMatches(std::string_view route_method, std::string_view method) {
  return route_method == method || (route_method == "GET" && method == "HEAD");
}

}  // namespace

std::optional<std::string> UnescapePathSegment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      out.push_back(segment[i]);
      continue;
    }
    // Both digits must lie inside the segment: "%4" has size 2, so 0 + 2 >= 2 rejects it, while
    // "%41" gives 4 * 16 + 1 = 65, "A".
    if (i + 2 >= segment.size()) return std::nullopt;
    int hi = HexValue(segment[i + 1]);
    int lo = HexValue(segment[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// Nothing is stored until all checks pass, so a failed call leaves the routes as they were.
Status Router::Handle(std::string_view method, std::string_view pattern, HandlerFunc handler) {
  auto invalid = [&] { return Unexpected(fmt::format("invalid pattern \"{}\"", pattern)); };
  if (pattern.empty() || pattern.front() != '/' || method.empty()) return invalid();
  Route route{std::string(method), std::string(pattern), {}, std::move(handler)};
  for (std::string_view part : SplitPath(pattern)) {
    Segment seg;
    if (!part.empty() && part.front() == '{') {
      if (part.size() < 3 || part.back() != '}') return invalid();
      seg.text = std::string(part.substr(1, part.size() - 2));
      seg.wildcard = true;
      if (seg.text.find_first_of("{}/") != std::string::npos) return invalid();
      for (const Segment& s : route.segments) {
        if (s.wildcard && s.text == seg.text) return invalid();
      }
    } else {
      // A wildcard has to fill its segment, so "a{b}" is refused.
      if (part.find_first_of("{}") != std::string_view::npos) return invalid();
      seg.text = std::string(part);
    }
    route.segments.push_back(std::move(seg));
  }
  for (const Route& r : routes_) {
    if (r.method != route.method || r.segments.size() != route.segments.size()) continue;
    bool same = true;
    for (size_t i = 0; i < r.segments.size() && same; ++i) {
      const Segment& a = r.segments[i];
      const Segment& b = route.segments[i];
      // Wildcard names don't count: "/x/{a}" and "/x/{b}" conflict, "/x/{a}" and "/x/b" do not.
      same = a.wildcard == b.wildcard && (a.wildcard || a.text == b.text);
    }
    if (same) return Unexpected(fmt::format("pattern \"{}\" conflicts with an earlier one", pattern));
  }
  routes_.push_back(std::move(route));
  return Ok();
}

Router::Match Router::Find(std::string_view method, std::string_view path) const {
  Match result;
  const auto parts = SplitPath(path);
  const Route* best = nullptr;
  // Expects equal segment counts, which the scan below ensures. "/x/b" beats "/x/{a}" at index 1.
  // With no difference the answer is false, so the route registered first stays, as when a HEAD
  // request fits both a HEAD and a GET route.
  auto more_specific = [&](const Route& a, const Route& b) {
    for (size_t i = 0; i < a.segments.size(); ++i) {
      if (a.segments[i].wildcard != b.segments[i].wildcard) return !a.segments[i].wildcard;
    }
    return false;
  };
  std::vector<std::string> allowed;
  for (const Route& r : routes_) {
    if (r.segments.size() != parts.size()) continue;
    bool ok = true;
    for (size_t i = 0; i < parts.size() && ok; ++i) {
      const Segment& s = r.segments[i];
      ok = s.wildcard ? !parts[i].empty() : s.text == parts[i];
    }
    if (!ok) continue;
    if (!MethodMatches(r.method, method)) {
      allowed.push_back(r.method);
      if (r.method == "GET") allowed.push_back("HEAD");
      continue;
    }
    if (best == nullptr || more_specific(r, *best)) best = &r;
  }
  if (best == nullptr) {
    if (allowed.empty()) return result;
    // std::unique drops only neighbouring duplicates, hence the sort.
    std::sort(allowed.begin(), allowed.end());
    allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
    result.kind = Match::Kind::kMethodNotAllowed;
    result.allowed = std::move(allowed);
    return result;
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    const Segment& s = best->segments[i];
    if (!s.wildcard) continue;
    // Unescaped only after the split, so "a%2Fb" stays one segment and reaches the handler as
    // "a/b".
    auto value = UnescapePathSegment(parts[i]);
    if (!value) return result;  // a malformed escape matches nothing
    result.path_values.emplace_back(s.text, std::move(*value));
  }
  result.kind = Match::Kind::kFound;
  result.handler = &best->handler;
  return result;
}

void Router::Serve(Request& r, Response& w) const {
  Match m = Find(r.method, r.Path());
  switch (m.kind) {
    case Match::Kind::kFound:
      r.path_values = std::move(m.path_values);
      (*m.handler)(r, w);
      return;
    case Match::Kind::kMethodNotAllowed:
      MethodNotAllowed(w, m.allowed);
      return;
    case Match::Kind::kNotFound:
      NotFound(w);
      return;
  }
}

}  // namespace qel::sensorapi
