// Fuzz target: the sensor API's bearer-token reader on arbitrary bytes. The
// signing method, the base64url decoder and the whole verification must
// answer or fail with an error, never crash or hang; only an ES256 token can
// verify, and a decoded part has the size its text implies.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sensor/sensorapi/jwt.h"

namespace fuzz {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// The program's built-in verification key (keys/jwt_verify_key.pem), so that
// seeds signed with the tests' key reach the claim checks.
constexpr char kKeyPem[] = R"(-----BEGIN PUBLIC KEY-----
MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEE+QUzlJAdyHwtMKEAegGJJqN1nBX
i3uazvCQA3RVRT8e/UFMD9zOmyMdlp7Upjo9QjK2ODYNDCwMmMYimd6QJg==
-----END PUBLIC KEY-----
)";

}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qel::sensorapi;
  static const auto key = jwt::VerifyKey::FromPem(fuzz::kKeyPem);
  fuzz::Check(key.has_value());
  const std::string_view token(reinterpret_cast<const char*>(data), size);

  std::string method = jwt::SigningMethod(token);
  size_t start = 0;
  while (start <= token.size()) {
    size_t dot = token.find('.', start);
    std::string_view part = token.substr(start, dot == std::string_view::npos ? token.npos : dot - start);
    auto decoded = jwt::DecodeBase64Url(part);
    if (decoded) fuzz::Check(decoded->size() == part.size() * 6 / 8);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // 2024-01-01, as the tests' manual clock starts.
  jwt::Expectations want{.issuer = "https://id.qel.dev/oidc",
                         .audience = std::nullopt,
                         .now = qel::runtime::WallTime(std::chrono::seconds(1704067200))};
  auto claims = jwt::Verify(token, **key, want);
  if (claims) {
    fuzz::Check(method == "ES256");
    fuzz::Check(claims->IsObject());
  }
  return 0;
}
