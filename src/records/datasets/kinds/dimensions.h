// Dimensions: the facts about who measured, on which network, from where and
// under what load, attached to every record. A snapshot is immutable once it
// has been published (by the DimensionBuilder or inside a record) and is
// shared by reference among many records; every change makes a new object.
//
// The series hash (Hash) identifies a series: it covers the network, extra,
// location and utilization groups and leaves out the device facts, the
// endpoint's display name, the coordinates and the location source. Hash and
// the masked copy (Anonymize) are computed at most once per object and cached
// in it, so concurrent callers need no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "foundation/json/fields.h"

namespace qel::datasets {

// The kind of network interface; JSON: the number.
enum NetworkInterfaceType : int32_t {
  NetworkInterfaceTypeUnknown = 0,
  NetworkInterfaceTypeWiFi = 1,
  NetworkInterfaceTypeEthernet = 2,
  NetworkInterfaceTypeOther = 3,
  NetworkInterfaceTypeCellular = 4,
};

// "wifi", "ethernet", "vpn"/"bluetooth"/"other" and "cellular", compared
// without regard to case; anything else gives 0.
NetworkInterfaceType NewNetworkInterfaceType(std::string_view s);
// "", "wifi", "ethernet", "other", "cellular"; "" for numbers outside the list.
std::string_view String(NetworkInterfaceType t);

// What the network is busy with; JSON: the number, left out when 0.
enum NetworkState : int32_t {
  NetworkStateUnknown = 0,
  NetworkStateIdle = 1,
  NetworkStateContentUpload = 2,   // single-connection speed test, upload
  NetworkStateTopUpload = 3,       // parallel-connection speed test, upload
  NetworkStateContentDownload = 4,
  NetworkStateTopDownload = 5,
  NetworkStateContent = 6,  // single-connection speed test result
  NetworkStateTop = 7,      // parallel-connection speed test result
};

// "idle", "content.upload", "top.upload", "content.download",
// "top.download", "content", "top" (exact, case-sensitive); else 0.
NetworkState NewNetworkState(std::string_view s);

// Where the coordinates came from.
enum LocationSource : int32_t {
  LocationSourceNone = 0,
  LocationSourceGeoIP = 1,
};

struct DeviceDimensions {
  std::string QelID;
  std::string QelName;
  std::string DeviceName;
  std::string QelVersion;
  int32_t UtcOffset = 0;  // minutes east of UTC

  // Masks the names in place.
  void Anonymize();

  static constexpr auto kJsonFields = std::tuple{
      json::Field("qel_id", &DeviceDimensions::QelID),
      json::Field("qel_name", &DeviceDimensions::QelName, json::kOmitEmpty),
      json::Field("device_name", &DeviceDimensions::DeviceName, json::kOmitEmpty),
      json::Field("qel_version", &DeviceDimensions::QelVersion, json::kOmitEmpty),
      json::Field("utc_offset", &DeviceDimensions::UtcOffset),
  };
};

struct NetworkDimensions {
  datasets::NetworkInterfaceType NetworkType = NetworkInterfaceTypeUnknown;
  std::string NetworkName;
  std::string PrivateIP;
  std::string MeasureEndpoint;

  // Hex MD5 of the name, private address, endpoint and type: the identity of
  // the current network.
  std::string Hash() const;
  // Masks the name and the private address in place.
  void Anonymize();

  static constexpr auto kJsonFields = std::tuple{
      json::Field("network_type", &NetworkDimensions::NetworkType),
      json::Field("network_name", &NetworkDimensions::NetworkName, json::kOmitEmpty),
      json::Field("private_ip", &NetworkDimensions::PrivateIP, json::kOmitEmpty),
      json::Field("measure_endpoint", &NetworkDimensions::MeasureEndpoint, json::kOmitEmpty),
  };
};

struct LocationDimensions {
  std::string CountryCode;
  std::string State;
  std::string City;
  std::string ISPName;
  std::string PublicIP;
  // One pair: both present or both absent (see Dimensions' copy rule).
  std::optional<double> Latitude;
  std::optional<double> Longitude;
  datasets::LocationSource LocationSource = LocationSourceNone;

  // Hex MD5 of country, state, city, provider and public address.
  std::string Hash() const;
  // Masks the public address and rounds the coordinates in place.
  void Anonymize();

  static constexpr auto kJsonFields = std::tuple{
      json::Field("country_code", &LocationDimensions::CountryCode, json::kOmitEmpty),
      json::Field("state", &LocationDimensions::State, json::kOmitEmpty),
      json::Field("city", &LocationDimensions::City, json::kOmitEmpty),
      json::Field("isp_name", &LocationDimensions::ISPName, json::kOmitEmpty),
      json::Field("public_ip", &LocationDimensions::PublicIP, json::kOmitEmpty),
      json::Field("latitude", &LocationDimensions::Latitude),
      json::Field("longitude", &LocationDimensions::Longitude),
      json::Field("location_source", &LocationDimensions::LocationSource),
  };
};

struct UtilizationDimensions {
  datasets::NetworkState NetworkState = NetworkStateUnknown;

