/*
 * Folds lists of per-second records into one record, and builds and merges the pinger text that
 * responsiveness records carry. Both combine functions return null for an empty list, add up in 64
 * bits or weighted averages while walking the records, and narrow to the 32-bit fields once at the
 * end. The last record supplies the dimensions, so callers must pass records in arrival order.
 */
#include "records/datasets/kinds/responsiveness_record.h"

#include <algorithm>

#include "records/datasets/kinds/kind_math.h"
#include "records/datasets/kinds/weighted_avg.h"

namespace qel::datasets {

using internal::JoinCommas;
using internal::LossPct;
using internal::SaturateU32;

std::string formatPingers(std::span<const PingerInfo> pingers) {
  std::vector<std::string> texts;
  texts.reserve(pingers.size());
  for (const PingerInfo& p : pingers) {
    texts.push_back(p.Protocol + "|" + p.Address + "|v" + std::to_string(p.IPVersion));
  }
  // Sorting makes the text independent of the order of the span, so the same pingers give the same
  // string. Duplicates stay here; only mergePingers drops them.
  std::sort(texts.begin(), texts.end());
  return JoinCommas(texts);
}

namespace {

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  // The last search can't fail, because a character that isn't white space was already found.
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// Appends views into the buffer behind text, which must outlive out. Empty pieces are kept: "a,,b"
// gives "a", "" and "b".
void SplitInto(std::string_view text, std::vector<std::string_view>& out) {
  while (true) {
    const size_t comma = text.find(',');
    out.push_back(TrimSpace(text.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace

std::string mergePingers(std::string_view a, std::string_view b) {
  std::vector<std::string_view> pieces;
  // Splitting an empty text would still yield one empty piece, which would sort first and end up
  // in the merged list.
  if (!a.empty()) SplitInto(a, pieces);
  if (!b.empty()) SplitInto(b, pieces);
  std::sort(pieces.begin(), pieces.end());
  // unique only removes neighbours that are equal, so the sort has to come first.
  pieces.erase(std::unique(pieces.begin(), pieces.end()), pieces.end());
  return JoinCommas(pieces);
}

std::shared_ptr<ResponsivenessRecord> combineResponsivenessRecords(
    std::span<const std::shared_ptr<const ResponsivenessRecord>> records) {
  if (records.empty()) return nullptr;
  auto out = std::make_shared<ResponsivenessRecord>();
  out->Dims = records.back()->Dims;
  WeightedAvg<uint32_t> lag, latency, jitter, router_lag, router_latency, router_jitter;
  uint64_t lost = 0, router_lost = 0;
  for (const auto& r : records) {
    // The views taken from the old out->Pingers stay valid during the call, since the result is a
    // new string that is assigned only afterwards.
    out->Pingers = mergePingers(out->Pingers, r->Pingers);
    lost += r->LatencyLostCount;
    router_lost += r->RouterLatencyLostCount;
    lag.Add(r->LagAvgUs, r->LagCount);
    latency.Add(r->LatencyAvgUs, r->LatencyCount);
    jitter.Add(r->JitterAvgUs, r->LatencyCount);
    router_lag.Add(r->RouterLagAvgUs, r->RouterLagCount);
    router_latency.Add(r->RouterLatencyAvgUs, r->RouterLatencyCount);
    router_jitter.Add(r->RouterJitterAvgUs, r->RouterLatencyCount);
  }
  out->LagAvgUs = lag.Avg();
  out->LagCount = SaturateU32(lag.TotalCount());
  out->LatencyAvgUs = latency.Avg();
  out->LatencyCount = SaturateU32(latency.TotalCount());
  out->LatencyLostCount = SaturateU32(lost);
  out->JitterAvgUs = jitter.Avg();
  // Uses the unclamped 64-bit sums. Averaging the records' percentages instead would give a second
  // with few probes the same say as one with many.
  out->PacketLossPct = LossPct(latency.TotalCount(), lost);
  out->RouterLagAvgUs = router_lag.Avg();
  out->RouterLagCount = SaturateU32(router_lag.TotalCount());
  out->RouterLatencyAvgUs = router_latency.Avg();
  out->RouterLatencyCount = SaturateU32(router_latency.TotalCount());
  out->RouterLatencyLostCount = SaturateU32(router_lost);
  out->RouterJitterAvgUs = router_jitter.Avg();
  out->RouterPacketLossPct = LossPct(router_latency.TotalCount(), router_lost);
  return out;
}

std::shared_ptr<ReliabilityRecord> combineReliabilityRecords(
    std::span<const std::shared_ptr<const ReliabilityRecord>> records) {
  if (records.empty()) return nullptr;
  uint64_t unresponsive = 0, laggy = 0, measured = 0, loss_measured = 0, loss_minimal = 0,
           loss_high = 0;
  for (const auto& r : records) {
    unresponsive += r->UnresponsiveMs;
    laggy += r->LaggyMs;
    measured += r->MeasuredMs;
    loss_measured += r->LossMeasuredMs;
    loss_minimal += r->LossMinimalMs;
    loss_high += r->LossHighMs;
  }
  auto out = std::make_shared<ReliabilityRecord>();
  out->Dims = records.back()->Dims;
  // Each sum is held at the limit separately, which a field reaches after 4,294,967,295 ms, about
  // 49.7 days.
  out->UnresponsiveMs = SaturateU32(unresponsive);
  out->LaggyMs = SaturateU32(laggy);
  out->MeasuredMs = SaturateU32(measured);
  out->LossMeasuredMs = SaturateU32(loss_measured);
  out->LossMinimalMs = SaturateU32(loss_minimal);
  out->LossHighMs = SaturateU32(loss_high);
  return out;
}

template class RecordOf<ResponsivenessRecord>;
template class RecordOf<ReliabilityRecord>;

}  // namespace qel::datasets
