// ES256 JSON Web Tokens as the sensor API receives them: the compact form
// (header.payload.signature, each unpadded base64url), the header's "alg",
// the signature (JOSE form: r and s, 32 bytes each, over the first two parts
// with SHA-256), and the standard claim checks (issuer, audience, "exp",
// "nbf").
//
// Pure functions over the token text; any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/errors/error.h"
#include "foundation/runtime/clock.h"
#include "foundation/value/value.h"

struct evp_pkey_st;

namespace qel::sensorapi::jwt {

// A P-256 public key for verifying tokens. Immutable; share it.
class VerifyKey {
 public:
  // Parses a PEM "PUBLIC KEY" block; fails with "invalid key: ..." when the
  // text holds no P-256 public key.
  static Expected<std::shared_ptr<const VerifyKey>> FromPem(std::string_view pem);
  ~VerifyKey();
  VerifyKey(const VerifyKey&) = delete;
  VerifyKey& operator=(const VerifyKey&) = delete;
  evp_pkey_st* Native() const { return key_; }

 private:
  explicit VerifyKey(evp_pkey_st* key) : key_(key) {}
  evp_pkey_st* key_;
};

// Unpadded URL-safe base64 (RFC 4648 section 5) as a strict decoder reads
// it: padding, the standard alphabet's '+' and '/', and a length that leaves
// one odd character are refused ("illegal base64 data at input byte N").
Expected<std::string> DecodeBase64Url(std::string_view text);

// The token's "alg": the header of a token of exactly three dot-separated
// parts, decoded and read as a JSON object, when its "alg" is a text; the
// empty text in every other case.
std::string SigningMethod(std::string_view token);

struct Expectations {
  std::string issuer;                   // "iss" must equal it
  std::optional<std::string> audience;  // "aud" (text or list) must include it
  runtime::WallTime now;                // for "exp" and "nbf"
};

// Verifies `token` as ES256 with `key`, then its claims, and returns them (a
// JSON object). Fails with "token is malformed: ...", "token is
// unverifiable: ...", "token signature is invalid: ...", or "token has
// invalid claims: token is expired" / "token is not valid yet" / "token has
// invalid issuer" / "token has invalid audience". A token without "exp" or
// "nbf" passes the time checks.
Expected<Value> Verify(std::string_view token, const VerifyKey& key, const Expectations& want);

}  // namespace qel::sensorapi::jwt
