// The cloud's replies to the account operations, in the forms they travel:
// the binary value stream (WebAuthResponse) or JSON (DeviceTokenResponse).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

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

}  // namespace qel::qelcloud

template <>
struct qel::encode::GobType<qel::qelcloud::WebAuthResponse> {
  static constexpr std::string_view kName = "WebAuthResponse";
  static constexpr std::string_view kPackage = "qelcloud";
  static std::vector<FieldInfo> Fields() {
    return StreamFieldsOf(qel::qelcloud::WebAuthResponse::kFields);
  }
};
