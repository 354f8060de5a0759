/*
 * Wraps handlers in further handlers that compress, add headers, limit routes or guard the local
 * API. Each factory does its costly work once, such as compiling patterns or hashing the key, and
 * returns a function that takes the next handler and gives back the wrapped one. Per request, a
 * wrapper either answers by itself or calls the next handler, so response headers are set before
 * that call. The guard and the public loopback test share the same host parsing. Requests share
 * the mutex-protected compressor pool and the compiled patterns, which are only read.
 */
#include "sensor/sensorapi/middleware.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <memory>
#include <mutex>
#include <regex>

#include "foundation/gzip/gzip.h"
#include "foundation/text/format.h"
#include "sensor/sensorapi/answers.h"

namespace qel::sensorapi {
namespace {

// Writers at level 1, kept between answers so that a warm server makes no
// new compressor per answer.
class CompressorPool {
 public:
  // Hands ownership to the caller, who returns the compressor with Give. The lock covers only the
  // list, so a new compressor is built without holding up other threads.
  std::unique_ptr<gzip::Compressor> Take() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        auto c = std::move(free_.back());
        free_.pop_back();
        return c;
      }
    }
    return std::make_unique<gzip::Compressor>(1);
  }
  void Give(std::unique_ptr<gzip::Compressor> c) {
    // Reset comes first so that the next user starts a fresh stream, even when the last one was
    // abandoned halfway by an exception.
    c->Reset();
    std::lock_guard lock(mu_);
    // At most 64 idle compressors are kept; the surplus after a burst is freed.
    if (free_.size() < kMaxIdle) free_.push_back(std::move(c));
  }

 private:
  static constexpr size_t kMaxIdle = 64;
  std::mutex mu_;
  std::vector<std::unique_ptr<gzip::Compressor>> free_;
};

CompressorPool& Pool() {
  static CompressorPool* pool = new CompressorPool();  // lives for the process
  return *pool;
}

// Header and status go to the wrapped answer; body bytes through gzip.
class GzipResponse final : public Response {
 public:
  GzipResponse(Response& inner, gzip::Compressor& gz) : inner_(inner), gz_(gz) {}
  http::Header& header() override { return inner_.header(); }
  void WriteHeader(int status_code) override {
    // A length set by the handler counts uncompressed bytes, so it has to go before the header is
    // sent.
    inner_.header().Del("Content-Length");
    inner_.WriteHeader(status_code);
  }
  Status Write(std::string_view data) override {
    // Covers handlers that write without calling WriteHeader and may have set a length of their
    // own.
    if (!started_) {
      inner_.header().Del("Content-Length");
      started_ = true;
    }
    out_.clear();
    gz_.Write(data, out_);
    // The compressor can hold back input until it has enough for a block, so no output is a normal
    // success.
    if (out_.empty()) return {};
    return inner_.Write(out_);
  }
  void Flush() override { inner_.Flush(); }
  Status Finish() {
    started_ = true;
    inner_.header().Del("Content-Length");
    out_.clear();
    // Emits what is still held back and the gzip trailer. It also runs when the handler wrote
    // nothing, so that the body is still a valid gzip stream.
    gz_.Finish(out_);
    return inner_.Write(out_);
  }

 private:
  Response& inner_;
  gzip::Compressor& gz_;
  std::string out_;
  bool started_ = false;
};

// Drops the port and the brackets: "[::1]:8080" gives "::1" and "localhost:80" gives "localhost".
// A bare "::1" has more than one colon and is returned whole. An opening bracket without a closing
// one gives an empty host.
std::string_view HostPart(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return {};
    return host.substr(1, close - 1);
  }
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && host.find(':') == colon) return host.substr(0, colon);
  return host;
}

bool IsIpLiteral(std::string_view host) {
  // inet_pton needs a terminated string, which a view does not guarantee. The 16 bytes of `buf`
  // fit both address families.
  std::string h(HostPart(host));
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

bool IsLoopbackOrigin(std::string_view origin) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (origin.starts_with(scheme)) {
      std::string_view rest = origin.substr(scheme.size());
      if (rest.find('/') != std::string_view::npos) return false;
      return IsLoopbackHost(rest);
    }
  }
  return false;
}

std::string Sha256(std::string_view s) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), digest);
  return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

// Compares digests, so that neither the contents nor the length of the key
// show in the time taken.
bool KeyMatches(std::string_view given, const std::string& key_digest) {
  std::string d = Sha256(given);
  // Both sides are SHA-256 digests of 32 bytes, so the length taken from one is valid for the
  // other.
  return CRYPTO_memcmp(d.data(), key_digest.data(), d.size()) == 0;
}

}  // namespace

