// What the measuring engines (0 "qel" and 2 "wave") share: the basic test of
// an embedded BasicTester behind the tester interface, the progress callback,
// the slow-start fraction and the task group every connection and monitor of
// a peak test runs in. Each engine adds its own peak tests.
#pragma once

#include <atomic>
#include <memory>

#include "foundation/async/task_group.h"
#include "probes/bandwidth/basic_tester.h"
#include "probes/bandwidth/transfer_client.h"
#include "probes/bandwidth/tester.h"

namespace qel::bandwidth {

class EngineTester : public BandwidthTester {
 public:
  Expected<Summary> MeasureBasicDownload(const runtime::Context& ctx) override {
    return basic_.MeasureBasicDownload(ctx);
  }
  Expected<Summary> MeasureBasicUpload(const runtime::Context& ctx) override {
    return basic_.MeasureBasicUpload(ctx);
  }
  BandwidthTester& WithProgressCallback(ResultCallback callback) override;
  // Stored as given; engines that use it override this to check it.
  BandwidthTester& WithTCPSlowStartThreshold(double fraction) override;

  BasicTester& basic() { return basic_; }
  double SlowStartPercent() const { return slow_start_.load(); }

 protected:
  EngineTester(Config config, std::shared_ptr<http::Client> client)
      : basic_(std::move(config), std::move(client)),
        slow_start_(basic_.config().SlowStartPercent),
        transfer_(basic_.config()) {}

  // Waits until every task of the peak test has ended (they have all been
  // told to by then): a second, then with a warning until they have.
  void JoinPeakTasks();

  BasicTester basic_;
  std::atomic<double> slow_start_;
  // The peak tests' transfers (the basic tests and priming use libcurl).
  TransferClient transfer_;
  // The connections and monitors of the running peak test; every peak test
  // joins its tasks before it returns.
  async::TaskGroup group_{"bandwidth-peak"};
};

// Engine 0: a "/" is added to ServerURL when it lacks one; the client has
// the default buffer sizes. A slow-start fraction below 0 or above 1 becomes
// 0. Fails with the client's error.
Expected<std::unique_ptr<BandwidthTester>> NewQelBandwidthTester(Config config);
// Engine 2: the basic client has the default buffer sizes, the priming
// client 131,072-byte buffers (the peak tests' transfers read and write
// 256 KiB at a time, see transfer_client.h); the slow-start fraction has no
// effect. Fails with a client's error.
Expected<std::unique_ptr<BandwidthTester>> NewWaveBandwidthTester(Config config);

}  // namespace qel::bandwidth
