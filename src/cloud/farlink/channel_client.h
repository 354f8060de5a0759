// The calling side of HTTP over farlink data channels: each exchange opens a
// channel of its own (labelled "http-<uuid>"), sends the request as one
// HTTP/1.1 message and collects the reply's messages until the reply is
// complete by its announced length (the caller then closes the channel), or
// the target closes the channel (a reply without a length ends there).
//
// Threads: RoundTrip blocks its caller and may run on many threads at once
// over one connection, each exchange on its own channel. Not from a callback
// of the same connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "cloud/farlink/peer_connection.h"
#include "foundation/errors/error.h"
#include "foundation/runtime/context.h"
#include "net/http/client.h"

namespace qel::farlink {

// "data channel creation timed out": the channel did not open in time.
extern const Error kErrChannelCreateTimeout;
// "data channel receive timed out": no part of the reply came in time.
extern const Error kErrChannelReceiveTimeout;

struct ChannelLimits {
  // How long the channel may take to open, and how long the caller waits
  // for the reply's next message: after the request, then after each
  // message (a large reply on a slow path takes as long as it flows; the
  // request's timeout and the context bound the whole exchange).
  std::chrono::milliseconds open_timeout{15000};
  std::chrono::milliseconds receive_timeout{15000};
  // The most reply body bytes collected (0: no limit); the request's own
  // max_body_bytes applies as well. A target cannot fill the caller's memory.
  size_t max_response_bytes = size_t{256} << 20;
};

// One HTTP exchange over a new channel of `pc`. The request's url may be
// absolute ("http://sensor/api/v1/device") or a bare path; its timeout and
// `ctx` bound the whole exchange; a body_sink receives the body once it is
// complete. Fails with "failed to serialize HTTP request: %v", "failed to
// create data channel: %v", kErrChannelCreateTimeout, "failed to send data
// over connection: %v", kErrChannelReceiveTimeout, the context's error, or
// "failed to deserialize HTTP response: %v" (also when the target closed the
// channel without a whole reply; wrapping http::kErrBodyTooLarge beyond the
// limit). The channel is closed on every way out unless the target closed it.
Expected<http::Response> RoundTrip(PeerConnection& pc, const runtime::Context& ctx,
                                   http::Request request, ChannelLimits limits = {});

// Something that performs HTTP exchanges: where a caller takes "an HTTP
// transport" and should not care whether it is a farlink channel.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // A response with any status is a success. Any thread.
  virtual Expected<http::Response> RoundTrip(const runtime::Context& ctx,
                                             http::Request request) = 0;
};

// RoundTrip over one connection, as an HttpTransport. Holds the connection.
class ChannelTransport final : public HttpTransport {
 public:
  explicit ChannelTransport(std::shared_ptr<PeerConnection> pc, ChannelLimits limits = {})
      : pc_(std::move(pc)), limits_(limits) {}
  Expected<http::Response> RoundTrip(const runtime::Context& ctx, http::Request request) override {
    return farlink::RoundTrip(*pc_, ctx, std::move(request), limits_);
  }

 private:
  std::shared_ptr<PeerConnection> pc_;
  ChannelLimits limits_;
};

}  // namespace qel::farlink
