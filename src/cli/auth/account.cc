/*
 * Keeps a user's login as a session on disk: obtains it through the OAuth device flow, renews it,
 * reports on it and removes it. StartDeviceLogin returns what the user must see together with a
 * function that polls until the login is approved and then saves the session. GetToken reads that
 * session and refreshes it when it is close to expiry, under a file lock so that concurrent
 * commands do not spend the same refresh token. Endpoints are discovered from the issuer in each
 * operation that contacts the service.
 */
#include "cli/auth/account.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "cli/auth/oidc.h"
#include "cli/auth/qr_text.h"
#include "foundation/fs/path_error.h"
#include "foundation/text/format.h"
#include "foundation/value/value.h"
#include "shared/config/directories.h"

namespace qel::auth {
namespace {

using namespace std::chrono_literals;

constexpr auto kDefaultPollInterval = 5s;
constexpr auto kSlowDownStep = 5s;
// A token with this much life left or less is refreshed early, so that it does not run out on its
// way to the server that checks it.
constexpr auto kRefreshMargin = 10s;
constexpr auto kRefreshLimit = 10s;
constexpr auto kLogoutLimit = 5s;
constexpr auto kLockRetry = 50ms;
constexpr auto kLockLimit = 10s;
constexpr char kDeviceCodeGrant[] = "urn:ietf:params:oauth:grant-type:device_code";
constexpr char kExpiredText[] = "login code expired before it was approved; run `qel auth login` again";

// Calls the cancel function on every way out of a scope, so that early returns and polling loops
// need no cleanup of their own.
struct CancelOnExit {
  runtime::CancelFunc cancel;
  ~CancelOnExit() { cancel(); }
};

std::vector<std::string> Scopes() {
  std::vector<std::string> out;
  std::string_view all = kScopes;
  while (!all.empty()) {
    auto space = all.find(' ');
    // Position 0 means a leading or doubled space, which yields no scope: two words with two
    // spaces between them still give two entries. For the last word find returns npos, so the
    // whole rest is taken before the loop ends.
    if (space != 0) out.emplace_back(all.substr(0, space));
    if (space == std::string_view::npos) break;
    all.remove_prefix(space + 1);
  }
  return out;
}

std::string JoinScopes() {
  std::string out;
  for (const auto& s : Scopes()) out += (out.empty() ? "" : " ") + s;
  return out;
}

// The lock file's descriptor, closed (and so unlocked) when it goes.
struct LockFile {
  // Stays -1 when open fails, and the destructor then has nothing to release.
  int fd = -1;
  ~LockFile() {
    if (fd >= 0) {
      flock(fd, LOCK_UN);
      close(fd);
    }
  }
};

}  // namespace

// Turns a login failure into text for the user, from the most specific case to the least: an
// expired deadline, known OAuth codes, the server's own description, its bare status, and last the
// wrapped error. The order matters because a token error with an empty code has to fall through to
// the status text.
Error FriendlyLoginError(const Error& err) {
  if (Is(err, runtime::kDeadlineExceeded)) return Error(kExpiredText);
  if (const auto* answer = As<TokenError>(err); answer != nullptr && !answer->code().empty()) {
    if (answer->code() == "access_denied") return Error("login was denied or cancelled");
    if (answer->code() == "expired_token") return Error(kExpiredText);
    if (!answer->description().empty()) return Error("login failed: " + answer->description());
    return Error("login failed: the login server rejected the request (" + answer->status() + ")");
  }
  if (const auto* answer = As<TokenError>(err); answer != nullptr) {
    return Error("login failed: the login server rejected the request (" + answer->status() + ")");
  }
  return Error::Wrap("login failed", err);
}

// Creating the HTTP client can fail, so it happens here, where an error can be returned, and
// before the options are moved into the account.
Expected<std::unique_ptr<Account>> Account::New(AccountOptions options) {
  auto http = http::Client::New(options.http);
  if (!http) return Unexpected(http.error());
  return std::unique_ptr<Account>(new Account(std::move(options), std::move(*http)));
}

Account::Account(AccountOptions options, std::unique_ptr<http::Client> http)
    : options_(std::move(options)), http_(std::move(http)) {}

// Picks the configured directory over the default one. Callers that only read pass false, so that
// looking for a session does not create a directory; callers about to write pass true.
Expected<std::string> Account::ConfigDir(bool make) const {
  if (!options_.config_dir.empty()) {
    if (make) {
      if (auto st = config::MakeDirAll(options_.config_dir, 0700); !st) return Unexpected(st.error());
    }
    return options_.config_dir;
  }
  auto dir = config::GetConfigDir();
  if (!dir) return Unexpected(dir.error());
  if (make) {
    if (auto st = config::MakeConfigDir(); !st) return Unexpected(st.error());
  }
  return dir;
}

Session Account::SessionFromToken(const TokenResponse& token) const {
  Session session;
  session.IDToken = token.IDToken;
  session.AccessToken = token.AccessToken;
  session.RefreshToken = token.RefreshToken;
  session.TokenType = token.TokenType;
  // The relative lifetime becomes a point in time: 3600 received at 12:00 gives 13:00. Zero or a
  // negative number leaves the expiry unset, which GetToken takes as a token that does not run
  // out.
  if (token.ExpiresIn > 0) {
    session.Expiry.time = options_.clock->Now() + std::chrono::seconds(token.ExpiresIn);
  }
  return session;
}

// Asks the service for a device code and returns at once; no polling happens until the caller runs
// the returned function. The caller shows the address and user code in between.
Expected<std::pair<DeviceLogin, WaitFunc>> Account::StartDeviceLogin(const runtime::Context& ctx) {
  auto doc = Discover(ctx, *http_, options_.issuer);
  if (!doc) return Unexpected(doc.error());
  DeviceAuthResponse device;
  if (auto st = PostTokenForm(ctx, *http_, doc->DeviceAuthorizationEndpoint,
                              {{"client_id", options_.client_id}, {"scope", JoinScopes()}},
                              kRefreshLimit, &device, nullptr);
      !st) {
    return Unexpected(Error::Wrap("failed to start device login", st.error()));
  }
  DeviceLogin login;
  login.VerificationURI = device.VerificationURI;
  login.VerificationURIComplete = device.VerificationURIComplete;
  login.UserCode = device.UserCode;
  if (device.ExpiresIn > 0) {
    login.Expiry = options_.clock->Now() + std::chrono::seconds(device.ExpiresIn);
  }
  auto qr = QRText(login.VerificationURIComplete.empty() ? login.VerificationURI
                                                         : login.VerificationURIComplete);
  // A failed QR code is not an error, as the user can still open the address and type the code.
  if (qr) login.QRCode = std::move(*qr);
  // The closure copies the context, endpoint and device answer but keeps a plain pointer to this
  // account, so the account must outlive it.
  WaitFunc wait = [this, ctx, endpoint = doc->TokenEndpoint, device]() {
    return Wait(ctx, endpoint, device);
  };
  return std::pair<DeviceLogin, WaitFunc>(std::move(login), std::move(wait));
}

// Polls the token endpoint until the user has approved, the code has expired or an error is final,
// and saves the session on success.
qel::Status Account::Wait(const runtime::Context& ctx, std::string token_endpoint,
                          DeviceAuthResponse device) {
  const runtime::Clock& clock = *options_.clock;
  runtime::Context wait_ctx = ctx;
  // Does nothing unless a deadline is set below, so the guard can call it in either case.
  runtime::CancelFunc cancel = [] {};
  if (device.ExpiresIn > 0) {
    std::tie(wait_ctx, cancel) = runtime::WithDeadline(
        ctx, clock.Now() + std::chrono::seconds(device.ExpiresIn), clock);
  }
  CancelOnExit release{cancel};
  // Without a usable interval from the server, polling falls back to five seconds.
  std::chrono::nanoseconds interval =
      device.Interval > 0 ? std::chrono::nanoseconds(std::chrono::seconds(device.Interval))
                          : std::chrono::nanoseconds(kDefaultPollInterval);
  TokenResponse token;
  for (;;) {
    // The pause comes before the first request as well, since the user has had no time to approve
    // yet.
    if (auto st = clock.Sleep(wait_ctx, interval); !st) return Unexpected(FriendlyLoginError(st.error()));
    auto st = PostTokenForm(wait_ctx, *http_, token_endpoint,
                            {{"grant_type", kDeviceCodeGrant},
                             {"device_code", device.DeviceCode},
                             {"client_id", options_.client_id}},
                            kRefreshLimit, nullptr, &token);
    if (st) break;
    // Two answers mean keep polling. A pending approval leaves the interval alone, while slow_down
    // lengthens it for all later polls: starting from 5 seconds, two of them give 10 and then 15.
    if (const auto* answer = As<TokenError>(st.error())) {
      if (answer->code() == "authorization_pending") continue;
      if (answer->code() == "slow_down") {
        interval += kSlowDownStep;
        continue;
      }
    }
    // A request cut short by the code's expiry is an expiry, not a failure.
    if (wait_ctx.IsDone() && !ctx.IsDone()) return Unexpected(Error(kExpiredText));
    return Unexpected(FriendlyLoginError(st.error()));
  }
  // Checked before anything is written, so an answer without an ID token does not replace a stored
  // session.
  if (token.IDToken.empty()) {
    return Unexpected(Error(text::Sprintf(
        "login succeeded but Logto did not return an id_token - check that the %q scope is "
        "granted to the qel-cli application",
        "openid")));
  }
  auto dir = ConfigDir(true);
  if (!dir) return Unexpected(dir.error());
  return SaveSession(*dir, SessionFromToken(token));
}

// Returns the stored ID token, refreshing the session first when needed. Reading, refreshing and
// saving happen under one lock, so a command that had to wait loads the session the previous one
// saved and usually finds it fresh.
Expected<std::string> Account::GetToken(const runtime::Context& ctx) {
  std::string id_token;
  auto status = WithSessionLock(ctx, [&]() -> qel::Status {
    auto dir = ConfigDir(false);
    if (!dir) return Unexpected(dir.error());
    auto session = LoadSession(*dir);
    if (!session) return Unexpected(session.error());
    const auto& expiry = session->Expiry.time;
    // With 11 seconds left the stored token is returned without any request; with exactly 10 it is
    // refreshed. An empty access token forces a refresh whatever the expiry says.
    if (!session->AccessToken.empty() &&
        (!expiry || *expiry - options_.clock->Now() > kRefreshMargin)) {
      id_token = session->IDToken;
      return Ok();
    }
    auto doc = Discover(ctx, *http_, options_.issuer);
    if (!doc) return Unexpected(Error::Wrap("failed to check login status", doc.error()));
    if (session->RefreshToken.empty()) {
      return Unexpected(Error::Wrap("failed to refresh session",
                                    Error("oauth2: token expired and refresh token is not set")));
    }
    TokenResponse token;
    auto refreshed = PostTokenForm(ctx, *http_, doc->TokenEndpoint,
                                   {{"grant_type", "refresh_token"},
                                    {"refresh_token", session->RefreshToken},
                                    {"client_id", options_.client_id}},
                                   kRefreshLimit, nullptr, &token);
    if (!refreshed) {
      // An answer from the token endpoint that rejects the refresh means the user has to log in
      // again. Other failures, such as a lost connection, keep their cause, because the stored
      // session may still be good.
      if (As<TokenError>(refreshed.error()) != nullptr) return Unexpected(kErrNotLoggedIn);
      return Unexpected(Error::Wrap("failed to refresh session", refreshed.error()));
    }
    Session next = SessionFromToken(token);
    // A refresh answer may leave out the ID token or the refresh token. The old values are carried
    // over, since saving them empty would lose the login.
    if (next.IDToken.empty()) next.IDToken = session->IDToken;
    if (next.RefreshToken.empty()) next.RefreshToken = session->RefreshToken;
    // Saved before the token is handed out: if the server replaced the refresh token, the one on
    // disk may no longer work.
    if (auto st = SaveSession(*dir, next); !st) return st;
    id_token = next.IDToken;
    return Ok();
  });
  if (!status) return Unexpected(status.error());
  return id_token;
}

// Combines two sources: email and subject come from the stored ID token, while the login state and
// expiry come from the service's introspection of the refresh token.
Expected<LoginStatus> Account::GetStatus(const runtime::Context& ctx) {
  auto dir = ConfigDir(false);
  if (!dir) return Unexpected(dir.error());
  auto session = LoadSession(*dir);
  if (!session) {
    // Having no session is a normal answer here, returned as a default status without contacting
    // the service.
    if (Is(session.error(), kErrNotLoggedIn)) return LoginStatus{};
    return Unexpected(session.error());
  }
  auto claims = DecodeIDTokenClaims(session->IDToken);
  if (!claims) return Unexpected(Error::Wrap("failed to parse id token claims", claims.error()));
  auto doc = Discover(ctx, *http_, options_.issuer);
  if (!doc) return Unexpected(Error::Wrap("failed to check login status", doc.error()));
  auto result = Introspect(ctx, *http_, doc->IntrospectionEndpoint, options_.client_id,
                           session->RefreshToken, "refresh_token");
  if (!result) return Unexpected(Error::Wrap("failed to check login status", result.error()));
  LoginStatus status;
  status.LoggedIn = result->Active;
  // An absent or zero time leaves the expiry unset instead of reporting 1970.
  if (result->Exp > 0) status.Expiry = runtime::WallTime(std::chrono::seconds(result->Exp));
  if (const Value* email = claims->Find("email"); email && email->IsString()) {
    status.Email = email->AsString();
  }
  if (const Value* sub = claims->Find("sub"); sub && sub->IsString()) status.Subject = sub->AsString();
  return status;
}

qel::Status Account::Logout(const runtime::Context& ctx) {
  auto dir = ConfigDir(false);
  if (!dir) return Unexpected(dir.error());
  // A session that cannot be loaded skips the revocation but is still removed below, so a damaged
  // file does not block a logout.
  if (auto session = LoadSession(*dir)) {
    // One limit covers discovery and revocation together, so an unreachable service delays the
    // logout by about five seconds at most.
    auto [limited, cancel] = runtime::WithTimeout(ctx, kLogoutLimit, runtime::RealClock());
    CancelOnExit release{cancel};
    if (auto doc = Discover(limited, *http_, options_.issuer)) {
      // The session goes whether or not the service heard of it.
      (void)Revoke(limited, *http_, doc->RevocationEndpoint, options_.client_id,
                   session->RefreshToken);
    }
  }
  return RemoveSession(*dir);
}

// Runs fn while holding an exclusive lock on a file in the config directory, which is created if
// missing. The lock is released when this function returns, whatever fn's result.
qel::Status Account::WithSessionLock(const runtime::Context& ctx,
                                     const std::function<qel::Status()>& fn) {
  auto dir = ConfigDir(true);
  if (!dir) return Unexpected(dir.error());
  std::string path = config::JoinPath({*dir, kLockFile});
  LockFile lock;
  // Each call opens its own descriptor. flock ties the lock to that open file, so two threads of
  // one process exclude each other just as two processes do.
  lock.fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock.fd < 0) {
    return Unexpected(Error::Wrap("failed to acquire session lock",
                                  fs::MakePathError("open", path, errno)));
  }
  const runtime::Clock& clock = *options_.clock;
  auto [limited, cancel] = runtime::WithTimeout(ctx, kLockLimit, clock);
  CancelOnExit release{cancel};
  for (;;) {
    if (flock(lock.fd, LOCK_EX | LOCK_NB) == 0) break;
    // A lock held elsewhere or an interrupted call is tried again; any other errno will not
    // improve by waiting and fails at once.
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return Unexpected(Error::Wrap("failed to acquire session lock",
                                    fs::MakePathError("flock", path, errno)));
    }
    // Polling every 50 ms for up to 10 seconds gives roughly 200 attempts. A non-blocking flock
    // with sleeps is used because a blocking one would not notice the limit or a cancelled
    // context.
    if (auto st = clock.Sleep(limited, kLockRetry); !st) {
      return Unexpected(Error("timed out waiting for another qel command to finish using the session"));
    }
  }
  // The limit applies to the wait alone; fn is not cut off by it and is bounded only by the
  // context and limits it uses itself.
  return fn();
}

}  // namespace qel::auth
