// Loss detection in both directions of one QUIC connection: sent packets that
// are not acknowledged within a timeout, and gaps in the numbers of received
// packets that the connection's loss timer confirmed and that no late packet
// filled within the timeout. No I/O: the lag tracer feeds it packet events.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "foundation/errors/error.h"
#include "foundation/runtime/clock.h"
#include "probes/anyping/lag/lag_tracer_types.h"
#include "probes/anyping/pinger.h"

namespace qel::anyping {

// A packet number taken as an unsigned 32-bit integer.
using PingID = uint32_t;
// Durations are differences of monotonic readings, so a wall clock set back
// or forward never enters a round trip, a lag or a loss timeout.
using SteadyTime = std::chrono::steady_clock::time_point;

// One lag action's link on a sent packet.
struct OutboundLagPacket {
  uint32_t LagID = 0;
  // From the action's first packet to this one; 0 for the first.
  std::chrono::nanoseconds SendDelay{0};
  OnActionPingEndType OnActionPingEnd;
  // The action completed while this packet was unsettled.
  bool Abandoned = false;
};

// A sent 0-RTT or 1-RTT packet. Thread-safe.
class OutboundPacket {
 public:
  OutboundPacket(int64_t number, runtime::WallTime sent, SteadyTime sent_steady)
      : PacketNumber(number), SentTime(sent), SentSteady(sent_steady) {}

  const int64_t PacketNumber;
  const runtime::WallTime SentTime;  // reported as a ping's start
  const SteadyTime SentSteady;       // durations count from here

  // Acknowledged: Complete, and every link (abandoned ones too) is told with
  // the packet's RTT.
  void OnRecv(std::chrono::nanoseconds rtt);
  // Failed: Err = `err`, Complete, and every link is told with RTT 0 and `err`.
  void OnTimeout(const Error& err);
  // One RTT sample at `now`: the time since the send, less the peer's ACK
  // delay when the time exceeds it, capped at `latest_rtt`; the smallest
  // sample is kept.
  void RecordRTT(SteadyTime now, std::chrono::nanoseconds ack_delay,
                 std::chrono::nanoseconds latest_rtt);
  std::chrono::nanoseconds GetRTT() const;

  void Link(uint32_t lag_id, OutboundLagPacket link);
  bool HasLink(uint32_t lag_id) const;
  std::optional<OutboundLagPacket> LinkOf(uint32_t lag_id) const;
  // Marks the link of `lag_id` abandoned; true when every link now is.
  bool Abandon(uint32_t lag_id);
  bool Complete() const;
  std::optional<Error> Err() const;

 private:
  void Tell(std::chrono::nanoseconds rtt, const std::optional<Error>& err);

  mutable std::mutex mu_;
  std::optional<Error> err_;
  std::map<uint32_t, OutboundLagPacket> lag_actions_;
  bool complete_ = false;
  std::chrono::nanoseconds rtt_{0};
};

// A gap in the received packet numbers.
struct RecvPacket {
  SteadyTime TimePassed;  // when the gap was noticed
  bool Confirmed = false;        // counts as a loss when it expires
};

struct LossCheck {
  std::vector<PingID> lost;  // sent packets that timed out (or were flushed)
  int confirmed_gaps = 0;    // confirmed receive gaps that expired
  SteadyTime latest_gap;  // latest open gap before the check; zero time: none
};

class PacketLossWatcher {
 public:
  PacketLossWatcher(std::chrono::nanoseconds timeout, runtime::Clock clock)
      : timeout_(timeout), clock_(std::move(clock)) {}

  std::chrono::nanoseconds timeout() const { return timeout_; }

  void Sent(int64_t number, std::shared_ptr<OutboundPacket> packet);
  void Ack(int64_t number);
  // A packet numbered `number` arrived at `time`: a higher number than the
  // last opens a gap for each number skipped; a lower one fills its gap.
  void Recv(int64_t number, SteadyTime time);
  // The connection's loss timer expired: every open gap is confirmed, and
  // gaps noticed within `timeout` from now are confirmed when noticed.
  void LossTimerExpired();
  // Settles what has timed out: sent packets older than `timeout` (every one
  // when `err` is given) fail with the inconclusive error when their number
  // is 0 or less, else `err`, else "pinger timeout"; gaps older than
  // `timeout` are dropped, and a confirmed one counts as a loss. `on_lost`
  // (when set) is called with `timeout` for each loss except inconclusive
  // ones, under the watcher's lock: it must not call back in.
  LossCheck CheckLoss(const OnPingLostType& on_lost, const std::optional<Error>& err);
  // Every packet in flight fails inconclusive; all state is forgotten.
  void Reset();

  // For tests.
  size_t InflightSent() const;
  size_t OpenGaps() const;

 private:
  mutable std::mutex mu_;
  const std::chrono::nanoseconds timeout_;
  runtime::Clock clock_;
  std::map<int64_t, std::shared_ptr<OutboundPacket>> inflight_sent_;
  std::map<int64_t, RecvPacket> inflight_recv_;
  int64_t last_recv_ = -1;
  // When the loss timer last expired; none yet at first.
  std::optional<SteadyTime> last_loss_timer_expired_;
};

}  // namespace qel::anyping
