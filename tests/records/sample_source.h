// A "sample" source dataset for the aggregate and manager tests: it
// publishes what the test hands it, stamped as the test says.
#pragma once

#include <atomic>
#include <span>
#include <string>
#include <vector>

#include "foundation/runtime/manual_clock.h"
#include "records/datasets/sets/dataset.h"
#include "support/datasets/sample_record.h"

namespace qel::datasets::testing {

// A minute boundary.
inline const runtime::WallTime kStart = runtime::ManualClock::kDefaultStart;

// A source that publishes what the test hands it, stamped as the test says.
class SourceDataset : public BaseDataset {
 public:
  SourceDataset(std::chrono::nanoseconds interval, runtime::Clock clock, bool skip_persist = false,
                bool combinable = true, std::vector<std::string> seeds = {},
                std::string type = std::string(kSampleType))
      : BaseDataset(DatasetOptions{.Type = std::move(type),
                                   .Interval = interval,
                                   .SeedSources = std::move(seeds),
                                   .SkipPersist = skip_persist,
                                   .Clock = std::move(clock)}),
        combinable_(combinable) {}
  CombineFunc Combiner() const override {
    return combinable_ ? RecordCombiner(kSampleType, SampleKinds()) : nullptr;
  }
  void Start(const runtime::Context&) override { ++starts; }
  std::atomic<int> starts{0};
  void Seed(std::span<const RecordPtr> records) override { seeded += records.size(); }
  std::size_t seeded = 0;
  void Emit(runtime::WallTime t, uint32_t n, const std::string& series = "a") {
    Publish(qeltime::New(t), Make(n, series));
  }
  static MutableRecordPtr Make(uint32_t n, const std::string& series) {
    auto r = std::make_shared<SampleRecord>();
    auto d = std::make_shared<Dimensions>();
    d->Network.NetworkName = series;
    r->Dims = d;
    r->LatencyCount = n;
    return r;
  }

 private:
  bool combinable_;
};


}  // namespace qel::datasets::testing
