// The recorder interfaces: how measures enter datasets. A dataset that takes
// a kind of measure implements that kind's recorder; the measure router
// delivers each measure to every dataset implementing its recorder.
//
// Every measure is passed by reference and none of the operations returns
// anything; each dataset handles its own trouble. The caller must not change
// a measure after handing it over.
#pragma once

#include <string_view>
#include <vector>

#include "records/datasets/kinds/measures.h"
#include "records/types/measures.h"

namespace qel::datasets {

class ResponsivenessRecorder {
 public:
  virtual ~ResponsivenessRecorder() = default;
  virtual void RecordFirstHopResponsiveness(const ResponsivenessMeasures& m) = 0;
  virtual void RecordInternetResponsiveness(const ResponsivenessMeasures& m) = 0;
};

class QelringRecorder {
 public:
  virtual ~QelringRecorder() = default;
  virtual void RecordQelringResponsiveness(std::string_view target,
                                           const ResponsivenessMeasures& m) = 0;
};

class BandwidthRecorder {
 public:
  virtual ~BandwidthRecorder() = default;
  virtual void RecordContentBandwidth(const BandwidthMeasures& m) = 0;
  virtual void RecordPeakBandwidth(const BandwidthMeasures& m) = 0;
};

class BandwidthProgressRecorder {
 public:
  virtual ~BandwidthProgressRecorder() = default;
  virtual void RecordBandwidthProgress(const SpeedProgressMeasure& m) = 0;
};

class WiFiRecorder {
 public:
  virtual ~WiFiRecorder() = default;
  virtual void RecordWiFiMeasures(const WiFiMeasures& m) = 0;
};

class WebRecorder {
 public:
  virtual ~WebRecorder() = default;
  virtual void RecordWebContent(const types::WebContentMeasures& m) = 0;
};

class SystemTelemetryRecorder {
 public:
  virtual ~SystemTelemetryRecorder() = default;
  virtual void RecordSystemMeasures(const SystemMeasures& m) = 0;
};

class NearbyAPRecorder {
 public:
  virtual ~NearbyAPRecorder() = default;
  virtual void RecordNearbyAPs(const std::vector<types::NearbyAPMeasure>& aps) = 0;
};

}  // namespace qel::datasets
