#include "probes/bandwidth/engine_tester.h"

namespace qel::bandwidth {

BandwidthTester& EngineTester::WithProgressCallback(ResultCallback callback) {
  basic_.SetProgressCallback(std::move(callback));
  return *this;
}

BandwidthTester& EngineTester::WithTCPSlowStartThreshold(double fraction) {
  slow_start_.store(fraction);
  return *this;
}

}  // namespace qel::bandwidth
