// The helpers beside the stream: the time and UUID binary forms, and the
// certificate and key parsers.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "shared/encode/certs.h"
#include "shared/encode/time_binary.h"
#include "shared/encode/uuid_binary.h"
#include "shared/gob_records.h"

namespace qel::encode {
namespace {

using testing::Hex;

// ---- time and UUID binary forms ----

TEST(GobTimeTest, BinaryForm) {
  // The form is a version byte, 8 bytes of seconds counted from year 1, 4 of nanoseconds and 2 of
  // zone offset in minutes, where FF FF (-1) marks UTC. Offset 7200 s is 120 minutes, 00 78.
  // Offset -3630 s is -60 minutes, FF C4, and -30 s, E2, which needs version 2 and a sixteenth
  // byte.
  struct Case {
    qeltime::Time t;
    std::string hex;
  } cases[] = {
      {qeltime::Time(), "01 00 00 00 00 00 00 00 00 00 00 00 00 FF FF"},
      {qeltime::Time::FromUnix(0, 1), "01 00 00 00 0E 77 91 F7 00 00 00 00 01 FF FF"},
      {qeltime::Time::FromUnixInZone(0, 0, 7200, false),
       "01 00 00 00 0E 77 91 F7 00 00 00 00 00 00 78"},
      {qeltime::Time::FromUnixInZone(0, 0, -3630, false),
       "02 00 00 00 0E 77 91 F7 00 00 00 00 00 FF C4 E2"},
  };
  for (const auto& c : cases) {
    auto b = MarshalTimeBinary(c.t);
    ASSERT_TRUE(b) << c.hex;
    EXPECT_EQ(*b, Hex(c.hex));
    auto back = UnmarshalTimeBinary(*b);
    ASSERT_TRUE(back) << c.hex;
    EXPECT_EQ(*back, c.t);
    EXPECT_EQ(back->IsUTC(), c.t.IsUTC());
    EXPECT_EQ(back->ZoneOffsetSeconds(), c.t.ZoneOffsetSeconds());
  }
  // An offset of -60 s is -1 minute, the very value that marks UTC, so it cannot be written.
  EXPECT_FALSE(MarshalTimeBinary(qeltime::Time::FromUnixInZone(0, 0, -60, false)));
  // Length is tied to version: 16 bytes are wrong for version 1 and 15 for version 2. In the last
  // row 3B 9A CA 00 is 1,000,000,000, one more than the largest valid nanosecond count.
  struct Bad {
    std::string hex;
    std::string error;
  } bad[] = {
      {"", "Time.UnmarshalBinary: no data"},
      {"03 00 00 00 00 00 00 00 00 00 00 00 00 FF FF", "Time.UnmarshalBinary: unsupported version"},
      {"01 00 00 00 00 00 00 00 00 00 00 00 00 FF FF 00", "Time.UnmarshalBinary: invalid length"},
      {"02 00 00 00 00 00 00 00 00 00 00 00 00 FF FF", "Time.UnmarshalBinary: invalid length"},
      {"01 00 00 00 00 00 00 00 00 3B 9A CA 00 FF FF", "Time.UnmarshalBinary: invalid nanoseconds"},
  };
  for (const auto& c : bad) {
    auto t = UnmarshalTimeBinary(Hex(c.hex));
    ASSERT_FALSE(t) << c.hex;
    EXPECT_EQ(t.error().Message(), c.error);
  }
}

TEST(GobTimeTest, UuidMustHaveSixteenBytes) {
  events::UUID id;
  EXPECT_TRUE(GobType<events::UUID>::Unmarshal(id, Bytes(16, 7)));
  EXPECT_EQ(id.bytes[15], 7);
  auto s = GobType<events::UUID>::Unmarshal(id, Bytes(15, 7));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "invalid UUID (got 15 bytes)");
}

// ---- certificate and key helpers ----

std::string ReadText(const std::string& name) {
  // Binary mode keeps the DER bytes unchanged. A file that cannot be opened yields an empty string
  // instead of an error.
  std::ifstream in(std::string(QEL_SOURCE_DIR) + "/tests/shared/fixtures/certs/" + name,
                   std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(GobCertsTest, BytesToCertTakesTheFirstPemBlockOfAnyLabel) {
  const std::string pem = ReadText("cert.pem");
  ASSERT_FALSE(pem.empty());
  EXPECT_TRUE(BytesToCert(pem));
  std::string relabelled = pem;
  // Both the BEGIN and END labels are changed, so they still match. The loop ends because the new
  // label does not contain CERTIFICATE; 11 is the length of that word.
  for (auto pos = relabelled.find("CERTIFICATE"); pos != std::string::npos;
       pos = relabelled.find("CERTIFICATE")) {
    relabelled.replace(pos, 11, "DEVICE THING");
  }
  EXPECT_TRUE(BytesToCert("leading text\n" + relabelled));

  auto none = BytesToCert("no pem here");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "failed to decode PEM block containing certificate");
  // AAAA is valid base64 for three zero bytes, so the PEM step succeeds and the failure comes from
  // parsing the certificate.
  auto garbage = BytesToCert("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().Message().rfind("x509: ", 0), 0u) << garbage.error().Message();
}

TEST(GobCertsTest, UnmarshalDERPrivKeyAcceptsOnlyEcKeys) {
  auto ec = UnmarshalDERPrivKey(AsBytes(ReadText("key_p256.der")));
  EXPECT_TRUE(ec) << (ec ? "" : ec.error().Message());
  // The secp256k1 key is an elliptic curve key too, so its refusal shows that the curve matters as
  // well as the algorithm.
  for (const char* name : {"key_rsa.der", "key_ed25519.der", "key_secp256k1.der"}) {
    auto k = UnmarshalDERPrivKey(AsBytes(ReadText(name)));
    ASSERT_FALSE(k) << name;
    EXPECT_EQ(k.error().Message(), "failed to parse PKCS8 private key");
  }
  auto junk = UnmarshalDERPrivKey(AsBytes("not a key"));
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().Message(), "failed to parse PKCS8 private key");
}

}  // namespace
}  // namespace qel::encode
