/*
 * Matches sent QUIC packets with the acknowledgements that come back, and so produces RTT samples
 * and settles pending lag measurements. RecordEvent is the entry: sends go to PacketSent, which
 * links the packet to the pending actions, and receipts go to PacketReceived, which gathers
 * samples and then calls Complete. FlushLoss is the other way an action ends, through an error.
 * Locks are taken in the order tracer, then action. User callbacks are collected under the
 * tracer's lock and called after it is released, as they may call back into the tracer.
 */
#include "probes/anyping/lag/lag_tracer.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "foundation/log/log.h"

namespace qel::anyping {


namespace {

// QUIC gives 0-RTT and 1-RTT packets one shared number space, while Initial and Handshake packets
// count separately. Letting those through would make two packets collide under one number in the
// maps.
bool IsApplicationPacket(const std::string& type) { return type == "0RTT" || type == "1RTT"; }

}  // namespace

int LagAction::RetryCount() const {
  std::lock_guard lock(mu_);
  // Three packets sent and one confirmed inbound gap give 3 + 1 - 1 = 3 retries. Before the first
  // packet the sum is -1, which is reported as 0.
  const int n = static_cast<int>(sent_.size()) + inbound_loss_indications_ - 1;
  return n > 0 ? n : 0;
}

bool LagAction::NewPacketPossible() const {
  std::lock_guard lock(mu_);
  return !complete_;
}

runtime::WallTime LagAction::StartTime() const {
  std::lock_guard lock(mu_);
  return start_time_;
}

LagTracer::LagTracer(std::chrono::nanoseconds loss_timeout, runtime::Clock clock)
    : clock_(clock), loss_watch_(loss_timeout, clock) {}

std::shared_ptr<quic::Trace> LagTracer::TracerForConnection(const runtime::Context&, bool,
                                                            std::string_view) {
  // The same object serves successive connections, so packet numbers from an old one must be
  // forgotten through ResetLoss. The tracer has to be owned by a shared_ptr, or shared_from_this
  // throws.
  return shared_from_this();
}

bool LagTracer::SupportsSchemas(std::string_view schema) const {
  return schema == quic::kQlogSchema;
}

void LagTracer::RecordEvent(const quic::Event& event) {
  switch (event.type) {
    case quic::EventType::kPacketSent:
      if (IsApplicationPacket(event.packet_type) && event.packet_number >= 0) {
        PacketSent(event.packet_number, event.at);
      }
      break;
    case quic::EventType::kPacketReceived:
      if (IsApplicationPacket(event.packet_type) && event.packet_number >= 0) {
        PacketReceived(event.packet_number, event.frames, event.at);
      }
      break;
    case quic::EventType::kPacketLost:
      // The event's packet number is not used: the event only prompts a check, and the watcher
      // decides what is lost.
      FlushLoss(std::nullopt);
      break;
    case quic::EventType::kMetricsUpdated:
      // A zero RTT means no sample yet, so the last known value is kept.
      if (event.latest_rtt.count() != 0) {
        std::lock_guard lock(mu_);
        latest_rtt_ = event.latest_rtt;
      }
      break;
    case quic::EventType::kLossTimerUpdated:
      if (event.timer_type == "expired") {
        // The watcher has to hear of the expiry before FlushLoss asks it for losses.
        loss_watch_.LossTimerExpired();
        FlushLoss(std::nullopt);
      }
      break;
    case quic::EventType::kConnectionClosed: {
      // Only our own close for a reason other than recycling says the path
      // failed; recycling ("fin"), a peer's close or a transport error says
      // nothing about the measurement.
      const bool failed = event.application_error_code.has_value() &&
                          event.initiator == "local" && event.reason != "fin";
      ResetLoss(!failed);
      break;
    }
    case quic::EventType::kOther:
      break;
  }
}

void LagTracer::SetEventHandlers(OnPingRecvType on_rtt, OnPingLostType on_loss) {
  std::lock_guard lock(mu_);
  on_rtt_ = std::move(on_rtt);
  on_loss_ = std::move(on_loss);
}

OnPingLostType LagTracer::LossHandler() const {
  std::lock_guard lock(mu_);
  return on_loss_;
}

void LagTracer::PacketSent(int64_t number, std::optional<SteadyTime> at) {
  std::vector<uint32_t> taken_by;
  std::vector<std::pair<OnActionPingStartType, uint32_t>> starts;
  {
    std::lock_guard lock(mu_);
    // The endpoint's stamp of the send when it gave one; a wall-clock
    // reading of the same moment for the reports.
    const SteadyTime steady_now = clock_.Steady();
    // A stamp earlier than now moves the wall-clock time back by the same amount: stamped 5 ms
    // ago, the packet is reported as sent 5 ms before Now(). A stamp ahead of the clock counts as
    // now.
    const SteadyTime sent = at.value_or(steady_now);
    const runtime::WallTime sent_wall =
        clock_.Now() - std::chrono::duration_cast<runtime::WallTime::duration>(
                           std::max(steady_now - sent, SteadyTime::duration::zero()));
    auto packet = std::make_shared<OutboundPacket>(number, sent_wall, sent);
    const auto ping_id = static_cast<PingID>(number);
    max_sent_ = std::max(max_sent_, number);
    for (auto& [lag_id, action] : actions_) {
      std::chrono::nanoseconds delay{0};
      {
        std::lock_guard alock(action->mu_);
        if (action->complete_) continue;
        action->sent_[ping_id] = packet;
        // The first packet moves the start of the measurement from the caller's time to its own
        // send time. Later packets store their distance from it: sent 200 ms after the first, a
        // packet has a delay of 200 ms.
        if (!action->first_) {
          action->start_time_ = packet->SentTime;
          action->start_steady_ = packet->SentSteady;
          action->first_ = packet;
        } else {
          delay = std::chrono::duration_cast<std::chrono::nanoseconds>(packet->SentSteady -
                                                                       action->start_steady_);
        }
      }
      // Only noted here; the callbacks run once mu_ is released.
      starts.emplace_back(action->callbacks_.on_action_ping_start, action->LagID);
      packet->Link(action->LagID, OutboundLagPacket{action->LagID, delay,
                                                    action->callbacks_.on_action_ping_end, false});
      taken_by.push_back(action->LagID);
    }
    // With no action to hold it, the packet is kept here so that its acknowledgement still gives
    // an RTT sample.
    if (taken_by.empty()) abandoned_outbounds_[ping_id] = packet;
    loss_watch_.Sent(number, packet);
    if (packet_logging_) {
      std::string ids;
      for (auto id : taken_by) ids += (ids.empty() ? "" : " ") + std::to_string(id);
      log::Info("SEND", {{"sendPn", static_cast<long long>(number)}, {"lagIds", "[" + ids + "]"}});
    }
  }
  for (auto& [start, lag_id] : starts) {
    if (start) start(static_cast<PingID>(number), lag_id);
  }
}

// Works in two phases. The loops gather samples and the best result for each action under the
// lock; the handlers and Complete run after the loops, since Complete takes mu_ itself and would
// deadlock inside them.
void LagTracer::PacketReceived(int64_t number, const std::vector<quic::Frame>& frames,
                               std::optional<SteadyTime> at) {
  std::chrono::nanoseconds latest{0};
  OnPingRecvType on_rtt;
  bool logging = false;
  int64_t max_sent = -1;
  {
    std::lock_guard lock(mu_);
    latest = latest_rtt_;
    max_sent = max_sent_;
    on_rtt = on_rtt_;
    logging = packet_logging_;
  }
  const SteadyTime now = at.value_or(clock_.Steady());
  loss_watch_.Recv(number, now);
  // Runs before the acknowledgements are read, so an action whose first packet has already failed
  // completes with that error. The gap time it returns decides below how the lag is computed.
  const SteadyTime gap_time = FlushLoss(std::nullopt);

  // Starts from the connection's latest RTT, so a received packet without any ACK frame still
  // reports that value to on_rtt.
  auto best = latest;
  std::map<uint32_t, std::pair<std::shared_ptr<LagAction>, LagResult>> results;
  std::vector<std::shared_ptr<OutboundPacket>> acknowledged;

  for (const auto& frame : frames) {
    if (frame.type != "ack") {
      if (logging) log::Info("Received non-ACK frame", {{"type", frame.type}});
      continue;
    }
    if (logging) {
      std::string ids;
      for (const auto& r : frame.acked_ranges) {
        ids += (ids.empty() ? "" : " ") + std::to_string(r.smallest) + "-" +
               std::to_string(r.largest);
      }
      log::Info("ACK", {{"recvPn", static_cast<long long>(number)}, {"ids", "[" + ids + "]"}});
    }
    for (const auto& range : frame.acked_ranges) {
      // Bounds the walk to numbers really sent: with max_sent at 7, a claimed range of 3 to
      // 1000000 visits 3 to 7. After a reset max_sent is -1 and the loop does not run.
      const int64_t last = std::min(range.largest, max_sent);
      for (int64_t n = std::max<int64_t>(range.smallest, 0); n <= last; ++n) {
        loss_watch_.Ack(n);
        const auto ping_id = static_cast<PingID>(n);
        std::unique_lock lock(mu_);
        if (auto it = abandoned_outbounds_.find(ping_id); it != abandoned_outbounds_.end()) {
          auto packet = it->second;
          // Erased on the first acknowledgement, so a repeated range in a later ACK gives no
          // second sample from here.
          abandoned_outbounds_.erase(it);
          lock.unlock();
          packet->RecordRTT(now, frame.ack_delay, latest);
          best = std::min(best, packet->GetRTT());
          acknowledged.push_back(packet);
          continue;
        }
        for (auto& [lag_id, action] : actions_) {
          std::shared_ptr<OutboundPacket> packet;
          SteadyTime start;
          runtime::WallTime start_wall;
          int retries = 0;
          {
            std::lock_guard alock(action->mu_);
            auto pit = action->sent_.find(ping_id);
            if (pit == action->sent_.end()) continue;
            packet = pit->second;
            start = action->start_steady_;
            start_wall = action->start_time_;
            const int r = static_cast<int>(action->sent_.size()) +
                          action->inbound_loss_indications_ - 1;
            retries = r > 0 ? r : 0;
          }
          // A packet carries a separate link for each action, holding the send delay relative to
          // that action's own first packet.
          auto link = packet->LinkOf(action->LagID);
          if (!link) continue;
          packet->RecordRTT(now, frame.ack_delay, latest);
          const auto rtt = packet->GetRTT();
          best = std::min(best, rtt);
          // One packet may serve several actions, but it must be listed once, or its OnRecv would
          // run several times.
          if (std::find(acknowledged.begin(), acknowledged.end(), packet) == acknowledged.end()) {
            acknowledged.push_back(packet);
          }
          auto candidate = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start);
          // A receive gap noticed after this packet left and still open means
          // the path lost something on the way back: the whole wait counts.
          if (!(gap_time > packet->SentSteady)) candidate = std::min(candidate, rtt + link->SendDelay);
          auto rit = results.find(action->LagID);
          if (rit != results.end()) {
            // When several packets of one action are acknowledged together, the smallest lag wins
            // and names the successful packet. On a tie the earlier one stays.
            if (candidate < rit->second.second.Lag) {
              rit->second.second.Lag = candidate;
              rit->second.second.SuccessfulPingID = ping_id;
            }
          } else {
            LagResult r;
            r.LagID = action->LagID;
            r.StartTS = start_wall;
            r.Lag = candidate;
            r.SuccessfulPingID = ping_id;
            r.RetryCount = retries;
            results.emplace(action->LagID, std::make_pair(action, r));
          }
        }
      }
    }
  }

