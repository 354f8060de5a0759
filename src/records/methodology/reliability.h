// The reliability classifier of one probed hop.
//
// Turns a stream of probe outcomes (answered or lost) and lag samples into a
// lag status ("responsive", "laggy", "unresponsive"), a loss status ("none",
// "minimal", "high", "measuring") and the high-water lag. Both statuses are
// debounced: a new classification becomes the status only after it has been
// read `debounce_count` times in a row. The empty text means no status.
//
// Every operation may be called from any thread. Status reads are not free of
// side effects: each LagStatus or LossStatus that gets past the outage,
// deactivation and empty-window checks counts as one reading for debouncing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/collections/circular_slice.h"
#include "foundation/debouncer/debounced_value.h"

namespace qel::methodology {

using ReliabilityLagStatus = std::string;
using ReliabilityLossStatus = std::string;

inline constexpr std::string_view kLagStatusResponsive = "responsive";
inline constexpr std::string_view kLagStatusLaggy = "laggy";
inline constexpr std::string_view kLagStatusUnresponsive = "unresponsive";

inline constexpr std::string_view kLossStatusNone = "none";
inline constexpr std::string_view kLossStatusMinimal = "minimal";
inline constexpr std::string_view kLossStatusHigh = "high";
inline constexpr std::string_view kLossStatusMeasuring = "measuring";

// The high-water lag reported during an outage.
inline constexpr std::chrono::nanoseconds kOutageLag = std::chrono::seconds(5);

class Reliability {
 public:
  // A classifier whose statuses need `debounce_count` consecutive equal
  // readings to change, keeping the last `lag_window_size` lag samples and the
  // outcome of the last `loss_window_size` probes. Window sizes below 1 are
  // raised to 1.
  Reliability(int debounce_count, int lag_window_size, int loss_window_size);

  Reliability(const Reliability&) = delete;
  Reliability& operator=(const Reliability&) = delete;

  // Adds one lag sample; the oldest is dropped once the window is full.
  void AddLag(std::chrono::nanoseconds lag);
  // Counts one lost probe.
  void AddLoss();
  // Counts one answered probe and ends an outage.
  void AddSuccess();

  // The largest lag sample in the window (0 when empty); 5 seconds in outage.
  std::chrono::nanoseconds MaxLag() const;

  // One classification reading of the lag, then the stable lag status. Empty
  // while deactivated; "unresponsive" in outage (neither reading counted).
  ReliabilityLagStatus LagStatus();
  // One classification reading of the loss, then the stable loss status.
  // Empty while deactivated; "high" in outage; "measuring" while no probe
  // outcome is held (none of these counted as a reading).
  ReliabilityLossStatus LossStatus();

  void SetOutage();
  void ClearOutage();
  // Both statuses read empty until Reset or Activate.
  void Deactivate();
  // Ends a deactivation; windows, counter and statuses stay as they are.
  void Activate();
  // Starts the hop afresh: empties both windows, restarts both debounce
  // counts (the last stable statuses stay until new readings replace them),
  // clears the loss counter, the outage and the deactivation.
  void Reset();

  // The loss fraction used by LossStatus: 1 in outage; 0 with no outcomes or
  // once the newest `loss_window_size / 2` probes in a row were answered;
  // otherwise lost / held.
  double PacketLoss() const;

 private:
  std::chrono::nanoseconds MaxLagInWindow() const;

  mutable std::mutex mu_;  // guards the flags, the counter and status reads
  debouncer::DebouncedValue<ReliabilityLagStatus> lag_status_;
  debouncer::DebouncedValue<ReliabilityLossStatus> loss_status_;
  collections::CircularSlice<std::chrono::nanoseconds> lag_window_;
  collections::CircularSlice<bool> loss_window_;
  const std::size_t loss_recovery_threshold_;
  int consecutive_losses_ = 0;
  // Read without mu_ by MaxLag and PacketLoss, as a sample may land between a
  // flag change and the next status read anyway.
  std::atomic<bool> outage_set_{false};
  bool is_deactivated_ = false;
};

// Go-style constructor spelling: a new classifier as the constructor makes it.
// The result converts to a shared_ptr where several tasks hold the classifier.
inline std::unique_ptr<Reliability> NewReliability(int debounce_count, int lag_window_size,
                                                   int loss_window_size) {
  return std::make_unique<Reliability>(debounce_count, lag_window_size, loss_window_size);
}

}  // namespace qel::methodology
