// The binary value stream: primitive encodings, the documented worked
// examples, the certificate request body, the reader's rules and bad input.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>

#include "shared/encode/certs.h"
#include "shared/encode/decoder.h"
#include "shared/encode/encoder.h"
#include "shared/encode/gob.h"
#include "shared/encode/time_binary.h"
#include "shared/encode/uuid_binary.h"
#include "shared/gob_records.h"

namespace qel::encode {
namespace {

using testing::Hex;
using testing::Inner;
using testing::Pair;

// Frames a body as one message by putting its length in front, so tests can write bodies without
// counting bytes. A nine-byte body starts with 09.
Bytes Message(const Bytes& body) {
  Bytes out;
  AppendMessage(out, body);
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A description message of type `id`, written with our own encoder.
Bytes Describe(int32_t id, const WireType& w) {
  Encoder enc;
  Bytes v;
  // The encoder writes a WireType like other values, as a length, a type id and the content. The
  // content is wanted, so the first two are read off and replaced.
  EXPECT_TRUE(enc.Encode(TypeOf<WireType>(), &w, v));
  ByteReader r(v);
  EXPECT_TRUE(r.ReadUint());
  EXPECT_EQ(*r.ReadInt(), kTypeWireType);
  Bytes body;
  // A negative id marks a message as a description of that type: for id 65 this writes -65, as FF
  // 81.
  AppendInt(body, -id);
  body.insert(body.end(), v.begin() + static_cast<ptrdiff_t>(r.Position()), v.end());
  return Message(body);
}

WireType SliceOf(int32_t elem) {
  WireType w;
  w.SliceT = WireSlice{{"", 0}, elem};
  return w;
}

// Field order matters: the stream refers to fields by position, as the distance from the field
// before, starting at 1 for the first.
WireType StructOf(std::string name, std::vector<WireField> fields) {
  WireType w;
  w.StructT = WireStruct{{std::move(name), 0}, std::move(fields)};
  return w;
}

// A new Decoder is made for each call, so type ids from one stream do not clash with those of the
// next. Tests of the limits pass their own.
template <class T>
Status DecodeInto(const Bytes& stream, T& out, DecodeLimits limits = {}) {
  Decoder dec(stream, limits);
  return dec.Decode(out);
}

std::string ErrorText(const Status& s) { return s ? "" : s.error().Message(); }

// ---- primitives ----

TEST(GobWireTest, UnsignedAndSignedEncodings) {
  // Values up to 127 take one byte. Larger ones start with the negated count of the bytes that
  // follow, high byte first: 300 is 01 2C, two bytes, so it gets FE (-2) in front.
  struct U {
    uint64_t v;
    std::string hex;
  } unsigned_cases[] = {{0, "00"},
                        {127, "7F"},
                        {128, "FF 80"},
                        {300, "FE 01 2C"},
                        {65536, "FD 01 00 00"},
                        {std::numeric_limits<uint64_t>::max(), "F8 FF FF FF FF FF FF FF FF"}};
  for (const auto& c : unsigned_cases) {
    Bytes b;
    AppendUint(b, c.v);
    EXPECT_EQ(b, Hex(c.hex)) << c.v;
    ByteReader r(b);
    EXPECT_EQ(*r.ReadUint(), c.v);
    EXPECT_TRUE(r.Empty());
  }
  // The sign sits in the lowest bit. A value n at or above zero is written as 2n, a negative one
  // as the bitwise complement doubled plus 1: 5 gives 10, 0A, and -65 gives 64 * 2 + 1 = 129, FF
  // 81.
  struct I {
    int64_t v;
    std::string hex;
  } signed_cases[] = {{5, "0A"},
                      {-1, "01"},
                      {-64, "7F"},
                      {64, "FF 80"},
                      {-65, "FF 81"},
                      {0, "00"},
                      {std::numeric_limits<int64_t>::min(), "F8 FF FF FF FF FF FF FF FF"}};
  for (const auto& c : signed_cases) {
    Bytes b;
    AppendInt(b, c.v);
    EXPECT_EQ(b, Hex(c.hex)) << c.v;
    ByteReader r(b);
    EXPECT_EQ(*r.ReadInt(), c.v);
  }
  Bytes f;
  // The eight bytes of the double are reversed before being written as an unsigned number, which
  // shortens values with trailing zero bytes: 17.0 is 40 31 followed by six zero bytes, reversed
  // 31 40, so FE 31 40.
  AppendFloat(f, 17.0);
  EXPECT_EQ(f, Hex("FE 31 40"));
  EXPECT_EQ(FloatFromBits(*ByteReader(f).ReadUint()), 17.0);
}

TEST(GobWireTest, ReaderRefusesBadCounts) {
  // A byte count of 9 and a count beyond the input.
  EXPECT_FALSE(ByteReader(Hex("F7 00 00 00 00 00 00 00 00 00")).ReadUint());
  EXPECT_FALSE(ByteReader(Hex("FE 01")).ReadUint());
  // ReadLength also compares the count with what is left: 5 is a valid number here, but two bytes
  // follow it.
  EXPECT_FALSE(ByteReader(Hex("05 61 62")).ReadLength());
  EXPECT_FALSE(ByteReader(Hex("")).ReadUint());
}

// ---- the worked example ----

TEST(GobExampleTest, PairDescriptionAndValue) {
  // 0x23 is the length, 35 bytes, and FF 81 is -65, which describes type 65. The field types are
  // signed numbers too: 0C is 6 for text and 04 is 2 for an integer.
  const Bytes description = Hex(
      "23 FF 81 03 01 01 04 50 61 69 72 01 FF 82 00 01 02 01 02 49 44 01 0C 00 01 05 43 6F 75 6E "
      "74 01 04 00 00 00");
  // After length 9, FF 82 is type 65. Then 01 steps to ID with 02 61 31 (two bytes, a1), 01 steps
  // to Count with 06 (3 doubled), and 00 ends the record.
  const Bytes value = Hex("09 FF 82 01 02 61 31 01 06 00");
  auto encoded = EncodeGob(Pair{"a1", 3});
  ASSERT_TRUE(encoded);
  EXPECT_EQ(*encoded, Cat({description, value}));

  auto decoded = DecodeGob<Pair>(Cat({description, value}));
  ASSERT_TRUE(decoded) << decoded.error().Message();
  EXPECT_EQ(*decoded, (Pair{"a1", 3}));

  // A second value on the same encoder is not described again.
  Encoder enc;
  Bytes first, second;
  ASSERT_TRUE(enc.Encode(TypeOf<Pair>(), &*decoded, first));
  ASSERT_TRUE(enc.Encode(TypeOf<Pair>(), &*decoded, second));
  EXPECT_EQ(second, value);
}

// ---- the certificate request body ----

TEST(GobBytesTest, CertificateRequestPrefixes) {
  // The message is a length, 0A for type 5 (bytes), 00 before a value that is not a record, then
  // the byte count and the bytes. For abc the length is 1 + 1 + 1 + 3 = 6.
  EXPECT_EQ(*BytesToGobReader(Bytes{}), Hex("03 0A 00 00"));
  EXPECT_EQ(*BytesToGobReader(AsBytes("abc")), Hex("06 0A 00 03 61 62 63"));
  // The sizes surround the point where the outer length outgrows one byte. With 125 bytes it is 3
  // + 125 = 128, FF 80, while the inner count still fits in 7D. With 300 the inner count takes
  // three bytes, so the length is 2 + 3 + 300 = 305, FE 01 31.
  struct Case {
    size_t n;
    std::string prefix;
  } cases[] = {{125, "FF 80 0A 00 7D"},
               {126, "FF 81 0A 00 7E"},
               {127, "FF 82 0A 00 7F"},
               {300, "FE 01 31 0A 00 FE 01 2C"}};
  for (const auto& c : cases) {
    Bytes payload = testing::BytesOf(c.n);
    auto body = BytesToGobReader(payload);
    ASSERT_TRUE(body);
    Bytes prefix = Hex(c.prefix);
    ASSERT_EQ(body->size(), prefix.size() + c.n);
    EXPECT_EQ(Bytes(body->begin(), body->begin() + static_cast<ptrdiff_t>(prefix.size())), prefix);
    EXPECT_EQ(*GobToBytes(*body), payload);
  }
}

TEST(GobBytesTest, ReadsByteStringAfterDescriptions) {
  const Bytes reply = Cat({EncodeGob(Pair{"x", 1}).value(), *BytesToGobReader(AsBytes("abc"))});
  // The Pair value message sits between: only descriptions may precede.
  EXPECT_FALSE(GobToBytes(reply));
  auto descs = *EncodeGob(Pair{"x", 1});
  descs.resize(descs.size() - 9);  // drop the value message "08 FF 82 01 01 78 01 02 00"
  auto out = GobToBytes(Cat({descs, *BytesToGobReader(AsBytes("abc"))}));
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, Bytes({'a', 'b', 'c'}));
}

// Offers the two calls BodyGobToBytes makes on a body. Close counts instead of setting a flag, so
// closing twice would be noticed too.
struct FakeBody {
  Expected<std::string> data;
  int closed = 0;
  Expected<std::string> ReadAll() { return data; }
  void Close() { ++closed; }
};

TEST(GobBytesTest, BodyIsClosedOnEveryPath) {
  auto stream = BytesToGobReader(AsBytes("cert"));
  FakeBody ok{std::string(stream->begin(), stream->end())};
  auto got = BodyGobToBytes(ok);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Bytes({'c', 'e', 'r', 't'}));
  EXPECT_EQ(ok.closed, 1);

