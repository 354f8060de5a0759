/*
 * Maps interface and state names to enum values, and gives dimensions their hashes, masking and
 * copying. A Dimensions object computes its hash, JSON text and anonymised copy on first request
 * and caches each behind an atomic pointer, so threads can share one object without a lock.
 * Writing a field does not drop those caches; only assignment does, so fields must be final before
 * the first such request. DimensionBuilder fits this by editing its working copy and publishing
 * clones.
 */
#include "records/datasets/kinds/dimensions.h"

#include <time.h>

#include <cctype>

#include "foundation/calendar/calendar.h"
#include "foundation/json/encode.h"
#include "records/datasets/kinds/md5.h"
#include "records/privacy/mask.h"

namespace qel::datasets {

NetworkInterfaceType NewNetworkInterfaceType(std::string_view s) {
  std::string lower(s);
  // The cast matters because tolower is undefined for negative char values, which non-ASCII bytes
  // can be.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "wifi") return NetworkInterfaceTypeWiFi;
  if (lower == "ethernet") return NetworkInterfaceTypeEthernet;
  // Several names fold into one value, so "vpn" comes back from String as "other".
  if (lower == "vpn" || lower == "bluetooth" || lower == "other") return NetworkInterfaceTypeOther;
  if (lower == "cellular") return NetworkInterfaceTypeCellular;
  return NetworkInterfaceTypeUnknown;
}

std::string_view String(NetworkInterfaceType t) {
  switch (t) {
    case NetworkInterfaceTypeWiFi:
      return "wifi";
    case NetworkInterfaceTypeEthernet:
      return "ethernet";
    case NetworkInterfaceTypeOther:
      return "other";
    case NetworkInterfaceTypeCellular:
      return "cellular";
    default:
      return "";
  }
}

// Matches exact case, unlike the interface names: "Idle" gives the unknown state.
NetworkState NewNetworkState(std::string_view s) {
  if (s == "idle") return NetworkStateIdle;
  if (s == "content.upload") return NetworkStateContentUpload;
  if (s == "top.upload") return NetworkStateTopUpload;
  if (s == "content.download") return NetworkStateContentDownload;
  if (s == "top.download") return NetworkStateTopDownload;
  if (s == "content") return NetworkStateContent;
  if (s == "top") return NetworkStateTop;
  return NetworkStateUnknown;
}

// ---- groups ----

void DeviceDimensions::Anonymize() {
  QelName = privacy::AnonymizeString(QelName);
  DeviceName = privacy::AnonymizeString(DeviceName);
}

std::string NetworkDimensions::Hash() const {
  // Field order and the 32-bit width of the enum are part of the result; changing either gives the
  // same network a different hash.
  Md5 md5;
  md5.Update(NetworkName);
  md5.Update(PrivateIP);
  md5.Update(MeasureEndpoint);
  md5.UpdateInt32(static_cast<int32_t>(NetworkType));
  return md5.HexDigest();
}

void NetworkDimensions::Anonymize() {
  NetworkName = privacy::AnonymizeString(NetworkName);
  PrivateIP = privacy::AnonymizeIP(PrivateIP);
}

std::string LocationDimensions::Hash() const {
  // Coordinates and their source are left out, so a shift in position within the same city keeps
  // the hash.
  Md5 md5;
  md5.Update(CountryCode);
  md5.Update(State);
  md5.Update(City);
  md5.Update(ISPName);
  md5.Update(PublicIP);
  return md5.HexDigest();
}

void LocationDimensions::Anonymize() {
  PublicIP = privacy::AnonymizeIP(PublicIP);
  // Masked as a pair, so a lone coordinate is left untouched here; CopyInto has already dropped it
  // from any copy.
  if (Latitude && Longitude) {
    auto [lat, lon] = privacy::AnonymizeLatLon(*Latitude, *Longitude);
    Latitude = lat;
    Longitude = lon;
  }
}

std::string UtilizationDimensions::Hash() const {
  Md5 md5;
  md5.UpdateInt32(static_cast<int32_t>(NetworkState));
  return md5.HexDigest();
}

std::string ExtraDimensions::Hash() const {
  // MeasureEndpointName takes no part, so renaming an endpoint does not alter the hash.
  Md5 md5;
  md5.Update(MACAddress);
  md5.Update(BSSID);
  return md5.HexDigest();
}

void ExtraDimensions::Anonymize() {
  MACAddress = privacy::AnonymizeString(MACAddress);
  BSSID = privacy::AnonymizeString(BSSID);
}

// ---- Dimensions ----

Dimensions::Dimensions(const Dimensions& other) { other.CopyInto(*this); }

Dimensions& Dimensions::operator=(const Dimensions& other) {
  // Self-assignment must not reach the deletes, which would drop caches that still describe the
  // unchanged fields.
  if (this != &other) {
    other.CopyInto(*this);
    // Texts handed out earlier by Hash and Json die here, so nobody may still be using them, or
    // reading this object, during an assignment.
    delete hash_.exchange(nullptr);
    delete json_.exchange(nullptr);
    delete anonymized_.exchange(nullptr);
  }
  return *this;
}

Dimensions::~Dimensions() {
  delete hash_.load(std::memory_order_acquire);
  delete json_.load(std::memory_order_acquire);
  // Frees the holder and its one reference; callers that kept the anonymised copy still own
  // theirs.
  delete anonymized_.load(std::memory_order_acquire);
}

void Dimensions::CopyInto(Dimensions& target) const {
  target.Device = Device;
  target.Network = Network;
  target.Location = Location;
  // Coordinates exist as a pair: a latitude without a longitude is dropped from the copy. The
  // caches are not carried over either, so the target computes its own.
  if (!Location.Latitude || !Location.Longitude) {
    target.Location.Latitude.reset();
    target.Location.Longitude.reset();
  }
  target.Utilization = Utilization;
  target.Extra = Extra;
}

std::shared_ptr<Dimensions> Dimensions::Clone() const { return std::make_shared<Dimensions>(*this); }

const std::string& Dimensions::Hash() const {
  if (const std::string* cached = hash_.load(std::memory_order_acquire)) return *cached;
  // Device is left out, so a new device name or UTC offset keeps the hash. The other groups enter
  // through their own hashes, in this fixed order.
  Md5 md5;
  md5.Update(Network.Hash());
  md5.Update(Extra.Hash());
  md5.Update(Location.Hash());
  md5.Update(Utilization.Hash());
  auto* fresh = new std::string(md5.HexDigest());
  // The exchange succeeds only while the slot is still null. On failure it loads the winner's
  // pointer into expected, and acquire ordering makes the text behind it visible.
  const std::string* expected = nullptr;
  if (hash_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel,
                                    std::memory_order_acquire)) {
    return *fresh;
  }
  delete fresh;  // another caller stored first; its text wins
  return *expected;
}

