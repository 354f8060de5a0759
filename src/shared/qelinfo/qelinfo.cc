/*
 * Decodes a sensor record and answers role and link questions about it. GobDecoder fills the
 * public fields first and then derives the member map from them, so later edits to Owners or
 * Readers do not reach MemberType, whereas IsLinked looks at Owners directly.
 */
#include "shared/qelinfo/qelinfo.h"

#include <mutex>

#include "shared/encode/decoder.h"

namespace qel::qelinfo {

QelInfo::QelInfo(const QelInfo& other)
    : QelID(other.QelID),
      Name(other.Name),
      Owners(other.Owners),
      Readers(other.Readers),
      Links(other.Links),
      BandwidthTier(other.BandwidthTier),
      BandwidthGroup(other.BandwidthGroup) {
  std::shared_lock lock(other.mu_);
  members_ = other.members_;
}

QelInfo& QelInfo::operator=(const QelInfo& other) {
  if (this == &other) return *this;
  QelID = other.QelID;
  Name = other.Name;
  Owners = other.Owners;
  Readers = other.Readers;
  Links = other.Links;
  BandwidthTier = other.BandwidthTier;
  BandwidthGroup = other.BandwidthGroup;
  // The local copy means the two locks are not held together, so a = b and b = a on two threads
  // cannot end up waiting for each other.
  std::map<std::string, QelMemberType, std::less<>> members;
  {
    std::shared_lock lock(other.mu_);
    members = other.members_;
  }
  std::unique_lock lock(mu_);
  members_ = std::move(members);
  return *this;
}

QelMemberType QelInfo::MemberType(std::string_view user_id) const {
  std::shared_lock lock(mu_);
  // The std::less<> comparator lets find take the string_view without building a std::string.
  auto it = members_.find(user_id);
  return it == members_.end() ? QelMemberType() : it->second;
}

bool QelInfo::IsLinked() const {
  std::shared_lock lock(mu_);
  return !Owners.empty();
}

void QelInfo::buildMemberMap() {
  std::map<std::string, QelMemberType, std::less<>> members;
  for (const auto& id : Owners) members[id] = QelMemberType(kQelMemberOwner);
  for (const auto& id : Readers) members[id] = QelMemberType(kQelMemberReader);
  // Taken only once the new map is complete, so readers wait just for the move.
  std::unique_lock lock(mu_);
  members_ = std::move(members);
}

Expected<std::shared_ptr<QelInfo>> GobDecoder(std::span<const uint8_t> body) {
  auto info = std::make_shared<QelInfo>();
  encode::Decoder dec(body);
  if (auto s = dec.Decode(*info); !s) return Unexpected(s.error());
  info->buildMemberMap();
  return info;
}

}  // namespace qel::qelinfo