  const Error read_error("connection reset");
  FakeBody broken{Unexpected(read_error)};
  auto failed = BodyGobToBytes(broken);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(Is(failed.error(), read_error));
  EXPECT_EQ(broken.closed, 1);

  FakeBody empty{std::string()};
  EXPECT_FALSE(BodyGobToBytes(empty));
  EXPECT_EQ(empty.closed, 1);
}

}  // namespace
}  // namespace qel::encode

// ---- records of the reader's rules ----
namespace qel::encode::rules {

// Each field has a different kind, so one stream makes the decoder skip or fill them all. Narrow
// shares B alone with it, which leaves fields to skip on both sides of the match.
struct Wide {
  int64_t A = 0;
  std::string B;
  std::vector<testing::Inner> C;
  std::map<std::string, std::vector<int64_t>> D;
  std::optional<qeltime::Time> E;
  events::UUID F;
  bool G = false;
  std::complex<double> H;
  std::array<int16_t, 2> I{};
};
struct Narrow {
  std::string B;
};
struct Foreign {
  std::string Foo;
};
struct Outer {
  Foreign In;
  int64_t N = 0;
};
struct OuterLocal {
  testing::Inner In;
  int64_t N = 0;
};
struct OptionalInt {
  std::optional<int64_t> V;
};
struct NoFields {};
struct Counts {
  std::vector<std::string> Strs;
  std::map<std::string, int64_t> M;
};
struct AnyAsText {
  std::string Name;
  std::string Any;
};

// A type whose bytes are its own text form.
struct Word {
  std::string text;
};

// One field "V" of each kind, to cross every kind with every other.
template <class V>
struct One {
  V v{};
};

}  // namespace qel::encode::rules

