/*
 * Tells the binary value stream which members of the geo-IP records it carries and under which
 * names.
 */
#include "cloud/osm/osm.h"

namespace qel::encode {

std::vector<FieldInfo> GobType<osm::ISPRecord>::Fields() {
  using T = osm::ISPRecord;
  // The strings are the wire names, so renaming a member must leave its string unchanged.
  return {
      Field<&T::AutonomousSystemNumber>("AutonomousSystemNumber"),
      Field<&T::AutonomousSystemOrganization>("AutonomousSystemOrganization"),
      Field<&T::ISP>("ISP"),
      Field<&T::Organization>("Organization"),
      Field<&T::MobileCountryCode>("MobileCountryCode"),
      Field<&T::MobileNetworkCode>("MobileNetworkCode"),
  };
}

std::vector<FieldInfo> GobType<osm::AddressDetails>::Fields() {
  // Derived from kFields, which also feeds the JSON form, so one edit there changes both.
  return StreamFieldsOf(osm::AddressDetails::kFields);
}

std::vector<FieldInfo> GobType<osm::GeoWanPayload>::Fields() {
  using T = osm::GeoWanPayload;
  return {
      Field<&T::GeoIP2ISP>("GeoIP2ISP"),   Field<&T::CountryCode>("CountryCode"),
      Field<&T::Latitude>("Latitude"),     Field<&T::Longitude>("Longitude"),
      Field<&T::GeoResults>("GeoResults"),
  };
}

}  // namespace qel::encode
