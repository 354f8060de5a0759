/*
 * Wraps a handler in layers that set response headers before passing the call inward, since a
 * handler may send its headers as soon as it runs. The origin test works on the text alone. Its
 * result decides only whether the grant headers are added; a request with a refused origin is
 * still served.
 */
#include "probes/measureserver/cors.h"

#include <utility>

namespace qel::measureserver {

bool IsAllowedOrigin(std::string_view origin, std::string_view allowed_domain) {
  constexpr std::string_view kScheme = "https://";
  if (allowed_domain.empty() || !origin.starts_with(kScheme)) return false;
  std::string_view host = origin.substr(kScheme.size());
  // An origin is a scheme and a host; anything else in it ("https://x/.a.b")
  // would let a forged text pass the suffix test.
  if (host.find_first_of("/@?#:\\ ") != std::string_view::npos) return false;
  // The extra one is the dot, so at least one character must come before it and the index below
  // cannot wrap. With "a.b" allowed, ".a.b" has 4 characters and fails, while "x.a.b" has 5 and
  // passes.
  if (host.size() <= allowed_domain.size() + 1) return false;
  return host.ends_with(allowed_domain) &&
         host[host.size() - allowed_domain.size() - 1] == '.';
}

http::Handler WithCors(std::string allowed_domain, http::Handler next) {
  return [allowed = std::move(allowed_domain), next = std::move(next)](
             http::ServerRequest& r, http::ResponseWriter& w) {
    std::string origin = r.header.Get("Origin");
    if (IsAllowedOrigin(origin, allowed)) {
      w.header().Set("Access-Control-Allow-Origin", origin);
      w.header().Set("Timing-Allow-Origin", origin);
    }
    w.header().Set("Access-Control-Expose-Headers", "Content-Length, X-Qel-Server-PoP");
    // A preflight ends here and does not reach `next`.
    if (r.method == "OPTIONS") {
      w.header().Set("Access-Control-Allow-Methods", "GET, POST, HEAD, OPTIONS");
      w.header().Set("Access-Control-Allow-Headers", "Content-Type");
      w.header().Set("Access-Control-Max-Age", "600");
      w.WriteHeader(204);
      return;
    }
    next(r, w);
  };
}

http::Handler WithServerPoP(std::string pop, http::Handler next) {
  if (pop.empty()) return next;
  return [pop = std::move(pop), next = std::move(next)](http::ServerRequest& r,
                                                         http::ResponseWriter& w) {
    w.header().Set("X-Qel-Server-PoP", pop);
    next(r, w);
  };
}

}  // namespace qel::measureserver
