/*
 * Runs one timed download or upload test over several connections and turns the byte counts into a
 * summary. RunTest sets the request size and may prime caches, then ExecuteDirectionalTest starts
 * a monitor task and two connections, waits for the test context to end and shuts both down in a
 * fixed order. Connections send requests through requester_, whose queue the monitor reads; the
 * monitor can add or cancel connections through Load. request_size_ is shared by the monitor and
 * the connections.
 */
#include "probes/bandwidth/wave_tester.h"

#include "foundation/qeltime/time.h"
#include "foundation/text/format.h"
#include "probes/bandwidth/progress_reader.h"
#include "probes/bandwidth/random_reader.h"
#include "probes/bandwidth/test_urls.h"
#include "probes/bandwidth/tester_client.h"
#include "probes/bandwidth/wave_connections.h"
#include "probes/bandwidth/wave_monitor.h"

namespace qel::bandwidth {

using std::chrono::nanoseconds;

// The stages' view of the test's connections.
class WaveBandwidthTester::Load final : public WaveLoad {
 public:
  Load(WaveBandwidthTester& tester, ConnectionManager& manager, runtime::Context test_ctx,
       std::string direction)
      : tester_(&tester),
        manager_(&manager),
        test_ctx_(std::move(test_ctx)),
        direction_(std::move(direction)) {}

  Expected<std::vector<int64_t>> StartConnections(int count) override {
    // Checked before the loop, so an unsupported direction starts no connection at all.
    if (direction_ != kDownload && direction_ != kUpload) {
      return Unexpected(text::Sprintf("unsupported direction: %s", direction_));
    }
    std::vector<int64_t> ids;
    for (int i = 0; i < count; ++i) {
      // The task captures the tester pointer and its own copy of the direction, so it does not
      // refer back to this Load.
      ids.push_back(manager_->Start(test_ctx_, [t = tester_, d = direction_](
                                                   const runtime::Context& c) {
        return t->Connection(c, d);
      }));
    }
    return ids;
  }
  void Cancel(const std::vector<int64_t>& ids) override { manager_->Cancel(ids); }
  int64_t ActiveCount() const override { return manager_->ActiveCount(); }

