// OverrideValues: the parsed form of one override layer. A layer travels as a
// flat JSON object of dotted keys ("qel.endpoint",
// "collectors.bandwidth.content_interval") mapped to lists of texts; here the
// keys are sorted into four sections, and ApplyToConfig writes them into a
// configuration record.
//
// Plain values; copy freely between threads. ApplyToConfig changes only the
// record it is given.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/config/config_data.h"
#include "shared/config/instance.h"

namespace qel::config {

// Key to list of texts.
using OverrideSection = std::map<std::string, std::vector<std::string>>;
// The flat form: dotted key to list of texts.
using FlatOverrides = std::map<std::string, std::vector<std::string>>;

// The nine keys a local layer may hold, in this order.
inline constexpr std::string_view kLocalOverrideKeys[] = {
    "collectors.bandwidth.content_interval",
    "collectors.bandwidth.web_urls",
    "collectors.response.enable_icmp",
    "collectors.response.disable_firsthop",
    "collectors.system_telemetry.poll_interval",
    "collectors.nearby_ap.poll_interval",
    "sensor_api.measure_server_enabled",
    "qel.endpoint",
    "qel.endpoint_name",
};

// The measurement endpoint's default port.
inline constexpr int64_t kDefaultEndpointPort = 7443;

struct OverrideValues {
  // Each section is absent or present (possibly empty). A value built from
  // the flat form has all four present; only a default-constructed one has
  // absent sections.
  std::optional<OverrideSection> Qel;                                // "qel."
  std::optional<OverrideSection> Datasets;                           // "datasets."
  std::optional<std::map<std::string, OverrideSection>> Collectors;  // "collectors.<name>."
  std::optional<OverrideSection> SensorAPI;                          // "sensor_api."

  // Parses the flat form. "qel.k", "datasets.k" and "sensor_api.k" (exactly
  // two parts) and "collectors.name.k" (exactly three) are kept; those four
  // section names with another number of parts are dropped silently; keys
  // whose first part is no section name (compared exactly) are returned as
  // unknown, in key order.
  static std::pair<OverrideValues, std::vector<std::string>> NewOverrideValuesFromMap(
      const FlatOverrides& flat);

  // The flat form (fresh lists). Dropped and unknown keys are not in it.
  FlatOverrides AsMap() const;
  // A deep copy with all four sections present.
  OverrideValues Clone() const;
  // Merges `other` in: a section this value lacks is taken whole; otherwise
  // each of other's keys with a non-empty list replaces this key's list and
  // each key with an empty list removes the key (collectors are created as
  // needed, and a collector left without keys is dropped, since the flat form
  // cannot hold it).
  void MergeOverrides(const OverrideValues& other);
  // This value becomes a copy of `other`.
  void ReplaceOverrides(const OverrideValues& other);
  // Same layer content: each section absent in both, or present in both with
  // the same keys and the same lists (order of texts matters).
  bool Equals(const OverrideValues& other) const;
  friend bool operator==(const OverrideValues& a, const OverrideValues& b) { return a.Equals(b); }

  // Applies the present sections to `data` in the order Qel, Datasets,
  // Collectors, SensorAPI. Never fails: bad values are logged and skipped.
  // `getenv` resolves "url=ENV.NAME" items of the push targets (the plain
  // variable, no instance form).
  void ApplyToConfig(ConfigData& data, const EnvLookup& getenv) const;
  void ApplyToConfig(ConfigData& data) const;

  // True when the layer holds the key "collectors.<collector>.<key>".
  bool HasCollectorKey(std::string_view collector, std::string_view key) const;
};

// The section functions that ApplyToConfig calls; each works on the record it
// is given and logs what it skips.
void ApplyQelConfig(ConfigData& data, const OverrideSection& section);
void ApplyDatasetsConfig(ConfigData& data, const OverrideSection& section, const EnvLookup& getenv);
// One push target from its list: an empty list disables the target; otherwise
// it is enabled and each item is a dataset name or a name=value setting.
void ApplyDataPushConfig(DataPush& target, const std::vector<std::string>& items,
                         const EnvLookup& getenv);
void ApplyCollectorsConfig(ConfigData& data,
                           const std::map<std::string, OverrideSection>& collectors);
void ApplyResponseCollectorConfig(ConfigData& data, const OverrideSection& keys);
void ApplyBandwidthCollectorConfig(ConfigData& data, const OverrideSection& keys);
void ApplyNearbyAPCollectorConfig(ConfigData& data, const OverrideSection& keys);
void ApplyNetworkLinkCollectorConfig(ConfigData& data, const OverrideSection& keys);
void ApplySystemTelemetryCollectorConfig(ConfigData& data, const OverrideSection& keys);
void ApplySensorAPIConfig(ConfigData& data, const OverrideSection& section);

// "host:port" of an endpoint, the host in square brackets when it holds a
// colon (an IPv6 address).
std::string EndpointAddress(const QelEndpoint& endpoint);

}  // namespace qel::config
