// The measure router: routes by recorder interface, in list order, by
// reference; datasets without recorders get nothing.
#include <gtest/gtest.h>

#include "foundation/runtime/manual_clock.h"
#include "records/datasets/sets/aggregate.h"
#include "records/datasets/sets/event_datasets.h"
#include "records/datasets/sets/measure_router.h"
#include "records/datasets/sets/responsiveness_dataset.h"
#include "records/datasets/sets/telemetry_dataset.h"

namespace qel::datasets {
namespace {

using namespace std::chrono_literals;

// A dataset taking responsiveness, bandwidth and Wi-Fi measures (the shape
// of the digest), noting every call and the address of each measure.
class NotingDataset : public BaseDataset,
                      public ResponsivenessRecorder,
                      public BandwidthRecorder,
                      public WiFiRecorder {
 public:
  NotingDataset(std::string name, std::vector<std::string>* log, runtime::Clock clock)
      : BaseDataset(DatasetOptions{.Type = name, .Interval = 1s, .Clock = std::move(clock)}),
        name_(std::move(name)),
        log_(log) {}
  void Start(const runtime::Context&) override {}
  void RecordFirstHopResponsiveness(const ResponsivenessMeasures& m) override { Note("first_hop", &m); }
  void RecordInternetResponsiveness(const ResponsivenessMeasures& m) override { Note("internet", &m); }
  void RecordContentBandwidth(const BandwidthMeasures& m) override { Note("content", &m); }
  void RecordPeakBandwidth(const BandwidthMeasures& m) override { Note("peak", &m); }
  void RecordWiFiMeasures(const WiFiMeasures& m) override { Note("wifi", &m); }
  std::vector<const void*> seen;

 private:
  void Note(const char* op, const void* m) {
    log_->push_back(name_ + ":" + op);
    seen.push_back(m);
  }
  std::string name_;
  std::vector<std::string>* log_;
};

TEST(MeasureRouterTest, RoutesByInterfaceInListOrderWithoutCopying) {
  runtime::ManualClock clock;
  auto builder = NewDimensionBuilder();
  std::vector<std::string> log;
  auto qelring = std::make_shared<Qelring>(builder, clock);
  auto resp = std::make_shared<Responsiveness>(builder, clock);
  auto speed = std::make_shared<Speed>(builder, clock);
  auto progress = std::make_shared<SpeedProgress>(builder, clock);
  auto scores = std::make_shared<NotingDataset>("scores", &log, clock);
  auto reliability = std::make_shared<Reliability>(builder, clock);
  auto digest = std::make_shared<NotingDataset>("digest", &log, clock);
  auto system = std::make_shared<SystemTelemetry>(builder, clock);
  auto resp_1m = NewDatasetAggregate(resp, 1min, clock);
  auto router = NewMeasureRouter(
      {qelring, resp, speed, progress, scores, reliability, digest, system, resp_1m});
  // responsiveness, qelring, bandwidth, progress, wifi, web, system, nearby
  EXPECT_EQ(router->RouteCounts(), (std::vector<std::size_t>{3, 1, 3, 1, 2, 0, 1, 0}));

  ResponsivenessMeasures r{.RTT = 20000, .RTTCount = 3, .Lag = 1500, .LagCount = 3};
  router->RecordInternetResponsiveness(r);
  router->RecordFirstHopResponsiveness(r);
  BandwidthMeasures b;
  SubscriberQueue speed_out(4);
  speed->Subscribe(speed_out);
  router->RecordContentBandwidth(b);
  router->RecordPeakBandwidth(b);
  WiFiMeasures w;
  router->RecordWiFiMeasures(w);  // no Wi-Fi link dataset: the digest still gets it
  router->RecordNearbyAPs({});     // no nearby dataset: dropped silently
  router->RecordWebContent({});

  EXPECT_EQ(log, (std::vector<std::string>{
                     "scores:internet", "digest:internet", "scores:first_hop", "digest:first_hop",
                     "scores:content", "digest:content", "scores:peak", "digest:peak",
                     "scores:wifi", "digest:wifi"}));
  for (const void* p : digest->seen)
    EXPECT_TRUE(p == &r || p == &b || p == &w) << "the measure was copied";
  EXPECT_EQ(speed_out.Len(), 2u);  // content and peak each give a speed record
}

}  // namespace
}  // namespace qel::datasets
