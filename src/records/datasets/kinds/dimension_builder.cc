/*
 * Turns a stream of keyed values into dimension snapshots that readers can share. Update sends
 * status keys straight to the published pointers and folds other keys into a working copy under
 * mu_. When a dimension changed, snapshotLocked clones the working copy and swaps the clone in
 * under published_mu_. Where both locks are held, mu_ is taken first. Hardware facts sit beside
 * the dimensions under mu_ and do not cause a new snapshot.
 */
#include "records/datasets/kinds/dimension_builder.h"

#include <string_view>

#include "foundation/log/log.h"
#include "foundation/value/value.h"

namespace qel::datasets {
namespace {

// Has the same type as the stored texts, so both arms of the getters' conditionals are plain const
// strings.
const std::string kEmpty;

// The text of `value`, or "" when it is not text.
std::string TextOf(const Value* value) {
  if (value == nullptr) return {};
  const std::string* s = value->GetIf<std::string>();
  return s ? *s : std::string();
}

// The map entry `key` when it is an unsigned 64-bit integer, else 0.
uint64_t Uint64Of(const Value& map, std::string_view key) {
  const Value* v = map.Find(key);
  const uint64_t* u = v ? v->GetIf<uint64_t>() : nullptr;
  return u ? *u : 0;
}

// The map entry `key` when it is a double, else 0.
double DoubleOf(const Value& map, std::string_view key) {
  const Value* v = map.Find(key);
  const double* d = v ? v->GetIf<double>() : nullptr;
  return d ? *d : 0;
}

// Reports whether the field really changed, which decides whether a snapshot is published. Callers
// join results with |=, which does not short-circuit, so later fields are still assigned after an
// earlier change.
template <class T>
bool Assign(T& field, T value) {
  if (field == value) return false;
  field = std::move(value);
  return true;
}

// Must name each key whose branch in populateField looks up entries; this list is what keeps text
// or numbers from reaching those lookups.
bool IsMapKey(std::string_view key) {
  return key == "geoip" || key == "qel_info" || key == "device_info" || key == "disk_info" ||
         key == "network_interface" || key == "network_utilization_state";
}

}  // namespace

DimensionBuilder::DimensionBuilder() : cached_(std::make_shared<const Dimensions>()) {}

std::shared_ptr<DimensionBuilder> NewDimensionBuilder() {
  return std::make_shared<DimensionBuilder>();
}

void DimensionBuilder::Update(const types::DiscreteValue* value) {
  if (value == nullptr) return;
  const std::string& key = value->Key;
  // A missing value becomes a null Value, which reads as empty text below.
  const Value held = value->Value ? value->Value->Value() : Value();
  if (key == "internet_lag_status" || key == "internet_loss_status") {
    // Built before the lock is taken, so readers do not wait for the allocation.
    auto text = std::make_shared<const std::string>(TextOf(&held));
    std::lock_guard lock(published_mu_);
    (key == "internet_lag_status" ? internet_lag_status_ : internet_loss_status_) =
        std::move(text);
    return;
  }
  if (key == "download_bandwidth_kbps_status" || key == "upload_bandwidth_kbps_status") {
    // Other statuses leave the earlier failure time standing, so a later success does not clear
    // it.
    if (TextOf(&held) == "failed") {
      auto when = std::make_shared<const qeltime::Time>(value->Timestamp);
      std::lock_guard lock(published_mu_);
      last_speed_failure_time_ = std::move(when);
    }
    return;
  }

  // Held until the snapshot is out, so two concurrent updates cannot publish in the wrong order.
  std::unique_lock lock(mu_);
  bool changed = populateField(dimensions_, *value);
  // Refreshed with every value that gets this far, so a clock change from 60 to 120 minutes is
  // published even when the value itself is a repeat.
  changed |= Assign(dimensions_.Device.UtcOffset, currentUtcOffsetMinutes());
  // Without a change the old snapshot pointer stays, and with it the hash, JSON and masked copy
  // already cached inside it.
  if (changed) snapshotLocked();
}

// Dimension fields are written to dims, but hardware facts go directly to hardware_. Most entries
// missing from a map are stored as empty text, clearing what an earlier value set; the exceptions
// are noted at their branches.
bool DimensionBuilder::populateField(Dimensions& dims, const types::DiscreteValue& value) {
  const std::string& key = value.Key;
  const Value held = value.Value ? value.Value->Value() : Value();
  if (IsMapKey(key) && !held.IsObject()) {
    // A nil map is still a map: its entries all read as empty.
    const bool nil_map =
        held.IsNull() &&
        dynamic_cast<const collections::MapComparable<std::string, Value>*>(value.Value.get());
    if (!nil_map) {
      log::Warn("unexpected type for dimension", {{"key", key}, {"type", held.TypeName()}});
      return false;
    }
  }
  auto text = [&](std::string_view k) { return TextOf(held.Find(k)); };

  bool changed = false;
  if (key == "geoip") {
    auto& loc = dims.Location;
    changed |= Assign(loc.CountryCode, text("country_code"));
    changed |= Assign(loc.State, text("state"));
    changed |= Assign(loc.City, text("city"));
    changed |= Assign(loc.ISPName, text("isp_name"));
    const double lat = DoubleOf(held, "latitude");
    const double lon = DoubleOf(held, "longitude");
    // Missing coordinates read as 0, so the pair 0, 0 counts as absent and keeps the earlier
    // position, while 0, 32.5 is accepted. Both are stored together, so neither is left from an
    // older position.
    if ((lat != 0 || lon != 0) &&
        (!loc.Latitude || !loc.Longitude || *loc.Latitude != lat || *loc.Longitude != lon)) {
      loc.Latitude = lat;
      loc.Longitude = lon;
      changed = true;
    }
    changed |= Assign(loc.LocationSource, LocationSourceGeoIP);
  } else if (key == "qel_info") {
    changed |= Assign(dims.Device.QelID, text("qel_id"));
    changed |= Assign(dims.Device.QelName, text("qel_name"));
  } else if (key == "device_info") {
    const Value* name = held.Find("name");
    // A "name" that is text wins even when empty; "full_name" is used when "name" is missing or
    // not text.
    changed |= Assign(dims.Device.DeviceName, name && name->IsString() ? name->AsString()
                                                                        : text("full_name"));
    changed |= Assign(dims.Device.QelVersion, text("version"));
    // Not joined into changed, because these facts are not part of Dimensions; Hardware() shows
    // them at once.
    hardware_.DeviceModel = text("device_model");
    hardware_.CPUModel = text("cpu_model");
    hardware_.TotalMemoryBytes = Uint64Of(held, "total_mem_bytes");
  } else if (key == "disk_info") {
    hardware_.DiskTotalBytes = Uint64Of(held, "disk_total_bytes");
  } else if (key == "network_interface") {
    // A missing type keeps the earlier one, unlike the name and addresses below, which are
    // cleared.
    if (const Value* type = held.Find("type"); type && type->IsString()) {
      changed |= Assign(dims.Network.NetworkType, NewNetworkInterfaceType(type->AsString()));
    }
    changed |= Assign(dims.Network.NetworkName, text("name"));
    changed |= Assign(dims.Extra.MACAddress, text("mac_address"));
    changed |= Assign(dims.Network.PrivateIP, text("local_ip"));
    hardware_.NICDriver = text("driver");
    hardware_.NICModelName = text("model_name");
    hardware_.NICModelID = text("model_id");
  } else if (key == "network_utilization_state") {
    const Value* status = held.Find("status");
    if (status && status->IsString()) {
      const Value* type = held.Find("type");
      // Type "top" with status "upload" looks up "top.upload"; status "idle" without a type looks
      // up "idle". A missing status leaves the state alone.
      const std::string lookup =
          type && type->IsString() ? type->AsString() + "." + status->AsString()
                                   : status->AsString();
      changed |= Assign(dims.Utilization.NetworkState, NewNetworkState(lookup));
    }
  } else if (key == "public_ip") {
    changed |= Assign(dims.Location.PublicIP, TextOf(&held));
  } else if (key == "wifi_bssid") {
    changed |= Assign(dims.Extra.BSSID, TextOf(&held));
  } else if (key == "measure_endpoint") {
    changed |= Assign(dims.Network.MeasureEndpoint, TextOf(&held));
  } else if (key == "measure_endpoint_name") {
    changed |= Assign(dims.Extra.MeasureEndpointName, TextOf(&held));
  }
  return changed;
}

void DimensionBuilder::snapshotLocked() {
  // Cloned before published_mu_ is taken, so readers wait only for the pointer move. Later updates
  // alter the working copy, not the clone, so snapshots already handed out stay constant.
  DimensionsPtr fresh = dimensions_.Clone();
  std::lock_guard lock(published_mu_);
  cached_ = std::move(fresh);
}

DimensionsPtr DimensionBuilder::Snapshot() const {
  std::lock_guard lock(published_mu_);
  return cached_;
}

HardwareInfo DimensionBuilder::Hardware() const {
  std::shared_lock lock(mu_);
  // Copied under the lock, so the fields written by one update are seen together.
  return hardware_;
}

std::string DimensionBuilder::InternetLagStatus() const {
  std::lock_guard lock(published_mu_);
  return internet_lag_status_ ? *internet_lag_status_ : kEmpty;
}

std::string DimensionBuilder::InternetLossStatus() const {
  std::lock_guard lock(published_mu_);
  return internet_loss_status_ ? *internet_loss_status_ : kEmpty;
}

qeltime::Time DimensionBuilder::SpeedFailureTime() const {
  std::lock_guard lock(published_mu_);
  // The pointer is null until a failure is recorded.
  return last_speed_failure_time_ ? *last_speed_failure_time_ : qeltime::Time();
}

}  // namespace qel::datasets
