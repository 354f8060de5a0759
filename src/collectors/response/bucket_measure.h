// From one second's bucket of ping samples to one responsiveness measure.
//
// SaveMetrics feeds the hop's classifier with the bucket's outcomes and lag,
// writes the hop's lag and loss status discrete values, and hands the
// measure to the store's intake for that hop. The lag status is asked twice
// per bucket with lag samples: the classifier debounces over two readings,
// so a new status shows in the discrete value in the bucket where it first
// appears and in the measure's LagStatus one bucket later.
//
// Threads: any; the classifier and the store guard their own state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "probes/anyping/selection/metrics_aggregator.h"
#include "records/datasets/kinds/measures.h"
#include "records/methodology/reliability.h"
#include "store/qelstore/measure_intake.h"

namespace qel::collectors::response {

// "first_hop" or "internet": the log attribute "hopType", the prefix of the
// hop's status keys and the intake a measure goes to.
using ResponseHopType = std::string_view;
inline constexpr ResponseHopType kHopFirstHop = "first_hop";
inline constexpr ResponseHopType kHopInternet = "internet";

// "<hop>_lag_status" / "<hop>_loss_status".
std::string LagStatusKey(ResponseHopType hop);
std::string LossStatusKey(ResponseHopType hop);

// Builds, records and returns the measure of bucket `m`. A failed discrete
// write is logged ("error writing discrete") and the measure is handed over
// all the same; a bucket without samples gives a measure of zeros and
// writes nothing.
datasets::ResponsivenessMeasures SaveMetrics(qelstore::MeasureIntake& store,
                                             methodology::Reliability& classifier,
                                             ResponseHopType hop, const anyping::PingMetrics& m,
                                             std::vector<datasets::PingerInfo> pingers);

// Writes the empty text to the hop's lag and then its loss status (both are
// tried; failures are logged).
void SetUnknownReliabilityState(qelstore::MeasureIntake& store, ResponseHopType hop);

}  // namespace qel::collectors::response
