// H3Pinger: latency over one long-lived QUIC connection to an HTTP/3 server.
//
// A ping queues a PING frame on the open connection, or, at most once every
// 30 seconds (and first on every new connection), sends a hand-built HTTP/3
// HEAD request on a new stream. The RTT and the lag come from the
// connection's own packet events, which the pinger's LagTracer turns into
// samples, lag results and losses. The connection is recycled (closed with
// application code 0 and reason "fin") once it is 1500 seconds old, and
// replaced when it ends by itself.
//
// Thread safety: any number of threads may ping one pinger at once;
// concurrent pings share one dial and one connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "foundation/runtime/clock.h"
#include "net/quic/client.h"
#include "probes/anyping/lag/lag_callbacks.h"
#include "probes/anyping/lag/lag_tracer.h"
#include "probes/anyping/pinger.h"

namespace qel::anyping {

// How the pinger dials (quic::Dial; tests may wrap it).
using QuicDialFunc = std::function<Expected<std::shared_ptr<quic::Connection>>(
    const runtime::Context&, std::string_view address, const quic::ClientConfig&)>;

class H3Pinger final : public Pinger, public PingerWithResend {
 public:
  // The connection's age limit, and the least time between HEAD requests.
  static constexpr std::chrono::seconds kMaxConnAge{1500};
  static constexpr std::chrono::seconds kFullRequestInterval{30};

  // Never fails, touches no network. An address without a port gets ":443".
  H3Pinger(std::string_view address, PingerOptions options,
           runtime::Clock clock = runtime::RealClock(), QuicDialFunc dial = nullptr);

  // Pinger.
  std::string Address() const override { return address_; }
  // 0 without a connection, else that of the connection's remote address.
  int IPVersion() const override;
  const PingerOptions& Options() const override { return options_; }
  // The RTT of the ping's own probe (or of a packet sent after it), once
  // acknowledged: an acknowledgement of an earlier packet arriving meanwhile
  // does not end the ping;
  // the plain deadline-exceeded error when `timeout` passes first; a dial or
  // HEAD-request failure as it is.
  Expected<std::chrono::nanoseconds> Ping(const runtime::Context& ctx,
                                          std::chrono::nanoseconds timeout) override;
  Status PingN(const runtime::Context&, const Stopper&, int, OnPingRecvType,
               OnPingLostType) override {
    return Unexpected("PingN: not implemented");
  }
  Status PingOngoing(const runtime::Context&, const Stopper&, OnPingRecvType,
                     OnPingLostType) override {
    return Unexpected("PingOngoing: not implemented");
  }
  PingProtocol Protocol() const override { return "h3"; }
  Status ResolveHostname(std::chrono::nanoseconds) override { return Ok(); }

  // PingerWithResend.
  void EnablePacketLogging() override { tracer_->EnablePacketLogging(); }
  LagResult PingWithResend(const runtime::Context& ctx, uint32_t lag_id, runtime::WallTime start,
                           std::chrono::nanoseconds max_lag,
                           const LagCallbacks& callbacks) override;
  void SubscribePacketEvents(OnPingRecvType on_recv, OnPingLostType on_lost) override {
    tracer_->SetEventHandlers(std::move(on_recv), std::move(on_lost));
  }
  void UnsubscribePacketEvents() override { tracer_->SetEventHandlers(nullptr, nullptr); }

  // Closes the current connection (if any) with reason "fin".
  void CloseConn();

  const std::string& hostname() const { return hostname_; }
  const std::shared_ptr<LagTracer>& tracer() const { return tracer_; }

 private:
  Expected<std::shared_ptr<quic::Connection>> ensureConnected(const runtime::Context& ctx);
  bool shouldMakeFullRequest();
  Status sendHeadRequest(const runtime::Context& ctx, quic::Connection& conn,
                         const std::string& host);

  std::string address_;
  std::string hostname_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<quic::Connection> conn_;
  std::shared_ptr<LagTracer> tracer_;
  PingerOptions options_;
  // Monotonic readings: a wall-clock step neither ages a connection nor
  // delays the next HEAD request. No HEAD request yet: none.
  std::optional<std::chrono::steady_clock::time_point> last_request_;
  std::chrono::steady_clock::time_point conn_opened_{};
  runtime::Clock clock_;
  QuicDialFunc dial_;
};

// NewH3Pinger(address, options): an H3Pinger; never fails.
Expected<std::shared_ptr<Pinger>> NewH3Pinger(std::string_view address,
                                              std::vector<Option> options = {});

// The QPACK header block of a HEAD request: ":method" HEAD, ":scheme",
// ":authority", ":path", "user-agent" (the sensor's), in that order. Fails
// with "authority, path, and scheme must be non-empty" when one is empty.
Expected<std::string> qpackEncodeHEADRequest(std::string_view authority, std::string_view path,
                                             std::string_view scheme);

// A QUIC variable-length integer (RFC 9000, 16): 1, 2, 4 or 8 bytes, big-endian.
std::string encodeVarInt(uint64_t n);

}  // namespace qel::anyping
