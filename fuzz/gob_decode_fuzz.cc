// Fuzz target: the binary value stream reader on arbitrary bytes. Every input
// must decode or fail with an error, never crash, hang or allocate without
// bound; a value that decodes must survive a write and a second read
// unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "shared/encode/decoder.h"
#include "shared/encode/encoder.h"
#include "shared/encode/gob.h"
#include "shared/encode/time_binary.h"
#include "shared/encode/uuid_binary.h"
#include "shared/qelinfo/qelinfo.h"

namespace fuzz {

struct Inner {
  int64_t N = 0;
  std::string T;
  bool operator==(const Inner&) const = default;
};

// A record with one field of every kind, under the field names of the
// generator's fixtures so that seeds reach deep.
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
  qel::encode::Bytes Raw;
  std::vector<int64_t> Ints;
  std::vector<std::string> Strs;
  std::array<uint8_t, 3> Arr{};
  Inner In;
  std::vector<Inner> Items;
  std::optional<Inner> PInner;
  std::map<std::string, int64_t> M;
  std::map<int64_t, std::vector<std::string>> Nested;
  std::optional<qel::qeltime::Time> When;
  std::optional<qel::events::UUID> ID;
  std::string Name;
  int64_t Tail = 0;
};

struct Node {
  int64_t V = 0;
  std::vector<Node> Kids;
};

}  // namespace fuzz

template <>
struct qel::encode::GobType<fuzz::Inner> {
  using T = fuzz::Inner;
  static constexpr std::string_view kName = "Inner";
  static constexpr std::string_view kPackage = "main";
  static std::vector<FieldInfo> Fields() { return {Field<&T::N>("N"), Field<&T::T>("T")}; }
};
template <>
struct qel::encode::GobType<fuzz::Edge> {
  using T = fuzz::Edge;
  static constexpr std::string_view kName = "Edge";
  static constexpr std::string_view kPackage = "main";
  static std::vector<FieldInfo> Fields() {
    return {Field<&T::I8>("I8"),         Field<&T::I16>("I16"),
            Field<&T::I32>("I32"),       Field<&T::I64>("I64"),
            Field<&T::U8>("U8"),         Field<&T::U16>("U16"),
            Field<&T::U32>("U32"),       Field<&T::U64>("U64"),
            Field<&T::F32>("F32"),       Field<&T::F64>("F64"),
            Field<&T::B>("B"),           Field<&T::S>("S"),
            Field<&T::Raw>("Raw"),       Field<&T::Ints>("Ints"),
            Field<&T::Strs>("Strs"),     Field<&T::Arr>("Arr"),
            Field<&T::In>("Inner"),      Field<&T::Items>("Items"),
            Field<&T::PInner>("PInner"), Field<&T::M>("M"),
            Field<&T::Nested>("Nested"), Field<&T::When>("ExpirationTS"),
            Field<&T::ID>("InviteID"),   Field<&T::Name>("Name"),
            Field<&T::Tail>("Tail")};
  }
};
template <>
struct qel::encode::GobType<fuzz::Node> {
  using T = fuzz::Node;
  static constexpr std::string_view kName = "Node";
  static constexpr std::string_view kPackage = "main";
  static std::vector<FieldInfo> Fields() { return {Field<&T::V>("V"), Field<&T::Kids>("Kids")}; }
};

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// Writes a decoded value and reads it back: the encoder must accept what the
// decoder produced, and the second read must succeed.
template <class T>
void RoundTrip(const T& value) {
  auto again = qel::encode::EncodeGob(value);
  // The one value the reader takes and the writer refuses, as the peer does:
  // a zone offset of -1 minute and some seconds, which the time's binary form
  // cannot hold.
  if (!again && again.error().Message() == "Time.MarshalBinary: unexpected zone offset") return;
  Check(again.has_value());
  auto back = qel::encode::DecodeGob<T>(*again);
  Check(back.has_value());
  auto third = qel::encode::EncodeGob(*back);
  Check(third.has_value() && *third == *again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  if (auto edge = qel::encode::DecodeGob<fuzz::Edge>(in)) RoundTrip(*edge);
  if (auto node = qel::encode::DecodeGob<fuzz::Node>(in)) RoundTrip(*node);
  if (auto info = qel::qelinfo::GobDecoder(in)) {
    (void)(*info)->MemberType("user-1");
    RoundTrip(**info);
  }
  if (auto bytes = qel::encode::GobToBytes(in)) {
    auto body = qel::encode::BytesToGobReader(*bytes);
    Check(body.has_value());
    auto back = qel::encode::GobToBytes(*body);
    Check(back.has_value() && *back == *bytes);
  }
  (void)qel::encode::DecodeGob<qel::qeltime::Time>(in);
  (void)qel::encode::DecodeGob<std::map<std::string, std::vector<int64_t>>>(in);
  return 0;
}
