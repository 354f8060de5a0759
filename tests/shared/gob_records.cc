/*
 * Builds the fixed records that the stream tests compare with decoded fixtures and feed to the
 * encoder, and holds the helpers for hex text and output files. The value functions read no shared
 * state and return a fresh record on each call, so their order does not matter. A change to a
 * value needs the same change in the generator and its fixture.
 */
#include "shared/gob_records.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

namespace qel::encode::testing {

Bytes Hex(std::string_view text) {
  Bytes out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    // Two digits make one byte: "0E 77" gives 14, skips the space, then gives 119.
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

std::filesystem::path OutDir() {
  // A variable set to empty text counts as unset.
  if (const char* dir = std::getenv("QEL_GOB_OUT_DIR"); dir != nullptr && *dir != '\0') {
    return dir;
  }
  return std::filesystem::path(::testing::TempDir()) / "qel-gob-out";
}

void WriteOut(const std::string& name, const Bytes& data) {
  std::filesystem::create_directories(OutDir());
  // Truncation drops what an earlier run left; binary mode keeps newline bytes unchanged.
  std::ofstream out(OutDir() / (name + ".gob"), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

Pair PairValue() { return {"a1", 3}; }

Edge EdgeValue() {
  Edge e;
  e.I8 = std::numeric_limits<int8_t>::min();
  e.I16 = std::numeric_limits<int16_t>::min();
  e.I32 = std::numeric_limits<int32_t>::min();
  e.I64 = std::numeric_limits<int64_t>::min();
  e.U8 = std::numeric_limits<uint8_t>::max();
  e.U16 = std::numeric_limits<uint16_t>::max();
  e.U32 = std::numeric_limits<uint32_t>::max();
  e.U64 = std::numeric_limits<uint64_t>::max();
  e.F32 = -1.5F;
  e.F64 = 17.0;
  e.B = true;
  e.S = "h\xC3\xA9llo";
  e.Raw = {0, 1, 2, 255};
  // Gob sends small integers in one byte; 64 and -65 are the first on each side to need more.
  e.Ints = {0, -1, 64, -65, std::numeric_limits<int64_t>::max()};
  e.Strs = {"", "a"};
  e.Arr = {0, 128, 255};
  e.Items = {{1, ""}, {0, "x"}};
  e.PInner = Inner{-5, ""};
  e.C = {1.5, -2};
  return e;
}

Maps MapsValue() { return {{{"a", 1}, {"b", -2}}, {{7, {"x", "y"}}, {-3, {}}}, {}}; }

Node TreeValue() { return {1, {{2, {}}, {3, {{4, {}}}}}}; }

WebAuthResponse WebAuthValue() {
  return {"https://link.example.com/d/abc", 1767225600,
          "\xE2\x96\x88\xE2\x96\x80\xE2\x96\x80\xE2\x96\x88\n\xE2\x96\x88\xE2\x96\x84\xE2\x96\x84"
          "\xE2\x96\x88\n"};
}

GeoWanPayload GeoValue() {
  GeoWanPayload g;
  g.GeoIP2ISP = {64512, "Example AS", "Example ISP", "Example Org", "", ""};
  g.CountryCode = "DE";
  g.Latitude = 52.52;
  g.Longitude = 13.405;
  AddressDetails berlin;
  berlin.PlaceID = 123;
  berlin.OSMID = 456;
  berlin.OSMType = "relation";
  berlin.Class = "boundary";
  berlin.Type = "administrative";
  berlin.AdminLevel = 4;
  berlin.RankAddress = 8;
  berlin.LocalName = "Berlin";
  berlin.FullName = "Berlin, Germany";
  berlin.NominatimType = "state";
  berlin.IsAddress = true;
  berlin.ISOCode = "DE-BE";
  berlin.Latitude = 52.5;
  berlin.Longitude = 13.4;
  AddressDetails country;
  country.PlaceID = -1;
  country.LocalName = "Deutschland";
  country.NominatimType = "country";
  country.ISOCode = "DE";
  g.GeoResults = {berlin, country};
  return g;
}

Bytes BytesOf(size_t n) {
  Bytes b(n);
  // 251 does not divide 256, so byte 256 is 5, not 0, and a shift by 256 shows.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i % 251);
  return b;
}

}  // namespace qel::encode::testing