  if (on_rtt) on_rtt(best);
  NotifyNextRTTs(acknowledged);
  for (const auto& packet : acknowledged) packet->OnRecv(packet->GetRTT());
  for (auto& [lag_id, entry] : results) Complete(entry.first, entry.second);
}

SteadyTime LagTracer::FlushLoss(const std::optional<Error>& err) {
  // LossHandler copies the handler and releases mu_ first, so the watcher runs it without the
  // tracer's lock held.
  const auto check = loss_watch_.CheckLoss(LossHandler(), err);
  std::vector<std::pair<std::shared_ptr<LagAction>, LagResult>> done;
  {
    std::lock_guard lock(mu_);
    const auto now = clock_.Steady();
    for (auto& [lag_id, action] : actions_) {
      std::lock_guard alock(action->mu_);
      // A confirmed gap counts as a retry for every pending action, because the lost inbound
      // packet may have carried its acknowledgement.
      action->inbound_loss_indications_ += check.confirmed_gaps;
      // Only the first packet's error ends a measurement; a failure of a later packet leaves it
      // pending. When both errors exist, the packet's own is reported in place of `err`.
      std::optional<Error> first_err = action->first_ ? action->first_->Err() : std::nullopt;
      if (!err && !first_err) continue;
      LagResult r;
      r.LagID = action->LagID;
      r.StartTS = action->start_time_;
      r.Lag = std::chrono::duration_cast<std::chrono::nanoseconds>(now - action->start_steady_);
      const int n = static_cast<int>(action->sent_.size()) + action->inbound_loss_indications_ - 1;
      r.RetryCount = n > 0 ? n : 0;
      r.Err = first_err ? first_err : err;
      done.emplace_back(action, r);
    }
    // Packets declared lost no longer wait for an acknowledgement.
    for (auto id : check.lost) abandoned_outbounds_.erase(id);
  }
  for (auto& [action, result] : done) Complete(action, result);
  return check.latest_gap;
}

