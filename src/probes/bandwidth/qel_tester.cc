#include "probes/bandwidth/qel_tester.h"

#include <atomic>

#include "foundation/async/errors.h"
#include "foundation/qeltime/time.h"
#include "foundation/text/format.h"
#include "foundation/runtime/select.h"
#include "probes/bandwidth/peak_steps.h"
#include "probes/bandwidth/progress_reader.h"
#include "probes/bandwidth/random_reader.h"
#include "probes/bandwidth/test_urls.h"
#include "probes/bandwidth/tester_client.h"

namespace qel::bandwidth {

using std::chrono::nanoseconds;

QelBandwidthTester::QelBandwidthTester(Config config, std::shared_ptr<http::Client> client)
    : EngineTester(std::move(config), std::move(client)), queue_(kByteCountQueueSize) {
  requester_.client = &transfer_;
  requester_.queue = queue_;
  requester_.batching = nanoseconds(0);
  requester_.report_bytes = &report_bytes_;
  requester_.basic = &basic_;
  requester_.clock = &basic_.clock();
}

BandwidthTester& QelBandwidthTester::WithTCPSlowStartThreshold(double fraction) {
  if (!(fraction >= 0 && fraction <= 1)) fraction = 0;
  slow_start_.store(fraction);
  return *this;
}

Expected<Summary> QelBandwidthTester::MeasurePeakDownload(const runtime::Context& ctx) {
  return DeterminePeakBandwidth(ctx, kDownload);
}

Expected<Summary> QelBandwidthTester::MeasurePeakUpload(const runtime::Context& ctx) {
  InitSharedBuffer();
  return DeterminePeakBandwidth(ctx, kUpload);
}

Expected<Summary> QelBandwidthTester::DeterminePeakBandwidth(const runtime::Context& ctx,
                                                             std::string_view direction) {
  const Config& config = basic_.config();
  const runtime::Clock& clock = basic_.clock();
  Summary summary;
  summary.StartTime.time = qeltime::Time::FromSys(clock.Now()).Local();
  PeakStepPlan plan(config.Connections);
  int64_t primed_size = 0;
  while (auto step = plan.Current()) {
    if (direction == kDownload && config.PrimeCache && primed_size != step->size) {
      primed_size = step->size;
      PrimeCache(ctx, basic_.client(), BuildTestURL(config.ServerURL, kDownload, step->size));
      // A cancelled test does not wait for caches to settle.
      (void)clock.Sleep(ctx, std::chrono::seconds(1));
    }
    std::string url = BuildTestURL(config.ServerURL, direction, step->size);
    nanoseconds limit =
        CalculateDynamicTimeout(step->size, summary.MaxBandwidth, config.MaxTestDuration);
    StepOutcome outcome =
        ExecuteDirectionalTest(ctx, limit, direction, url, step->size, step->connections);
    bool cut_short = outcome.err && Is(*outcome.err, kErrTestTimedOutOrCanceled);
    if (outcome.err && !cut_short) return Unexpected(*outcome.err);
    Result& r = outcome.result;
    r.Direction = std::string(direction);
    r.Connections = step->connections;
    r.BytesAttempted = step->size * step->connections;
    summary.Add(r);
    basic_.ReportProgress(r);
    plan.Record(r.Bandwidth, summary.MaxBandwidth, cut_short);
  }
  summary.EndTime.time = qeltime::Time::FromSys(clock.Now()).Local();
  summary.ReportedBandwidth = summary.MaxBandwidth;
  summary.ServerPoP = basic_.CurrentServerPoP();
  return summary;
}

QelBandwidthTester::StepOutcome QelBandwidthTester::ExecuteDirectionalTest(
    const runtime::Context& ctx, nanoseconds limit, std::string_view direction,
    const std::string& url, int64_t size, int64_t connections) {
  const int64_t total = size * connections;
  if (direction == kUpload) {
    RequestFunc upload = [this, ctx, url, size, limit] {
      return PeakUpload(requester_, ctx, ctx, url, size, limit, false);
    };
    return RunParallelBandwidthTest(ctx, upload, connections, total, direction);
  }
  if (direction == kDownload) {
    // One time limit for the whole step, shared by its requests. Without a
    // configured limit and before any rate is known there is none (rather
    // than one that has passed already, which would measure nothing).
    auto [step_ctx, cancel] = limit.count() > 0 ? runtime::WithTimeout(ctx, limit, basic_.clock())
                                                : runtime::WithCancel(ctx);
    RequestFunc download = [this, step_ctx, ctx, url, size] {
      return PeakDownload(requester_, step_ctx, ctx, url, size);
    };
    StepOutcome outcome = RunParallelBandwidthTest(ctx, download, connections, total, direction);
    cancel();
    return outcome;
  }
  return {Result{}, Error(text::Sprintf("unsupported direction: %s", direction))};
}

void QelBandwidthTester::DrainQueue() {
  while (queue_.TryReceive()) {
  }
}

QelBandwidthTester::StepOutcome QelBandwidthTester::RunParallelBandwidthTest(
    const runtime::Context& ctx, const RequestFunc& request, int64_t connections,
    int64_t total_bytes, std::string_view direction) {
  DrainQueue();
  report_bytes_.store(0);
  // connections × TestIterations requests, at most `connections` at a time,
  // in order: each slot takes the next request as its last one ends.
  const int64_t requests = connections * std::max<int64_t>(basic_.config().TestIterations, 0);
  auto errs = async::NewErrors();
  auto next = std::make_shared<std::atomic<int64_t>>(0);

  runtime::Chan<int> done(0);
  runtime::Chan<StepOutcome> monitored(1);
  // The step's clock starts here, before any request does: the monitor's
  // task may start late on a busy machine, after small transfers ended,
  // and a clock started there would give their bytes next to no time.
  PeakStepMeter meter(direction, total_bytes, SlowStartPercent(), basic_.clock());
  group_.Run(
      "peak-monitor",
      [this, ctx, done, monitored, meter]() mutable -> Status {
        monitored.TrySend(MonitorPeak(ctx, done, meter));
        return Ok();
      },
      [monitored](const Error& err) { monitored.TrySend(StepOutcome{Result{}, err}); });

  const int64_t slots = std::min(connections, requests);
  runtime::Chan<int> slot_ended(static_cast<size_t>(std::max<int64_t>(slots, 1)));
  for (int64_t s = 0; s < slots; ++s) {
    group_.Run(
        "peak-request",
        [&request, errs, next, requests, slot_ended]() -> Status {
          for (int64_t i; (i = next->fetch_add(1)) < requests;) {
            if (Status st = request(); !st) errs->Add(static_cast<int>(i), st.error());
          }
          slot_ended.TrySend(1);
          return Ok();
        },
        // Reached only when the slot could not start, or threw.
        [errs, s, requests, slot_ended](const Error& err) {
          errs->Add(static_cast<int>(requests + s), err);
          slot_ended.TrySend(1);
        });
  }
  for (int64_t s = 0; s < slots; ++s) (void)slot_ended.Receive();
  done.Close();
  StepOutcome outcome = monitored.Receive().value_or(StepOutcome{});
  JoinPeakTasks();
  if (!outcome.err && errs->Any()) outcome.err = Error(errs);
  return outcome;
}

QelBandwidthTester::StepOutcome QelBandwidthTester::MonitorPeak(const runtime::Context& ctx,
                                                                const runtime::Chan<int>& done,
                                                                PeakStepMeter& meter) {
  for (;;) {
    bool finished = false;
    runtime::Select()
        .Receive(queue_, [&](std::optional<int64_t> n) { meter.Add(n.value_or(0)); })
        .Receive(done, [&](std::optional<int>) { finished = true; })
        .Done(ctx, [&] { finished = true; })
        .Wait();
    if (!finished) {
      // Counts that came meanwhile, without a wait each.
      while (auto n = queue_.TryReceive()) meter.Add(*n);
      // From here on counts only add up: the requests may send fewer.
      if (meter.slow_start_over()) report_bytes_.store(kPeakReportBytesAfterSlowStart);
      continue;
    }
    // Counts that the requests sent before they ended are part of the step,
    // whichever signal the wait happened to see first.
    while (auto n = queue_.TryReceive()) meter.Add(*n);
    // Requests that the caller's context ended finish without an error, so
    // the step is marked as cut short whichever of the two came first.
    if (ctx.IsDone()) return {meter.Finish(), kErrTestTimedOutOrCanceled};
    return {meter.Finish(), std::nullopt};
  }
}

}  // namespace qel::bandwidth

namespace qel::bandwidth {

Expected<std::unique_ptr<BandwidthTester>> NewQelBandwidthTester(Config config) {
  if (!config.ServerURL.ends_with('/')) config.ServerURL += '/';
  auto client = SetupHttpClient(0, config);
  if (!client) return Unexpected(client.error());
  return std::make_unique<QelBandwidthTester>(std::move(config), std::move(*client));
}

}  // namespace qel::bandwidth
