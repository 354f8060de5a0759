// DiscreteRegistry: the store's table of discrete values, the keyed latest
// values (network interface, public address, geo-IP, connection states, power
// state, cloud status, device facts, configuration summary, measurement
// endpoint) that collectors, the sensor core and the sensor API write and that
// the sensor API, the dashboard and the summary read. Every change is folded
// into the record dimensions through the shared DimensionBuilder.
//
// The table is fixed: Register() creates its 25 slots once, and a key outside
// it can be neither written nor read. Values live in memory only.
//
// How the store facade uses it:
//   - construct it next to the DimensionBuilder, with a function that reads
//     the facade's current privacy level and the facade's clock;
//   - call Register() from Start, before anything else that may write values;
//     its error ("register error: %v") is Start's error. A later Start (after
//     Stop) calls it again: the slots made the first time stay, with their
//     values, so values survive a Stop/Start;
//   - forward SetDiscrete, SetDiscreteString, SetDiscreteMap,
//     SetDiscreteFromExternal, Discrete, ClearDiscrete and
//     IsNetworkInterfaceConnected unchanged. Stop needs no call.
//
// Threads: every member may be called from any thread at any time. The
// registry's own read-write lock guards only its key table: written by
// Register, walked under the write lock by ClearDiscrete, read (for the
// lookup of one key) by everything else. Each slot serialises its own writes;
// two writers of one key race and the later Set wins. No lock of the registry
// is held while the dimension builder is updated.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/collections/comparable.h"
#include "foundation/errors/error.h"
#include "foundation/qeltime/time.h"
#include "foundation/runtime/clock.h"
#include "foundation/value/value.h"
#include "records/datasets/kinds/dimension_builder.h"
#include "records/privacy/anonymizer.h"
#include "records/types/discrete.h"
#include "store/convert/stream.h"

namespace qel::qelstore {

// The keys of the table, in registration order.
inline constexpr std::string_view kDiscreteQelInfo = "qel_info";
inline constexpr std::string_view kDiscretePublicIP = "public_ip";
inline constexpr std::string_view kDiscreteRuntimePowerState = "runtime_power_state";
inline constexpr std::string_view kDiscreteDeviceInfo = "device_info";
inline constexpr std::string_view kDiscreteDiskInfo = "disk_info";
inline constexpr std::string_view kDiscreteQelCloudStatus = "qelcloud_status";
inline constexpr std::string_view kDiscreteInternetConnectionStatus = "internet_connection_status";
inline constexpr std::string_view kDiscreteInternetLagStatus = "internet_lag_status";
inline constexpr std::string_view kDiscreteInternetLossStatus = "internet_loss_status";
inline constexpr std::string_view kDiscreteDownloadStatus = "download_bandwidth_kbps_status";
inline constexpr std::string_view kDiscreteUploadStatus = "upload_bandwidth_kbps_status";
inline constexpr std::string_view kDiscreteWiFiBSSID = "wifi_bssid";
inline constexpr std::string_view kDiscreteFirstHopConnectionStatus = "first_hop_connection_status";
inline constexpr std::string_view kDiscreteFirstHopLagStatus = "first_hop_lag_status";
inline constexpr std::string_view kDiscreteFirstHopLossStatus = "first_hop_loss_status";
inline constexpr std::string_view kDiscreteNetworkInterface = "network_interface";
inline constexpr std::string_view kDiscreteGeoIP = "geoip";
inline constexpr std::string_view kDiscreteInternetPinger = "internet_pinger";
inline constexpr std::string_view kDiscreteNetworkUtilizationState = "network_utilization_state";
inline constexpr std::string_view kDiscreteBandwidthConfig = "bandwidth_config";
inline constexpr std::string_view kDiscreteMeasureEndpoint = "measure_endpoint";
inline constexpr std::string_view kDiscreteMeasureEndpointName = "measure_endpoint_name";
inline constexpr std::string_view kDiscreteWebResponsivenessURL = "web_responsiveness_url";
inline constexpr std::string_view kDiscreteConfigSummary = "config_summary";
inline constexpr std::string_view kDiscreteSupplementalWiFi = "supplemental_wifi";

// Reads the privacy level in force now (the facade's atomically swapped
// level; the empty level ranks as "minimal"). Called on writers' threads.
using PrivacyLevelSource = std::function<privacy::IdentifiableLevelType()>;

class DiscreteRegistry {
 public:
  // Largest request body SetDiscreteFromExternal reads before it gives up.
  static constexpr size_t kMaxExternalBodyBytes = 1 << 20;

