// Records of the binary value stream tests, mirroring the records of the Go
// fixture generator (tests/support/gobgen), and helpers to read fixtures.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/encode/type_info.h"
#include "shared/encode/wire.h"

namespace qel::encode::testing {

// The name comes without folder or extension. Binary mode matters because a stream may hold any
// byte. A file that cannot be opened gives empty Bytes rather than an error, so the test fails
// later, when it decodes or compares.
inline Bytes ReadFixture(const std::string& name) {
  std::ifstream in(std::string(QEL_SOURCE_DIR) + "/tests/shared/fixtures/gob/" + name + ".gob",
                   std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Bytes from hex text, pairs of digits with spaces anywhere between them
// ("0E 77 91 F7").
Bytes Hex(std::string_view text);

// Where streams our encoder wrote are left for the generator's verify mode:
// $QEL_GOB_OUT_DIR, else a folder in the test temp dir.
std::filesystem::path OutDir();
// Takes the same bare name as ReadFixture, so an output file and its fixture share a file name.
void WriteOut(const std::string& name, const Bytes& data);

// The defaulted == compares member by member, which lets a test check a whole decoded record with
// one EXPECT_EQ.
struct Pair {
  std::string ID;
  int64_t Count = 0;
  friend bool operator==(const Pair&, const Pair&) = default;
};

struct Inner {
  int64_t N = 0;
  std::string T;
  friend bool operator==(const Inner&, const Inner&) = default;
};

// Covers the field kinds side by side: each integer width, floats, text, bytes, lists, a fixed
// array and nested records. The initializers make Edge{} all zero, which is the value expected
// from the "edge_zero" fixture.
struct Edge {
  int8_t I8 = 0;
  int16_t I16 = 0;
  int32_t I32 = 0;
  int64_t I64 = 0;
  uint8_t U8 = 0;
  uint16_t U16 = 0;
  uint32_t U32 = 0;
  uint64_t U64 = 0;
  float F32 = 0;
  double F64 = 0;
  bool B = false;
  std::string S;
  Bytes Raw;
  std::vector<int64_t> Ints;
  std::vector<std::string> Strs;
  // Stays empty even in EdgeValue(). Gob leaves zero fields out of a record, so the reader must
  // cope with the gap before Arr.
  std::vector<std::string> Empty;
  std::array<uint8_t, 3> Arr{};
  // Appears in the stream as "Inner", not "In"; the layout below sets that name.
  Inner In;
  std::vector<Inner> Items;
  // Empty means no record at all, which differs from a record whose fields are all zero.
  std::optional<Inner> PInner;
  std::complex<double> C;
  friend bool operator==(const Edge&, const Edge&) = default;
};

// std::map iterates in key order, so our output is stable, while Go's order is random. Values with
// two or more entries are therefore checked by decoding, not by bytes.
struct Maps {
  std::map<std::string, int64_t> M;
  std::map<int64_t, std::vector<std::string>> Nested;
  std::map<std::string, bool> Empty;
  friend bool operator==(const Maps&, const Maps&) = default;
};

// Contains itself through a vector, so both the layout and == recurse; a node without kids ends
// the recursion.
struct Node {
  int64_t V = 0;
  std::vector<Node> Kids;
  friend bool operator==(const Node&, const Node&) = default;
};

// The interface fixture's record without its interface fields.
struct WithIfaceLocal {
  // This record has no ==, so a test has to compare its fields one by one.
  std::string Name;
  int64_t Tail = 0;
};

// WebAuthValue() fills this by position. Swapping the two strings would still compile and put each
// text in the wrong field.
struct WebAuthResponse {
  std::string URL;
  int64_t Expiration = 0;
  std::string QRCode;
  friend bool operator==(const WebAuthResponse&, const WebAuthResponse&) = default;
};

// Also filled by position, with five strings in a row, so the member order must stay. ISPName is
// called "ISP" in the stream.
struct ISP {
  uint32_t AutonomousSystemNumber = 0;
  std::string AutonomousSystemOrganization;
  std::string ISPName;
  std::string Organization;
  std::string MobileCountryCode;
  std::string MobileNetworkCode;
  friend bool operator==(const ISP&, const ISP&) = default;
};

struct AddressDetails {
  int64_t PlaceID = 0;
  int64_t OSMID = 0;
  std::string OSMType;
  std::string Class;
  std::string Type;
  // Optional so that a missing level differs from level 0: in GeoValue() the first result has 4
  // and the second has none.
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
};

struct GeoWanPayload {
  ISP GeoIP2ISP;
  std::string CountryCode;
  double Latitude = 0;
  double Longitude = 0;
  std::vector<AddressDetails> GeoResults;
  friend bool operator==(const GeoWanPayload&, const GeoWanPayload&) = default;
};

// The fixture values (the generator holds the same).
Pair PairValue();
Edge EdgeValue();
Maps MapsValue();
Node TreeValue();
WebAuthResponse WebAuthValue();
GeoWanPayload GeoValue();
// Byte i is i % 251, so the content depends only on the size; 0 gives empty Bytes.
Bytes BytesOf(size_t n);

}  // namespace qel::encode::testing

// A record's stream layout in one line: QEL_GOB_RECORD_OF(ns::Type, "Type",
// "pkg", Field<&T::a>("A"), ...).
#define QEL_GOB_RECORD_OF(QualType, Name, Package, ...)              \
  template <>                                                        \
  struct qel::encode::GobType<QualType> {                            \
    using T = QualType;                                              \
    static constexpr std::string_view kName = Name;                  \
    static constexpr std::string_view kPackage = Package;            \
    static std::vector<FieldInfo> Fields() { return {__VA_ARGS__}; } \
  };
// Fills in the namespace and uses the C++ type name as the stream name: Pair gives
// GobType<qel::encode::testing::Pair> with kName "Pair". A record whose stream name differs needs
// QEL_GOB_RECORD_OF.
#define QEL_GOB_RECORD(Type, Package, ...) \
  QEL_GOB_RECORD_OF(qel::encode::testing::Type, #Type, Package, __VA_ARGS__)

// These lines stand outside any namespace because they specialize a template by its qualified
// name. Inside each, T is the record type, so &T::ID is Pair's ID. Gob numbers fields by position,
// so the list must keep the order of the Go record; reordering it changes the bytes. A member that
// is not listed is not part of the stream layout. The macro ends with its own semicolon.
QEL_GOB_RECORD(Pair, "main", Field<&T::ID>("ID"), Field<&T::Count>("Count"))
QEL_GOB_RECORD(Inner, "main", Field<&T::N>("N"), Field<&T::T>("T"))
QEL_GOB_RECORD(Edge, "main", Field<&T::I8>("I8"), Field<&T::I16>("I16"), Field<&T::I32>("I32"),
               Field<&T::I64>("I64"), Field<&T::U8>("U8"), Field<&T::U16>("U16"),
               Field<&T::U32>("U32"), Field<&T::U64>("U64"), Field<&T::F32>("F32"),
               Field<&T::F64>("F64"), Field<&T::B>("B"), Field<&T::S>("S"), Field<&T::Raw>("Raw"),
               Field<&T::Ints>("Ints"), Field<&T::Strs>("Strs"), Field<&T::Empty>("Empty"),
               Field<&T::Arr>("Arr"), Field<&T::In>("Inner"), Field<&T::Items>("Items"),
               Field<&T::PInner>("PInner"), Field<&T::C>("C"))
QEL_GOB_RECORD(Maps, "main", Field<&T::M>("M"), Field<&T::Nested>("Nested"),
               Field<&T::Empty>("Empty"))
QEL_GOB_RECORD(Node, "main", Field<&T::V>("V"), Field<&T::Kids>("Kids"))
QEL_GOB_RECORD(WithIfaceLocal, "main", Field<&T::Name>("Name"), Field<&T::Tail>("Tail"))
QEL_GOB_RECORD(WebAuthResponse, "qelcloud", Field<&T::URL>("URL"),
               Field<&T::Expiration>("Expiration"), Field<&T::QRCode>("QRCode"))
QEL_GOB_RECORD(ISP, "geoip2", Field<&T::AutonomousSystemNumber>("AutonomousSystemNumber"),
               Field<&T::AutonomousSystemOrganization>("AutonomousSystemOrganization"),
               Field<&T::ISPName>("ISP"), Field<&T::Organization>("Organization"),
               Field<&T::MobileCountryCode>("MobileCountryCode"),
               Field<&T::MobileNetworkCode>("MobileNetworkCode"))
QEL_GOB_RECORD(AddressDetails, "osm", Field<&T::PlaceID>("PlaceID"), Field<&T::OSMID>("OSMID"),
               Field<&T::OSMType>("OSMType"), Field<&T::Class>("Class"), Field<&T::Type>("Type"),
               Field<&T::AdminLevel>("AdminLevel"), Field<&T::RankAddress>("RankAddress"),
               Field<&T::LocalName>("LocalName"), Field<&T::FullName>("FullName"),
               Field<&T::HouseNumber>("HouseNumber"), Field<&T::NominatimType>("NominatimType"),
               Field<&T::IsAddress>("IsAddress"), Field<&T::ISOCode>("ISOCode"),
               Field<&T::Latitude>("Latitude"), Field<&T::Longitude>("Longitude"))
QEL_GOB_RECORD(GeoWanPayload, "osm", Field<&T::GeoIP2ISP>("GeoIP2ISP"),
               Field<&T::CountryCode>("CountryCode"), Field<&T::Latitude>("Latitude"),
               Field<&T::Longitude>("Longitude"), Field<&T::GeoResults>("GeoResults"))
