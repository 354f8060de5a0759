// Authentication of sensor API requests: per route, a middleware that
// decides whether the request may reach the route (origin, TLS and client
// certificate), works out who the caller is (token kind and role), stores
// that identity in the request for the handlers, and enforces the route's
// requirements.
//
// Tokens are ES256 JSON Web Tokens: short tokens of the core cloud service,
// bound to one calling sensor by "cnf.kid", and long tokens of a user
// account. Token problems never answer on their own: they are logged
// ("failed to get token claims") and leave the caller without a role.
//
// An AuthConfig is fixed when its route is built; the middleware keeps no
// state between requests and runs on any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/errors/error.h"
#include "foundation/runtime/clock.h"
#include "sensor/sensorapi/jwt.h"
#include "sensor/sensorapi/request.h"
#include "shared/qelinfo/qelinfo.h"

namespace qel::sensor {
class Qel;
}

namespace qel::sensorapi {

// Fixed values of the cloud deployment: what short tokens must carry, and
// the account service's issuer that long tokens carry by default.
inline constexpr char kShortTokenIssuer[] = "https://api.qel.dev";
inline constexpr char kShortTokenAudience[] = "https://sensors.qel.dev";
inline constexpr char kDefaultLongTokenIssuer[] = "https://id.qel.dev/oidc";

// The headers that mark requests handed to the route table in-process; they
// count only on requests that came through Server::Handler().
inline constexpr char kRequestOriginHeader[] = "X-Qel-Request-Origin";
inline constexpr char kSourceQelIDHeader[] = "X-Qel-Source-Qel-ID";

// The sensor's account information at the time of a request.
using AccountInfoSource = std::function<qelinfo::QelInfo()>;

struct AuthConfig {
  bool local_only = false;
  RoleType required_role = RoleType::kNone;
  std::optional<UserAuthType> required_auth_type;
  // Where the account information comes from; absent: one with no owners and
  // no readers (every token gives role 0).
  AccountInfoSource account_info;
  std::function<bool(const SensorAuth&)> custom_validator;
  bool skip_client_cert_validation = false;
  // The custom key; absent: the built-in one.
  std::shared_ptr<const jwt::VerifyKey> jwt_verify_key;
  std::string long_token_issuer;  // empty: kDefaultLongTokenIssuer
  std::optional<RoleType> local_request_role;
  // For "exp" and "nbf"; null: the real clock.
  const runtime::Clock* clock = nullptr;
};

using AuthOption = std::function<void(AuthConfig&)>;

// The account information of the sensor core (`core` must outlive the routes).
AuthOption WithQel(const sensor::Qel& core);
// Any other source of it (tests, tools).
AuthOption WithAccountInfo(AccountInfoSource source);
AuthOption WithJWT(std::shared_ptr<const jwt::VerifyKey> key, std::string long_token_issuer);
AuthOption WithLocalRequestRole(std::optional<RoleType> role);
AuthOption WithClock(const runtime::Clock& clock);
AuthOption RequireAdmin();
AuthOption RequireMember();
AuthOption LocalOnly();
AuthOption SkipClientCertValidation();
AuthOption RequireAuthType(UserAuthType type);
AuthOption WithCustomValidator(std::function<bool(const SensorAuth&)> check);

// The route's authentication: `options` applied in order to a fresh
// AuthConfig, once. Per request: local-only (401 "Access restricted to local
// requests only"), the client-certificate rule (401 "TLS connection
// required", 401 "Valid client certificate required"; not for in-process
// requests, the local API, or routes that skip it), the identity (stored in
// Request::auth), the role (403 "Insufficient permissions"), the auth type
// (401 "Invalid authentication type"), the custom check (403 "Custom
// authorization check failed"), then the next handler. Answers are plain text.
Middleware MiddlewareAuth(std::vector<AuthOption> options);

// What a route table asks of the server once per table: given a route's own
// options, its authentication middleware (the server's core, key, issuer and
// local request role come first).
using RouteAuthFactory = std::function<Middleware(std::vector<AuthOption> route_options)>;
RouteAuthFactory NewAuthMiddleware(std::vector<AuthOption> server_options);

// The caller's identity as worked out for `r` (no checks of the route).
SensorAuth ValidateAndGetAuth(const Request& r, const AuthConfig& config);

// The role of the entries of "organization_roles" against the account
// information: the first entry naming an owning organisation decides
// ("admin" 2, "member" 1, any other 0), or the first naming a reading one
// with a non-empty role (1); entries not of the form "org:role" are skipped.
RoleType RoleFromEntries(const std::vector<std::string>& entries, const qelinfo::QelInfo& info);

// The verified claims of the request's token with its kind; no claims and
// kUnknown without a usable token. Errors carry the texts that are logged.
struct TokenClaims {
  std::optional<Value> claims;
  UserAuthType type = UserAuthType::kUnknown;
};
Expected<TokenClaims> GetTokenClaims(const Request& r, const AuthConfig& config);

// The bearer token: "Authorization" without a leading "Bearer " (exact case),
// the whole value without that prefix, empty without the header.
std::string BearerToken(const Request& r);

// The caller's sensor identifier: "X-Qel-Source-Qel-ID" of an in-process
// remote-session request; else the common name of a TLS client's verified
// certificate; else empty.
std::string GetSourceQelID(const Request& r);

// The identity authentication stored, or the zero identity (role 0, auth
// type unknown, empty token).
SensorAuth GetAuthContext(const Request& r);

// An in-process local request (origin "local", through Server::Handler()).
bool IsLocalRequest(const Request& r);
// An in-process remote-session request (origin "webrtc", through Handler()).
bool IsRemoteSessionRequest(const Request& r);

// The built-in verification key (keys/jwt_verify_key.pem), parsed on first
// use; every call returns that first result.
Expected<std::shared_ptr<const jwt::VerifyKey>> GetVerifyKey();

}  // namespace qel::sensorapi
