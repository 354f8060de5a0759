// Account login for the command line: the device authorization grant
// against the account identity service, the stored session with its
// refresh, the login status by token introspection, and logout with token
// revocation. The `auth` commands and the dashboard's remote mode call it;
// the sensor service never does.
//
// Several command-line processes may share one session file: GetToken and
// (through its caller) Logout run under an exclusive lock on
// "auth-session.lock", so a refresh and a logout never interleave and two
// refreshes do not both spend one refresh token. GetStatus and the login's
// save do not lock; the session file is replaced whole.
//
// An Account is used by one thread at a time; its wait function may run on
// another thread than StartDeviceLogin's.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cli/auth/session.h"
#include "foundation/errors/error.h"
#include "foundation/runtime/clock.h"
#include "foundation/runtime/context.h"
#include "net/http/client.h"

namespace qel::auth {

// The built-in identity service (the issuer's host and the client identifier
// are the product's settings) and the scopes the command line asks for.
inline constexpr char kIssuer[] = "https://id.qel.dev/oidc";
inline constexpr char kClientID[] = "q3lc1i4cc0unt7l0g1nx2";
inline constexpr char kScopes[] =
    "openid offline_access email urn:logto:scope:organizations urn:logto:scope:organization_roles";

struct AccountOptions {
  // The identity service. Only tests set another issuer (a local server);
  // the command line always uses the built-in one.
  std::string issuer = kIssuer;
  std::string client_id = kClientID;
  // The configuration directory; empty: the process's (GetConfigDir).
  std::string config_dir;
  http::ClientOptions http;
  // Times the device-grant polling, the token expiry and the lock's retries.
  const runtime::Clock* clock = &runtime::RealClock();
};

// What a login shows the user.
struct DeviceLogin {
  std::string VerificationURI;
  std::string VerificationURIComplete;
  std::string UserCode;
  std::string QRCode;  // empty when it could not be made
  std::optional<runtime::WallTime> Expiry;
};

struct LoginStatus {
  bool LoggedIn = false;
  std::string Email;
  std::string Subject;
  std::optional<runtime::WallTime> Expiry;
};

// Completes a started login: polls until the user approves, refuses or the
// code expires, then stores the session. Fails with a friendlyLoginError
// text, the missing-id_token text or the save's error. It uses its Account:
// call it while that lives. Not under the session lock.
using WaitFunc = std::function<qel::Status()>;

// The user's message for a failed device-grant wait (first match wins):
// the wait's deadline passed or "expired_token": "login code expired before
// it was approved; run `qel auth login` again"; "access_denied": "login was
// denied or cancelled"; another error answer: "login failed: <description>",
// or without one "login failed: the login server rejected the request
// (<status>)"; anything else "login failed: %w".
Error FriendlyLoginError(const Error& err);

class Account {
 public:
  static Expected<std::unique_ptr<Account>> New(AccountOptions options);

  // Discovers the endpoints (their error unwrapped), asks for a device code
  // ("failed to start device login: %w") and returns what to show with the
  // wait function. The wait runs under `ctx` too.
  Expected<std::pair<DeviceLogin, WaitFunc>> StartDeviceLogin(const runtime::Context& ctx);

  // The current ID token, refreshing the session first when its access token
  // is within 10 s of its expiry; holds the session lock. Fails with
  // kErrNotLoggedIn (no session, or a refresh the identity service refused,
  // which leaves the session as it was), "failed to parse stored session:
  // %w", "failed to check login status: %w" (discovery) or "failed to
  // refresh session: %w".
  Expected<std::string> GetToken(const runtime::Context& ctx);

  // Whether the stored session is still active, by introspecting its
  // refresh token; no session is "not logged in" without error. Fails with
  // "failed to parse id token claims: %w" or "failed to check login status:
  // %w". No lock.
  Expected<LoginStatus> GetStatus(const runtime::Context& ctx);

  // Revokes the refresh token when it can (5 s for discovery and
  // revocation; their failures do not stop the logout) and removes the
  // session file. Run it inside WithSessionLock.
  qel::Status Logout(const runtime::Context& ctx);

  // Runs `fn` holding the exclusive lock on "auth-session.lock" (created
  // 0600 in the configuration directory, which is made when missing),
  // trying every 50 ms for up to 10 s: "timed out waiting for another qel
  // command to finish using the session", or "failed to acquire session
  // lock: %w".
  qel::Status WithSessionLock(const runtime::Context& ctx, const std::function<qel::Status()>& fn);

  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

 private:
  Account(AccountOptions options, std::unique_ptr<http::Client> http);
  Expected<std::string> ConfigDir(bool make) const;
  Session SessionFromToken(const struct TokenResponse& token) const;
  qel::Status Wait(const runtime::Context& ctx, std::string token_endpoint,
                   struct DeviceAuthResponse device);

  AccountOptions options_;
  std::unique_ptr<http::Client> http_;
};

}  // namespace qel::auth
