// The wave test's monitor (engine 2): turns the byte counts of all busy
// connections into buckets of 500 ms (download) or 1 s (upload), each closed
// by the first count that arrives once its time is up; publishes every
// bucket; grows upload requests with the measured rate; and runs the stage
// controller every 250 ms. The last, unfinished bucket counts in the
// summary but in no stage comparison.
//
// The monitor is owned and run by one task; the step methods (OnCount,
// OnTick, Finish) exist so that its decisions can be driven on a manual
// clock without a network.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "foundation/errors/error.h"
#include "foundation/runtime/chan.h"
#include "foundation/runtime/clock.h"
#include "foundation/runtime/context.h"
#include "probes/bandwidth/peak_requests.h"
#include "probes/bandwidth/types.h"
#include "probes/bandwidth/wave_stages.h"

namespace qel::bandwidth {

inline constexpr std::chrono::milliseconds kWaveTickInterval{250};

class WaveMonitor {
 public:
  // Starts the monitor's clock now: an upload's first bucket begins now, a
  // download's at the first byte count. Every result goes to `summary` and
  // to `on_result` (when set); `upload_size` is the connections' request
  // size. All must outlive the monitor.
  WaveMonitor(std::string_view direction, WaveLoad& load, runtime::Context test_ctx,
              Summary& summary, std::atomic<int64_t>& upload_size, ResultCallback on_result,
              const runtime::Clock& clock);

  // Reads `queue`, ticks and runs the stages until `done` is closed (then
  // the last bucket is published and Run returns Ok) or the test context
  // ends (the same, failing with kErrTestTimedOutOrCanceled). Fails early
  // with the stage controller's error. Blocks the calling task.
  Status Run(const runtime::Chan<int64_t>& queue, const runtime::Chan<int>& done);

  // One byte count, as it arrives.
  void OnCount(int64_t bytes);
  // One tick of the 250 ms ticker; fails with the stage controller's error.
  Status OnTick();
  // Publishes the last, unfinished bucket.
  void Finish();

  const WaveStageController& stages() const { return stages_; }

 private:
  void Publish(const Result& result, bool full);
  void DrainAndFinish(const runtime::Chan<int64_t>& queue);

  const runtime::Clock* clock_;
  runtime::Context test_ctx_;
  std::string direction_;
  WaveLoad* load_;
  Summary* summary_;
  std::atomic<int64_t>* upload_size_;
  ResultCallback on_result_;
  WaveStageController stages_;
  std::chrono::nanoseconds bucket_length_;
  std::chrono::steady_clock::time_point start_;
  std::optional<std::chrono::steady_clock::time_point> bucket_start_;
  int64_t total_ = 0;
  int64_t bucket_start_total_ = 0;
  bool ticked_ = false;
};

}  // namespace qel::bandwidth