const std::string* Dimensions::Json() const {
  if (const std::string* cached = json_.load(std::memory_order_acquire)) return cached;
  auto text = json::Marshal(*this);
  // A failure is not cached, so the next call tries again.
  if (!text) return nullptr;
  auto* fresh = new std::string(std::move(*text));
  const std::string* expected = nullptr;
  if (json_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel,
                                    std::memory_order_acquire)) {
    return fresh;
  }
  delete fresh;
  return expected;
}

DimensionsPtr Dimensions::Anonymize() const {
  if (const DimensionsPtr* cached = anonymized_.load(std::memory_order_acquire)) return *cached;
  // Masks a clone, so this object keeps its real values. The clone starts with empty caches, so
  // its hash and JSON come from the masked fields.
  auto copy = Clone();
  copy->Device.Anonymize();
  copy->Network.Anonymize();
  copy->Location.Anonymize();
  copy->Extra.Anonymize();
  auto* fresh = new DimensionsPtr(std::move(copy));
  const DimensionsPtr* expected = nullptr;
  if (anonymized_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel,
                                          std::memory_order_acquire)) {
    // Returns a shared pointer, so the masked copy may outlive this object, unlike the results of
    // Hash and Json.
    return *fresh;
  }
  delete fresh;
  return *expected;
}

std::string combineDimensionsKey(std::string_view hash, std::span<const std::string_view> parts) {
  Md5 md5;
  // The order of parts counts, and an empty list still hashes the input once more, so the key
  // differs from the plain hash.
  md5.Update(hash);
  for (std::string_view part : parts) md5.Update(part);
  return md5.HexDigest();
}

int32_t currentUtcOffsetMinutes() {
  // Converts seconds to whole minutes: 19800 gives 330, and -12600 gives -210.
  return calendar::LocalOffsetAt(static_cast<int64_t>(std::time(nullptr))) / 60;
}

}  // namespace qel::datasets
