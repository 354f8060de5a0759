/*
 * Moves a load through up to three stages and sizes upload requests from a measured rate. The
 * caller fills the summary behind Partial() and calls Tick(), which compares the medians of
 * neighbouring stages and starts or cancels pairs of connections through WaveLoad. Each stage has
 * its own summary and a tick can switch or clear the pointer, so Partial() has to be fetched again
 * after a Tick().
 */
#include "probes/bandwidth/wave_stages.h"

#include <algorithm>
#include <cmath>

#include "foundation/log/log.h"

namespace qel::bandwidth {

namespace {

// A stage is judged only after this long, with more than this much of full
// buckets in it.
constexpr std::chrono::seconds kStageMinimum{3};
constexpr int64_t kMaxUploadSize = 256'000'000;
constexpr int64_t kUploadSizeStep = 1'000'000;

}  // namespace

std::string WaveStageName(WaveStage stage) {
  switch (stage) {
    case WaveStage::kBaseline:
      return "baseline";
    case WaveStage::kFour:
      return "four";
    case WaveStage::kSix:
      return "six";
  }
  return "unknown";
}

bool MaybeAdjustUploadSize(std::atomic<int64_t>& size, double rate) {
  // The cap is applied while the value is still a double, so a huge rate cannot overflow the
  // integer cast. The rate has to be the first argument: std::min then passes a NaN on to the
  // check below instead of returning the cap.
  double quarter = std::min(rate * 0.25, static_cast<double>(kMaxUploadSize));
  // A rate that is not a number or not positive gives no size at all.
  if (!(quarter > 0)) return false;
  // A rate of 30,700,000 gives a quarter of 7,675,000 and, by integer division, a candidate of
  // 7,000,000.
  int64_t candidate = static_cast<int64_t>(quarter) / kUploadSizeStep * kUploadSizeStep;
  int64_t current = size.load();
  // From 2,000,000 a candidate of 3,000,000 is refused and 4,000,000 is taken. A smaller candidate
  // gives a negative difference, so the size never shrinks here.
  if (candidate - current <= kUploadSizeStep) return false;
  size.store(candidate);
  log::Debug("Adjusting upload size", {{"newSize", candidate},
                                       {"currentSize", current},
                                       {"bandwidth", rate},
                                       {"ratio", rate / static_cast<double>(current)}});
  return true;
}

WaveStageController::WaveStageController(WaveLoad& load, runtime::Context test_ctx,
                                         const runtime::Clock& clock)
    : load_(&load),
      test_ctx_(std::move(test_ctx)),
      clock_(&clock),
      partial_(&baseline_),
      stage_start_(clock.Steady()) {}

void WaveStageController::Finish() {
  done_ = true;
  partial_ = nullptr;
}

Status WaveStageController::Tick() {
  if (done_) return Ok();
  if (clock_->Steady() - stage_start_ < kStageMinimum) return Ok();
  if (partial_ == nullptr || partial_->TotalTime <= kStageMinimum) return Ok();
  if (test_ctx_.IsDone()) {
    // A baseline that ends with the test keeps its summary: nothing follows.
    done_ = true;
    if (stage_ != WaveStage::kBaseline) partial_ = nullptr;
    return Ok();
  }
  switch (stage_) {
    case WaveStage::kBaseline: {
      auto ids = load_->StartConnections(2);
      // On failure no member has changed yet, so the controller is still in its baseline stage.
      if (!ids) return Unexpected(ids.error());
      four_ids_ = std::move(*ids);
      partial_ = &four_;
      stage_ = WaveStage::kFour;
      // Read again after the start, so time spent starting connections does not count towards the
      // new stage.
      stage_start_ = clock_->Steady();
      log::Debug("Wave tester added connections",
                 {{"stage", WaveStageName(stage_)}, {"activeConnections", load_->ActiveCount()}});
      return Ok();
    }
    case WaveStage::kFour: {
      double baseline = baseline_.Median(), four = four_.Median();
      if (four >= baseline) {
        log::Debug("Four connections outperformed the baseline; keeping them",
                   {{"baselineMbps", FormatBandwidth(baseline)},
                    {"fourMbps", FormatBandwidth(four)}});
        auto ids = load_->StartConnections(2);
        if (!ids) return Unexpected(ids.error());
        six_ids_ = std::move(*ids);
        partial_ = &six_;
        stage_ = WaveStage::kSix;
        stage_start_ = clock_->Steady();
        log::Debug("Wave tester added connections", {{"stage", WaveStageName(stage_)},
                                                     {"activeConnections", load_->ActiveCount()}});
        return Ok();
      }
      // Only this stage's pair is cancelled; the controller holds no ids for the first two
      // connections.
      load_->Cancel(four_ids_);
      log::Debug("Four connections underperformed the baseline; reverting",
                 {{"baselineMbps", FormatBandwidth(baseline)},
                  {"fourMbps", FormatBandwidth(four)}});
      Finish();
      return Ok();
    }
    case WaveStage::kSix: {
      double four = four_.Median(), six = six_.Median();
      // Six is compared with four, not with the baseline, and a tie keeps the pair.
      if (six < four) {
        load_->Cancel(six_ids_);
        log::Debug("Six connections underperformed four; reducing load",
                   {{"sixMbps", FormatBandwidth(six)}, {"fourMbps", FormatBandwidth(four)}});
      } else {
        log::Debug("Six connections outperformed four; keeping them",
                   {{"sixMbps", FormatBandwidth(six)}, {"fourMbps", FormatBandwidth(four)}});
      }
      Finish();
      return Ok();
    }
  }
  return Ok();
}

}  // namespace qel::bandwidth