// The quoted names are what the stream and the matching use, not the C++ names, and may differ
// from them: OuterLocal is "Outer" and Counts is "R".
QEL_GOB_RECORD_OF(qel::encode::rules::Wide, "Wide", "main", Field<&T::A>("A"), Field<&T::B>("B"),
                  Field<&T::C>("C"), Field<&T::D>("D"), Field<&T::E>("E"), Field<&T::F>("F"),
                  Field<&T::G>("G"), Field<&T::H>("H"), Field<&T::I>("I"))
QEL_GOB_RECORD_OF(qel::encode::rules::Narrow, "Narrow", "main", Field<&T::B>("B"))
QEL_GOB_RECORD_OF(qel::encode::rules::Foreign, "Foreign", "main", Field<&T::Foo>("Foo"))
QEL_GOB_RECORD_OF(qel::encode::rules::Outer, "Outer", "main", Field<&T::In>("In"),
                  Field<&T::N>("N"))
QEL_GOB_RECORD_OF(qel::encode::rules::OuterLocal, "Outer", "main", Field<&T::In>("In"),
                  Field<&T::N>("N"))
QEL_GOB_RECORD_OF(qel::encode::rules::OptionalInt, "OptionalInt", "main", Field<&T::V>("V"))
QEL_GOB_RECORD_OF(qel::encode::rules::NoFields, "NoFields", "main")
QEL_GOB_RECORD_OF(qel::encode::rules::Counts, "R", "main", Field<&T::Strs>("Strs"),
                  Field<&T::M>("M"))
QEL_GOB_RECORD_OF(qel::encode::rules::AnyAsText, "AnyAsText", "main", Field<&T::Name>("Name"),
                  Field<&T::Any>("Any"))
