/*
 * Turns an engine number into a tester by handing the configuration to that engine's factory; a
 * number without a case becomes an error.
 */
#include "probes/bandwidth/tester.h"

#include "foundation/text/format.h"
#include "probes/bandwidth/engine_tester.h"
#include "probes/bandwidth/iperf_tester.h"

namespace qel::bandwidth {

Expected<std::unique_ptr<BandwidthTester>> NewBandwidthTester(SpeedEngine engine, Config config) {
  switch (engine) {
    case kEngineQel:
      // One case runs per call, so `config` is moved from at most once.
      return NewQelBandwidthTester(std::move(config));
    case kEngineIPerf:
      return NewIPerfBandwidthTester(std::move(config));
    case kEngineWave:
      return NewWaveBandwidthTester(std::move(config));
    default:
      return Unexpected(text::Sprintf("unsupported speed test engine: %v", engine));
  }
}

}  // namespace qel::bandwidth
