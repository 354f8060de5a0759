// The cloud's replies to the account operations, in the forms they travel:
// the binary value stream (WebAuthResponse) or JSON (DeviceTokenResponse).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "foundation/qeltime/time.h"
#include "shared/encode/gob.h"
#include "shared/encode/record_fields.h"

namespace qel::qelcloud {

// Where the user's browser goes to link the sensor.
struct WebAuthResponse {
  std::string URL;
  int64_t Expiration = 0;  // Unix seconds
  std::string QRCode;      // drawn as text lines; may be empty

  static constexpr auto kFields = std::tuple{
      encode::RecordField<&WebAuthResponse::URL>("URL", "url"),
      encode::RecordField<&WebAuthResponse::Expiration>("Expiration", "expiration"),
      encode::RecordField<&WebAuthResponse::QRCode>("QRCode", "qr_code"),
  };
  static constexpr auto kJsonFields = encode::JsonFieldsOf(kFields);
};

// A device link token, returned to the sensor API's caller unchanged.
struct DeviceTokenResponse {
  std::string Token;
  int64_t Expiration = 0;

  static constexpr auto kJsonFields = std::tuple{
      json::Field("token", &DeviceTokenResponse::Token),
      json::Field("expiration", &DeviceTokenResponse::Expiration),
  };
};

// An organisation's invitation of a guest sensor.
struct OrganizationGuestInvite {
  std::string ID;
  std::string OrganizationID;
  std::string ConfigurationID;
  std::string Name;
  std::string InviteCode;
  std::optional<qeltime::Time> ExpirationTs;  // null when absent
  int64_t DurationMinutes = 0;
  int64_t MaxUses = 0;
  int64_t Accepted = 0;
  std::string NamePrefix;
  std::string Description;
  bool Active = false;
  qeltime::Time CreatedTs;
  qeltime::Time UpdatedTs;
  std::string IconImageURL;

  using I = OrganizationGuestInvite;
  static constexpr auto kJsonFields = std::tuple{
      json::Field("id", &I::ID),
      json::Field("organization_id", &I::OrganizationID),
      json::Field("configuration_id", &I::ConfigurationID),
      json::Field("name", &I::Name),
      json::Field("invite_code", &I::InviteCode),
      json::Field("expiration_ts", &I::ExpirationTs),
      json::Field("duration_minutes", &I::DurationMinutes),
      json::Field("max_uses", &I::MaxUses),
      json::Field("accepted", &I::Accepted),
      json::Field("name_prefix", &I::NamePrefix),
      json::Field("description", &I::Description),
      json::Field("active", &I::Active),
      json::Field("created_ts", &I::CreatedTs),
      json::Field("updated_ts", &I::UpdatedTs),
      json::Field("icon_image_url", &I::IconImageURL),
  };
};

}  // namespace qel::qelcloud

template <>
struct qel::encode::GobType<qel::qelcloud::WebAuthResponse> {
  static constexpr std::string_view kName = "WebAuthResponse";
  static constexpr std::string_view kPackage = "qelcloud";
  static std::vector<FieldInfo> Fields() {
    return StreamFieldsOf(qel::qelcloud::WebAuthResponse::kFields);
  }
};
