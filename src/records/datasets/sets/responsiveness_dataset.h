// The two one-second datasets over the responsiveness collector's reports:
// Responsiveness (lag, latency, jitter and loss per second) and Reliability
// (one verdict per second from the builder's internet lag and loss statuses).
#pragma once

#include <memory>

#include "records/datasets/sets/dataset.h"
#include "records/datasets/kinds/measures.h"
#include "records/datasets/kinds/responsiveness_record.h"
#include "records/datasets/kinds/weighted_avg.h"

namespace qel::datasets {

// Accumulates internet and first-hop reports and publishes, at each
// wall-clock second, one record for a second in which anything was measured
// against the internet targets. A second with only first-hop reports
// publishes nothing. The record methods may be called from any thread.
class Responsiveness : public BaseDataset {
 public:
  explicit Responsiveness(std::shared_ptr<DimensionBuilder> builder,
                          runtime::Clock clock = runtime::RealClock());
  ~Responsiveness() override;

  // Adds an internet report to the current second. The second keeps the
  // dimensions current at its first report.
  void RecordInternetResponsiveness(const ResponsivenessMeasures& m);
  // Adds a first-hop report (its pingers are not recorded).
  void RecordFirstHopResponsiveness(const ResponsivenessMeasures& m);
  // Starts the tick task (once).
  void Start(const runtime::Context& ctx) override { StartIntervalWorker(ctx); }

 protected:
  // Closes the second that ends at `t`.
  void Flush(qeltime::Time t) override;

 private:
  void TakeDimensionsLocked();

  WeightedAvg<uint32_t> lag_, latency_, jitter_, router_lag_, router_latency_, router_jitter_;
  uint64_t lost_ = 0, router_lost_ = 0;  // 64-bit totals behind the 32-bit fields
  std::shared_ptr<ResponsivenessRecord> record_;  // under mu()
};

// Publishes, at each wall-clock second while the internet lag status is
// known, how that second was spent: measured, laggy, unresponsive, and the
// loss verdict. Needs the store's builder (without one it publishes nothing).
class Reliability : public BaseDataset {
 public:
  explicit Reliability(std::shared_ptr<DimensionBuilder> builder,
                       runtime::Clock clock = runtime::RealClock());
  ~Reliability() override;

  void Start(const runtime::Context& ctx) override { StartIntervalWorker(ctx); }

 protected:
  void Flush(qeltime::Time t) override;

 private:
  std::shared_ptr<ReliabilityRecord> record_;  // under mu()
};

std::shared_ptr<Responsiveness> NewResponsiveness(std::shared_ptr<DimensionBuilder> builder);
std::shared_ptr<Reliability> NewReliability(std::shared_ptr<DimensionBuilder> builder);

}  // namespace qel::datasets
