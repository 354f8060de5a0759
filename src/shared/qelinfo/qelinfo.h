// QelInfo: the sensor's identity and account links as the cloud reports them,
// read from the binary value stream, with the member roles derived from it.
//
// A decoded record is shared read-only between tasks and replaced as a
// whole; its exported fields are not guarded. MemberType and IsLinked may
// be called from any thread; they take the record's read lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "foundation/errors/error.h"
#include "foundation/events/event.h"
#include "foundation/json/fields.h"
#include "foundation/qeltime/time.h"
#include "shared/encode/record_fields.h"
#include "shared/encode/time_binary.h"
#include "shared/encode/type_info.h"
#include "shared/encode/uuid_binary.h"

namespace qel::qelinfo {

// A user's role on the sensor: "owner" or "reader".
using QelMemberType = std::string;
inline constexpr std::string_view kQelMemberOwner = "owner";
inline constexpr std::string_view kQelMemberReader = "reader";

// The speed-test tier of an account.
using BandwidthTierType = std::string;

struct OrganizationDeviceMetadata {
  // The invite behind the link; in JSON the UUID's canonical text.
  std::optional<events::UUID> InviteID;

  friend bool operator==(const OrganizationDeviceMetadata&,
                         const OrganizationDeviceMetadata&) = default;
  static constexpr std::string_view kTypeName = "qelinfo.OrganizationDeviceMetadata";
  // One table for both forms: stream name, JSON key, JSON flags.
  static constexpr auto kFields = std::tuple{
      encode::RecordField<&OrganizationDeviceMetadata::InviteID>("InviteID", "invite_id",
                                                                 json::kOmitEmpty),
  };
  static constexpr auto kJsonFields = encode::JsonFieldsOf(kFields);
};

struct DeviceLinkOrganization {
  std::string OrganizationID;
  std::string Name;
  std::optional<std::string> IconImageURL;
  BandwidthTierType BandwidthTier;
  std::string BandwidthGroup;

  friend bool operator==(const DeviceLinkOrganization&, const DeviceLinkOrganization&) = default;
  static constexpr std::string_view kTypeName = "qelinfo.DeviceLinkOrganization";
  // One table for both forms: stream name, JSON key, JSON flags.
  static constexpr auto kFields = std::tuple{
      encode::RecordField<&DeviceLinkOrganization::OrganizationID>("OrganizationID",
                                                                   "organization_id"),
      encode::RecordField<&DeviceLinkOrganization::Name>("Name", "name"),
      encode::RecordField<&DeviceLinkOrganization::IconImageURL>("IconImageURL", "icon_image_url",
                                                                 json::kOmitEmpty),
      encode::RecordField<&DeviceLinkOrganization::BandwidthTier>("BandwidthTier",
                                                                  "bandwidth_tier"),
      encode::RecordField<&DeviceLinkOrganization::BandwidthGroup>("BandwidthGroup",
                                                                   "bandwidth_group"),
  };
  static constexpr auto kJsonFields = encode::JsonFieldsOf(kFields);
};

struct DeviceLinkOrganizationInvite {
  std::string ID;
  std::string Name;
  std::string Description;
  std::optional<std::string> IconImageURL;

  friend bool operator==(const DeviceLinkOrganizationInvite&,
                         const DeviceLinkOrganizationInvite&) = default;
  static constexpr std::string_view kTypeName = "qelinfo.DeviceLinkOrganizationInvite";
  // One table for both forms: stream name, JSON key, JSON flags.
  static constexpr auto kFields = std::tuple{
      encode::RecordField<&DeviceLinkOrganizationInvite::ID>("ID", "id"),
      encode::RecordField<&DeviceLinkOrganizationInvite::Name>("Name", "name"),
      encode::RecordField<&DeviceLinkOrganizationInvite::Description>("Description", "description",
                                                                      json::kOmitEmpty),
      encode::RecordField<&DeviceLinkOrganizationInvite::IconImageURL>(
          "IconImageURL", "icon_image_url", json::kOmitEmpty),
  };
  static constexpr auto kJsonFields = encode::JsonFieldsOf(kFields);
};

struct OrganizationDeviceLink {
  // The kind of link.
  std::string Relationship;
  // When the link expires; in JSON Unix milliseconds.
  std::optional<qeltime::Time> ExpirationTS;
  OrganizationDeviceMetadata Metadata;
  DeviceLinkOrganization Organization;
  std::optional<DeviceLinkOrganizationInvite> Invite;