template <>
struct qel::encode::GobType<qel::encode::rules::Word> {
  static constexpr std::string_view kName = "Word";
  static constexpr std::string_view kPackage = "main";
  static constexpr ExternalForm kForm = ExternalForm::kText;
  static Expected<Bytes> Marshal(const rules::Word& w) {
    return Bytes(w.text.begin(), w.text.end());
  }
  static Status Unmarshal(rules::Word& w, std::span<const uint8_t> b) {
    // Refusing empty input gives the tests an error that comes from the type itself and can be
    // told from the decoder's own.
    if (b.empty()) return Unexpected("empty word");
    w.text.assign(b.begin(), b.end());
    return Ok();
  }
  // An empty word counts as zero and is left out as a field, so Unmarshal does not see it unless
  // something like an optional makes it present.
  static bool IsZero(const rules::Word& w) { return w.text.empty(); }
};
// One partial specialisation serves One<V> for whatever V. Record and field names stay the same,
// so when one One is decoded into another the names match and the kind of V decides the outcome.
template <class V>
struct qel::encode::GobType<qel::encode::rules::One<V>> {
  using T = qel::encode::rules::One<V>;
  static constexpr std::string_view kName = "One";
  static constexpr std::string_view kPackage = "main";
  static std::vector<FieldInfo> Fields() { return {Field<&T::v>("V")}; }
};

