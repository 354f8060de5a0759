// The cloud's geo-IP answer for the sensor's public address: who provides
// the address (the ISP record of a GeoIP2 ISP database) and where it is
// (country, coordinates and the address components of the place).
//
// The answer travels in the binary value stream; the field names below are
// the ones on the wire. AddressDetails also has a JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "shared/encode/record_fields.h"
#include "shared/encode/type_info.h"

namespace qel::osm {

// The ISP record of the GeoIP2 ISP database.
struct ISPRecord {
  uint32_t AutonomousSystemNumber = 0;
  std::string AutonomousSystemOrganization;
  std::string ISP;
  std::string Organization;
  std::string MobileCountryCode;
  std::string MobileNetworkCode;

  friend bool operator==(const ISPRecord&, const ISPRecord&) = default;
};

// One address component of a place.
struct AddressDetails {
  int64_t PlaceID = 0;
  int64_t OSMID = 0;
  std::string OSMType;
  std::string Class;
  std::string Type;
  std::optional<int64_t> AdminLevel;
  int64_t RankAddress = 0;
  std::string LocalName;
  std::string FullName;
  std::string HouseNumber;
  std::string NominatimType;
  bool IsAddress = false;
  std::string ISOCode;
  double Latitude = 0;
  double Longitude = 0;

  friend bool operator==(const AddressDetails&, const AddressDetails&) = default;

  using A = AddressDetails;
  static constexpr auto kFields = std::tuple{
      encode::RecordField<&A::PlaceID>("PlaceID", "place_id"),
      encode::RecordField<&A::OSMID>("OSMID", "osm_id"),
      encode::RecordField<&A::OSMType>("OSMType", "osm_type"),
      encode::RecordField<&A::Class>("Class", "class"),
      encode::RecordField<&A::Type>("Type", "type"),
      encode::RecordField<&A::AdminLevel>("AdminLevel", "admin_level"),
      encode::RecordField<&A::RankAddress>("RankAddress", "rank_address"),
      encode::RecordField<&A::LocalName>("LocalName", "localname"),
      encode::RecordField<&A::FullName>("FullName", "fullname"),
      encode::RecordField<&A::HouseNumber>("HouseNumber", "housenumber", json::kOmitEmpty),
      encode::RecordField<&A::NominatimType>("NominatimType", "nominatim_type", json::kOmitEmpty),
      encode::RecordField<&A::IsAddress>("IsAddress", "isaddress", json::kOmitEmpty),
      encode::RecordField<&A::ISOCode>("ISOCode", "iso_code", json::kOmitEmpty),
      encode::RecordField<&A::Latitude>("Latitude", "latitude", json::kOmitEmpty),
      encode::RecordField<&A::Longitude>("Longitude", "longitude", json::kOmitEmpty),
  };
  static constexpr auto kJsonFields = encode::JsonFieldsOf(kFields);
};

// Provider and place of the sensor's public address. The geo-IP collector
// reads GeoIP2ISP.ISP, CountryCode, Latitude, Longitude and, of each
// component with a NominatimType, that type and its LocalName.
struct GeoWanPayload {
  ISPRecord GeoIP2ISP;
  std::string CountryCode;
  double Latitude = 0;
  double Longitude = 0;
  std::vector<AddressDetails> GeoResults;

  friend bool operator==(const GeoWanPayload&, const GeoWanPayload&) = default;
};

}  // namespace qel::osm

template <>
struct qel::encode::GobType<qel::osm::ISPRecord> {
  static constexpr std::string_view kName = "ISP";
  static constexpr std::string_view kPackage = "geoip2";
  static std::vector<FieldInfo> Fields();
};
template <>
struct qel::encode::GobType<qel::osm::AddressDetails> {
  static constexpr std::string_view kName = "AddressDetails";
  static constexpr std::string_view kPackage = "osm";
  static std::vector<FieldInfo> Fields();
};
template <>
struct qel::encode::GobType<qel::osm::GeoWanPayload> {
  static constexpr std::string_view kName = "GeoWanPayload";
  static constexpr std::string_view kPackage = "osm";
  static std::vector<FieldInfo> Fields();
};