  friend bool operator==(const OrganizationDeviceLink&, const OrganizationDeviceLink&) = default;
  static constexpr std::string_view kTypeName = "qelinfo.OrganizationDeviceLink";
  // One table for both forms: stream name, JSON key, JSON flags.
  static constexpr auto kFields = std::tuple{
      encode::RecordField<&OrganizationDeviceLink::Relationship>("Relationship", "relationship"),
      encode::RecordField<&OrganizationDeviceLink::ExpirationTS>("ExpirationTS", "expiration_ts",
                                                                 json::kOmitEmpty),
      encode::RecordField<&OrganizationDeviceLink::Metadata>("Metadata", "metadata"),
      encode::RecordField<&OrganizationDeviceLink::Organization>("Organization", "organization"),
      encode::RecordField<&OrganizationDeviceLink::Invite>("Invite", "invite", json::kOmitEmpty),
  };
  static constexpr auto kJsonFields = encode::JsonFieldsOf(kFields);
};

class QelInfo {
 public:
  // The sensor's identifier.
  std::string QelID;
  // The sensor's name.
  std::string Name;
  // Identifiers of the users with the owner role.
  std::vector<std::string> Owners;
  // Identifiers of the users with the reader role.
  std::vector<std::string> Readers;
  // The sensor's links to organisations.
  std::vector<OrganizationDeviceLink> Links;
  // Speed-test tier and group of the account.
  BandwidthTierType BandwidthTier;
  std::string BandwidthGroup;

  QelInfo() = default;
  // Copies the fields and the member map (read under `other`'s lock).
  QelInfo(const QelInfo& other);
  QelInfo& operator=(const QelInfo& other);

  // The role of `user_id`: "owner", "reader", or "" when the user is unknown
  // or the member map was never built (a record that did not come through
  // GobDecoder). Takes the read lock.
  QelMemberType MemberType(std::string_view user_id) const;

  // Whether Owners holds at least one entry; readers and organisation links
  // do not count. Takes the read lock.
  bool IsLinked() const;

  static constexpr std::string_view kTypeName = "qelinfo.QelInfo";
  // One table for both forms: stream name, JSON key, JSON flags.
  static constexpr auto kFields = std::tuple{
      encode::RecordField<&QelInfo::QelID>("QelID", "qel_id"),
      encode::RecordField<&QelInfo::Name>("Name", "name"),
      encode::RecordField<&QelInfo::Owners>("Owners", "owners", json::kNullIfEmpty),
      encode::RecordField<&QelInfo::Readers>("Readers", "readers", json::kNullIfEmpty),
      encode::RecordField<&QelInfo::Links>("Links", "links", json::kOmitEmpty),
      encode::RecordField<&QelInfo::BandwidthTier>("BandwidthTier", "bandwidth_tier"),
      encode::RecordField<&QelInfo::BandwidthGroup>("BandwidthGroup", "bandwidth_group"),
  };
  static constexpr auto kJsonFields = encode::JsonFieldsOf(kFields);

 private:
  friend Expected<std::shared_ptr<QelInfo>> GobDecoder(std::span<const uint8_t> body);

  // Replaces the member map under the write lock: every owner maps to
  // "owner", then every reader to "reader", so a user in both lists reads
  // as "reader".
  void buildMemberMap();

  mutable std::shared_mutex mu_;
  std::map<std::string, QelMemberType, std::less<>> members_;
};

// Decodes a QelInfo from the binary value stream and builds its member map.
// A decoding error is returned unchanged, with no record. Any thread.
Expected<std::shared_ptr<QelInfo>> GobDecoder(std::span<const uint8_t> body);

}  // namespace qel::qelinfo

// The records as they travel in the binary value stream.
template <>
struct qel::encode::GobType<qel::qelinfo::OrganizationDeviceMetadata> {
  using T = qel::qelinfo::OrganizationDeviceMetadata;
  static constexpr std::string_view kName = "OrganizationDeviceMetadata";
  static constexpr std::string_view kPackage = "qelinfo";
  static std::vector<FieldInfo> Fields() { return StreamFieldsOf(T::kFields); }
};
template <>
struct qel::encode::GobType<qel::qelinfo::DeviceLinkOrganization> {
  using T = qel::qelinfo::DeviceLinkOrganization;
  static constexpr std::string_view kName = "DeviceLinkOrganization";
  static constexpr std::string_view kPackage = "qelinfo";
  static std::vector<FieldInfo> Fields() { return StreamFieldsOf(T::kFields); }
};
template <>
struct qel::encode::GobType<qel::qelinfo::DeviceLinkOrganizationInvite> {
  using T = qel::qelinfo::DeviceLinkOrganizationInvite;
  static constexpr std::string_view kName = "DeviceLinkOrganizationInvite";
  static constexpr std::string_view kPackage = "qelinfo";
  static std::vector<FieldInfo> Fields() { return StreamFieldsOf(T::kFields); }
};
template <>
struct qel::encode::GobType<qel::qelinfo::OrganizationDeviceLink> {
  using T = qel::qelinfo::OrganizationDeviceLink;
  static constexpr std::string_view kName = "OrganizationDeviceLink";
  static constexpr std::string_view kPackage = "qelinfo";
  static std::vector<FieldInfo> Fields() { return StreamFieldsOf(T::kFields); }
};
template <>
struct qel::encode::GobType<qel::qelinfo::QelInfo> {
  using T = qel::qelinfo::QelInfo;
  static constexpr std::string_view kName = "QelInfo";
  static constexpr std::string_view kPackage = "qelinfo";
  static std::vector<FieldInfo> Fields() { return StreamFieldsOf(T::kFields); }
};
