// BandwidthEventData: the data of the "bandwidth.content.refresh" and
// "bandwidth.top.refresh" events that the sensor core publishes for the
// cloud's speed-test command. It travels in the event's Data as a typed
// record (BandwidthEventValue); the bandwidth collector reads it back with
// Value::As<BandwidthEventData>() and treats data of any other type as none.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "foundation/json/fields.h"
#include "foundation/value/value.h"
#include "shared/config/collector_options.h"

namespace qel::collectors {

struct BandwidthEventData {
  // The cloud command to acknowledge; empty when none is asked for.
  std::string CommandID;
  // Options that replace the top profiles for that one top test; the sensor
  // core leaves them out.
  std::optional<config::BandwidthCollectorConfig> Config;

  friend bool operator==(const BandwidthEventData&, const BandwidthEventData&) = default;
  static constexpr std::string_view kTypeName = "collectors.BandwidthEventData";
  static constexpr auto kJsonFields = std::tuple{
      json::Field("CommandID", &BandwidthEventData::CommandID),
      json::Field("Config", &BandwidthEventData::Config),
  };
};

// `data` placed in a Value, for an event's Data.
Value BandwidthEventValue(BandwidthEventData data);

}  // namespace qel::collectors
