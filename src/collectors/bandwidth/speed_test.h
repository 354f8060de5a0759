// SpeedTest: one speed test of the bandwidth collector, and its server
// choice.
//
// A test ("content" or "top") takes the servers whose engine its engine list
// admits, chooses one ("first", "random", "round_robin", or by a probe race
// for any other method), runs the download leg and then the upload leg
// through a bandwidth tester of that server's engine, and falls back to the
// next server when one fails (unless fallback is disabled or one server is
// left). Along the way it hands the store a progress measure per step
// ("started", "running", then "complete" or "failed"), keeps
// "network_utilization_state" and the legs' status keys current, and at the
// end hands the store the test's BandwidthMeasures (content tests to the
// "content" intake, top tests to the "peak" one) and the cloud its report.
//
// The probe race pings every candidate's "__down" URL five times (5 s per
// step); once one has answered the others get until a 10 s cutoff; the best
// is chosen by protocol, then average round trip. The race's tasks belong to
// a group of the choice's own, under the test's context, which is cancelled
// and joined before the choice returns: nothing of a test outlives it.
//
// Threads: Run and SelectSpeedServer run on the collector's runner, one test
// at a time (the web probe's server choice runs there too). ResetRotation
// may be called from any thread. Progress callbacks come from the tester's
// tasks and only hand a measure to the store.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/qelcloud/client.h"
#include "collectors/bandwidth/speed_test_records.h"
#include "foundation/errors/error.h"
#include "foundation/random/random.h"
#include "foundation/runtime/clock.h"
#include "foundation/runtime/context.h"
#include "net/tls/certificate.h"
#include "platform/hardware/hardware.h"
#include "probes/bandwidth/types.h"
#include "shared/config/collector_options.h"
#include "store/qelstore/measure_intake.h"

namespace qel::collectors::bandwidth {

struct SpeedTestDeps {
  qelstore::MeasureIntake* store = nullptr;  // required; outlives the test
  hardware::Hardware hal;                    // the pinned interface, read when needed
  std::shared_ptr<qelcloud::Client> cloud;   // required: device identifier, reports
  // Trusted besides the system roots by the testers and the probe race (the
  // process CA pool); may be null.
  std::shared_ptr<const tls::CaPool> ca_pool;
  // Told the last server of every content test (also when the pool failed).
  std::function<void(const config::SpeedServer&)> on_content_server;
  random::Source random;                        // "random"; the process source when empty
  runtime::Clock clock = runtime::RealClock();  // report times and the race's cutoff
};

class SpeedTest {
 public:
  explicit SpeedTest(SpeedTestDeps deps);

  // One test (see the file comment) with the collector's test context, the
  // test's identifier, its type, the stored options and, for a top test, the
  // options whose top profiles replace the stored ones. Sets
  // "network_utilization_state" to idle on every return. Fails, without
  // report or measures, with kErrInvalidTestType, kErrContentBandwidthDisabled
  // (both content profiles disabled), kErrNoCandidateServers, the choice's
  // error when fallback is disabled, or an error wrapping kErrFatalSpeedTest
  // (a choice inside the pool failed). Otherwise the failures of the servers
  // travel in the report and the result is the store's answer to the
  // measures.
  Status Run(const runtime::Context& ctx, const std::string& test_uuid, const std::string& test_type,
             const config::BandwidthCollectorConfig& options,
             const std::optional<config::BandwidthCollectorConfig>& override_options);

  // Chooses among `candidates`: the only one; else by `method` ("first",
  // "random", "round_robin"; any other: FindBestServer). Fails with
  // kErrNoCandidateServers when there are none.
  Expected<config::SpeedServer> SelectSpeedServer(const runtime::Context& ctx,
                                                  const std::vector<config::SpeedServer>& candidates,
                                                  int64_t max_bytes, std::string_view method,
                                                  const std::string& interface_name);

  // The probe race over `candidates` (candidates of an unknown engine are
  // skipped with a warning; a later one with the same pinger address replaces
  // an earlier one). Fails with a probe URL's or pinger's error, the race's
  // error, or kErrNoProbeableServer when nothing could be probed or nothing
  // answered.
  Expected<config::SpeedServer> FindBestServer(const runtime::Context& ctx,
                                               const std::vector<config::SpeedServer>& candidates,
                                               int64_t max_bytes, const std::string& interface_name);

  // The content server choice of the web probe: the servers of the file
  // engines, the download profile's byte limit and the stored method.
  Expected<config::SpeedServer> ChooseContentServer(const runtime::Context& ctx,
                                                    const config::BandwidthCollectorConfig& options);

  // The rotation starts again at the first server (the collector's
  // Configure). Any thread.
  void ResetRotation() { rotation_.store(-1); }

 private:
  struct Pool {
    std::string method;
    config::BandwidthConfig down, up;
    bool top = false;
  };
  struct PoolOutcome {
    config::SpeedServer server;
    std::optional<qel::bandwidth::Summary> down, up;
    std::optional<Error> error;
  };
  struct LegOutcome {
    std::optional<qel::bandwidth::Summary> down, up;
    std::optional<Error> error;
  };

  Status RunTest(const runtime::Context& ctx, const std::string& test_uuid, const std::string& test_type,
                 const config::BandwidthCollectorConfig& options,
                 const std::optional<config::BandwidthCollectorConfig>& override_options);
  PoolOutcome TryServerPool(const runtime::Context& ctx, const std::string& test_uuid,
                            std::vector<config::SpeedServer> candidates, int64_t max_bytes, const Pool& pool);
  LegOutcome TestDownloadAndUpload(const runtime::Context& ctx, const std::string& test_uuid, bool top,
                                   const config::SpeedServer& server, const config::BandwidthConfig& down,
                                   const config::BandwidthConfig& up);
  Expected<std::optional<qel::bandwidth::Summary>> RunBandwidthLeg(
      const runtime::Context& ctx, const std::string& test_uuid, std::string_view method,
      std::string_view status_key, const config::SpeedServer& server, const config::BandwidthConfig& profile,
      bool top);
  Expected<std::optional<qel::bandwidth::Summary>> MeasureBandwidth(
      const runtime::Context& ctx, const std::string& test_uuid, std::string_view method,
      const config::BandwidthConfig& profile, bool top, const config::SpeedServer& server);
  TierAndGroup BandwidthTierAndGroup() const;
  void SetIdleNetwork();

  SpeedTestDeps deps_;
  std::atomic<int32_t> rotation_{-1};
};

}  // namespace qel::collectors::bandwidth