Middleware MiddlewareCompression() {
  return [](HandlerFunc next) -> HandlerFunc {
    return [next = std::move(next)](Request& r, Response& w) {
      if (r.header.Get("Accept-Encoding").find("gzip") == std::string::npos) {
        next(r, w);
        return;
      }
      // Set before the handler runs, because its first write may already send the header.
      w.header().Set("Content-Encoding", "gzip");
      w.header().Del("Content-Length");
      std::unique_ptr<gzip::Compressor> gz = Pool().Take();
      GzipResponse gw(w, *gz);
      try {
        next(r, gw);
      } catch (...) {
        // The stream is left unfinished here; the compressor goes back to the pool and the
        // exception travels on.
        Pool().Give(std::move(gz));
        throw;
      }
      (void)gw.Finish();
      // Must follow Finish, since `gw` still uses the compressor until then.
      Pool().Give(std::move(gz));
    };
  };
}

Middleware MiddlewareCORS() {
  return [](HandlerFunc next) -> HandlerFunc {
    return [next = std::move(next)](Request& r, Response& w) {
      w.header().Set("Access-Control-Allow-Origin", "*");
      next(r, w);
    };
  };
}

Middleware MiddlewareAltSvc(uint16_t port) {
  std::string value = text::Sprintf("h3=\":%d\"; ma=86400, h3-29=\":%d\"; ma=86400", port, port);
  return [value](HandlerFunc next) -> HandlerFunc {
    return [value, next = std::move(next)](Request& r, Response& w) {
      w.header().Set("Alt-Svc", value);
      next(r, w);
    };
  };
}

Expected<Middleware> MiddlewareLimitRoutes(const std::vector<std::string>& patterns) {
  // Shared ownership lets every handler built from this middleware use one compiled set for as
  // long as it lives. With no patterns at all, every request gets the 404.
  auto compiled = std::make_shared<std::vector<std::regex>>();
  for (const std::string& p : patterns) {
    try {
      compiled->emplace_back(p, std::regex::ECMAScript | std::regex::optimize);
    } catch (const std::regex_error& e) {
      return Unexpected(text::Errorf("error parsing regexp %q: %s", p, e.what()));
    }
  }
  return Middleware([compiled](HandlerFunc next) -> HandlerFunc {
    return [compiled, next = std::move(next)](Request& r, Response& w) {
      std::string_view path = r.Path();
      for (const std::regex& re : *compiled) {
        if (std::regex_search(path.begin(), path.end(), re)) {
          next(r, w);
          return;
        }
      }
      NotFound(w);
    };
  });
}

const std::vector<std::string>& LocalAPIRoutePatterns() {
  static const std::vector<std::string> patterns = {"^/api/v1/device", "^/api/v1/summary",
                                                    "^/api/v2/datasets", "^/mcp", "^/debug/*"};
  return patterns;
}

Middleware MiddlewareLocalAPI() {
  return [](HandlerFunc next) -> HandlerFunc {
    return [next = std::move(next)](Request& r, Response& w) {
      r.local_api = true;
      next(r, w);
    };
  };
}

bool IsLocalAPIRequest(const Request& r) { return r.local_api; }

bool IsLoopbackHost(std::string_view host) {
  std::string h(HostPart(host));
  if (h.empty()) return false;
  // Host names ignore case. The cast to unsigned char is needed because std::tolower is undefined
  // for negative values.
  for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (h == "localhost" || h == "localhost.") return true;
  unsigned char buf[16];
  if (inet_pton(AF_INET, h.c_str(), buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, h.c_str(), buf) == 1) {
    static const unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::equal(buf, buf + 16, kLoopback6);
  }
  return false;
}

Middleware LocalAPIGuard(std::string api_key) {
  // Kept as a separate flag because a digest does not show whether a key was configured. The
  // handlers capture the digest and not the key.
  bool keyed = !api_key.empty();
  std::string key_digest = Sha256(api_key);
  return [keyed, key_digest](HandlerFunc next) -> HandlerFunc {
    return [keyed, key_digest, next = std::move(next)](Request& r, Response& w) {
      std::string_view host = r.authority;
      if (!IsLoopbackHost(host) && !(keyed && IsIpLiteral(host))) {
        WritePlainError(w, 403, "invalid Host header");
        return;
      }
      // Clients other than browsers usually send no Origin, so its absence is accepted.
      if (r.header.Has("Origin")) {
        std::string origin = r.header.Get("Origin");
        if (!IsLoopbackOrigin(origin)) {
          WritePlainError(w, 403, "origin not allowed");
          return;
        }
        // Set before the key is checked, so that a page on a loopback origin can also read the
        // 401. Vary keeps caches from serving one origin's answer to another.
        w.header().Set("Access-Control-Allow-Origin", origin);
        w.header().Add("Vary", "Origin");
      }
      if (keyed) {
        std::string auth = r.header.Get("Authorization");
        constexpr std::string_view kBearer = "Bearer ";
        // The prefix test runs first, which keeps the substr within range.
        if (!auth.starts_with(kBearer) || !KeyMatches(std::string_view(auth).substr(kBearer.size()), key_digest)) {
          w.header().Set("WWW-Authenticate", "Bearer");
          WritePlainError(w, 401, "unauthorized");
          return;
        }
        // The key opened the door; it is no bearer token of the routes.
        r.header.Del("Authorization");
      }
      next(r, w);
    };
  };
}

}  // namespace qel::sensorapi
