// LagTracer: turns the packet events of an HTTP/3 pinger's QUIC connections
// into RTT samples, lag results and losses.
//
// Every 0-RTT and 1-RTT packet sent is tracked; while a lag action (one lag
// measurement) is pending, every packet sent is linked to it, so whichever is
// acknowledged first ends the measurement, and the number of packets it took
// gives the retry count. Acknowledged packets yield RTT samples (never above
// the connection's latest RTT); the PacketLossWatcher reports losses. No I/O:
// it takes events, and the tests drive it from scripted event sequences on a
// manual clock.
//
// Thread safety: all members may be called from any thread. Events arrive on
// the QUIC endpoint's loop thread; pings register actions and subscriptions
// from their own threads. Handlers and callbacks are called without the
// tracer's lock held (except the lost-ping handler, which the watcher calls
// under its own lock); all must return at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "foundation/runtime/chan.h"
#include "foundation/runtime/clock.h"
#include "foundation/runtime/context.h"
#include "net/quic/trace.h"
#include "probes/anyping/lag/lag_tracer_types.h"
#include "probes/anyping/pingers/packet_loss_watcher.h"

namespace qel::anyping {

// One pending lag measurement.
class LagAction {
 public:
  // `start_steady` is the monotonic reading of the same moment as `start`.
  LagAction(uint32_t lag_id, runtime::WallTime start, SteadyTime start_steady,
            LagActionCallbacks callbacks)
      : LagID(lag_id),
        callbacks_(std::move(callbacks)),
        start_time_(start),
        start_steady_(start_steady) {}

  const uint32_t LagID;

  // Packets in Sent plus inbound loss indications, minus one; never below 0.
  int RetryCount() const;
  bool NewPacketPossible() const;
  runtime::WallTime StartTime() const;

 private:
  friend class LagTracer;
  mutable std::mutex mu_;
  const LagActionCallbacks callbacks_;
  runtime::WallTime start_time_;  // reported as the measurement's start
  SteadyTime start_steady_;       // its lag counts from here
  std::map<PingID, std::shared_ptr<OutboundPacket>> sent_;
  std::shared_ptr<OutboundPacket> first_;
  int inbound_loss_indications_ = 0;
  bool complete_ = false;
  bool completing_ = false;  // guarded by the tracer's lock: the result is put once
  runtime::Chan<LagResult> results_{1};
};

class LagTracer : public quic::Trace, public std::enable_shared_from_this<LagTracer> {
 public:
  // A tracer over a new watcher with `loss_timeout` (the pinger's maximum
  // timeout).
  LagTracer(std::chrono::nanoseconds loss_timeout, runtime::Clock clock);

  // The trace of every connection of the pinger: the tracer itself.
  std::shared_ptr<quic::Trace> TracerForConnection(const runtime::Context& ctx, bool is_client,
                                                   std::string_view connection_id);

  // quic::Trace.
  bool SupportsSchemas(std::string_view schema) const override;
  void RecordEvent(const quic::Event& event) override;

  // The received-ping and lost-ping handlers (either may be empty, which
  // clears it).
  void SetEventHandlers(OnPingRecvType on_rtt, OnPingLostType on_loss);
  OnPingLostType LossHandler() const;

  // Calls `callback` exactly once: with the RTT of the first packet sent
  // after this call, once a received packet acknowledges it (the smallest
  // sample when one acknowledgement covers several), or with (0, the
  // context's error) when `ctx` ends first. A packet received before that,
  // such as the acknowledgement of an earlier probe, does not end it: it says
  // nothing of the probe sent now. Returns a key for UnsubscribeNextRTT.
  using NextRTTCallback = std::function<void(std::chrono::nanoseconds, std::optional<Error>)>;
  uint64_t SubscribeNextRTT(const runtime::Context& ctx, NextRTTCallback callback);
  // Withdraws a subscription that has not been called; it will never be.
  void UnsubscribeNextRTT(uint64_t key);

  // Registers a lag measurement (replacing one with the same ID) and returns
  // the one-slot queue that receives its result, once, then closes.
  runtime::Chan<LagResult> RecordLagAction(uint32_t lag_id, runtime::WallTime start,
                                           LagActionCallbacks callbacks);

  // Settles timed-out packets and expired gaps (every packet in flight when
  // `err` is given; pending actions then complete with `err`, or with their
  // first packet's error). Returns the latest open gap's time seen before.
  SteadyTime FlushLoss(const std::optional<Error>& err);
  // The connection closed: every pending action and packet in flight ends,
  // with the inconclusive error when `inconclusive`, else "pinger timeout";
  // the watcher starts afresh.
  void ResetLoss(bool inconclusive);

  void EnablePacketLogging();

  PacketLossWatcher& watcher() { return loss_watch_; }
  size_t PendingActions() const;

 private:
  // `at`: the endpoint's stamp of the event, when it gave one; else now.
  void PacketSent(int64_t number, std::optional<SteadyTime> at = std::nullopt);
  void PacketReceived(int64_t number, const std::vector<quic::Frame>& frames,
                      std::optional<SteadyTime> at = std::nullopt);
  // Calls the subscriptions that a packet in `acknowledged` answers.
  void NotifyNextRTTs(const std::vector<std::shared_ptr<OutboundPacket>>& acknowledged);
  // Completes `action` with `result` unless it completed already.
  void Complete(const std::shared_ptr<LagAction>& action, LagResult result);

  runtime::Clock clock_;
  mutable std::mutex mu_;
  std::map<uint32_t, std::shared_ptr<LagAction>> actions_;
  OnPingRecvType on_rtt_;
  OnPingLostType on_loss_;
  PacketLossWatcher loss_watch_;
  std::chrono::nanoseconds latest_rtt_{0};
  bool packet_logging_ = false;
  std::map<PingID, std::shared_ptr<OutboundPacket>> abandoned_outbounds_;
  struct NextRTTSubscription {
    NextRTTCallback callback;
    int64_t first_number = 0;  // the first packet sent after subscribing
  };
  std::map<uint64_t, NextRTTSubscription> next_rtt_callbacks_;
  uint64_t next_key_ = 0;
  // The highest number sent on the current connection: acknowledged ranges
  // are walked no further, whatever a peer claims.
  int64_t max_sent_ = -1;
};

}  // namespace qel::anyping