void LagTracer::ResetLoss(bool inconclusive) {
  // Must come before Reset, so that packets in flight are settled with an error while the watcher
  // still knows them. FlushLoss takes mu_ itself, hence the lock only afterwards.
  FlushLoss(inconclusive ? kInconclusive : kPingerTimeout);
  std::lock_guard lock(mu_);
  loss_watch_.Reset();
  max_sent_ = -1;
  // The next connection numbers its packets from 0 again.
  for (auto& [key, sub] : next_rtt_callbacks_) sub.first_number = 0;
}

void LagTracer::Complete(const std::shared_ptr<LagAction>& action, LagResult result) {
  {
    std::lock_guard lock(mu_);
    // A receipt and a loss check can both reach the same action from different threads. The first
    // to set the flag under mu_ delivers its result, and the other returns.
    if (action->completing_) return;
    action->completing_ = true;
    // RecordLagAction may have put a new action under the same ID meanwhile, so the pointer is
    // compared too and the newer one stays registered.
    if (auto it = actions_.find(action->LagID); it != actions_.end() && it->second == action) {
      actions_.erase(it);
    }
    std::map<PingID, std::shared_ptr<OutboundPacket>> sent;
    {
      std::lock_guard alock(action->mu_);
      sent = action->sent_;
    }
    for (auto& [ping_id, packet] : sent) {
      if (packet->Complete()) continue;
      // Packets still in flight may move to the abandoned map, where a late acknowledgement still
      // yields an RTT sample though the measurement is over.
      if (packet->Abandon(action->LagID)) abandoned_outbounds_[ping_id] = packet;
    }
  }
  {
    std::lock_guard alock(action->mu_);
    // Set before the result is sent, so whoever receives the result already sees
    // NewPacketPossible() as false.
    action->complete_ = true;
  }
  action->results_.TrySend(std::move(result));
  action->results_.Close();
}

