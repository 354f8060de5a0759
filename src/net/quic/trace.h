// Per-connection packet events of a QUIC connection, in the shape of the qlog
// QUIC event schema "urn:ietf:params:qlog:events:quic-12" (only the fields
// that consumers read), and the trace interface that receives them.
//
// The endpoint stamps every event when it happens (qlog's own times are whole
// milliseconds, too coarse for loopback) and delivers the events of one
// connection in order, on that endpoint's loop thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors/error.h"
#include "foundation/runtime/context.h"

namespace qel::quic {

// The schema every trace here speaks.
inline constexpr std::string_view kQlogSchema = "urn:ietf:params:qlog:events:quic-12";

enum class EventType {
  kPacketSent,        // transport:packet_sent
  kPacketReceived,    // transport:packet_received
  kPacketLost,        // recovery:packet_lost
  kMetricsUpdated,    // recovery:metrics_updated
  kLossTimerUpdated,  // recovery:loss_timer_updated
  kConnectionClosed,  // transport:connection_closed
  kOther,
};

// An inclusive range of acknowledged packet numbers.
struct AckRange {
  int64_t smallest = 0;
  int64_t largest = 0;
};

struct Frame {
  // The qlog frame type: "ack", "ping", "stream", "crypto", "padding", ...
  std::string type;
  // ACK frames: the ranges in the order the frame lists them, and the peer's
  // ACK delay.
  std::vector<AckRange> acked_ranges;
  std::chrono::nanoseconds ack_delay{0};
};

struct Event {
  EventType type = EventType::kOther;
  // Packet events: when the endpoint handed the datagram to the kernel
  // (sent) or when the datagram reached the host (received: the kernel's
  // receive stamp, not the moment the loop read it), on the monotonic clock;
  // none when the event was not stamped.
  std::optional<std::chrono::steady_clock::time_point> at;
  // Packet events: "initial", "handshake", "0RTT", "1RTT", "retry", ...
  std::string packet_type;
  // Packet events: the packet number; -1 when it has none.
  int64_t packet_number = -1;
  // Received packets: their frames.
  std::vector<Frame> frames;
  // Metrics updates: the latest RTT sample, 0 when the update carries none.
  std::chrono::nanoseconds latest_rtt{0};
  // Loss-timer updates: "set", "expired" or "cancelled".
  std::string timer_type;
  // Connection closes: "local" or "remote"; the application error code when
  // the close carried one; the reason text.
  std::string initiator;
  std::optional<uint64_t> application_error_code;
  std::string reason;
};

// Receives the events of one connection. RecordEvent runs on the endpoint's
// loop thread and must not block or call back into the connection.
class Trace {
 public:
  virtual ~Trace() = default;
  // True for the schemas this trace understands.
  virtual bool SupportsSchemas(std::string_view schema) const = 0;
  virtual void RecordEvent(const Event& event) = 0;
  // The connection is gone; no more events follow.
  virtual Status Close() { return Ok(); }
};

// Yields the trace of a new connection (its context ends with the
// connection; `is_client` tells the side; `connection_id` is the local
// connection ID's bytes). A null result traces nothing.
using TraceFunc = std::function<std::shared_ptr<Trace>(
    const runtime::Context& ctx, bool is_client, std::string_view connection_id)>;

// "connection closed", the error of operations on a connection that ended.
extern const Error kConnectionClosed;

}  // namespace qel::quic
