/*
 * Maps engine names to their numbers by exact, case-sensitive match, so "Wave" gives
 * SpeedEngineOther.
 */
#include "records/datasets/kinds/measures.h"

namespace qel::datasets {

SpeedEngine SpeedEngineFromName(std::string_view name) {
  if (name == "qel") return SpeedEngineQel;
  if (name == "iperf") return SpeedEngineIperf;
  if (name == "wave") return SpeedEngineWave;
  return SpeedEngineOther;
}

}  // namespace qel::datasets
