/*
 * Wraps another transport, asks it for gzip where the caller left the encoding open, and inflates
 * a gzip reply. The caller's body sink is taken off the request before the inner call and run here
 * at the end, so it receives the inflated bytes.
 */
#include "cloud/farlink/channel_gzip.h"

#include "foundation/gzip/gzip.h"

namespace qel::farlink {
namespace {
constexpr uint64_t kDefaultInflateLimit = uint64_t{256} << 20;
}

Expected<http::Response> GzipTransport::RoundTrip(const runtime::Context& ctx,
                                                  http::Request request) {
  // A caller that set its own Accept-Encoding keeps it, and a part of a compressed body could not
  // be inflated alone.
  if (!request.header.Has("Accept-Encoding") && !request.header.Has("Range") &&
      request.method != "HEAD") {
    request.header.Set("Accept-Encoding", "gzip");
  }
  // The inner transport hands over the compressed body; the sink gets the
  // inflated one.
  http::BodySink sink = std::move(request.body_sink);
  request.body_sink = nullptr;
  uint64_t limit = request.max_body_bytes != 0 ? request.max_body_bytes : kDefaultInflateLimit;
  // The compressed body is bounded by the inflated limit too.
  auto response = next_->RoundTrip(ctx, std::move(request));
  if (!response) return response;
  // A second Content-Encoding line means further coding, so such a reply passes through as it
  // came.
  if (response->header.Get("Content-Encoding") == "gzip" &&
      response->header.Values("Content-Encoding").size() == 1) {
    std::string inflated;
    if (!response->body.empty()) {
      auto out = gzip::Decompress(response->body, limit);
      if (!out) return Unexpected(out.error());
      inflated = std::move(*out);
    }
    response->body = std::move(inflated);
    response->header.Del("Content-Encoding");
    response->header.Del("Content-Length");
  }
  if (sink) {
    if (auto ok = sink(response->body); !ok) return Unexpected(ok.error());
    response->body.clear();
  }
  return response;
}

}  // namespace qel::farlink
