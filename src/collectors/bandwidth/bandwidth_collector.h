// BandwidthCollector: the collector of the "bandwidth" recipe.
//
// It turns trigger events into speed tests ("content" every hour, after a
// network change and on request; "top" on request) and web time-to-first-
// byte probes ("ttfb"), one at a time. Its event loop never blocks on a
// test: each accepted event goes into a one-event pending slot, where a
// newer event replaces a waiting one (a replaced speed test is reported to
// the cloud as cancelled), and a runner handles the events one after the
// other under the current test context.
//
//   "stop"            cancels the running test and drops every later event
//                     (but options changes) until "resume";
//   "resume"          lifts that, starting nothing;
//   "network"         cancels the running test, then queues a content test;
//   "options.changed" stores the options carried by its bus event, rewrites
//                     "bandwidth_config" and forgets the content server.
// A speed-test command (a "bandwidth.content.refresh" or
// "bandwidth.top.refresh" event carrying BandwidthEventData with a command
// identifier) is acknowledged as soon as its event reaches the collector,
// naming the test in progress, if any. A speed test that fails is logged and
// reported to the cloud with its error (except when content tests are
// disabled).
//
// The speed test is SpeedTest (a test given as SpeedTestFn replaces it);
// the web probe is WebProbe, which chooses its server with the speed test's
// choice when it must.
//
// Threads: Collect runs on the monitor's collector task and alone reads the
// trigger channel; runners are tasks of the collector's own group, joined
// before Collect returns. Configure runs before Collect.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "collectors/bandwidth/speed_test.h"
#include "collectors/bandwidth/web_probe.h"
#include "collectors/collector_base.h"
#include "cloud/qelcloud/client.h"
#include "foundation/async/task_group.h"
#include "foundation/debouncer/debouncer.h"
#include "foundation/events/event.h"
#include "foundation/runtime/clock.h"
#include "shared/config/collector_options.h"

namespace qel::collectors::bandwidth {

// "invalid config type".
extern const Error kErrInvalidConfigType;

// One speed test: with the test context, the test's identifier (its event's),
// its type ("content" or "top"), the stored options and, for a top test, the
// options whose top profiles replace the stored ones.
using SpeedTestFn = std::function<Status(
    const runtime::Context& ctx, const std::string& test_uuid, const std::string& test_type,
    const config::BandwidthCollectorConfig& options,
    const std::optional<config::BandwidthCollectorConfig>& override_options)>;

struct BandwidthCollectorDeps {
  // Store, hardware, permissions, resolver and CA pool, shared with the
  // speed test; an empty content-server chooser is the speed test's.
  WebProbeDeps web;
  std::shared_ptr<qelcloud::Client> cloud;  // required
  SpeedTestFn speed_test;             // empty: SpeedTest
  runtime::Clock clock = runtime::RealClock();  // report times; the probe race's cutoff
};

class BandwidthCollector final : public CollectorBase {
 public:
  explicit BandwidthCollector(BandwidthCollectorDeps deps);
  ~BandwidthCollector() override;

  // Accepts only a config::BandwidthCollectorConfig (else
  // kErrInvalidConfigType); servers without an engine get "wave". Writes
  // "bandwidth_config" and sets "network_utilization_state" to idle (store
  // errors are logged).
  Status Configure(const Value& options) override;

  Status Collect(const runtime::Context& ctx, runtime::Chan<events::Event> triggers,
                 std::shared_ptr<Output> output) override;

  // The web probe, which also holds the remembered content server.
  WebProbe& web_probe() { return web_; }

  // Whether a speed test is being handled now, and which.
  struct InProgress {
    std::string uuid;
    std::string test_type;
  };
  std::optional<InProgress> InProgressSpeedtest() const;

  // The key is one that starts a speed test.
  static bool IsSpeedtestEvent(std::string_view key);
  static std::string TestTypeForKey(std::string_view key);

 private:
  void HandleTrigger(const events::Event& trigger, async::TaskGroup& runners);
  void HandleSpeedtestCallback(const events::Event& event);
  Status HandleEvent(const runtime::Context& test_ctx, const events::Event& event);
  void RunPending();
  void Report(const events::Event& event, const std::string& error_text);
  void PublishConfig(const config::BandwidthCollectorConfig& options);
  void SetIdleNetwork();
  std::shared_ptr<const config::BandwidthCollectorConfig> Options() const;
  runtime::Context TestContext() const;
  void RenewTestContext(const runtime::Context& parent);

  BandwidthCollectorDeps deps_;
  SpeedTest speed_test_;
  WebProbe web_;
  mutable std::mutex mu_;  // guards the fields below
  std::shared_ptr<const config::BandwidthCollectorConfig> options_;
  runtime::Context test_ctx_;
  runtime::CancelFunc cancel_test_;
  std::optional<InProgress> in_progress_;
  std::atomic<bool> stopped_{false};
  debouncer::Debouncer<events::Event> pending_;
};

}  // namespace qel::collectors::bandwidth
