/*
 * Checks how account records are read from and written to gob streams, which roles a decoded
 * record reports, and how its links look in JSON. Several tests compare with FixtureValue, which
 * has to stay equal to the recorded "qelinfo" stream, so the two change together. A second family
 * of record types in the testing namespace registers under the peer's gob names, so a test can
 * encode a stream with a malformed identifier and hand it to GobDecoder. Roles are there only on a
 * record that GobDecoder returned or on a copy of one.
 */
#include "shared/qelinfo/qelinfo.h"

#include <gtest/gtest.h>

#include "foundation/json/decode.h"
#include "foundation/json/encode.h"
#include "shared/encode/gob.h"
#include "shared/gob_records.h"

// A binary-form type whose bytes are one short of a UUID, and the account
// records around it, to send a bad invite identifier.
namespace qel::qelinfo::testing {
struct ShortUUID {};
struct MetadataLike {
  std::optional<ShortUUID> InviteID;
};
struct LinkLike {
  std::string Relationship;
  MetadataLike Metadata;
};
// Declares only some of the members of QelInfo. Gob matches fields by name, so a sender may leave
// out the rest.
struct InfoLike {
  std::string QelID;
  std::vector<std::string> Owners;
  std::vector<LinkLike> Links;
};
}  // namespace qel::qelinfo::testing

// Must stand before the records that hold a ShortUUID, because a specialisation has to be declared
// before its first use would instantiate the general template.
template <>
struct qel::encode::GobType<qel::qelinfo::testing::ShortUUID> {
  static constexpr std::string_view kName = "UUID";
  static constexpr std::string_view kPackage = "uuid";
  static constexpr ExternalForm kForm = ExternalForm::kBinary;
  // Fifteen bytes of value 1. The count comes back in the error text that
  // DecodingErrorsGiveNoRecord expects.
  static Expected<Bytes> Marshal(const qel::qelinfo::testing::ShortUUID&) { return Bytes(15, 1); }
  static Status Unmarshal(qel::qelinfo::testing::ShortUUID&, std::span<const uint8_t>) {
    return Ok();
  }
  // Gob leaves zero values out of the stream, so answering false makes sure the bad identifier is
  // really sent.
  static bool IsZero(const qel::qelinfo::testing::ShortUUID&) { return false; }
};
// The quoted names are what goes into the stream. A field name unknown to the receiving record
// would be skipped, and the bad identifier would then never be examined.
QEL_GOB_RECORD_OF(qel::qelinfo::testing::MetadataLike, "OrganizationDeviceMetadata", "qelinfo",
                  Field<&T::InviteID>("InviteID"))
QEL_GOB_RECORD_OF(qel::qelinfo::testing::LinkLike, "OrganizationDeviceLink", "qelinfo",
                  Field<&T::Relationship>("Relationship"), Field<&T::Metadata>("Metadata"))
QEL_GOB_RECORD_OF(qel::qelinfo::testing::InfoLike, "QelInfo", "qelinfo", Field<&T::QelID>("QelID"),
                  Field<&T::Owners>("Owners"), Field<&T::Links>("Links"))

namespace qel::qelinfo {
namespace {

using encode::testing::ReadFixture;

// Prints in byte order as 018f3c2a-7b10-7cde-9a01-23456789abcd, the text LinksInJson expects.
events::UUID InviteUUID() {
  events::UUID id;
  id.bytes = {0x01, 0x8f, 0x3c, 0x2a, 0x7b, 0x10, 0x7c, 0xde,
              0x9a, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd};
  return id;
}

// The value of the generator's "qelinfo" fixture.
QelInfo FixtureValue() {
  QelInfo info;
  info.QelID = "qel-7f3a";
  info.Name = "Kitchen sensor";
  info.Owners = {"user-1", "user-2"};
  // user-2 is an owner too, which is the overlap MemberRoles needs.
  info.Readers = {"user-2", "user-3"};
  OrganizationDeviceLink member;
  member.Relationship = "member";
  member.ExpirationTS = qeltime::Time::FromUnix(1748781045, 123456789);
  member.Metadata.InviteID = InviteUUID();
  member.Organization = {"org-1", "Acme", "https://example.com/a.png", "pro", "eu"};
  member.Invite = DeviceLinkOrganizationInvite{"inv-1", "Welcome", "Join us", std::nullopt};
  // The guest sets no expiration, invite identifier or invite, so the absent form of each optional
  // is covered beside the full one.
  OrganizationDeviceLink guest;
  guest.Relationship = "guest";
  guest.Organization.OrganizationID = "org-2";
  guest.Organization.Name = "Beta";
  info.Links = {member, guest};
  info.BandwidthTier = "community";
  info.BandwidthGroup = "default";
  return info;
}

TEST(QelInfoTest, DecodesThePeersStream) {
  auto info = GobDecoder(ReadFixture("qelinfo"));
  ASSERT_TRUE(info) << info.error().Message();
  const QelInfo want = FixtureValue();
  EXPECT_EQ((*info)->QelID, want.QelID);
  EXPECT_EQ((*info)->Name, want.Name);
  EXPECT_EQ((*info)->Owners, want.Owners);
  EXPECT_EQ((*info)->Readers, want.Readers);
  EXPECT_EQ((*info)->BandwidthTier, "community");
  EXPECT_EQ((*info)->BandwidthGroup, "default");
  ASSERT_EQ((*info)->Links.size(), 2u);
  EXPECT_EQ((*info)->Links, want.Links);
  const auto& exp = *(*info)->Links[0].ExpirationTS;
  EXPECT_TRUE(exp.IsUTC());
  EXPECT_EQ(exp.Nanosecond(), 123456789);
  EXPECT_FALSE((*info)->Links[1].ExpirationTS.has_value());
  EXPECT_FALSE((*info)->Links[1].Metadata.InviteID.has_value());
  EXPECT_FALSE((*info)->Links[1].Invite.has_value());
}

TEST(QelInfoTest, EncoderMatchesThePeerByteForByte) {
  // Stricter than a round trip: type descriptors, type numbers and field order must agree with the
  // peer's encoder, not just the values.
  auto ours = encode::EncodeGob(FixtureValue());
  ASSERT_TRUE(ours) << ours.error().Message();
  encode::testing::WriteOut("qelinfo", *ours);
  EXPECT_EQ(*ours, ReadFixture("qelinfo"));
}

TEST(QelInfoTest, MemberRoles) {
  auto info = GobDecoder(ReadFixture("qelinfo"));
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)->MemberType("user-1"), "owner");
  EXPECT_EQ((*info)->MemberType("user-2"), "reader");  // listed in both: reader wins
  EXPECT_EQ((*info)->MemberType("user-3"), "reader");
  EXPECT_EQ((*info)->MemberType("nobody"), "");
  EXPECT_TRUE((*info)->IsLinked());

