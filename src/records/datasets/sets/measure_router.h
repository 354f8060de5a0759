// The measure router: the only way measures enter the datasets. Built once
// from the store's datasets, it sorts them into one list per recorder
// interface and afterwards only walks the list that belongs to a measure, on
// the caller's thread, one dataset after the other. The lists never change,
// so routing takes no lock, copies no measure and allocates nothing; a
// measure whose list is empty is dropped.
#pragma once

#include <memory>
#include <vector>

#include "records/datasets/sets/dataset.h"
#include "records/datasets/sets/recorders.h"

namespace qel::datasets {

class MeasureRouter final : public ResponsivenessRecorder,
                            public QelringRecorder,
                            public BandwidthRecorder,
                            public BandwidthProgressRecorder,
                            public WiFiRecorder,
                            public WebRecorder,
                            public SystemTelemetryRecorder,
                            public NearbyAPRecorder {
 public:
  // Each dataset, in list order, joins the list of every recorder interface
  // it implements (in the order of the interfaces above). The datasets must
  // outlive the router.
  explicit MeasureRouter(const std::vector<std::shared_ptr<Dataset>>& datasets);
  ~MeasureRouter() override;

  void RecordFirstHopResponsiveness(const ResponsivenessMeasures& m) override;
  void RecordInternetResponsiveness(const ResponsivenessMeasures& m) override;
  void RecordQelringResponsiveness(std::string_view target, const ResponsivenessMeasures& m) override;
  void RecordContentBandwidth(const BandwidthMeasures& m) override;
  void RecordPeakBandwidth(const BandwidthMeasures& m) override;
  void RecordBandwidthProgress(const SpeedProgressMeasure& m) override;
  void RecordWiFiMeasures(const WiFiMeasures& m) override;
  void RecordWebContent(const types::WebContentMeasures& m) override;
  void RecordSystemMeasures(const SystemMeasures& m) override;
  void RecordNearbyAPs(const std::vector<types::NearbyAPMeasure>& aps) override;

  // The number of recorders of each list, in interface order (for tests).
  std::vector<std::size_t> RouteCounts() const;

 private:
  // Forwarders for the record kinds whose datasets offer the operations
  // without deriving from the recorder interfaces; built once, kept alive.
  std::vector<std::shared_ptr<void>> adapters_;

  std::vector<ResponsivenessRecorder*> responsiveness_recorders_;
  std::vector<QelringRecorder*> qelring_recorders_;
  std::vector<BandwidthRecorder*> bandwidth_recorders_;
  std::vector<BandwidthProgressRecorder*> bandwidth_progress_recorders_;
  std::vector<WiFiRecorder*> wifi_recorders_;
  std::vector<WebRecorder*> web_recorders_;
  std::vector<SystemTelemetryRecorder*> system_telemetry_recorders_;
  std::vector<NearbyAPRecorder*> nearby_ap_recorders_;
};

std::unique_ptr<MeasureRouter> NewMeasureRouter(const std::vector<std::shared_ptr<Dataset>>& datasets);

}  // namespace qel::datasets
