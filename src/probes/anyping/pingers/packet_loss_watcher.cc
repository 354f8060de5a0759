/*
 * Tracks the packets of one connection by number until they are settled: sent ones wait for Ack,
 * skipped received numbers wait for a late arrival. Nothing here runs on a timer of its own; what
 * is overdue is failed or dropped when CheckLoss is called. The watcher and each packet have their
 * own mutex, and CheckLoss and Reset take the packet's while holding the watcher's. A link's
 * callback can therefore run under both locks and must call back into neither object.
 */
#include "probes/anyping/pingers/packet_loss_watcher.h"

#include <algorithm>

namespace qel::anyping {

namespace {

// A jump in the received numbers opens one gap per number skipped. Peers skip
// a few numbers on purpose; a jump far beyond what can be in flight is not a
// run of losses, and opening billions of gaps would exhaust memory, so a jump
// wider than this opens none.
constexpr int64_t kMaxGapsPerJump = 1024;

}  // namespace

void OutboundPacket::Tell(std::chrono::nanoseconds rtt, const std::optional<Error>& err) {
  // Called with mu_ held; the callbacks only hand work on.
  for (auto& [lag_id, link] : lag_actions_) {
    if (!link.OnActionPingEnd) continue;
    ActionPingResult r;
    // The cast keeps the low 32 bits, so packet number 4294967297 is reported as 1.
    r.PingID = static_cast<PingID>(PacketNumber);
    r.LagID = link.LagID;
    r.StartTS = SentTime;
    r.RTT = rtt;
    r.AccumulatedDelay = link.SendDelay;
    r.Error = err;
    link.OnActionPingEnd(r);
  }
}

void OutboundPacket::OnRecv(std::chrono::nanoseconds rtt) {
  std::lock_guard lock(mu_);
  complete_ = true;
  Tell(rtt, std::nullopt);
}

void OutboundPacket::OnTimeout(const Error& err) {
  std::lock_guard lock(mu_);
  err_ = err;
  complete_ = true;
  Tell(std::chrono::nanoseconds(0), err);
}

void OutboundPacket::RecordRTT(SteadyTime now, std::chrono::nanoseconds ack_delay,
                               std::chrono::nanoseconds latest_rtt) {
  std::lock_guard lock(mu_);
  // An arrival stamp clamped after a wall clock step may fall before the
  // send: no time, rather than a negative one.
  auto elapsed = std::max(std::chrono::duration_cast<std::chrono::nanoseconds>(now - SentSteady),
                          std::chrono::nanoseconds(0));
  // With a latest RTT of 30 ms, 50 ms elapsed and an ACK delay of 10 ms give 40, capped to 30; 8
  // ms elapsed is less than that delay and stays 8.
  auto sample = elapsed > ack_delay ? elapsed - ack_delay : elapsed;
  if (sample > latest_rtt) sample = latest_rtt;
  // Zero stands for no sample yet, so the first sample is taken whatever its size.
  if (rtt_.count() == 0 || sample < rtt_) rtt_ = sample;
}

std::chrono::nanoseconds OutboundPacket::GetRTT() const {
  std::lock_guard lock(mu_);
  return rtt_;
}

void OutboundPacket::Link(uint32_t lag_id, OutboundLagPacket link) {
  std::lock_guard lock(mu_);
  lag_actions_[lag_id] = std::move(link);
}

bool OutboundPacket::HasLink(uint32_t lag_id) const {
  std::lock_guard lock(mu_);
  return lag_actions_.contains(lag_id);
}

std::optional<OutboundLagPacket> OutboundPacket::LinkOf(uint32_t lag_id) const {
  std::lock_guard lock(mu_);
  auto it = lag_actions_.find(lag_id);
  if (it == lag_actions_.end()) return std::nullopt;
  // This is a copy, so the caller can read it after the lock is released.
  return it->second;
}

bool OutboundPacket::Abandon(uint32_t lag_id) {
  std::lock_guard lock(mu_);
  if (auto it = lag_actions_.find(lag_id); it != lag_actions_.end()) it->second.Abandoned = true;
  // An unknown lag_id has marked nothing, and a packet without links counts as fully abandoned.
  for (const auto& [id, link] : lag_actions_) {
    if (!link.Abandoned) return false;
  }
  return true;
}

bool OutboundPacket::Complete() const {
  std::lock_guard lock(mu_);
  return complete_;
}

std::optional<Error> OutboundPacket::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

void PacketLossWatcher::Sent(int64_t number, std::shared_ptr<OutboundPacket> packet) {
  std::lock_guard lock(mu_);
  inflight_sent_[number] = std::move(packet);
}

void PacketLossWatcher::Ack(int64_t number) {
  std::lock_guard lock(mu_);
  // This only stops the tracking; completing the packet and telling its links is the work of
  // OnRecv.
  inflight_sent_.erase(number);
}

void PacketLossWatcher::Recv(int64_t number, SteadyTime time) {
  std::lock_guard lock(mu_);
  // The first packet after construction or Reset only sets the starting point and opens no gap.
  if (last_recv_ < 0) {
    last_recv_ = number;
    return;
  }
  if (number > last_recv_) {
    // After 5, packet 9 opens gaps 6, 7 and 8. A jump from 10 to 1035 opens 1024 gaps, while one
    // to 1036 would need 1025 and opens none.
    if (number - last_recv_ - 1 <= kMaxGapsPerJump) {
      const bool confirmed =
          last_loss_timer_expired_ && time - *last_loss_timer_expired_ < timeout_;
      for (int64_t n = last_recv_ + 1; n < number; ++n) {
        inflight_recv_[n] = RecvPacket{time, confirmed};
      }
    }
    last_recv_ = number;
    return;
  }
  inflight_recv_.erase(number);  // a late packet is no loss
}

void PacketLossWatcher::LossTimerExpired() {
  std::lock_guard lock(mu_);
  last_loss_timer_expired_ = clock_.Steady();
  for (auto& [n, gap] : inflight_recv_) gap.Confirmed = true;
}

LossCheck PacketLossWatcher::CheckLoss(const OnPingLostType& on_lost,
                                       const std::optional<Error>& err) {
  std::lock_guard lock(mu_);
  LossCheck out;
  const auto now = clock_.Steady();
  for (auto it = inflight_sent_.begin(); it != inflight_sent_.end();) {
    const auto& packet = it->second;
    // A packet exactly timeout_ old still waits; a given err skips the age test, so the whole map
    // is settled.
    if (!err && now - packet->SentSteady <= timeout_) {
      ++it;
      continue;
    }
    const Error e = packet->PacketNumber <= 0 ? kInconclusive : err ? *err : kPingerTimeout;
    packet->OnTimeout(e);
    out.lost.push_back(static_cast<PingID>(packet->PacketNumber));
    if (on_lost && !e.SameAs(kInconclusive)) on_lost(timeout_);
    // The name packet refers into this map entry, so it must not be used after the erase.
    it = inflight_sent_.erase(it);
  }
  for (const auto& [n, gap] : inflight_recv_) {
    if (gap.TimePassed > out.latest_gap) out.latest_gap = gap.TimePassed;
  }
  for (auto it = inflight_recv_.begin(); it != inflight_recv_.end();) {
    if (now - it->second.TimePassed <= timeout_) {
      ++it;
      continue;
    }
    if (it->second.Confirmed) {
      ++out.confirmed_gaps;
      if (on_lost) on_lost(timeout_);
    }
    it = inflight_recv_.erase(it);
  }
  return out;
}

void PacketLossWatcher::Reset() {
  std::lock_guard lock(mu_);
  for (auto& [n, packet] : inflight_sent_) packet->OnTimeout(kInconclusive);
  inflight_sent_.clear();
  inflight_recv_.clear();
  // Without this, a higher number arriving next would open gaps back to the last one from before
  // the reset.
  last_recv_ = -1;
}

size_t PacketLossWatcher::InflightSent() const {
  std::lock_guard lock(mu_);
  return inflight_sent_.size();
}

size_t PacketLossWatcher::OpenGaps() const {
  std::lock_guard lock(mu_);
  return inflight_recv_.size();
}

}  // namespace qel::anyping
