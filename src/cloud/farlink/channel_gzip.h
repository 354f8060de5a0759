// GzipTransport: an HttpTransport in front of another (a ChannelTransport)
// that asks for gzip-compressed replies and inflates them, so the sensor
// API's compressed routes cross a farlink connection in fewer bytes.
//
// A request without "Accept-Encoding" or "Range" that is not a HEAD goes out
// with "Accept-Encoding: gzip" (on a copy; the caller's request is not
// changed). A reply whose "Content-Encoding" is exactly "gzip" (case
// matters), whoever asked for it, has its body inflated and loses its
// "Content-Encoding" and "Content-Length" headers; any other reply passes
// through untouched. An empty body inflates to an empty one; a damaged one
// fails the exchange with the decompressor's error ("gzip: invalid header",
// "unexpected EOF", ...), and one that inflates past the request's
// max_body_bytes (or 256 MiB) with gzip::kErrTooLarge.
//
// Threads: as the transport it wraps.
#pragma once

#include <memory>

#include "cloud/farlink/channel_client.h"

namespace qel::farlink {

class GzipTransport final : public HttpTransport {
 public:
  explicit GzipTransport(std::shared_ptr<HttpTransport> next) : next_(std::move(next)) {}
  Expected<http::Response> RoundTrip(const runtime::Context& ctx, http::Request request) override;

 private:
  std::shared_ptr<HttpTransport> next_;
};

}  // namespace qel::farlink
