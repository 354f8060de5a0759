// MeasureIntake: what collectors hand the store, and the discrete values they
// read and write. QelStore implements it; collector tests give a collector a
// recording implementation instead.
//
// Threads: every operation may be called from any thread, concurrently.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/collections/comparable.h"
#include "foundation/errors/error.h"
#include "foundation/qeltime/time.h"
#include "foundation/value/value.h"
#include "records/datasets/kinds/measures.h"
#include "records/types/discrete.h"
#include "records/types/measures.h"

namespace qel::qelstore {

class MeasureIntake {
 public:
  virtual ~MeasureIntake() = default;

  // Measures: each is handed to the datasets that take it. The web and
  // nearby access point measures may be masked in place for the privacy
  // level. Never fail.
  virtual Status RecordInternetResponsiveness(const datasets::ResponsivenessMeasures& m) = 0;
  virtual Status RecordFirstHopResponsiveness(const datasets::ResponsivenessMeasures& m) = 0;
  virtual Status RecordQelringResponsiveness(std::string_view target,
                                             const datasets::ResponsivenessMeasures& m) = 0;
  virtual Status RecordContentBandwidth(const datasets::BandwidthMeasures& m) = 0;
  virtual Status RecordPeakBandwidth(const datasets::BandwidthMeasures& m) = 0;
  virtual Status RecordWiFiMeasures(const datasets::WiFiMeasures& m) = 0;
  virtual Status RecordWebContent(types::WebContentMeasures& m) = 0;
  virtual Status RecordNearbyAPs(std::vector<types::NearbyAPMeasure>& aps) = 0;
  virtual void RecordSystemMeasures(const datasets::SystemMeasures& m) = 0;
  virtual void RecordBandwidthProgress(const datasets::SpeedProgressMeasure& m) = 0;

  // Discrete values: write the latest value of a registered key (fails with
  // "discrete key not found: <key>" for another key, or for a value of the
  // wrong kind); read the latest values in the order asked ("key not found:
  // <key>" for an unregistered key).
  virtual Status SetDiscrete(std::string_view key, const collections::ComparablePtr& value,
                             qeltime::Time t) = 0;
  virtual Status SetDiscreteString(std::string_view key, std::string value) = 0;
  virtual Status SetDiscreteMap(std::string_view key, qel::Value::Object value) = 0;
  virtual Expected<std::vector<types::DiscreteValue>> Discrete(
      std::span<const std::string> keys) const = 0;
  // Empties the latest value of every discrete key that does not persist
  // (for a new session); the persistent ones keep theirs. Never fails.
  virtual void ClearDiscrete() = 0;
  // True exactly when "network_interface" holds a map whose "type" is a text
  // other than "None".
  virtual bool IsNetworkInterfaceConnected() const = 0;
};

}  // namespace qel::qelstore