namespace qel::encode {
namespace {

using rules::One;

TEST(GobRulesTest, UnknownFieldsAreReadAndDropped) {
  rules::Wide wide;
  wide.A = -7;
  wide.B = "kept";
  wide.C = {{1, "a"}, {2, "b"}};
  wide.D = {{"k", {1, 2, 3}}};
  wide.E = qeltime::Time::FromUnix(1700000000, 5);
  wide.F.bytes[0] = 9;
  wide.G = true;
  wide.H = {1, 2};
  wide.I = {3, -4};
  auto stream = EncodeGob(wide);
  ASSERT_TRUE(stream);
  auto narrow = DecodeGob<rules::Narrow>(*stream);
  ASSERT_TRUE(narrow) << narrow.error().Message();
  EXPECT_EQ(narrow->B, "kept");

  // And everything round-trips into the full record.
  auto back = DecodeGob<rules::Wide>(*stream);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->A, -7);
  EXPECT_EQ(back->C, wide.C);
  EXPECT_EQ(back->D, wide.D);
  EXPECT_EQ(back->E, wide.E);
  EXPECT_EQ(back->F, wide.F);
  EXPECT_EQ(back->H, wide.H);
  EXPECT_EQ(back->I, wide.I);
}

TEST(GobRulesTest, TopLevelRecordMustShareAFieldName) {
  auto stream = EncodeGob(rules::Foreign{"x"});
  auto pair = DecodeGob<Pair>(*stream);
  ASSERT_FALSE(pair);
  EXPECT_EQ(pair.error().Message(),
            "gob: type mismatch: no fields matched compiling decoder for Pair");
  // A stream record without fields, or a local record without fields, is fine.
  EXPECT_TRUE(DecodeGob<Pair>(*EncodeGob(rules::NoFields{})));
  EXPECT_TRUE(DecodeGob<rules::NoFields>(*stream));
  // Nested records are not held to the rule.
  auto outer = DecodeGob<rules::OuterLocal>(*EncodeGob(rules::Outer{{"x"}, 4}));
  ASSERT_TRUE(outer) << outer.error().Message();
  EXPECT_EQ(outer->N, 4);
}

TEST(GobRulesTest, OwnEncodedValuesGoToTheirDecoder) {
  auto word = DecodeGob<One<rules::Word>>(*EncodeGob(One<rules::Word>{{"hello"}}));
  ASSERT_TRUE(word);
  EXPECT_EQ(word->v.text, "hello");
  // The type's own error ends decoding unchanged: an empty but present value.
  auto empty =
      DecodeGob<One<rules::Word>>(*EncodeGob(One<std::optional<rules::Word>>{rules::Word{""}}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "empty word");
}

TEST(GobRulesTest, OptionalIsFilledWhenPresent) {
  auto five = DecodeGob<rules::OptionalInt>(*EncodeGob(One<int64_t>{5}));
  ASSERT_TRUE(five);
  EXPECT_EQ(five->V, 5);
  // A zero value is not written, so the optional stays empty.
  auto zero = DecodeGob<rules::OptionalInt>(*EncodeGob(One<int64_t>{0}));
  ASSERT_TRUE(zero);
  EXPECT_FALSE(zero->V.has_value());
}

// A value of one local kind, and a decoder into that kind.
struct KindCase {
  std::string name;
  std::function<Expected<Bytes>()> encode;  // a non-zero value of this kind
  std::function<Status(const Bytes&)> decode;
};

// Both functions hide V, which lets kinds of different types share one vector. The value is copied
// into the closure because encode runs after this call has returned.
template <class V>
KindCase MakeKind(std::string name, V value) {
  return KindCase{std::move(name), [value] { return EncodeGob(One<V>{value}); },
                  [](const Bytes& b) {
                    auto r = DecodeGob<One<V>>(b);
                    return r ? Ok() : Status(Unexpected(r.error()));
                  }};
}

TEST(GobRulesTest, KindsMustAgree) {
  events::UUID id;
  id.bytes[3] = 1;
  std::vector<KindCase> kinds = {
      MakeKind("bool", true),
      MakeKind("int", int64_t{-3}),
      MakeKind("uint", uint64_t{3}),
      MakeKind("float", 2.5),
      MakeKind("complex", std::complex<double>(1, 1)),
      MakeKind("string", std::string("s")),
      MakeKind("bytes", Bytes{1}),
      MakeKind("list", std::vector<int64_t>{1}),
      MakeKind("list of text", std::vector<std::string>{"a"}),
      MakeKind("array", std::array<int64_t, 2>{1, 2}),
      MakeKind("array of 3", std::array<int64_t, 3>{1, 2, 3}),
      MakeKind("map", std::map<std::string, int64_t>{{"a", 1}}),
      MakeKind("record", testing::Inner{1, "x"}),
      MakeKind("self-encoded", qeltime::Time::FromUnix(1, 0)),
      MakeKind("binary-form", id),
      MakeKind("text-form", rules::Word{"w"}),
  };
  for (const auto& from : kinds) {
    auto stream = from.encode();
    ASSERT_TRUE(stream) << from.name;
    for (const auto& to : kinds) {
      Status s = to.decode(*stream);
      // The same element, compared by address, means the same kind; the two array lengths and the
      // two element types of lists count as different kinds.
      if (&from == &to) {
        EXPECT_TRUE(s) << from.name << ": " << ErrorText(s);
      } else {
        ASSERT_FALSE(s) << from.name << " into " << to.name;
        EXPECT_NE(ErrorText(s).find("gob: "), std::string::npos) << ErrorText(s);
      }
    }
  }
}

template <class To, class From>
Status Convert(From v) {
  auto stream = EncodeGob(One<From>{v});
  if (!stream) return Unexpected(stream.error());
  auto r = DecodeGob<One<To>>(*stream);
  if (!r) return Unexpected(r.error());
  return Ok();
}

// The stream carries a number without its width, so the fit is checked against the local type: 127
// fits int8 and 128 does not. For floats overflow counts, not lost precision: 1e39 passes the
// float maximum of about 3.4e38, while 1e-50, too small for a float, and infinity are both
// accepted.
TEST(GobRulesTest, IntegersAndFloatsMustFitTheirWidth) {
  struct Case {
    std::string what;
    Status status;
    bool ok;
  } cases[] = {
      {"127 into int8", Convert<int8_t>(int64_t{127}), true},
      {"-128 into int8", Convert<int8_t>(int64_t{-128}), true},
      {"128 into int8", Convert<int8_t>(int64_t{128}), false},
      {"-129 into int8", Convert<int8_t>(int64_t{-129}), false},
      {"2^31 into int32", Convert<int32_t>(int64_t{1} << 31), false},
      {"-2^31 into int32", Convert<int32_t>(-(int64_t{1} << 31)), true},
      {"65535 into uint16", Convert<uint16_t>(uint64_t{65535}), true},
      {"65536 into uint16", Convert<uint16_t>(uint64_t{65536}), false},
      {"2^32 into uint32", Convert<uint32_t>(uint64_t{1} << 32), false},
      {"max into uint64", Convert<uint64_t>(std::numeric_limits<uint64_t>::max()), true},
      {"3e38 into float", Convert<float>(3e38), true},
      {"1e39 into float", Convert<float>(1e39), false},
      {"-1e39 into float", Convert<float>(-1e39), false},
      {"inf into float", Convert<float>(double{INFINITY}), true},
      {"1e-50 into float", Convert<float>(1e-50), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.status.has_value(), c.ok) << c.what << ": " << ErrorText(c.status);
    if (!c.ok) {
      EXPECT_EQ(ErrorText(c.status), "gob: value for \"V\" out of range") << c.what;
    }
  }
  auto small = DecodeGob<One<int8_t>>(*EncodeGob(One<int64_t>{-128}));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->v, -128);
}

TEST(GobRulesTest, TopLevelValueMustMatchItsKind) {
  auto as_int = DecodeGob<int64_t>(*BytesToGobReader(AsBytes("abc")));
  ASSERT_FALSE(as_int);
  EXPECT_EQ(as_int.error().Message(),
            "gob: decoding into local type int64, received remote type bytes");
  EXPECT_FALSE(DecodeGob<Pair>(*BytesToGobReader(AsBytes("abc"))));
  EXPECT_FALSE(GobToBytes(*EncodeGob(Pair{"a", 1})));
  // A top-level scalar of the right kind decodes.
  auto text = DecodeGob<std::string>(*EncodeGob(std::string("hi")));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "hi");
}

