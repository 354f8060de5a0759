// The geo-IP answer: its stream layout against a stream Go wrote, its own
// round trip, and the JSON form of an address component.
#include "cloud/osm/osm.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "foundation/json/decode.h"
#include "foundation/json/encode.h"
#include "shared/encode/gob.h"

namespace qel::osm {
namespace {

// This value must match the stored stream field for field, so changing anything here means writing
// the fixture again. The JSON test also uses its first result.
GeoWanPayload Berlin() {
  GeoWanPayload g;
  g.GeoIP2ISP = {64512, "Example AS", "Example ISP", "Example Org", "", ""};
  g.CountryCode = "DE";
  g.Latitude = 52.52;
  g.Longitude = 13.405;
  AddressDetails state{.PlaceID = 123,
                       .OSMID = 456,
                       .OSMType = "relation",
                       .Class = "boundary",
                       .Type = "administrative",
                       .AdminLevel = 4,
                       .RankAddress = 8,
                       .LocalName = "Berlin",
                       .FullName = "Berlin, Germany",
                       .NominatimType = "state",
                       .IsAddress = true,
                       .ISOCode = "DE-BE",
                       .Latitude = 52.5,
                       .Longitude = 13.4};
  // Most fields stay at their defaults. Gob leaves zero fields out of the stream, so this entry
  // checks that absent fields decode to defaults, and -1 checks that the sign survives.
  AddressDetails country{
      .PlaceID = -1, .LocalName = "Deutschland", .NominatimType = "country", .ISOCode = "DE"};
  g.GeoResults = {state, country};
  return g;
}

// The fixture was written by Go's encoder from the same value: the field
// names and types here are the ones the cloud sends.
TEST(OsmTest, DecodesTheStreamGoWrote) {
  // Binary mode keeps the bytes unaltered, and the source directory prefix makes the path
  // independent of where the test is run.
  std::ifstream in(std::string(QEL_SOURCE_DIR) + "/tests/shared/fixtures/gob/geo.gob",
                   std::ios::binary);
  std::string stream(std::istreambuf_iterator<char>(in), {});
  // A missing file reads as an empty string, so this stops the test before a confusing decode
  // error.
  ASSERT_FALSE(stream.empty());
  auto got = encode::DecodeGob<GeoWanPayload>(encode::AsBytes(stream));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, Berlin());

  // The second half compares values and not bytes, so our encoder may lay out the stream
  // differently from Go's.
  auto ours = encode::EncodeGob(Berlin());
  ASSERT_TRUE(ours.has_value());
  auto back = encode::DecodeGob<GeoWanPayload>(*ours);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, Berlin());
}

TEST(OsmTest, AddressDetailsJsonLeavesOutEmptyOptionalMembers) {
  struct Case {
    AddressDetails in;
    std::string json;
  };
  // The default value shows which members are written even when empty, with an unset admin level
  // as null. The full one shows the optional members and their order.
  const std::vector<Case> cases = {
      {{},
       R"({"place_id":0,"osm_id":0,"osm_type":"","class":"","type":"","admin_level":null,)"
       R"("rank_address":0,"localname":"","fullname":""})"},
      {Berlin().GeoResults[0],
       R"({"place_id":123,"osm_id":456,"osm_type":"relation","class":"boundary",)"
       R"("type":"administrative","admin_level":4,"rank_address":8,"localname":"Berlin",)"
       R"("fullname":"Berlin, Germany","nominatim_type":"state","isaddress":true,)"
       R"("iso_code":"DE-BE","latitude":52.5,"longitude":13.4})"},
  };
  for (const auto& c : cases) {
    auto out = json::Marshal(c.in);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, c.json);
    // A fresh target for each case means members absent from the JSON must come back as defaults,
    // and the null admin level as unset.
    AddressDetails back;
    ASSERT_TRUE(json::Unmarshal(c.json, back).has_value());
    EXPECT_EQ(back, c.in);
  }
}

}  // namespace
}  // namespace qel::osm
