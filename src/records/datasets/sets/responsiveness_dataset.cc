/*
 * Folds probe reports into running averages that become one record per second, and derives a
 * second kind of record from status texts held by the builder. In Responsiveness the record
 * methods add to the accumulators and copy the new means and counts into the open record, so it is
 * ready whenever the second ends. Flush swaps in an empty record and clears the accumulators under
 * one lock, then computes loss and publishes outside it. Reliability takes no reports: its Flush
 * reads the builder's statuses at the tick and books the whole interval to them.
 */
#include "records/datasets/sets/responsiveness_dataset.h"

#include <chrono>

#include "records/datasets/kinds/kind_math.h"
#include "records/methodology/reliability.h"

namespace qel::datasets {

using internal::LossPct;
using internal::SaturateU32;
using namespace std::chrono_literals;

Responsiveness::Responsiveness(std::shared_ptr<DimensionBuilder> builder, runtime::Clock clock)
    : BaseDataset(DatasetOptions{.Type = DatasetType(DatasetTypeResponsiveness),
                                 .Interval = 1s,
                                 .Builder = std::move(builder),
                                 .Clock = std::move(clock)}),
      record_(std::make_shared<ResponsivenessRecord>()) {}

// Stop belongs in this destructor, not just in the base: Flush is an override that uses members
// which are gone once this body has finished.
Responsiveness::~Responsiveness() { Stop(); }

void Responsiveness::TakeDimensionsLocked() {
  // Later reports leave the dimensions alone; if the first lookup gave null, the next report tries
  // again.
  if (!record_->Dims) record_->Dims = CurrentDimensions();
}

void Responsiveness::RecordInternetResponsiveness(const ResponsivenessMeasures& m) {
  // Formatting and merging the pinger texts needs no lock.
  const std::string pingers = formatPingers(m.Pingers);
  std::lock_guard lock(mu());
  TakeDimensionsLocked();
  ResponsivenessRecord& r = *record_;
  r.Pingers = mergePingers(r.Pingers, pingers);
  if (m.LagCount > 0) {
    // Weighted by sample count: 20000 us over 2 samples and 50000 us over 1 average to 30000 us,
    // not 35000.
    lag_.Add(m.Lag, m.LagCount);
    r.LagAvgUs = lag_.Avg();
    r.LagCount = SaturateU32(lag_.TotalCount());
  }
  if (m.RTTCount > 0) {
    latency_.Add(m.RTT, m.RTTCount);
    // Jitter has no count of its own in the report, so it shares the round-trip count as its
    // weight.
    jitter_.Add(m.InterpacketArrival, m.RTTCount);
    r.LatencyAvgUs = latency_.Avg();
    r.JitterAvgUs = jitter_.Avg();
    r.LatencyCount = SaturateU32(latency_.TotalCount());
  }
  // Kept outside the RTTCount check, because a report whose probes were all lost has no round
  // trips but must still raise the loss.
  lost_ += m.PacketLossCount;
  r.LatencyLostCount = SaturateU32(lost_);
}

void Responsiveness::RecordFirstHopResponsiveness(const ResponsivenessMeasures& m) {
  std::lock_guard lock(mu());
  TakeDimensionsLocked();
  ResponsivenessRecord& r = *record_;
  if (m.LagCount > 0) {
    router_lag_.Add(m.Lag, m.LagCount);
    r.RouterLagAvgUs = router_lag_.Avg();
    r.RouterLagCount = SaturateU32(router_lag_.TotalCount());
  }
  if (m.RTTCount > 0) {
    router_latency_.Add(m.RTT, m.RTTCount);
    router_jitter_.Add(m.InterpacketArrival, m.RTTCount);
    r.RouterLatencyAvgUs = router_latency_.Avg();
    r.RouterJitterAvgUs = router_jitter_.Avg();
    r.RouterLatencyCount = SaturateU32(router_latency_.TotalCount());
  }
  router_lost_ += m.PacketLossCount;
  r.RouterLatencyLostCount = SaturateU32(router_lost_);
}

void Responsiveness::Flush(qeltime::Time t) {
  std::shared_ptr<ResponsivenessRecord> r;
  uint64_t answered, lost, router_answered, router_lost;
  {
    std::lock_guard lock(mu());
    // From here the old record belongs to this call alone, so the work after the lock needs no
    // guard. The totals below have to be read before the resets clear them.
    r = std::exchange(record_, std::make_shared<ResponsivenessRecord>());
    answered = latency_.TotalCount();
    lost = lost_;
    router_answered = router_latency_.TotalCount();
    router_lost = router_lost_;
    for (auto* avg : {&lag_, &latency_, &jitter_, &router_lag_, &router_latency_, &router_jitter_}) {
      avg->Reset();
    }
    lost_ = router_lost_ = 0;
  }
  // From the 64-bit totals, so a count held at its limit still gives the
  // true share.
  r->PacketLossPct = LossPct(answered, lost);
  r->RouterPacketLossPct = LossPct(router_answered, router_lost);
  // The accumulators are already cleared, so a dropped second leaves nothing behind for the next
  // one.
  if (!r->IsComplete()) return;
  Publish(t, std::move(r));
}

Reliability::Reliability(std::shared_ptr<DimensionBuilder> builder, runtime::Clock clock)
    : BaseDataset(DatasetOptions{.Type = DatasetType(DatasetTypeReliability),
                                 .Interval = 1s,
                                 .Builder = std::move(builder),
                                 .Clock = std::move(clock)}),
      record_(std::make_shared<ReliabilityRecord>()) {}

Reliability::~Reliability() { Stop(); }

void Reliability::Flush(qeltime::Time t) {
  std::shared_ptr<ReliabilityRecord> r;
  {
    std::lock_guard lock(mu());
    r = std::exchange(record_, std::make_shared<ReliabilityRecord>());
  }
  const auto& builder = dimension_builder();
  if (!builder) return;
  r->Dims = builder->Snapshot();
  const std::string lag = builder->InternetLagStatus();
  const std::string loss = builder->InternetLossStatus();
  // Without a lag status the second yields no record, even when a loss status is present.
  if (lag.empty()) return;
  // With the 1 s interval this is 1000, and each field below gets either the full 1000 or keeps
  // its default.
  const auto ms = SaturateU32(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Interval()).count()));
  r->MeasuredMs = ms;
  if (lag == methodology::kLagStatusLaggy) r->LaggyMs = ms;
  if (lag == methodology::kLagStatusUnresponsive) r->UnresponsiveMs = ms;
  if (loss == methodology::kLossStatusHigh) r->LossHighMs = ms;
  if (loss == methodology::kLossStatusMinimal) r->LossMinimalMs = ms;
  // Any settled loss verdict counts as measured, including one that is neither high nor minimal. A
  // high status therefore sets both LossHighMs and LossMeasuredMs to 1000.
  if (!loss.empty() && loss != methodology::kLossStatusMeasuring) r->LossMeasuredMs = ms;
  Publish(t, std::move(r));
}

std::shared_ptr<Responsiveness> NewResponsiveness(std::shared_ptr<DimensionBuilder> builder) {
  return std::make_shared<Responsiveness>(std::move(builder));
}

std::shared_ptr<Reliability> NewReliability(std::shared_ptr<DimensionBuilder> builder) {
  return std::make_shared<Reliability>(std::move(builder));
}

}  // namespace qel::datasets