TEST(GobRulesTest, InterfaceValuesAreSkipped) {
  // The fixture holds an interface field whose concrete type is described in
  // the middle of the value, and a list of interfaces (nil, int, text, record).
  auto local = DecodeGob<testing::WithIfaceLocal>(testing::ReadFixture("iface"));
  ASSERT_TRUE(local) << local.error().Message();
  EXPECT_EQ(local->Name, "n");
  EXPECT_EQ(local->Tail, 42);
  // A list of interfaces whose first value describes its type ends the
  // message there; the other 100 elements follow in the next message.
  auto flush = DecodeGob<testing::WithIfaceLocal>(testing::ReadFixture("iface_flush"));
  ASSERT_TRUE(flush) << flush.error().Message();
  EXPECT_EQ(flush->Name, "flush");
  EXPECT_EQ(flush->Tail, 7);

  // An interface value can be passed over but not read into a string, even if it might hold one.
  // The message names the record as the stream does, WithIface, not AnyAsText.
  auto wrong = DecodeGob<rules::AnyAsText>(testing::ReadFixture("iface"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "gob: wrong type (string) for received field WithIface.Any");
}

// ---- bad input ----

TEST(GobBadInputTest, EmptyAndCutShortBodiesFail) {
  auto empty = DecodeGob<Pair>(Bytes{});
  ASSERT_FALSE(empty);
  // An empty body gives plain EOF, whereas a stream that stops after its descriptions gives
  // unexpected EOF, as the table of malformed streams shows.
  EXPECT_EQ(empty.error().Message(), "EOF");
  EXPECT_FALSE(GobToBytes(Bytes{}));
  for (const char* name : {"qelinfo", "edge", "iface", "maps", "geo", "bytes_300", "time_v2"}) {
    Bytes full = testing::ReadFixture(name);
    ASSERT_FALSE(full.empty()) << name;
    for (size_t n = 0; n < full.size(); ++n) {
      Bytes cut(full.begin(), full.begin() + static_cast<ptrdiff_t>(n));
      Decoder dec(cut);
      // Into a record that matches nothing in particular: only the outcome
      // matters, and every strict prefix lacks part of the value message.
      testing::Edge sink;
      Status s = dec.Decode(sink);
      EXPECT_FALSE(s) << name << " cut at " << n;
    }
  }
}

template <class T>
void DecodeMutations(const char* fixture) {
  const Bytes full = testing::ReadFixture(fixture);
  ASSERT_FALSE(full.empty());
  for (size_t i = 0; i < full.size(); ++i) {
    // Zero and 0xFF hit the extremes of counts, lengths and ids; the byte plus one is a near miss.
    // The cast wraps 0xFF to 0.
    for (uint8_t v : {uint8_t{0x00}, uint8_t{0xFF}, uint8_t(full[i] + 1)}) {
      Bytes b = full;
      b[i] = v;
      T out;
      (void)Decoder(b).Decode(out);  // any outcome but a crash
    }
  }
}

TEST(GobBadInputTest, MutatedFixturesNeverCrash) {
  DecodeMutations<testing::Edge>("edge");
  DecodeMutations<testing::WithIfaceLocal>("iface");
  DecodeMutations<testing::Maps>("maps");
  DecodeMutations<testing::GeoWanPayload>("geo");
}

TEST(GobBadInputTest, MalformedStreamsGiveErrors) {
  // Type 65 is written as FF 82 in a value message, which is how the bodies below refer to this
  // description.
  const Bytes pair_desc =
      Describe(65, StructOf("Pair", {{"ID", kTypeString}, {"Count", kTypeInt}}));
  auto value = [](std::string_view hex) { return Message(Hex(hex)); };
  WireType two_forms = SliceOf(kTypeInt);
  two_forms.MapT = WireMap{{"", 0}, kTypeInt, kTypeInt};
  // Some rows need working out. 30 announces 48 bytes where four follow. 7F claims 127 bytes of
  // text. 05 steps to a fifth field of two. F8 00 00 01 and five zero bytes is a length of 2^40.
  // FB 02 00 00 00 00 is 2^33, which halves to type id 2^32, just past 32 bits.
  struct Case {
    std::string what;
    Bytes stream;
    std::string error;  // a part of the message
  } cases[] = {
      {"value of an unknown type", value("FF 90 01 02 61 31 00"), "unknown type id"},
      {"description below 64", Cat({Describe(20, SliceOf(kTypeInt)), value("28 00")}),
       "duplicate type"},
      {"description given twice", Cat({pair_desc, pair_desc}), "duplicate type"},
      {"description with two forms", Describe(65, two_forms), "exactly one form"},
      {"description with no form", Describe(65, WireType{}), "exactly one form"},
      {"extra bytes after a description",
       [&] {
         Bytes d = pair_desc;
         // The length grows with the added byte, so the framing stays right and the surplus lies
         // inside the message. The length is below 127, so it remains one byte.
         d[0] += 1;
         d.push_back(0x07);
         return d;
       }(),
       "extra data in buffer"},
      {"message longer than the body", Cat({pair_desc, Hex("30 FF 82 01 02")}), "unexpected EOF"},
      {"huge message length", Hex("F8 00 00 01 00 00 00 00 00 FF 82"), "invalid message length"},
      {"count wider than 8 bytes", Hex("F7 00 00 00 00 00 00 00 00 00"), "unexpected EOF"},
      {"text longer than its message", Cat({pair_desc, value("FF 82 01 7F 61 00")}),
       "exceeds input size"},
      {"field number out of range", Cat({pair_desc, value("FF 82 05 02 00")}),
       "field numbers out of bounds"},
      {"huge field delta", Cat({pair_desc, value("FF 82 F8 FF FF FF FF FF FF FF FF 00")}),
       "field numbers out of bounds"},
      {"field of an undefined type",
       Cat({Describe(65, StructOf("Pair", {{"ID", kTypeString}, {"X", 99}})),
            value("FF 82 01 01 61 00")}),
       "undefined type 99"},
      {"field without a name",
       Cat({Describe(65, StructOf("Pair", {{"ID", kTypeString}, {"", kTypeInt}})),
            value("FF 82 01 01 61 00")}),
       "empty name"},
      {"only descriptions", pair_desc, "unexpected EOF"},
      {"most negative type id", value("F8 FF FF FF FF FF FF FF FF 00"), "type id out of range"},
      {"type id above 32 bits", value("FB 02 00 00 00 00 00"), "type id out of range"},
  };
  for (const auto& c : cases) {
    Pair out;
    Status s = DecodeInto(c.stream, out);
    ASSERT_FALSE(s) << c.what;
    EXPECT_NE(ErrorText(s).find(c.error), std::string::npos) << c.what << ": " << ErrorText(s);
  }
}

// Counts are not checked up front (interface values may continue in the
// next message): elements are added one by one while bytes remain.
TEST(GobBadInputTest, HugeCountsFailWhenTheInputEnds) {
  // Record 65 {Strs []string, M map[string]int, Skip []string}: list 66, map 67.
  WireType map_type;
  map_type.MapT = WireMap{{"", 0}, kTypeString, kTypeInt};
  const Bytes descs = Cat({Describe(65, StructOf("R", {{"Strs", 66}, {"M", 67}, {"Skip", 66}})),
                           Describe(66, SliceOf(kTypeString)), Describe(67, map_type)});
  // The byte after FF 82 picks the field: 01 is Strs, 02 is M and 03 is Skip, which the local
  // record lacks. Where a small count is used, the data runs out midway: the list says 5 and three
  // empty strings follow; the map says 3 and ends after its second key.
  struct Case {
    std::string what;
    std::string value;
  } cases[] = {
      {"list count 2^63", "FF 82 01 F8 80 00 00 00 00 00 00 00 00"},
      {"list count above the bytes left", "FF 82 01 05 00 00 00"},
      {"map count 2^64-1", "FF 82 02 F8 FF FF FF FF FF FF FF FF 00"},
      {"map count above the bytes left", "FF 82 02 03 01 61 02 00"},
      {"skipped list count 2^62", "FF 82 03 F8 40 00 00 00 00 00 00 00 00"},
  };
  for (const auto& c : cases) {
    rules::Counts out;
    Status s = DecodeInto(Cat({descs, Message(Hex(c.value))}), out);
    ASSERT_FALSE(s) << c.what;
    EXPECT_NE(ErrorText(s).find("length exceeds input size"), std::string::npos) << ErrorText(s);
  }
}

TEST(GobBadInputTest, NonZeroDeltaBeforeASingleValue) {
  // These are the bytes written for abc, except that 01 stands where the 00 before a single value
  // belongs.
  auto out = GobToBytes(Message(Hex("0A 01 03 61 62 63")));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "gob: decode: corrupted data: non-zero delta for singleton");
}