 private:
  WaveBandwidthTester* tester_;
  ConnectionManager* manager_;
  runtime::Context test_ctx_;
  std::string direction_;
};

WaveBandwidthTester::WaveBandwidthTester(Config config, std::shared_ptr<http::Client> client,
                                         std::shared_ptr<http::Client> peak_client)
    : EngineTester(std::move(config), std::move(client)),
      peak_client_(std::move(peak_client)),
      queue_(kByteCountQueueSize) {
  // The requester points at members of this tester, so the tester must stay at one address while
  // requests run.
  requester_.client = &transfer_;
  requester_.queue = queue_;
  requester_.batching = kWaveBatchingInterval;
  requester_.basic = &basic_;
  requester_.clock = &basic_.clock();
}

Expected<Summary> WaveBandwidthTester::MeasurePeakDownload(const runtime::Context& ctx) {
  return RunTest(ctx, kDownload);
}

Expected<Summary> WaveBandwidthTester::MeasurePeakUpload(const runtime::Context& ctx) {
  InitSharedBuffer();
  return RunTest(ctx, kUpload);
}

Expected<Summary> WaveBandwidthTester::RunTest(const runtime::Context& ctx,
                                               std::string_view direction) {
  const Config& config = basic_.config();
  const runtime::Clock& clock = basic_.clock();
  // Set again for each test, because an earlier upload on this tester may have left a grown size
  // behind.
  request_size_.store(direction == kDownload ? kWaveDownloadSize : kWaveInitialUploadSize);
  if (direction == kDownload && config.PrimeCache) {
    PrimeCache(ctx, peak_client_.get(),
               BuildTestURL(config.ServerURL, kDownload, kWaveDownloadSize));
    // A cancelled test does not wait for caches to settle.
    (void)clock.Sleep(ctx, std::chrono::seconds(1));
  }
  Summary summary;
  // Taken after the priming and its pause, so neither falls between StartTime and EndTime.
  summary.StartTime.time = qeltime::Time::FromSys(clock.Now()).Local();
  Status st = ExecuteDirectionalTest(ctx, config.MaxTestDuration, direction, summary);
  summary.EndTime.time = qeltime::Time::FromSys(clock.Now()).Local();
  // Running out of time or being cancelled is a normal end: the summary is returned with the
  // buckets gathered so far.
  if (!st && !Is(st.error(), kErrTestTimedOutOrCanceled)) return Unexpected(st.error());
  summary.ReportedBandwidth = summary.Percentile(75);
  summary.ServerPoP = basic_.CurrentServerPoP();
  return summary;
}

Status WaveBandwidthTester::ExecuteDirectionalTest(const runtime::Context& ctx,
                                                   nanoseconds test_time,
                                                   std::string_view direction, Summary& summary) {
  while (queue_.TryReceive()) {  // counts of an earlier test
  }
  auto [test_ctx, cancel_test] = runtime::WithTimeout(ctx, test_time, basic_.clock());
  ConnectionManager manager(group_, cancel_test);
  Load load(*this, manager, test_ctx, std::string(direction));

  runtime::Chan<int> done(0);
  // Room for one status lets the monitor's TrySend succeed before anyone receives; without it a
  // result that came early would be dropped.
  runtime::Chan<Status> monitored(1);
  ResultCallback report = [this](const Result& r) { basic_.ReportProgress(r); };
  // The monitor starts before the connections and captures this frame by reference, including load
  // and summary. Every return below therefore has to wait for its status and join the tasks first.
  group_.Run(
      "wave-monitor",
      [&]() -> Status {
        WaveMonitor monitor(direction, load, test_ctx, summary, request_size_, report,
                            basic_.clock());
        Status st = monitor.Run(queue_, done);
        // A stage that could not start its connections ends the test.
        if (!st && !Is(st.error(), kErrTestTimedOutOrCanceled)) cancel_test();
        monitored.TrySend(st);
        return Ok();
      },
      [&](const Error& err) {
        // The body has not reported in this case, so a status is sent here; otherwise the Receive
        // below could wait forever.
        cancel_test();
        monitored.TrySend(Unexpected(err));
      });

  if (auto ids = load.StartConnections(2); !ids) {
    cancel_test();
    // Even with no connections to measure, the monitor is told to stop and waited for, since it
    // uses objects of this frame.
    done.Close();
    (void)monitored.Receive();
    manager.Wait();
    JoinPeakTasks();
    return Unexpected(ids.error());
  }
  // Returns when the time is up, the caller's context ends or cancel_test is called.
  test_ctx.Wait();
  manager.CancelAll();
  manager.Wait();
  // Closed only after the last connection has ended, so the monitor is not told to stop while
  // counts can still be queued.
  done.Close();
  Status st = monitored.Receive().value_or(Ok());
  cancel_test();
  JoinPeakTasks();
  // A monitor failure, such as a stage that could not start connections, takes precedence over a
  // connection's failure.
  if (!st && !Is(st.error(), kErrTestTimedOutOrCanceled)) return st;
  if (auto err = manager.Err()) return Unexpected(*err);
  return Ok();
}

Status WaveBandwidthTester::Connection(const runtime::Context& ctx, const std::string& direction) {
  const std::string& base = basic_.config().ServerURL;
  while (!ctx.IsDone()) {
    // Loaded once per request, so a grown size applies from the next request on, and the URL and
    // the upload body agree on one value.
    int64_t size = request_size_.load();
    Status st = direction == kDownload
                    ? PeakDownload(requester_, ctx, ctx, BuildTestURL(base, kDownload, size), 0)
                    : PeakUpload(requester_, ctx, ctx, BuildTestURL(base, kUpload, size), size,
                                 nanoseconds(0), true);
    if (!st) return st;
  }
  return Ok();
}

Expected<std::unique_ptr<BandwidthTester>> NewWaveBandwidthTester(Config config) {
  auto client = SetupHttpClient(0, config);
  if (!client) return Unexpected(client.error());
  auto peak_client = SetupHttpClient(kWaveBufferSize, config);
  if (!peak_client) return Unexpected(peak_client.error());
  // The config is moved only here, after both clients have been set up from it.
  return std::make_unique<WaveBandwidthTester>(std::move(config), std::move(*client),
                                               std::move(*peak_client));
}

}  // namespace qel::bandwidth
