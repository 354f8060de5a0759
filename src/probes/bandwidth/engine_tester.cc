#include "probes/bandwidth/engine_tester.h"

#include "foundation/log/log.h"

namespace qel::bandwidth {

BandwidthTester& EngineTester::WithProgressCallback(ResultCallback callback) {
  basic_.SetProgressCallback(std::move(callback));
  return *this;
}

BandwidthTester& EngineTester::WithTCPSlowStartThreshold(double fraction) {
  slow_start_.store(fraction);
  return *this;
}

void EngineTester::JoinPeakTasks() {
  if (group_.Wait(std::chrono::seconds(1))) return;
  log::Warn("peak test tasks did not end in time; waiting",
            {{"running", static_cast<int64_t>(group_.Running())}});
  (void)group_.Wait(std::chrono::nanoseconds::max());
}

}  // namespace qel::bandwidth
