/*
 * Condenses one bucket of ping samples into a measure and passes it to the store. SaveMetrics
 * first feeds the outcomes to the classifier and then reads the statuses back, so they reflect
 * this bucket together with what the classifier already held. The status values and the measure
 * are written separately, and a failure of one doesn't stop the other.
 */
#include "collectors/response/bucket_measure.h"

#include <chrono>
#include <cstdint>

#include "foundation/log/log.h"

namespace qel::collectors::response {
namespace {

void WriteStatus(qelstore::MeasureIntake& store, const std::string& key, std::string value) {
  if (Status st = store.SetDiscreteString(key, std::move(value)); !st) {
    log::Error("error writing discrete", {{"table", key}, {"error", st.error()}});
  }
}

// The low 32 bits of a total in microseconds divided by a count, as the
// records carry it.
uint32_t AverageMicros(std::chrono::nanoseconds total, int64_t count) {
  // The total is cut to whole microseconds before dividing, and the division truncates too: 10 ms
  // over 3 gives 3,333. The count must not be 0, which the callers check.
  const auto micros = static_cast<uint32_t>(
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(total).count()));
  return micros / static_cast<uint32_t>(count);
}

}  // namespace

std::string LagStatusKey(ResponseHopType hop) { return std::string(hop) + "_lag_status"; }
std::string LossStatusKey(ResponseHopType hop) { return std::string(hop) + "_loss_status"; }

datasets::ResponsivenessMeasures SaveMetrics(qelstore::MeasureIntake& store,
                                             methodology::Reliability& classifier,
                                             ResponseHopType hop, const anyping::PingMetrics& m,
                                             std::vector<datasets::PingerInfo> pingers) {
  // Outcomes alternate, loss first, so a second's losses and answers weigh
  // evenly in the window whatever their order on the wire.
  for (int64_t losses = m.LossCount, successes = m.RttCount; losses > 0 || successes > 0;) {
    // With 2 losses and 3 answers the classifier sees loss, answer, loss, answer, answer.
    if (losses > 0) {
      classifier.AddLoss();
      --losses;
    }
    if (successes > 0) {
      classifier.AddSuccess();
      --successes;
    }
  }

  datasets::ResponsivenessMeasures measure;
  measure.PacketLossCount = static_cast<uint32_t>(m.LossCount);
  measure.LagCount = static_cast<uint32_t>(m.LagCount);
  measure.RTTCount = static_cast<uint32_t>(m.RttCount);
  measure.Pingers = std::move(pingers);

  if (m.LagCount > 0) {
    classifier.AddLag(m.LagTotal / m.LagCount);
    // The bucket's mean lag only feeds the classifier; the measure carries the classifier's
    // maximum.
    measure.Lag = static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(classifier.MaxLag()).count());
    // The measure takes the first reading and the discrete value the second. Each call can advance
    // the debounce, so sharing one reading would change when a new status appears.
    measure.LagStatus = classifier.LagStatus();
    WriteStatus(store, LagStatusKey(hop), classifier.LagStatus());
  }
  if (m.RttCount > 0) measure.RTT = AverageMicros(m.RttTotal, m.RttCount);
  if (m.InterArrivalCount > 0) {
    measure.InterpacketArrival = AverageMicros(m.InterArrivalTotal, m.InterArrivalCount);
  }
  // Without outcomes the stored loss status stays as it was.
  if (m.LossCount > 0 || m.RttCount > 0) {
    WriteStatus(store, LossStatusKey(hop), classifier.LossStatus());
  }

  // Any hop other than "internet" is recorded as the first hop.
  if (hop == kHopInternet) {
    (void)store.RecordInternetResponsiveness(measure);
  } else {
    (void)store.RecordFirstHopResponsiveness(measure);
  }
  return measure;
}

void SetUnknownReliabilityState(qelstore::MeasureIntake& store, ResponseHopType hop) {
  WriteStatus(store, LagStatusKey(hop), "");
  WriteStatus(store, LossStatusKey(hop), "");
}

}  // namespace qel::collectors::response