  // A copy keeps the roles; a record built by hand has none.
  QelInfo copy = **info;
  EXPECT_EQ(copy.MemberType("user-1"), "owner");
  QelInfo by_hand = FixtureValue();
  // Owners does contain user-1 here, so MemberType is not searching the lists at call time. Code
  // that fills a QelInfo itself cannot rely on roles, while IsLinked below works without decoding.
  EXPECT_EQ(by_hand.MemberType("user-1"), "");
  EXPECT_TRUE(by_hand.IsLinked());
}

TEST(QelInfoTest, ReadersAndLinksWithoutOwnersAreNotLinked) {
  QelInfo value = FixtureValue();
  // Readers and both links stay, so the change in IsLinked comes from the empty owner list alone.
  value.Owners.clear();
  auto info = GobDecoder(*encode::EncodeGob(value));
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_FALSE((*info)->IsLinked());
  EXPECT_EQ((*info)->MemberType("user-2"), "reader");
  EXPECT_EQ((*info)->MemberType("user-1"), "");
}

TEST(QelInfoTest, NewerRecordWithExtraFieldsDecodes) {
  // Extra map, nested record, flag and interface fields are dropped.
  auto info = GobDecoder(ReadFixture("qelinfo_extra"));
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ((*info)->QelID, "qel-new");
  EXPECT_EQ((*info)->MemberType("o"), "owner");
  EXPECT_EQ((*info)->MemberType("r"), "reader");
}

TEST(QelInfoTest, DecodingErrorsGiveNoRecord) {
  auto nomatch = GobDecoder(ReadFixture("nomatch"));
  ASSERT_FALSE(nomatch);
  EXPECT_EQ(nomatch.error().Message(),
            "gob: type mismatch: no fields matched compiling decoder for QelInfo");
  // An empty stream fails, and so does one that lacks just its last byte; neither gives a partly
  // filled record.
  EXPECT_FALSE(GobDecoder({}));
  encode::Bytes cut = ReadFixture("qelinfo");
  cut.pop_back();
  EXPECT_FALSE(GobDecoder(cut));

  testing::InfoLike bad;
  bad.QelID = "q";
  bad.Owners = {"o"};
  bad.Links = {{"member", {testing::ShortUUID{}}}};
  auto stream = encode::EncodeGob(bad);
  // Encoding does not check the length, so the failure expected below is the decoder's.
  ASSERT_TRUE(stream);
  auto info = GobDecoder(*stream);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().Message(), "invalid UUID (got 15 bytes)");
}

TEST(QelInfoTest, LinksInJson) {
  const QelInfo value = FixtureValue();
  auto member = json::Marshal(value.Links[0]);
  ASSERT_TRUE(member);
  EXPECT_EQ(*member, R"({"relationship":"member","expiration_ts":1748781045123,)"
                     R"("metadata":{"invite_id":"018f3c2a-7b10-7cde-9a01-23456789abcd"},)"
                     R"("organization":{"organization_id":"org-1","name":"Acme",)"
                     R"("icon_image_url":"https://example.com/a.png","bandwidth_tier":"pro",)"
                     R"("bandwidth_group":"eu"},"invite":{"id":"inv-1","name":"Welcome",)"
                     R"("description":"Join us"}})");
  auto guest = json::Marshal(value.Links[1]);
  ASSERT_TRUE(guest);
  // Absent optionals lose their key, but an empty metadata object stays. Empty bandwidth strings
  // are written while an empty icon URL is left out.
  EXPECT_EQ(*guest,
            R"({"relationship":"guest","metadata":{},"organization":{"organization_id":"org-2",)"
            R"("name":"Beta","bandwidth_tier":"","bandwidth_group":""}})");

  // Read back, the time keeps its milliseconds.
  OrganizationDeviceLink back;
  // The parts are compared one by one because the whole link cannot match: JSON holds
  // 1748781045123 ms, so the last 456789 ns of the original expiration are gone.
  ASSERT_TRUE(json::Unmarshal(*member, back));
  ASSERT_TRUE(back.ExpirationTS.has_value());
  EXPECT_EQ(back.ExpirationTS->UnixMilli(), 1748781045123);
  EXPECT_EQ(back.Metadata, value.Links[0].Metadata);
  EXPECT_EQ(back.Organization, value.Links[0].Organization);
  EXPECT_EQ(back.Invite, value.Links[0].Invite);
}

}  // namespace
}  // namespace qel::qelinfo
