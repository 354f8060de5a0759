/*
 * Picks the receivers of each measure once, at construction, and afterwards delivers with plain
 * loops. Each dataset is tested by dynamic_cast against the recorder interfaces; one that does not
 * derive from an interface but is of the matching concrete kind gets a small forwarder instead.
 * The lists hold raw pointers, into the datasets themselves or into forwarders owned by adapters_,
 * and the router keeps no shared_ptr to a dataset. Only the constructor writes the lists. Calls
 * from several threads are not serialised here, so they can reach the same dataset at the same
 * time.
 */
#include "records/datasets/sets/measure_router.h"

#include "records/datasets/sets/event_datasets.h"
#include "records/datasets/sets/responsiveness_dataset.h"
#include "records/datasets/sets/telemetry_dataset.h"

namespace qel::datasets {

namespace {

// Forwarders over the kinds' own operations.
struct ResponsivenessForward final : ResponsivenessRecorder {
  // Holds a plain pointer without owning or checking it; As builds a forwarder only from a cast
  // that succeeded, so d is never null.
  explicit ResponsivenessForward(Responsiveness* d) : d(d) {}
  void RecordFirstHopResponsiveness(const ResponsivenessMeasures& m) override {
    d->RecordFirstHopResponsiveness(m);
  }
  void RecordInternetResponsiveness(const ResponsivenessMeasures& m) override {
    d->RecordInternetResponsiveness(m);
  }
  Responsiveness* d;
};
struct QelringForward final : QelringRecorder {
  explicit QelringForward(Qelring* d) : d(d) {}
  void RecordQelringResponsiveness(std::string_view t, const ResponsivenessMeasures& m) override {
    d->RecordQelringResponsiveness(t, m);
  }
  Qelring* d;
};
struct SpeedForward final : BandwidthRecorder {
  explicit SpeedForward(Speed* d) : d(d) {}
  void RecordContentBandwidth(const BandwidthMeasures& m) override { d->RecordContentBandwidth(m); }
  void RecordPeakBandwidth(const BandwidthMeasures& m) override { d->RecordPeakBandwidth(m); }
  Speed* d;
};
struct ProgressForward final : BandwidthProgressRecorder {
  explicit ProgressForward(SpeedProgress* d) : d(d) {}
  void RecordBandwidthProgress(const SpeedProgressMeasure& m) override { d->RecordBandwidthProgress(m); }
  SpeedProgress* d;
};
struct WiFiForward final : WiFiRecorder {
  explicit WiFiForward(WiFiLink* d) : d(d) {}
  void RecordWiFiMeasures(const WiFiMeasures& m) override { d->RecordWiFiMeasures(m); }
  WiFiLink* d;
};
struct WebForward final : WebRecorder {
  explicit WebForward(Web* d) : d(d) {}
  void RecordWebContent(const types::WebContentMeasures& m) override { d->RecordWebContent(m); }
  Web* d;
};
struct SystemForward final : SystemTelemetryRecorder {
  explicit SystemForward(SystemTelemetry* d) : d(d) {}
  void RecordSystemMeasures(const SystemMeasures& m) override { d->RecordSystemMeasures(m); }
  SystemTelemetry* d;
};
struct NearbyForward final : NearbyAPRecorder {
  explicit NearbyForward(NearbyAP* d) : d(d) {}
  // The dataset keeps the list in its record, so it takes its own copy.
  void RecordNearbyAPs(const std::vector<types::NearbyAPMeasure>& aps) override {
    d->RecordNearbyAPs(aps);
  }
  NearbyAP* d;
};

// The dataset as recorder I: directly when it implements I, through a
// forwarder when it is the kind F wraps, otherwise null.
template <class I, class Kind, class Forward>
I* As(Dataset* ds, std::vector<std::shared_ptr<void>>& adapters) {
  if (auto* r = dynamic_cast<I*>(ds)) return r;
  // With Kind void only the interface test remains. The guard is needed because a dynamic_cast to
  // void* succeeds for any non-null polymorphic object and would match every dataset.
  if constexpr (!std::is_void_v<Kind>) {
    if (auto* k = dynamic_cast<Kind*>(ds)) {
      auto f = std::make_shared<Forward>(k);
      // The list entry is a bare pointer, so this reference is what keeps the forwarder alive. A
      // shared_ptr<void> still destroys it as a Forward, and growth of the vector moves only the
      // shared_ptrs, so pointers handed out earlier stay valid.
      adapters.push_back(f);
      return f.get();
    }
  }
  return nullptr;
}

// Takes the result of As as it comes: null means the dataset does not take this kind of measure
// and leaves the list unchanged.
template <class I>
void Join(std::vector<I*>& list, I* r) {
  if (r != nullptr) list.push_back(r);
}

}  // namespace

// Runs every test for every dataset without stopping at the first match, so one dataset may join
// several lists. A Speed dataset that implements no recorder interface and matches no other kind
// adds one SpeedForward to adapters_ and one entry to bandwidth_recorders_. A dataset listed twice
// is entered twice and would record each measure twice.
MeasureRouter::MeasureRouter(const std::vector<std::shared_ptr<Dataset>>& datasets) {
  for (const auto& sp : datasets) {
    Dataset* ds = sp.get();
    // Null entries are skipped, so they shift no counts and never reach a cast.
    if (ds == nullptr) continue;
    Join(responsiveness_recorders_,
         As<ResponsivenessRecorder, Responsiveness, ResponsivenessForward>(ds, adapters_));
    Join(qelring_recorders_, As<QelringRecorder, Qelring, QelringForward>(ds, adapters_));
    Join(bandwidth_recorders_, As<BandwidthRecorder, Speed, SpeedForward>(ds, adapters_));
    Join(bandwidth_progress_recorders_,
         As<BandwidthProgressRecorder, SpeedProgress, ProgressForward>(ds, adapters_));
    Join(wifi_recorders_, As<WiFiRecorder, WiFiLink, WiFiForward>(ds, adapters_));
    Join(web_recorders_, As<WebRecorder, Web, WebForward>(ds, adapters_));
    Join(system_telemetry_recorders_,
         As<SystemTelemetryRecorder, SystemTelemetry, SystemForward>(ds, adapters_));
    Join(nearby_ap_recorders_, As<NearbyAPRecorder, NearbyAP, NearbyForward>(ds, adapters_));
  }
}

MeasureRouter::~MeasureRouter() = default;

// First-hop and internet measures share one list, so a recorder that joined it receives both
// kinds.
void MeasureRouter::RecordFirstHopResponsiveness(const ResponsivenessMeasures& m) {
  for (auto* r : responsiveness_recorders_) r->RecordFirstHopResponsiveness(m);
}
void MeasureRouter::RecordInternetResponsiveness(const ResponsivenessMeasures& m) {
  for (auto* r : responsiveness_recorders_) r->RecordInternetResponsiveness(m);
}
// The target is passed on as a view; a recorder that needs it after the call has to copy the text.
void MeasureRouter::RecordQelringResponsiveness(std::string_view target,
                                                const ResponsivenessMeasures& m) {
  for (auto* r : qelring_recorders_) r->RecordQelringResponsiveness(target, m);
}
void MeasureRouter::RecordContentBandwidth(const BandwidthMeasures& m) {
  for (auto* r : bandwidth_recorders_) r->RecordContentBandwidth(m);
}
void MeasureRouter::RecordPeakBandwidth(const BandwidthMeasures& m) {
  for (auto* r : bandwidth_recorders_) r->RecordPeakBandwidth(m);
}
void MeasureRouter::RecordBandwidthProgress(const SpeedProgressMeasure& m) {
  for (auto* r : bandwidth_progress_recorders_) r->RecordBandwidthProgress(m);
}
void MeasureRouter::RecordWiFiMeasures(const WiFiMeasures& m) {
  for (auto* r : wifi_recorders_) r->RecordWiFiMeasures(m);
}
void MeasureRouter::RecordWebContent(const types::WebContentMeasures& m) {
  for (auto* r : web_recorders_) r->RecordWebContent(m);
}
void MeasureRouter::RecordSystemMeasures(const SystemMeasures& m) {
  for (auto* r : system_telemetry_recorders_) r->RecordSystemMeasures(m);
}
void MeasureRouter::RecordNearbyAPs(const std::vector<types::NearbyAPMeasure>& aps) {
  for (auto* r : nearby_ap_recorders_) r->RecordNearbyAPs(aps);
}

std::vector<std::size_t> MeasureRouter::RouteCounts() const {
  // Positions carry the meaning, so the order must stay that of the interfaces. One Responsiveness
  // and two Speed datasets that match nothing else give 1, 0, 2, 0, 0, 0, 0, 0.
  return {responsiveness_recorders_.size(),     qelring_recorders_.size(),
          bandwidth_recorders_.size(),          bandwidth_progress_recorders_.size(),
          wifi_recorders_.size(),               web_recorders_.size(),
          system_telemetry_recorders_.size(),   nearby_ap_recorders_.size()};
}

std::unique_ptr<MeasureRouter> NewMeasureRouter(const std::vector<std::shared_ptr<Dataset>>& datasets) {
  return std::make_unique<MeasureRouter>(datasets);
}

}  // namespace qel::datasets