runtime::Chan<LagResult> LagTracer::RecordLagAction(uint32_t lag_id, runtime::WallTime start,
                                                    LagActionCallbacks callbacks) {
  // The monotonic reading of `start`: now, less the wall time since it.
  const auto since = std::max(clock_.Now() - start, runtime::WallTime::duration::zero());
  auto action = std::make_shared<LagAction>(
      lag_id, start,
      clock_.Steady() - std::chrono::duration_cast<SteadyTime::duration>(since),
      std::move(callbacks));
  std::lock_guard lock(mu_);
  actions_[lag_id] = action;
  return action->results_;
}

uint64_t LagTracer::SubscribeNextRTT(const runtime::Context& ctx, NextRTTCallback callback) {
  uint64_t key;
  {
    std::lock_guard lock(mu_);
    key = ++next_key_;
    // With 7 as the highest number sent, the subscription waits for packet 8 or later, and an
    // acknowledgement of 7 leaves it waiting.
    next_rtt_callbacks_.emplace(key, NextRTTSubscription{std::move(callback), max_sent_ + 1});
  }
  std::weak_ptr<LagTracer> weak = weak_from_this();
  // Registered outside the lock because the function takes mu_. It holds the tracer weakly, so a
  // long-lived context does not keep it alive. Whoever removes the map entry under mu_ owns the
  // callback, which is what makes it run at most once.
  ctx.OnDone([weak, key, ctx] {
    auto self = weak.lock();
    if (!self) return;
    NextRTTCallback cb;
    {
      std::lock_guard lock(self->mu_);
      auto it = self->next_rtt_callbacks_.find(key);
      if (it == self->next_rtt_callbacks_.end()) return;
      cb = std::move(it->second.callback);
      self->next_rtt_callbacks_.erase(it);
    }
    cb(std::chrono::nanoseconds(0), ctx.Err());
  });
  return key;
}

void LagTracer::UnsubscribeNextRTT(uint64_t key) {
  std::lock_guard lock(mu_);
  next_rtt_callbacks_.erase(key);
}

void LagTracer::NotifyNextRTTs(const std::vector<std::shared_ptr<OutboundPacket>>& acknowledged) {
  if (acknowledged.empty()) return;
  std::vector<std::pair<NextRTTCallback, std::chrono::nanoseconds>> due;
  {
    std::lock_guard lock(mu_);
    for (auto it = next_rtt_callbacks_.begin(); it != next_rtt_callbacks_.end();) {
      std::optional<std::chrono::nanoseconds> rtt;
      for (const auto& packet : acknowledged) {
        // For a subscription starting at 8, samples of 20 ms for packet 7, 35 ms for 8 and 30 ms
        // for 9 give 30 ms: 7 is skipped and the smallest of the rest is taken.
        if (packet->PacketNumber < it->second.first_number) continue;
        const auto sample = packet->GetRTT();
        if (!rtt || sample < *rtt) rtt = sample;
      }
      if (!rtt) {
        ++it;
        continue;
      }
      due.emplace_back(std::move(it->second.callback), *rtt);
      it = next_rtt_callbacks_.erase(it);
    }
  }
  // Called without the lock, so a callback may subscribe again at once.
  for (auto& [cb, rtt] : due) cb(rtt, std::nullopt);
}

void LagTracer::EnablePacketLogging() {
  std::lock_guard lock(mu_);
  packet_logging_ = true;
}

size_t LagTracer::PendingActions() const {
  std::lock_guard lock(mu_);
  // An action leaves the map before its result is queued, so a count of zero does not mean that
  // every result can be read yet.
  return actions_.size();
}

}  // namespace qel::anyping
