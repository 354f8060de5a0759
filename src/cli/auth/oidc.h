// The identity service's standard endpoints, one function per exchange:
// OpenID Connect discovery, the device authorization request (RFC 8628),
// the token endpoint (device code and refresh grants, RFC 6749), token
// introspection (RFC 7662) and revocation (RFC 7009). Pure request/answer
// steps over an HTTP client; the login flow and its texts are in account.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "foundation/errors/error.h"
#include "foundation/json/fields.h"
#include "foundation/runtime/context.h"
#include "net/http/client.h"

namespace qel::auth {

struct DiscoveryDoc {
  std::string DeviceAuthorizationEndpoint;
  std::string TokenEndpoint;
  std::string RevocationEndpoint;
  std::string IntrospectionEndpoint;
  static constexpr auto kJsonFields = std::tuple{
      json::Field("device_authorization_endpoint", &DiscoveryDoc::DeviceAuthorizationEndpoint),
      json::Field("token_endpoint", &DiscoveryDoc::TokenEndpoint),
      json::Field("revocation_endpoint", &DiscoveryDoc::RevocationEndpoint),
      json::Field("introspection_endpoint", &DiscoveryDoc::IntrospectionEndpoint),
  };
};

// The discovery URL of an issuer: one trailing "/" removed, then
// "/.well-known/openid-configuration".
std::string DiscoveryURL(std::string_view issuer);

// GETs the discovery document with a 10 s limit. Fails with "failed to fetch
// discovery document: %w", "discovery request failed: <status>", "failed to
// decode discovery document: %w" or "discovery document is missing
// device_authorization_endpoint or token_endpoint".
Expected<DiscoveryDoc> Discover(const runtime::Context& ctx, http::Client& client,
                                std::string_view issuer);

// The answer to a device authorization request.
struct DeviceAuthResponse {
  std::string DeviceCode;
  std::string UserCode;
  std::string VerificationURI;
  std::string VerificationURIComplete;
  int64_t ExpiresIn = 0;  // seconds; 0 when not given
  int64_t Interval = 0;   // seconds; 0 when not given
  static constexpr auto kJsonFields = std::tuple{
      json::Field("device_code", &DeviceAuthResponse::DeviceCode),
      json::Field("user_code", &DeviceAuthResponse::UserCode),
      json::Field("verification_uri", &DeviceAuthResponse::VerificationURI),
      json::Field("verification_uri_complete", &DeviceAuthResponse::VerificationURIComplete),
      json::Field("expires_in", &DeviceAuthResponse::ExpiresIn),
      json::Field("interval", &DeviceAuthResponse::Interval),
  };
};

// A successful token answer.
struct TokenResponse {
  std::string AccessToken;
  std::string TokenType;
  std::string RefreshToken;
  std::string IDToken;
  int64_t ExpiresIn = 0;
  static constexpr auto kJsonFields = std::tuple{
      json::Field("access_token", &TokenResponse::AccessToken),
      json::Field("token_type", &TokenResponse::TokenType),
      json::Field("refresh_token", &TokenResponse::RefreshToken),
      json::Field("id_token", &TokenResponse::IDToken),
      json::Field("expires_in", &TokenResponse::ExpiresIn),
  };
};

// An error answer of the token or device authorization endpoint:
// `oauth2: "<code>" "<description>"`, or without a code
// "oauth2: cannot fetch token: <status>\nResponse: <body>".
class TokenError final : public ErrorImpl {
 public:
  TokenError(std::string code, std::string description, std::string status, std::string body);
  std::string Message() const override;
  std::string TypeName() const override { return "*oauth2.RetrieveError"; }
  const std::string& code() const { return code_; }
  const std::string& description() const { return description_; }
  const std::string& status() const { return status_; }

 private:
  std::string code_, description_, status_, body_;
};

// Sends a form to `endpoint` and reads a JSON answer into `out`; an answer
// other than 2xx, or one naming an "error", becomes a TokenError.
Status PostTokenForm(const runtime::Context& ctx, http::Client& client, const std::string& endpoint,
                     const std::vector<std::pair<std::string, std::string>>& form,
                     std::chrono::milliseconds timeout, DeviceAuthResponse* device,
                     TokenResponse* token);

// POSTs "token", "token_type_hint" and "client_id" with a 10 s limit; the
// answer's "active" and "exp". Fails with "no introspection_endpoint in
// discovery document", "introspection request failed: %w" (transport) or
// "introspection request failed: <status>", "failed to decode
// introspection response: %w".
struct Introspection {
  bool Active = false;
  int64_t Exp = 0;
  static constexpr auto kJsonFields = std::tuple{
      json::Field("active", &Introspection::Active),
      json::Field("exp", &Introspection::Exp),
  };
};
Expected<Introspection> Introspect(const runtime::Context& ctx, http::Client& client,
                                   const std::string& endpoint, const std::string& client_id,
                                   const std::string& token, const std::string& token_type_hint);

// POSTs "token" and "client_id"; the answer is read and dropped whatever
// its status. Nothing is sent when the endpoint or the token is empty.
Status Revoke(const runtime::Context& ctx, http::Client& client, const std::string& endpoint,
              const std::string& client_id, const std::string& token);

// application/x-www-form-urlencoded text of `form`.
std::string EncodeForm(const std::vector<std::pair<std::string, std::string>>& form);

}  // namespace qel::auth
