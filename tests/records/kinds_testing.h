// Helpers shared by the record kind tests: status and fact values for the
// builder, draining a subscriber, and datasets whose flush a test may call.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/collections/comparable.h"
#include "foundation/runtime/manual_clock.h"
#include "records/datasets/sets/dataset.h"
#include "records/types/discrete.h"

namespace qel::datasets::kinds_testing {

// The keys an empty snapshot writes, as they open every record.
inline constexpr std::string_view kEmptyDims =
    R"({"qel_id":"","utc_offset":0,"network_type":0,"latitude":null,"longitude":null,)"
    R"("location_source":0,)";

inline types::DiscreteValue TextValue(std::string key, std::string text) {
  return types::DiscreteValue{std::move(key), qeltime::Time::FromUnixMilli(1000),
                              collections::MakeComparable(std::move(text))};
}

inline types::DiscreteValue MapValue(std::string key, Value::Object map) {
  return types::DiscreteValue{std::move(key), qeltime::Time::FromUnixMilli(1000),
                              collections::MakeMapComparable(std::move(map))};
}

// Every record published to `q` so far, typed as R (null for another type).
template <class R>
std::vector<std::shared_ptr<const R>> Drain(SubscriberQueue& q) {
  std::vector<std::shared_ptr<const R>> out;
  while (auto batch = q.TryReceive()) {
    for (const RecordPtr& r : **batch) out.push_back(std::dynamic_pointer_cast<const R>(r));
  }
  return out;
}

// An interval dataset whose flush the test calls itself.
template <class D>
class Flushable : public D {
 public:
  using D::D;
  using D::Flush;
};

// The tick time of the second that ends one second after the manual clock's
// default start.
inline qeltime::Time Tick(int seconds = 1) {
  return qeltime::New(runtime::ManualClock::kDefaultStart + std::chrono::seconds(seconds));
}

}  // namespace qel::datasets::kinds_testing
