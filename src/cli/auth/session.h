// The stored login: the tokens of the last device login or refresh, kept in
// "auth-session.json" of the configuration directory (mode 0600, replaced
// whole). The tokens are secrets: nothing here logs or prints them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "foundation/errors/error.h"
#include "foundation/json/fields.h"
#include "foundation/runtime/clock.h"

namespace qel {
class Value;
namespace json {
class Writer;
}
}  // namespace qel

namespace qel::auth {

inline constexpr char kSessionFile[] = "auth-session.json";
inline constexpr char kLockFile[] = "auth-session.lock";

// "not logged in; run `qel auth login`".
extern const Error kErrNotLoggedIn;

// A time written as RFC 3339 text ("2006-01-02T15:04:05.999999999Z07:00");
// absent is the zero time "0001-01-01T00:00:00Z".
struct Rfc3339Time {
  std::optional<runtime::WallTime> time;

  void WriteJson(json::Writer& writer) const;
  Status ReadJson(const Value& token);
};
std::string FormatRfc3339(runtime::WallTime t);
Expected<std::optional<runtime::WallTime>> ParseRfc3339(std::string_view text);

struct Session {
  std::string IDToken;
  std::string AccessToken;
  std::string RefreshToken;
  std::string TokenType;
  Rfc3339Time Expiry;

  static constexpr auto kJsonFields = std::tuple{
      json::Field("id_token", &Session::IDToken),
      json::Field("access_token", &Session::AccessToken),
      json::Field("refresh_token", &Session::RefreshToken),
      json::Field("token_type", &Session::TokenType),
      json::Field("expiry", &Session::Expiry),
  };
};

// The session in `dir`: kErrNotLoggedIn when there is no file; a read error
// as it comes; "failed to parse stored session: %w" for a body that does
// not decode.
Expected<Session> LoadSession(const std::string& dir);
// Writes the session whole (temporary file, then rename), mode 0600.
Status SaveSession(const std::string& dir, const Session& session);
// Removes the session file; a missing file is a success.
Status RemoveSession(const std::string& dir);

// The claims of a JWT's payload, read without checking its signature.
// Fails for a token that is not three dot-separated parts or whose payload
// is not base64url JSON.
Expected<Value> DecodeIDTokenClaims(std::string_view id_token);

}  // namespace qel::auth
