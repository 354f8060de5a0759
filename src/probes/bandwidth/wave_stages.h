// The wave test's load stages (engine 2), apart from any network: 2 busy
// connections, then 4, then 6, each pair of extra connections kept only
// while it raises the median bucket rate; and the rule that grows upload
// requests with the measured rate.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/errors/error.h"
#include "foundation/runtime/clock.h"
#include "foundation/runtime/context.h"
#include "probes/bandwidth/types.h"

namespace qel::bandwidth {

// The connections a wave test keeps busy, as its stages see them.
class WaveLoad {
 public:
  virtual ~WaveLoad() = default;
  // Starts `count` more connections and returns their ids in order; fails
  // with "unsupported direction: <d>" for a direction it cannot load.
  virtual Expected<std::vector<int64_t>> StartConnections(int count) = 0;
  // Asks the listed connections to end (they count as active until they do).
  virtual void Cancel(const std::vector<int64_t>& ids) = 0;
  // Connections whose task has not ended.
  virtual int64_t ActiveCount() const = 0;
};

enum class WaveStage { kBaseline = 0, kFour = 1, kSix = 2 };
// "baseline", "four", "six"; "unknown" for any other value.
std::string WaveStageName(WaveStage stage);

// Upload requests of a wave test start at this size and only grow.
inline constexpr int64_t kWaveInitialUploadSize = 2'000'000;
inline constexpr int64_t kWaveDownloadSize = 1'000'000'000;

// The upload size for a rate of `bytes_per_second`: a quarter of a second's
// bytes, at most 256,000,000, down to a whole 1,000,000; stored in `size`
// (with the debug record "Adjusting upload size") only when it exceeds the
// current size by more than 1,000,000. Returns whether it changed. Any
// thread (the size is read by every connection).
bool MaybeAdjustUploadSize(std::atomic<int64_t>& size, double bytes_per_second);

// Decides, every 250 ms, whether the load moves to its next stage. A stage
// is judged no earlier than 3 seconds after it began and only once its full
// buckets cover more than 3 seconds; the baseline always moves on to four;
// four moves on to six when its median bucket rate is at least the
// baseline's, else drops its two connections; six keeps its two connections
// when its median is at least four's. Then, or once the test context has
// ended, the controller is done.
//
// Owned by the wave monitor's task; not for concurrent use.
class WaveStageController {
 public:
  // The baseline stage begins now on `clock`.
  WaveStageController(WaveLoad& load, runtime::Context test_ctx, const runtime::Clock& clock);

  // One decision round. Fails with the error of starting connections.
  Status Tick();

  // The summary that the current stage's full buckets go to; null once the
  // controller is done.
  Summary* Partial() { return partial_; }

  WaveStage stage() const { return stage_; }
  bool done() const { return done_; }

 private:
  void Finish();

  WaveLoad* load_;
  runtime::Context test_ctx_;
  const runtime::Clock* clock_;
  Summary baseline_, four_, six_;
  Summary* partial_;
  std::vector<int64_t> four_ids_, six_ids_;
  WaveStage stage_ = WaveStage::kBaseline;
  std::chrono::steady_clock::time_point stage_start_;
  bool done_ = false;
};

}  // namespace qel::bandwidth
