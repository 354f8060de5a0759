/*
 * Joins the test URLs from text and finds the serving location by trying response headers in a
 * fixed order, each one falling through to the next when it yields nothing. The header parsers
 * return views into their argument, and just the winning view is copied.
 */
#include "probes/bandwidth/test_urls.h"

#include "foundation/text/format.h"

namespace qel::bandwidth {

std::string BuildTestURL(std::string_view base, std::string_view kind, int64_t bytes) {
  // One slash goes, no more: "host//" still gives "host//__down?bytes=N".
  if (base.ends_with('/')) base.remove_suffix(1);
  if (kind == "download") return text::Sprintf("%s/__down?bytes=%d", base, bytes);
  if (kind == "upload") return text::Sprintf("%s/__up?bytes=%d", base, bytes);
  return std::string(base);
}

namespace {

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// "<ray id>-<colo>": the colo, when the last "-" is neither first nor last.
std::string_view FromCfRay(std::string_view ray) {
  size_t dash = ray.rfind('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == ray.size()) return {};
  return ray.substr(dash + 1);
}

// "cache-<node>-<pop>, cache-<node>-<pop>": the last entry's pop.
std::string_view FromServedBy(std::string_view served_by) {
  size_t comma = served_by.rfind(',');
  std::string_view last =
      Trim(comma == std::string_view::npos ? served_by : served_by.substr(comma + 1));
  if (last.size() <= 5 || !last.starts_with("cache-")) return {};
  size_t dash = last.rfind('-');
  // "cache-" ends at index 5, so a dash at 6 or less leaves the node empty: "cache-LHR" gives
  // nothing, "cache-a-LHR" (dash at 7) gives "LHR".
  if (dash == std::string_view::npos || dash <= 6 || dash + 1 == last.size()) return {};
  return last.substr(dash + 1);
}

}  // namespace

std::string ServerPoPFromHeader(const http::Header& header) {
  // Each value needs a named string, since the trimmed view points into it and would dangle on a
  // temporary.
  const std::string pop = header.Get("X-Qel-Server-PoP");
  if (auto v = Trim(pop); !v.empty()) return std::string(v);
  const std::string colo = header.Get("Cf-Meta-Colo");
  if (auto v = Trim(colo); !v.empty()) return std::string(v);
  const std::string ray = header.Get("Cf-Ray");
  if (auto v = FromCfRay(Trim(ray)); !v.empty()) return std::string(v);
  const std::string served_by = header.Get("X-Served-By");
  if (auto v = FromServedBy(served_by); !v.empty()) return std::string(v);
  return {};
}

}  // namespace qel::bandwidth