  // An empty registry (every write fails with "discrete key not found: ",
  // every read with "key not found: ") until Register runs. `dimensions` is
  // the builder every dataset of the store shares; `level` and `clock` are
  // kept for the life of the registry.
  DiscreteRegistry(std::shared_ptr<datasets::DimensionBuilder> dimensions,
                   PrivacyLevelSource level, runtime::Clock clock);
  DiscreteRegistry(const DiscreteRegistry&) = delete;
  DiscreteRegistry& operator=(const DiscreteRegistry&) = delete;

  // Creates the slots of the table that do not exist yet, with their types,
  // allowed values, flags and masking rules; existing slots and their values
  // are kept. Fails with "register error: %v" when a slot cannot be made.
  Status Register();

  // Masks `value` in place for the current privacy level (the caller's object
  // shows the masked value afterwards, also when the write is refused), then
  // stores it with time `t`. When the stored value changed, the dimension
  // builder is told. Fails with "discrete key not found: <key>", or with the
  // slot's kDiscreteTypeMismatch / kEnumValueNotAllowed (returned as is; the
  // previous value stays).
  Status SetDiscrete(std::string_view key, const collections::ComparablePtr& value,
                     qeltime::Time t);
  // SetDiscrete with the text wrapped, at the clock's current time.
  Status SetDiscreteString(std::string_view key, std::string value);
  // SetDiscrete with the map wrapped, at the clock's current time.
  Status SetDiscreteMap(std::string_view key, qel::Value::Object value);

  // A write from the sensor API: `body` holds one JSON object (or null, taken
  // as an empty map), read up to the end of that first value and no further.
  // Fails with "key not found: <key>", "key not allowed: <key>" (the slot
  // takes no outside writes), "invalid JSON: <decoder message>" (a body that
  // is not an object or null, is cut short, is empty, or is larger than
  // kMaxExternalBodyBytes), or "failed to set discrete value: <message>".
  Status SetDiscreteFromExternal(std::string_view key, convert::ReadCloser& body);

  // The latest value of each key, in the order asked, skipping keys that hold
  // none. The copies share the stored Comparable (never change it). Fails as
  // a whole with "key not found: <key>" for the first key outside the table.
  Expected<std::vector<types::DiscreteValue>> Discrete(std::span<const std::string> keys) const;
  Expected<std::vector<types::DiscreteValue>> Discrete(
      std::initializer_list<std::string_view> keys) const;

  // Empties every slot that does not persist (qel_info, device_info,
  // disk_info, measure_endpoint, measure_endpoint_name and config_summary
  // keep their values). The dimension builder is not told.
  void ClearDiscrete();

  // True when network_interface holds a map whose "type" entry is a text
  // other than "None". A read error is logged ("Failed to get network
  // interface") and answers false.
  bool IsNetworkInterfaceConnected() const;

  // A count that grows with every write that may have changed a value (a
  // successful set, an emptying), read without a lock. Bumped once the new
  // value is readable: a reader that saw the count before it read values
  // knows that an unchanged count means nothing it read has been replaced
  // since (the summary's body cache relies on this).
  uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }

 private:
  std::shared_ptr<types::Discrete> Find(std::string_view key) const;

  const std::shared_ptr<datasets::DimensionBuilder> dimensions_;
  const PrivacyLevelSource level_;
  const runtime::Clock clock_;

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<types::Discrete>> slots_;  // under mu_
  std::atomic<uint64_t> generation_{0};
};

}  // namespace qel::qelstore
