// RecordingStore: the store's measure intake for collector tests. It keeps
// every measure a collector hands over, in arrival order, and holds the
// discrete values in the store's real registry (the same keys, kinds,
// allowed values and masking as the store), so a collector's writes fail
// where they would fail on the store.
//
// Measures are kept as handed over: the masking that the store applies to
// web and nearby access point measures is the store's own concern and not
// repeated here.
//
//   qelstore::testing::RecordingStore store;
//   MyCollector collector(&store, ...);
//   ... run it ...
//   EXPECT_EQ(store.Internet().size(), 3u);
//   EXPECT_EQ(store.DiscreteText("internet_connection_status"), "connected");
//
// Threads: every operation is safe from any thread, concurrently.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/runtime/clock.h"
#include "store/qelstore/discrete_registry.h"
#include "store/qelstore/measure_intake.h"

namespace qel::qelstore::testing {

class RecordingStore final : public MeasureIntake {
 public:
  // A registry with every key registered and no values; masking at the
  // "minimal" level until SetIdentifiableLevel; discrete times from `clock`.
  explicit RecordingStore(runtime::Clock clock = runtime::RealClock());

  // ---- MeasureIntake ----
  Status RecordInternetResponsiveness(const datasets::ResponsivenessMeasures& m) override;
  Status RecordFirstHopResponsiveness(const datasets::ResponsivenessMeasures& m) override;
  Status RecordQelringResponsiveness(std::string_view target,
                                     const datasets::ResponsivenessMeasures& m) override;
  Status RecordContentBandwidth(const datasets::BandwidthMeasures& m) override;
  Status RecordPeakBandwidth(const datasets::BandwidthMeasures& m) override;
  Status RecordWiFiMeasures(const datasets::WiFiMeasures& m) override;
  Status RecordWebContent(types::WebContentMeasures& m) override;
  Status RecordNearbyAPs(std::vector<types::NearbyAPMeasure>& aps) override;
  void RecordSystemMeasures(const datasets::SystemMeasures& m) override;
  void RecordBandwidthProgress(const datasets::SpeedProgressMeasure& m) override;
  Status SetDiscrete(std::string_view key, const collections::ComparablePtr& value,
                     qeltime::Time t) override;
  Status SetDiscreteString(std::string_view key, std::string value) override;
  Status SetDiscreteMap(std::string_view key, qel::Value::Object value) override;
  Expected<std::vector<types::DiscreteValue>> Discrete(
      std::span<const std::string> keys) const override;
  void ClearDiscrete() override;
  bool IsNetworkInterfaceConnected() const override;

  // The privacy level discrete values are masked with.
  void SetIdentifiableLevel(std::string level);

  // Called with every qelring measure right after it is kept, on the
  // recording thread, with no lock held (for peers that report as they go).
  using QelringObserver =
      std::function<void(const std::string& target, const datasets::ResponsivenessMeasures& m)>;
  void SetQelringObserver(QelringObserver observer);

  // ---- what was recorded (copies, in arrival order) ----
  std::vector<datasets::ResponsivenessMeasures> Internet() const { return Copy(internet_); }
  std::vector<datasets::ResponsivenessMeasures> FirstHop() const { return Copy(first_hop_); }
  std::vector<std::pair<std::string, datasets::ResponsivenessMeasures>> Qelring() const {
    return Copy(qelring_);
  }
  std::vector<datasets::BandwidthMeasures> ContentBandwidth() const { return Copy(content_); }
  std::vector<datasets::BandwidthMeasures> PeakBandwidth() const { return Copy(peak_); }
  std::vector<datasets::WiFiMeasures> WiFi() const { return Copy(wifi_); }
  std::vector<types::WebContentMeasures> WebContent() const { return Copy(web_); }
  std::vector<std::vector<types::NearbyAPMeasure>> NearbyAPs() const { return Copy(nearby_); }
  std::vector<datasets::SystemMeasures> System() const { return Copy(system_); }
  std::vector<datasets::SpeedProgressMeasure> Progress() const { return Copy(progress_); }
  // Every discrete write, accepted or not: (key, accepted).
  std::vector<std::pair<std::string, bool>> DiscreteWrites() const { return Copy(writes_); }

  // The latest value of `key` as a Value (its text, map, ...), or nothing
  // when it holds none or is not registered.
  std::optional<Value> DiscreteValue(std::string_view key) const;
  // The latest text of `key`, or "" when it holds none or no text.
  std::string DiscreteText(std::string_view key) const;

  // Waits (real time, bounded) until `count()` reaches `n`; for collectors
  // that record from their own tasks.
  template <class F>
  bool WaitFor(F count, size_t n) const;

 private:
  template <class T>
  std::vector<T> Copy(const std::vector<T>& v) const {
    std::lock_guard lock(mu_);
    return v;
  }
  void NoteWrite(std::string_view key, bool accepted);

  mutable std::mutex mu_;
  std::string level_;
  std::shared_ptr<datasets::DimensionBuilder> dimensions_;
  std::unique_ptr<DiscreteRegistry> registry_;
  std::vector<datasets::ResponsivenessMeasures> internet_, first_hop_;
  std::vector<std::pair<std::string, datasets::ResponsivenessMeasures>> qelring_;
  QelringObserver qelring_observer_;
  std::vector<datasets::BandwidthMeasures> content_, peak_;
  std::vector<datasets::WiFiMeasures> wifi_;
  std::vector<types::WebContentMeasures> web_;
  std::vector<std::vector<types::NearbyAPMeasure>> nearby_;
  std::vector<datasets::SystemMeasures> system_;
  std::vector<datasets::SpeedProgressMeasure> progress_;
  std::vector<std::pair<std::string, bool>> writes_;
};

}  // namespace qel::qelstore::testing

#include "support/eventually.h"

template <class F>
bool qel::qelstore::testing::RecordingStore::WaitFor(F count, size_t n) const {
  return ::qel::testing::Eventually([&] { return count().size() >= n; });
}
