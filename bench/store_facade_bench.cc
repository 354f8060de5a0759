// A sensor-sized store through a simulated day: every dataset (Wi-Fi link
// and nearby access points included) on the file store, fed each second as
// the collectors would, on the manual clock, with the default cloud push.
// Reports the process's resident memory once the record buffers have filled.
// The bound it is held to: 64 MiB resident for the whole process at the end
// of the day (measured about 27 MiB, 16 MiB above the process before the
// store was built).
//
// Counters: rss_mb (resident set at the end of the day), hwm_mb (its peak),
// base_mb (resident before the store was built), buffered (records held by
// the record buffers), sim_s_per_s (simulated seconds per real second).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "foundation/log/log.h"
#include "foundation/runtime/manual_clock.h"
#include "store/qel_store_testing.h"
#include "store/qelstore/qel_store.h"

namespace qel::qelstore {
namespace {

using namespace std::chrono_literals;

// A /proc/self/status figure in MiB ("VmRSS", "VmHWM").
double StatusMiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  }
  return 0;
}

class DiscardingCloud final : public QelCloudClient {
 public:
  Status SendDatasetRecords(const runtime::Context&, const datasets::Format&,
                            std::string_view) override {
    return Ok();
  }
  Status SubmitSummary(std::string_view) override { return Ok(); }
};

class QuietLog final : public log::Handler {
 public:
  bool Enabled(log::Level) const override { return false; }
  void Handle(const log::Record&) override {}
};

void BM_SensorDay(benchmark::State& state) {
  const auto seconds = static_cast<int>(state.range(0));
  log::SetDefaultHandler(std::make_shared<QuietLog>());
  for (auto _ : state) {
    const double base = StatusMiB("VmRSS");
    char pattern[] = "/tmp/qel-store-bench-XXXXXX";
    const std::string dir = ::mkdtemp(pattern);
    runtime::ManualClock clock;
    auto store = NewQelStore(dir, true, true, true, "filestore", std::make_shared<DiscardingCloud>(),
                             QelStoreOptions{.clock = clock});
    if (!store) {
      state.SkipWithError(store.error().Message().c_str());
      return;
    }
    QelStore& s = **store;
    config::Datasets cfg;
    cfg.CloudPush.Datasets = {"scores_1m"};
    (void)s.ConfigureDatasets(cfg);
    (void)s.Start(runtime::Background());
    (void)s.SetDiscreteMap("network_interface",
                           qel::Value::Object{{"type", qel::Value("wifi")},
                                              {"name", qel::Value("HomeNetwork")},
                                              {"local_ip", qel::Value("192.168.1.5")}});
    testing::ClockDriver driver(clock);
    driver.Settle();

    const auto started = std::chrono::steady_clock::now();
    for (int t = 0; t < seconds; ++t) {
      (void)s.RecordInternetResponsiveness(testing::Responsiveness(15000 + (t % 97) * 100));
      (void)s.RecordFirstHopResponsiveness(testing::Responsiveness(2000 + (t % 13) * 10));
      (void)s.RecordWiFiMeasures(testing::WiFi(-50 - t % 20));
      s.RecordSystemMeasures(testing::System(5 + t % 50));
      if (t % 10 == 0) (void)s.RecordQelringResponsiveness("printer", testing::Responsiveness(3000));
      if (t % 60 == 0) {
        auto web = testing::Web("192.168.1.1");
        (void)s.RecordWebContent(web);
        std::vector<types::NearbyAPMeasure> aps;
        for (int i = 0; i < 10; ++i) {
          aps.push_back(testing::AccessPoint("Net" + std::to_string(i),
                                             "aa:bb:cc:dd:ee:0" + std::to_string(i)));
        }
        (void)s.RecordNearbyAPs(aps);
      }
      if (t % 3600 == 0) (void)s.RecordContentBandwidth(testing::Bandwidth(90000, 20000));
      driver.Step(1s);
    }
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    std::size_t buffered = 0;
    for (const auto& ds : s.DatasetManager().DatasetOrder()) {
      if (auto buffer = s.DatasetManager().RecordBuffer(ds->Key())) buffered += buffer->All().size();
    }
    state.counters["rss_mb"] = StatusMiB("VmRSS");
    state.counters["hwm_mb"] = StatusMiB("VmHWM");
    state.counters["base_mb"] = base;
    state.counters["buffered"] = static_cast<double>(buffered);
    state.counters["sim_s_per_s"] = seconds / elapsed;
    (void)s.Stop();
    store->reset();
    std::string rm = "rm -rf " + dir;
    (void)std::system(rm.c_str());
  }
}
// A simulated day, once.
BENCHMARK(BM_SensorDay)->Arg(86400)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace qel::qelstore

BENCHMARK_MAIN();