  // Hex MD5 of the state.
  std::string Hash() const;

  static constexpr auto kJsonFields = std::tuple{
      json::Field("network_state", &UtilizationDimensions::NetworkState, json::kOmitEmpty),
  };
};

struct ExtraDimensions {
  std::string BSSID;
  std::string MACAddress;
  std::string MeasureEndpointName;

  // Hex MD5 of the MAC address and the BSSID.
  std::string Hash() const;
  // Masks the MAC address and the BSSID in place.
  void Anonymize();

  static constexpr auto kJsonFields = std::tuple{
      json::Field("bssid", &ExtraDimensions::BSSID, json::kOmitEmpty),
      json::Field("mac_address", &ExtraDimensions::MACAddress, json::kOmitEmpty),
      json::Field("measure_endpoint_name", &ExtraDimensions::MeasureEndpointName,
                  json::kOmitEmpty),
  };
};

class Dimensions;
using DimensionsPtr = std::shared_ptr<const Dimensions>;

// The five groups, written flat into a record's JSON in this order.
//
// Copying (the copy constructor, Clone, CopyInto) copies the groups with the
// coordinate pair rule (only one of latitude and longitude present: neither
// is copied) and leaves the caches of the new object empty. Change the groups
// only before the object is shared: Hash and Anonymize cache what they see
// first.
class Dimensions {
 public:
  Dimensions() = default;
  Dimensions(const Dimensions& other);
  Dimensions& operator=(const Dimensions& other);
  ~Dimensions();

  DeviceDimensions Device;
  NetworkDimensions Network;
  LocationDimensions Location;
  UtilizationDimensions Utilization;
  ExtraDimensions Extra;

  // The series hash: hex MD5 of the network, extra, location and utilization
  // sub-hashes. Computed once; safe from any thread.
  const std::string& Hash() const;

  // The masked copy (names and hardware addresses through AnonymizeString,
  // addresses through AnonymizeIP, coordinates rounded to two decimals), made
  // once and shared by every caller. Safe from any thread.
  DimensionsPtr Anonymize() const;

  // The snapshot's JSON object, written once and shared by every record that
  // carries the snapshot; null when it cannot be written (a non-finite
  // coordinate). Safe from any thread.
  const std::string* Json() const;

  // A copy with empty caches, by the pair rule.
  std::shared_ptr<Dimensions> Clone() const;
  void CopyInto(Dimensions& target) const;

  static constexpr auto kJsonFields = std::tuple{
      json::Embed(&Dimensions::Device),      json::Embed(&Dimensions::Network),
      json::Embed(&Dimensions::Location),    json::Embed(&Dimensions::Utilization),
      json::Embed(&Dimensions::Extra),
  };

 private:
  // Filled at most once each by compare-and-swap; owned by this object.
  mutable std::atomic<const std::string*> hash_{nullptr};
  mutable std::atomic<const std::string*> json_{nullptr};
  mutable std::atomic<const DimensionsPtr*> anonymized_{nullptr};
};

// The series key of a record type that splits series further: hex MD5 of
// `hash` followed by each part's bytes, without separators.
std::string combineDimensionsKey(std::string_view hash, std::span<const std::string_view> parts);

// The local zone's present offset from UTC in minutes (seconds / 60, the
// fraction dropped).
int32_t currentUtcOffsetMinutes();

// Hardware facts that travel inline in system telemetry records; every key is
// left out when empty or 0.
struct HardwareInfo {
  std::string DeviceModel;
  std::string CPUModel;
  uint64_t TotalMemoryBytes = 0;
  uint64_t DiskTotalBytes = 0;
  std::string NICDriver;
  std::string NICModelName;
  std::string NICModelID;

  friend bool operator==(const HardwareInfo&, const HardwareInfo&) = default;

  static constexpr auto kJsonFields = std::tuple{
      json::Field("device_model", &HardwareInfo::DeviceModel, json::kOmitEmpty),
      json::Field("cpu_model", &HardwareInfo::CPUModel, json::kOmitEmpty),
      json::Field("total_mem_bytes", &HardwareInfo::TotalMemoryBytes, json::kOmitEmpty),
      json::Field("total_disk_bytes", &HardwareInfo::DiskTotalBytes, json::kOmitEmpty),
      json::Field("nic_driver", &HardwareInfo::NICDriver, json::kOmitEmpty),
      json::Field("nic_model_name", &HardwareInfo::NICModelName, json::kOmitEmpty),
      json::Field("nic_model_id", &HardwareInfo::NICModelID, json::kOmitEmpty),
  };
};

}  // namespace qel::datasets
