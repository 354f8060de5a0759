/*
 * Turns a list of options into a middleware that identifies the caller and enforces one route's
 * requirements. The options fill an AuthConfig once, when the route is built; each request then
 * passes the origin and certificate checks, has its token verified and its role looked up, and
 * reaches the next handler only if role, type and custom check agree. The identity is stored in
 * the request before those last checks, which read it from there, as the handlers do later.
 */
#include "sensor/sensorapi/auth.h"

#include <mutex>

#include "foundation/log/log.h"
#include "foundation/text/format.h"
#include "sensor/qel/qel.h"
#include "sensor/sensorapi/answers.h"
#include "sensor/sensorapi/middleware.h"

namespace qel::sensorapi {

// The built-in key's PEM text (generated from keys/jwt_verify_key.pem).
std::string_view EmbeddedJWTVerifyKeyPEM();

namespace {

// Built once on first use and never destroyed, so the reference stays valid even while the process
// shuts down.
const qelinfo::QelInfo& NoAccount() {
  static const qelinfo::QelInfo* info = new qelinfo::QelInfo();
  return *info;
}

// Relies on RoleType's numeric order, none 0, member 1, admin 2: an admin therefore passes
// RequireMember.
bool HasRequiredRole(RoleType have, RoleType need) {
  return static_cast<int>(have) >= static_cast<int>(need);
}

// The returned view points into `storage`, which must outlive it.
std::string_view Origin(const Request& r, std::string& storage) {
  storage = r.header.Get(kRequestOriginHeader);
  return storage;
}

// Whether `r` came through Handler() with `origin`. A network listener never
// sets in_process, and leaves a remote address, so no header can claim it.
bool InProcessWithOrigin(const Request& r, std::string_view origin) {
  if (!r.in_process || !r.remote_address.empty()) return false;
  std::string storage;
  return Origin(r, storage) == origin;
}

// Later options overwrite earlier ones. An empty function is skipped, since calling it would
// throw.
void ApplyAll(AuthConfig& config, const std::vector<AuthOption>& options) {
  for (const AuthOption& option : options) {
    if (option) option(config);
  }
}

}  // namespace

AuthOption WithQel(const sensor::Qel& core) {
  const sensor::Qel* q = &core;
  // Keeps a pointer and calls GetQelInfo per lookup, so account changes count without rebuilding
  // the routes.
  return [q](AuthConfig& c) { c.account_info = [q] { return q->GetQelInfo(); }; };
}
AuthOption WithAccountInfo(AccountInfoSource source) {
  // Copied into the config, not moved, because one option can be applied to many configs:
  // NewAuthMiddleware reuses the server's options for each route.
  return [source = std::move(source)](AuthConfig& c) { c.account_info = source; };
}
AuthOption WithJWT(std::shared_ptr<const jwt::VerifyKey> key, std::string long_token_issuer) {
  return [key = std::move(key), issuer = std::move(long_token_issuer)](AuthConfig& c) {
    c.jwt_verify_key = key;
    c.long_token_issuer = issuer;
  };
}
// An empty optional means kAdmin, the default ValidateAndGetAuth falls back to.
AuthOption WithLocalRequestRole(std::optional<RoleType> role) {
  return [role](AuthConfig& c) { c.local_request_role = role; };
}
// Only the address is kept, so `clock` must outlive the middleware.
AuthOption WithClock(const runtime::Clock& clock) {
  const runtime::Clock* p = &clock;
  return [p](AuthConfig& c) { c.clock = p; };
}
AuthOption RequireAdmin() {
  return [](AuthConfig& c) { c.required_role = RoleType::kAdmin; };
}
AuthOption RequireMember() {
  return [](AuthConfig& c) { c.required_role = RoleType::kMember; };
}
AuthOption LocalOnly() {
  return [](AuthConfig& c) { c.local_only = true; };
}
AuthOption SkipClientCertValidation() {
  return [](AuthConfig& c) { c.skip_client_cert_validation = true; };
}
AuthOption RequireAuthType(UserAuthType type) {
  return [type](AuthConfig& c) { c.required_auth_type = type; };
}
AuthOption WithCustomValidator(std::function<bool(const SensorAuth&)> check) {
  return [check = std::move(check)](AuthConfig& c) { c.custom_validator = check; };
}

bool IsLocalRequest(const Request& r) { return InProcessWithOrigin(r, "local"); }
bool IsRemoteSessionRequest(const Request& r) { return InProcessWithOrigin(r, "webrtc"); }

std::string BearerToken(const Request& r) {
  std::string value = r.header.Get("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (std::string_view(value).starts_with(kBearer)) return value.substr(kBearer.size());
  return value;
}

std::string GetSourceQelID(const Request& r) {
  // The header is read only for remote-session requests; a network client is identified by its
  // verified certificate alone.
  if (IsRemoteSessionRequest(r)) return r.header.Get(kSourceQelIDHeader);
  if (r.tls && r.peer_certificate_verified) return r.peer_common_name;
  return "";
}

SensorAuth GetAuthContext(const Request& r) {
  if (r.auth) return *r.auth;
  return SensorAuth{};
}

Expected<std::shared_ptr<const jwt::VerifyKey>> GetVerifyKey() {
  static const Expected<std::shared_ptr<const jwt::VerifyKey>>* key =
      new Expected<std::shared_ptr<const jwt::VerifyKey>>(
          jwt::VerifyKey::FromPem(EmbeddedJWTVerifyKeyPEM()));
  return *key;
}

// Tries the token as a short one, then as a long one, with the same key. The kind that verifies
// becomes the caller's auth type.
Expected<TokenClaims> GetTokenClaims(const Request& r, const AuthConfig& config) {
  std::string token = BearerToken(r);
  std::string method = jwt::SigningMethod(token);
  // No token, or text without a readable signing method, is not an error: the caller simply stays
  // unknown and nothing is logged.
  if (token.empty() || method.empty()) return TokenClaims{};
  if (method != "ES256") return Unexpected(text::Errorf("unsupported signing method: %s", method));
  std::shared_ptr<const jwt::VerifyKey> key = config.jwt_verify_key;
  if (!key) {
    auto builtin = GetVerifyKey();
    if (!builtin) return Unexpected(builtin.error());
    key = *builtin;
  }
  // Read once, so both attempts judge the token's times against the same instant.
  runtime::WallTime now = config.clock ? config.clock->Now() : runtime::RealClock().Now();

  auto short_claims = jwt::Verify(token, *key,
                                  {.issuer = kShortTokenIssuer,
                                   .audience = std::string(kShortTokenAudience),
                                   .now = now});
  // From here the token is a short one for good: a missing or wrong binding returns an error and
  // does not fall through to the long attempt.
  if (short_claims) {
    const Value* cnf = short_claims->Find("cnf");
    if (cnf == nullptr) return Unexpected("token claims do not contain 'cnf' field");
    // A "cnf" that is not an object ends in the same error as a missing "kid".
    const Value* kid = cnf->IsObject() ? cnf->Find("kid") : nullptr;
    if (kid == nullptr || !kid->IsString() || kid->AsString().empty()) {
      return Unexpected("'kid' field in 'cnf' is missing or not a string");
    }
    std::string source = GetSourceQelID(r);
    // Binds the token to its sender: one with kid "a1" sent by sensor "b2" is refused, as is one
    // whose sender can't be determined.
    if (source.empty() || source != kid->AsString()) {
      return Unexpected(text::Errorf("token 'kid' does not match source qel ID: %s != %s",
                                     kid->AsString(), source));
    }
    return TokenClaims{std::move(*short_claims), UserAuthType::kShort};
  }
  std::string issuer = config.long_token_issuer.empty() ? std::string(kDefaultLongTokenIssuer)
                                                        : config.long_token_issuer;
  auto long_claims = jwt::Verify(token, *key, {.issuer = issuer, .audience = {}, .now = now});
  if (long_claims) return TokenClaims{std::move(*long_claims), UserAuthType::kLong};
  return Unexpected(
      text::Errorf("token validation failed for both short and long token formats: %v, %v",
                   short_claims.error(), long_claims.error()));
}

RoleType RoleFromEntries(const std::vector<std::string>& entries, const qelinfo::QelInfo& info) {
  for (const std::string& entry : entries) {
    size_t colon = entry.find(':');
    // Exactly one colon is required: "org1" and "a:b:c" are both skipped, "org1:admin" is split.
    if (colon == std::string::npos || entry.find(':', colon + 1) != std::string::npos) continue;
    std::string_view org = std::string_view(entry).substr(0, colon);
    std::string_view role = std::string_view(entry).substr(colon + 1);
    qelinfo::QelMemberType member = info.MemberType(org);
    if (member == "owner") {
      if (role == "admin") return RoleType::kAdmin;
      if (role == "member") return RoleType::kMember;
      // An unknown role in an owning organisation ends the search, even if a later entry would
      // give admin.
      return RoleType::kNone;
    }
    // With an empty role, as in "org1:", a reading organisation decides nothing and the loop goes
    // on.
    if (member == "reader" && !role.empty()) return RoleType::kMember;
  }
  return RoleType::kNone;
}

// Starts from the zero identity and raises it step by step, so each early return leaves the caller
// with no more than was established. A local request returns before its token is verified, but
// keeps the token text for the handlers.
SensorAuth ValidateAndGetAuth(const Request& r, const AuthConfig& config) {
  SensorAuth auth;
  auth.token = BearerToken(r);
  if (IsLocalRequest(r)) {
    auth.role = config.local_request_role.value_or(RoleType::kAdmin);
    auth.auth_type = UserAuthType::kLocal;
    return auth;
  }
  auto claims = GetTokenClaims(r, config);
  if (!claims) {
    log::Error("failed to get token claims", {log::Attr("error", claims.error())});
    return auth;
  }
  auth.auth_type = claims->type;
  std::vector<std::string> entries;
  if (claims->claims) {
    const Value* roles = claims->claims->Find("organization_roles");
    if (roles != nullptr && roles->IsArray()) {
      for (const Value& v : roles->AsArray()) {
        if (v.IsString()) entries.push_back(v.AsString());
      }
    }
  }
  // The account is looked up only for a token that names organisations
  // (the core's lock is then taken); without one the role is none anyway.
  if (entries.empty()) return auth;
  // Holds the fetched account for the rest of the function, because `info` may refer to it.
  std::optional<qelinfo::QelInfo> fetched;
  if (config.account_info) fetched = config.account_info();
  const qelinfo::QelInfo& info = fetched ? *fetched : NoAccount();
  auth.role = RoleFromEntries(entries, info);
  return auth;
}

Middleware MiddlewareAuth(std::vector<AuthOption> options) {
  // Shared by every handler made from this middleware and only read after this point, so requests
  // on several threads need no lock.
  auto config = std::make_shared<AuthConfig>();
  ApplyAll(*config, options);
  return [config](HandlerFunc next) -> HandlerFunc {
    return [config, next = std::move(next)](Request& r, Response& w) {
      const AuthConfig& c = *config;
      if (c.local_only && !IsLocalRequest(r)) {
        WritePlainError(w, 401, "Access restricted to local requests only");
        return;
      }
      bool in_process = IsLocalRequest(r) || IsRemoteSessionRequest(r);
      if (!c.skip_client_cert_validation && !in_process && !IsLocalAPIRequest(r)) {
        if (!r.tls) {
          WritePlainError(w, 401, "TLS connection required");
          return;
        }
        if (!r.peer_certificate_verified) {
          WritePlainError(w, 401, "Valid client certificate required");
          return;
        }
      }
      r.auth = ValidateAndGetAuth(r, c);
      // kNone means the route asks for no role. The role is tested before the auth type, so a
      // caller who fails both gets 403, not 401.
      if (c.required_role != RoleType::kNone && !HasRequiredRole(r.auth->role, c.required_role)) {
        WritePlainError(w, 403, "Insufficient permissions");
        return;
      }
      if (c.required_auth_type && *c.required_auth_type != r.auth->auth_type) {
        WritePlainError(w, 401, "Invalid authentication type");
        return;
      }
      // Runs last, so the validator sees only identities that already meet the role and type
      // requirements.
      if (c.custom_validator && !c.custom_validator(*r.auth)) {
        WritePlainError(w, 403, "Custom authorization check failed");
        return;
      }
      next(r, w);
    };
  };
}

RouteAuthFactory NewAuthMiddleware(std::vector<AuthOption> server_options) {
  return [server_options = std::move(server_options)](std::vector<AuthOption> route_options) {
    // Each route gets its own copy with its options behind the server's, so the route wins: a
    // server-wide local role of kMember followed by a route's kAdmin ends as kAdmin.
    std::vector<AuthOption> all = server_options;
    all.insert(all.end(), route_options.begin(), route_options.end());
    return MiddlewareAuth(std::move(all));
  };
}

}  // namespace qel::sensorapi