TEST(GobBadInputTest, DeepNestingIsRefused) {
  // 150 list types, each of the next: compiling the skip of field X fails.
  Bytes nested = Describe(65, StructOf("Pair", {{"ID", kTypeString}, {"X", 66}}));
  // Types 66 to 215 are each a list of the next id, and 216 ends the chain with integers.
  for (int32_t id = 66; id < 216; ++id) nested = Cat({nested, Describe(id, SliceOf(id + 1))});
  // The value sets ID alone and holds no X, so the refusal comes from the depth of the types, not
  // of the data.
  nested = Cat({nested, Describe(216, SliceOf(kTypeInt)), Message(Hex("FF 82 01 01 61 00"))});
  Pair pair;
  Status s = DecodeInto(nested, pair);
  ASSERT_FALSE(s);
  EXPECT_NE(ErrorText(s).find("nesting too deep"), std::string::npos) << ErrorText(s);

  // A list type that holds itself, with a value nested 200 deep.
  Bytes self = Cat({Describe(65, StructOf("Pair", {{"ID", kTypeString}, {"X", 66}})),
                    Describe(66, SliceOf(66))});
  Bytes v = Hex("FF 82 01 01 61 01");
  // Here the types are finite and the data is deep: each 01 is a list count of one, whose element
  // is again such a list. The two zero bytes are the innermost empty list and the end of the
  // record.
  for (int i = 0; i < 200; ++i) v.push_back(0x01);
  v.push_back(0x00);
  v.push_back(0x00);
  s = DecodeInto(Cat({self, Message(v)}), pair);
  ASSERT_FALSE(s);
  EXPECT_NE(ErrorText(s).find("nesting too deep"), std::string::npos) << ErrorText(s);

  // A recursive local record decodes while shallow and fails when deep.
  testing::Node root{0, {}};
  testing::Node* at = &root;
  // This makes a chain of 80 nodes. The pointer stays valid because a node's Kids gets no second
  // element, so the vector holding the pointed-to node does not grow again.
  for (int i = 1; i < 80; ++i) {
    at->Kids.push_back({i, {}});
    at = &at->Kids.back();
  }
  auto stream = EncodeGob(root);
  ASSERT_TRUE(stream);
  EXPECT_FALSE(DecodeGob<testing::Node>(*stream));
  // The same stream passes with a larger max_depth, which shows that the refusal was due to the
  // limit and not to the data.
  DecodeLimits roomy;
  roomy.max_depth = 1000;
  testing::Node back;
  ASSERT_TRUE(DecodeInto(*stream, back, roomy));
  EXPECT_EQ(back, root);
}

