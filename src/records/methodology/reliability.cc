/*
 * Probe outcomes and lag samples go into two bounded windows, and nothing is classified until a
 * status is read. A status read then reduces its window to one figure, compares it with fixed
 * limits and passes the result through a debouncer. The outage and deactivation flags
 * short-circuit that path before the debouncer is touched. Status reads hold mu_ while they call
 * MaxLag or PacketLoss, so those two must not lock it: the mutex is not recursive.
 */
#include "records/methodology/reliability.h"

#include <algorithm>
#include <cstdint>

#include "foundation/log/log.h"

namespace qel::methodology {
namespace {

std::size_t AtLeastOne(int n) { return n < 1 ? 1 : static_cast<std::size_t>(n); }

}  // namespace

// The recovery threshold is half the raised window size, rounded down: 10 gives 5, while 1 gives
// 0, which turns the recovery rule in PacketLoss off.
Reliability::Reliability(int debounce_count, int lag_window_size, int loss_window_size)
    : lag_status_(ReliabilityLagStatus()),
      loss_status_(ReliabilityLossStatus()),
      lag_window_(AtLeastOne(lag_window_size)),
      loss_window_(AtLeastOne(loss_window_size)),
      loss_recovery_threshold_(AtLeastOne(loss_window_size) / 2) {
  lag_status_.WithCount(debounce_count);
  loss_status_.WithCount(debounce_count);
}

void Reliability::AddLag(std::chrono::nanoseconds lag) { lag_window_.Add(lag); }

void Reliability::AddLoss() {
  {
    std::lock_guard lock(mu_);
    ++consecutive_losses_;
  }
  loss_window_.Add(true);
}

void Reliability::AddSuccess() {
  {
    std::lock_guard lock(mu_);
    consecutive_losses_ = 0;
    outage_set_ = false;
  }
  loss_window_.Add(false);
}

std::chrono::nanoseconds Reliability::MaxLagInWindow() const {
  std::chrono::nanoseconds max{0};
  for (auto lag : lag_window_.Values()) max = std::max(max, lag);
  return max;
}

std::chrono::nanoseconds Reliability::MaxLag() const {
  if (outage_set_) {
    log::Debug("max lag - in outage");
    return kOutageLag;
  }
  return MaxLagInWindow();
}

double Reliability::PacketLoss() const {
  if (outage_set_) return 1;
  auto outcomes = loss_window_.Values();
  std::size_t n = outcomes.size();
  if (n == 0) return 0;
  std::size_t lost = std::count(outcomes.begin(), outcomes.end(), true);
  std::size_t answered_at_end = 0;
  for (auto it = outcomes.rbegin(); it != outcomes.rend() && !*it; ++it) ++answered_at_end;
  // With a window of 10, three losses followed by four answers give 3/7; a fifth answer in a row
  // makes the loss 0 although the three losses are still held.
  if (loss_recovery_threshold_ >= 1 && answered_at_end >= loss_recovery_threshold_) return 0;
  return static_cast<double>(lost) / static_cast<double>(n);
}

ReliabilityLagStatus Reliability::LagStatus() {
  std::lock_guard lock(mu_);
  if (is_deactivated_) return {};
  // Returns without an Update, so the debounced status from before the outage is kept and shows
  // again afterwards.
  if (outage_set_) return ReliabilityLagStatus(kLagStatusUnresponsive);
  // The cast drops fractions of a millisecond: 300.9 ms counts as 300 and is still responsive.
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(MaxLag()).count();
  std::string_view status = ms >= 2246  ? kLagStatusUnresponsive
                            : ms <= 300 ? kLagStatusResponsive
                                        : kLagStatusLaggy;
  if (lag_status_.Update(ReliabilityLagStatus(status))) {
    log::Debug("reliability lag status changed", {{"status", status}, {"lag", ms}});
  }
  return lag_status_.Value();
}

ReliabilityLossStatus Reliability::LossStatus() {
  std::lock_guard lock(mu_);
  if (is_deactivated_) return {};
  if (outage_set_) return ReliabilityLossStatus(kLossStatusHigh);
  if (loss_window_.Len() == 0) return ReliabilityLossStatus(kLossStatusMeasuring);
  double loss = PacketLoss();
  // For 100 held outcomes with no recovery, 1 loss is none (0.01 is not above the limit), 5 are
  // minimal and 6 are high.
  std::string_view status = loss > 0.054  ? kLossStatusHigh
                            : loss > 0.01 ? kLossStatusMinimal
                                          : kLossStatusNone;
  // Until the window is full a few early losses weigh too much: only a run of
  // losses makes the loss "high" then.
  if (status == kLossStatusHigh && loss_window_.Len() < loss_window_.Capacity() &&
      consecutive_losses_ < 5) {
    // One loss in the first four probes is 0.25 yet reads as minimal here, provided the window
    // holds more than four.
    status = kLossStatusMinimal;
  }
  if (loss_status_.Update(ReliabilityLossStatus(status))) {
    log::Debug("reliability loss status changed", {{"status", status}, {"loss", loss}});
  }
  return loss_status_.Value();
}

void Reliability::SetOutage() {
  std::lock_guard lock(mu_);
  outage_set_ = true;
}

void Reliability::ClearOutage() {
  std::lock_guard lock(mu_);
  outage_set_ = false;
}

// Samples are still taken in while deactivated, so Activate resumes with current windows.
void Reliability::Deactivate() {
  std::lock_guard lock(mu_);
  is_deactivated_ = true;
}

void Reliability::Activate() {
  std::lock_guard lock(mu_);
  is_deactivated_ = false;
}

void Reliability::Reset() {
  std::lock_guard lock(mu_);
  lag_window_.Reset();
  loss_window_.Reset();
  lag_status_.Reset();
  loss_status_.Reset();
  consecutive_losses_ = 0;
  outage_set_ = false;
  is_deactivated_ = false;
}

}  // namespace qel::methodology
