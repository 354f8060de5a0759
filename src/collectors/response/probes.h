// The components one Configure of the response collector builds. Private to
// the collector's files.
#pragma once

#include <array>
#include <memory>

#include "collectors/response/capped_lag_tracker.h"
#include "collectors/response/response.h"
#include "probes/anyping/lag/lag_meter.h"
#include "probes/anyping/selection/metrics_aggregator.h"
#include "probes/anyping/selection/pinger_pool.h"
#include "probes/hopping/first_hop.h"
#include "records/methodology/reliability.h"

namespace qel::collectors::response {

struct Response::Probes {
  config::ResponseCollectorConfig config;  // after the ICMP filter
  std::string pinned_interface;
  std::shared_ptr<hopping::Pinger> discovery_pinger;
  std::shared_ptr<anyping::PingerPool> pool;  // null when it could not be built
  std::shared_ptr<methodology::Reliability> first_hop_reliability;
  std::shared_ptr<methodology::Reliability> internet_reliability;
  std::shared_ptr<CappedLagTracker> tracker;
  std::shared_ptr<anyping::LagMeter> first_hop_meter;
  std::array<std::shared_ptr<anyping::LagMeter>, 2> internet_meters;
  std::shared_ptr<anyping::MetricsAggregator> first_hop_aggregator;
  std::shared_ptr<anyping::MetricsAggregator> internet_aggregator;
};

}  // namespace qel::collectors::response