TEST(GobBadInputTest, LimitsOnSizeAndDescriptions) {
  DecodeLimits tight;
  // The first message in this fixture is the 35-byte description, above the limit of 16, so
  // decoding stops before a type is known.
  tight.max_message = 16;
  Pair pair;
  Status s = DecodeInto(testing::ReadFixture("pair"), pair, tight);
  ASSERT_FALSE(s);
  EXPECT_EQ(ErrorText(s), "gob: invalid message length");
  tight = DecodeLimits{};
  tight.max_types = 1;
  // Both lists are valid, and the second one passes the limit of one before the Pair messages are
  // reached.
  Bytes two = Cat({Describe(65, SliceOf(kTypeInt)), Describe(66, SliceOf(kTypeInt)),
                   testing::ReadFixture("pair")});
  s = DecodeInto(two, pair, tight);
  ASSERT_FALSE(s);
  EXPECT_EQ(ErrorText(s), "gob: too many type descriptions");
}

TEST(GobEncodeTest, AbsentValuesThatCannotBeWritten) {
  std::optional<Pair> none;
  Encoder enc;
  Bytes out;
  Status s = enc.Encode(TypeOf<std::optional<Pair>>(), &none, out);
  ASSERT_FALSE(s);
  EXPECT_TRUE(out.empty());
  // An absent field is simply left out, but list elements have no numbers of their own, so a
  // missing one has no way to be written.
  auto list = EncodeGob(One<std::vector<std::optional<int64_t>>>{{1, std::nullopt}});
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Message(), "gob: encodeArray: nil element");
  // A failed value leaves the encoder able to describe its types later.
  std::optional<Pair> some = Pair{"a1", 3};
  ASSERT_TRUE(enc.Encode(TypeOf<std::optional<Pair>>(), &some, out));
  // The fixture includes the description, so this would differ if the failed call had marked Pair
  // as described.
  EXPECT_EQ(out, testing::ReadFixture("pair"));
}

}  // namespace
}  // namespace qel::encode
