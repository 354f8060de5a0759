// Account login against a device-flow identity server the test runs on
// loopback (our own HTTP server): discovery, device authorization, the
// token endpoint's scripted answers, introspection and revocation. The
// polling interval and the device code's expiry run on the manual clock.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "cli/auth/account.h"
#include "cli/auth/oidc.h"
#include "cli/auth/qr_text.h"
#include "cli/auth/session.h"
#include "foundation/async/task_group.h"
#include "foundation/json/json.h"
#include "foundation/runtime/manual_clock.h"
#include "net/http/server.h"
#include "shared/config/directories.h"
#include "support/eventually.h"
#include "support/identity_server.h"
#include "support/files.h"

namespace qel::auth {
namespace {

using qel::testing::ReadFile;

using namespace std::chrono_literals;
using qel::testing::Answer;
using qel::testing::Eventually;
using qel::testing::IdentityServer;
using qel::testing::Jwt;

// Each test gets its own temporary directory, its own loopback identity server and its own manual
// clock. Accounts made by NewAccount share the directory and the clock, so two of them in one test
// meet over the session file as two separate commands would.
class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/qel-auth-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Just a path at this point. WriteSession creates the directory, so a test that opens files
    // under dir_ itself has to write a session first.
    dir_ = root_ + "/config";
  }
  // gtest runs this even when SetUp stopped early; root_ is then empty, the command has no
  // operand, and nothing is removed.
  void TearDown() override { std::system(("rm -rf " + root_).c_str()); }

  // An empty issuer stands for the test's own server. The function returns a value, so it can use
  // EXPECT but not ASSERT, which needs a void function.
  std::unique_ptr<Account> NewAccount(std::string issuer = "") {
    AccountOptions options;
    options.issuer = issuer.empty() ? idp_.Issuer() : issuer;
    options.client_id = "qelclitestclient00001";
    options.config_dir = dir_;
    options.clock = &clock_;
    auto account = Account::New(options);
    EXPECT_TRUE(account);
    return std::move(*account);
  }

  // A failed ASSERT in here leaves just this helper; the calling test carries on with whatever
  // session was on disk before.
  void WriteSession(const Session& session) {
    ASSERT_TRUE(config::MakeDirAll(dir_, 0700));
    ASSERT_TRUE(SaveSession(dir_, session));
  }
  std::string SessionPath() const { return dir_ + "/" + kSessionFile; }

  // Starts at the present and then stands still until a test calls Advance. Expiries written
  // relative to clock_.Now() therefore keep their exact distance however long the test takes.
  runtime::ManualClock clock_{std::chrono::system_clock::now()};
  IdentityServer idp_;
  std::string root_, dir_;
};

constexpr char kPending[] = R"({"error":"authorization_pending"})";
// The status test expects this subject and email back, so changing the claims means changing its
// expectations too.
const std::string kIdToken = Jwt(R"({"sub":"user-7","email":"ann@example.test"})");

// One scripted login: what the server answers, which sleeps the wait must take between polls, and
// how it ends.
struct WaitCase {
  std::string name;
  // Pasted in just before the closing brace of the device answer, so a non-empty value has to
  // begin with a comma.
  std::string device_extra;  // members added to the device answer
  // The "device code runs out" case gives one answer but polls at 5 s and again at 10 s, so it
  // counts on the last answer being repeated.
  std::deque<Answer> token_answers;
  // The sleeps the wait takes, in order, before it ends.
  std::vector<std::chrono::seconds> sleeps;
  std::string error;  // "" for success
};

// The wait runs in a task of its own while the test thread plays the clock: it lets the wait go to
// sleep, notes how far off the next timer is, and advances by just that much. The noted distances
// are then compared with the case's sleeps.
TEST_F(AuthTest, DeviceLoginWaitsAsTheServerAsksAndReportsEachEnd) {
  const std::string ok_with_id = R"({"access_token":"at-1","token_type":"Bearer",)"
                                 R"("refresh_token":"rt-1","expires_in":3600,"id_token":")" +
                                 kIdToken + R"("})";
  const std::string expired =
      "login code expired before it was approved; run `qel auth login` again";
  // Without an interval the wait sleeps 5 s. With interval 2 the first sleep is 2 s; slow_down
  // raises it to 2 + 5 = 7 s, and the pending answer after it leaves it at 7 s. With expires_in 12
  // the sleeps are 5 and 5, then 2, because the deadline at 12 s comes before the poll due at 15
  // s.
  std::vector<WaitCase> cases = {
      {"pending then success", "", {{400, kPending}, {200, ok_with_id}}, {5s, 5s}, ""},
      {"interval given, slow_down adds 5 s",
       R"(,"interval":2)",
       {{400, R"({"error":"slow_down"})"}, {400, kPending}, {200, ok_with_id}},
       {2s, 7s, 7s},
       ""},
      {"denied", "", {{400, kPending}, {400, R"({"error":"access_denied"})"}}, {5s, 5s},
       "login was denied or cancelled"},
      {"expired_token answer", "", {{400, R"({"error":"expired_token"})"}}, {5s}, expired},
      {"device code runs out", R"(,"expires_in":12)", {{400, kPending}}, {5s, 5s, 2s}, expired},
      {"error with description", "",
       {{400, R"({"error":"invalid_grant","error_description":"device code unknown"})"}}, {5s},
       "login failed: device code unknown"},
      {"error without description", "", {{400, R"({"error":"invalid_request"})"}}, {5s},
       "login failed: the login server rejected the request (400 Bad Request)"},
      {"not an error answer", "", {{502, "<html>bad gateway</html>"}}, {5s},
       "login failed: the login server rejected the request (502 Bad Gateway)"},
      {"success without id_token", "",
       {{200, R"({"access_token":"at-1","token_type":"Bearer","refresh_token":"rt-1"})"}}, {5s},
       "login succeeded but Logto did not return an id_token - check that the \"openid\" scope "
       "is granted to the qel-cli application"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A session saved by an earlier successful case would otherwise make the failing cases' check
    // for an absent file fail.
    std::remove(SessionPath().c_str());
    idp_.SetTokenAnswers(c.token_answers);
    idp_.SetDeviceAnswer(
        {200, R"({"device_code":"dev-1","user_code":"WXYZ-1234","verification_uri":)"
              R"("https://id.example.test/device")" +
                  c.device_extra + "}"});
    auto account = NewAccount();
    // The server's request counter runs on across cases, so the check below compares against this
    // starting value.
    int polls_before = idp_.Requests("/oidc/token");
    auto started = account->StartDeviceLogin(runtime::Background());
    ASSERT_TRUE(started) << started.error().Message();
    EXPECT_EQ(started->first.VerificationURI, "https://id.example.test/device");
    EXPECT_EQ(started->first.UserCode, "WXYZ-1234");
    // The expiry is optional: it is set when the device answer carries expires_in and left empty
    // otherwise.
    EXPECT_EQ(started->first.Expiry.has_value(), c.device_extra.find("expires_in") != std::string::npos);

    // Written by the waiting task and read by the test thread, hence the mutex. Empty means still
    // waiting, which keeps that state apart from a login that ended in an error.
    std::optional<qel::Status> result;
    std::mutex mu;
    async::TaskGroup group("login-wait");
    // The login's outcome goes into result and the task itself returns Ok, so a login that is
    // meant to fail does not count as a failure of the group.
    group.Run("wait", [&]() -> qel::Status {
      auto r = started->second();
      std::lock_guard lock(mu);
      result = r;
      return Ok();
    });
    auto done = [&] {
      std::lock_guard lock(mu);
      return result.has_value();
    };
    // The deadline of an expiring code is a timer of its own.
    const size_t timers = c.device_extra.find("expires_in") != std::string::npos ? 2 : 1;
    std::vector<std::chrono::seconds> sleeps;
    while (true) {
      // With an expiring code both the deadline and the poll sleep must be registered before the
      // clock moves. If the deadline alone were seen, the next timer would be 12 s away and the
      // advance would jump over the polls.
      ASSERT_TRUE(Eventually([&] { return done() || clock_.PendingTimers() >= timers; }));
      if (done()) break;
      // The distance to the earliest timer, so a single step never passes a poll that was due
      // before the deadline.
      auto next = *clock_.NextTimerIn();
      sleeps.push_back(std::chrono::duration_cast<std::chrono::seconds>(next));
      // Ends the test if the wait keeps polling, where the loop would otherwise go on forever.
      ASSERT_LE(sleeps.size(), 10u);
      clock_.Advance(next);
      // Lets the fired timer leave the count before the next round looks at it. With an expiring
      // code the count drops from 2 to 1, since the deadline is still pending.
      ASSERT_TRUE(Eventually([&] { return done() || clock_.PendingTimers() < timers; }));
    }
    // Stopping the group also ends the task's use of result, which is why the lines below read it
    // without the mutex.
    EXPECT_TRUE(group.Stop(5s).Ok());
    EXPECT_EQ(sleeps, c.sleeps);
    for (const auto& form : idp_.Bodies("/oidc/token")) {
      // The form is URL-encoded, so the colons of the grant type appear as %3A.
      EXPECT_NE(form.find("grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code"),
                std::string::npos);
      EXPECT_NE(form.find("device_code=dev-1"), std::string::npos);
    }
    EXPECT_GT(idp_.Requests("/oidc/token"), polls_before);
    if (c.error.empty()) {
      ASSERT_TRUE(*result) << result->error().Message();
      struct stat st {};
      ASSERT_EQ(stat(SessionPath().c_str(), &st), 0);
      // The mask drops the file type bits. The file holds tokens, so it must be readable and
      // writable by its owner alone.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      auto session = LoadSession(dir_);
      ASSERT_TRUE(session);
      EXPECT_EQ(session->IDToken, kIdToken);
      EXPECT_EQ(session->RefreshToken, "rt-1");
      ASSERT_TRUE(session->Expiry.time);
      // The clock has not moved since the token answer arrived, so the distance is the answer's
      // expires_in of 3600 s, give or take the tolerance.
      EXPECT_NEAR(std::chrono::duration<double>(*session->Expiry.time - clock_.Now()).count(),
                  3600, 2);
    } else {
      ASSERT_FALSE(*result);
      EXPECT_EQ(result->error().Message(), c.error);
      // A login that failed must not leave a session file behind.
      EXPECT_NE(access(SessionPath().c_str(), F_OK), 0);
    }
  }
}

TEST_F(AuthTest, DeviceAuthorizationAsksForTheFiveScopesAndDrawsTheLinkAsQR) {
  auto account = NewAccount(idp_.Issuer() + "/");  // a trailing "/" changes nothing
  auto started = account->StartDeviceLogin(runtime::Background());
  ASSERT_TRUE(started) << started.error().Message();
  auto form = idp_.Bodies("/oidc/device").at(0);
  EXPECT_EQ(form,
            "client_id=qelclitestclient00001&scope=openid+offline_access+email+urn%3Alogto%3Ascope%"
            "3Aorganizations+urn%3Alogto%3Ascope%3Aorganization_roles");
  EXPECT_EQ(started->first.QRCode,
            *QRText("https://id.example.test/device?code=WXYZ-1234"));
  // The complete link, version 3 (29 modules) with a two-module quiet zone:
  // 33 columns, two module rows per line.
  std::istringstream lines(started->first.QRCode);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    size_t glyphs = 0;
    // Counts characters rather than bytes: UTF-8 continuation bytes have the form 10xxxxxx and are
    // skipped, so a block character of three bytes counts once.
    for (unsigned char ch : line) glyphs += (ch & 0xC0) != 0x80;
    EXPECT_EQ(glyphs, 33u) << line;
  }
  // The 33 module rows go two to a line, which makes 16 full lines and a last one holding a single
  // row.
  EXPECT_EQ(count, 17);

  idp_.SetDeviceAnswer({400, R"({"error":"invalid_client"})"});
  auto refused = account->StartDeviceLogin(runtime::Background());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "failed to start device login: oauth2: \"invalid_client\"");
  // This issuer has no discovery document, so the login fails before any device authorization is
  // requested.
  auto missing = NewAccount(idp_.Base() + "/elsewhere")->StartDeviceLogin(runtime::Background());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "discovery request failed: 404 Not Found");
}

// The cases enclose the refresh threshold: 15 s before expiry the token is still handed out, 5 s
// before it is refreshed.
TEST_F(AuthTest, GetTokenRefreshesOnlyNearExpiry) {
  const std::string fresh_id = Jwt(R"({"sub":"user-7"})");
  struct Case {
    std::string name;
    std::optional<std::chrono::seconds> expires_in;  // from now; nullopt: no expiry
    Answer refresh;
    std::string token;       // expected ID token
    std::string refresh_after;  // stored refresh token afterwards
    int refreshes;
  } cases[] = {
      {"15 s left: used as is", 15s, {}, "id-old", "rt-old", 0},
      {"no expiry: never refreshed", std::nullopt, {}, "id-old", "rt-old", 0},
      {"5 s left: refreshed, refresh token kept", 5s,
       {200, R"({"access_token":"at-new","token_type":"Bearer","expires_in":60,"id_token":")" +
                 fresh_id + R"("})"},
       fresh_id, "rt-old", 1},
      {"expired: refreshed without id_token keeps it", -1s,
       {200, R"({"access_token":"at-new","refresh_token":"rt-new","expires_in":60})"}, "id-old",
       "rt-new", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session session{"id-old", "at-old", "rt-old", "Bearer", {}};
    // Leaving the time unset is how a session says that it has no expiry.
    if (c.expires_in) session.Expiry.time = clock_.Now() + *c.expires_in;
    WriteSession(session);
    idp_.SetTokenAnswers({c.refresh});
    int before = idp_.Requests("/oidc/token");
    // A new account for each case, so what carries over to GetToken is the session on disk.
    auto token = NewAccount()->GetToken(runtime::Background());
    ASSERT_TRUE(token) << token.error().Message();
    EXPECT_EQ(*token, c.token);
    EXPECT_EQ(idp_.Requests("/oidc/token") - before, c.refreshes);
    auto stored = LoadSession(dir_);
    ASSERT_TRUE(stored);
    // The file must hold the refresh token to use next: the new one if the answer brought one,
    // otherwise the old one. Losing a replaced token would leave the next command with a spent
    // one.
    EXPECT_EQ(stored->RefreshToken, c.refresh_after);
    if (c.refreshes > 0) {
      EXPECT_NE(idp_.Bodies("/oidc/token").back().find("grant_type=refresh_token&refresh_token=rt-old"),
                std::string::npos);
    }
  }
}

TEST_F(AuthTest, GetTokenFailures) {
  auto account = NewAccount();
  auto none = account->GetToken(runtime::Background());
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), kErrNotLoggedIn));
  EXPECT_EQ(none.error().Message(), "not logged in; run `qel auth login`");

  // A refresh the service refuses: not logged in, the session untouched.
  WriteSession({"id-old", "at-old", "rt-old", "Bearer", {clock_.Now() - 1s}});
  // The whole text is kept, so the comparison below notices a rewrite of any field and not just a
  // lost token.
  std::string before = ReadFile(SessionPath());
  idp_.SetTokenAnswers({{400, R"({"error":"invalid_grant"})"}});
  auto refused = account->GetToken(runtime::Background());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), kErrNotLoggedIn));
  EXPECT_EQ(ReadFile(SessionPath()), before);

  // An expired session without a refresh token gets a message of its own, unlike the refused
  // refresh above.
  WriteSession({"id-old", "at-old", "", "Bearer", {clock_.Now() - 1s}});
  auto no_refresh = account->GetToken(runtime::Background());
  ASSERT_FALSE(no_refresh);
  EXPECT_EQ(no_refresh.error().Message(),
            "failed to refresh session: oauth2: token expired and refresh token is not set");

  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before GetToken reads it.
  std::ofstream(SessionPath()) << "{not json";
  auto broken = account->GetToken(runtime::Background());
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Message().starts_with("failed to parse stored session: "))
      << broken.error().Message();

  WriteSession({"id-old", "at-old", "rt-old", "Bearer", {clock_.Now() - 1s}});
  auto unreachable = NewAccount("http://127.0.0.1:1/oidc")->GetToken(runtime::Background());
  ASSERT_FALSE(unreachable);
  // Just the beginning is compared, since the rest is the connection error's own text.
  EXPECT_TRUE(unreachable.error().Message().starts_with(
      "failed to check login status: failed to fetch discovery document: "))
      << unreachable.error().Message();
}

TEST_F(AuthTest, SessionLockTimesOutWhileAnotherHolderKeepsIt) {
  auto account = NewAccount();
  // This session has no expiry and needs no refresh, yet GetToken below still waits: the lock is
  // taken before a stored token is returned. Writing the session also creates the directory for
  // the lock file.
  WriteSession({"id-old", "at-old", "rt-old", "Bearer", {}});
  int holder = open((dir_ + "/" + kLockFile).c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(holder, 0);
  // A flock belongs to the open file description, so this descriptor conflicts with the one the
  // account opens even though both are in the same process.
  ASSERT_EQ(flock(holder, LOCK_EX), 0);

  std::optional<Expected<std::string>> result;
  std::mutex mu;
  async::TaskGroup group("lock-wait");
  group.Run("get-token", [&]() -> qel::Status {
    auto r = account->GetToken(runtime::Background());
    std::lock_guard lock(mu);
    result = r;
    return Ok();
  });
  // Retries every 50 ms of the clock; 10 s in all.
  for (int i = 0; i < 199; ++i) {
    // Advancing before the waiters are parked would move time past a retry that has not been
    // scheduled yet. These 199 steps of 50 ms come to 9.95 s, just short of the limit.
    ASSERT_TRUE(clock_.BlockUntilWaiters(2));
    clock_.Advance(50ms);
  }
  {
    // The inner scope releases the mutex before the group is stopped; the task needs it to store
    // its result, so holding it there would block both.
    std::lock_guard lock(mu);
    EXPECT_FALSE(result.has_value());
  }
  // The 200th step reaches 10 s, and the wait gives up.
  ASSERT_TRUE(clock_.BlockUntilWaiters(2));
  clock_.Advance(50ms);
  EXPECT_TRUE(group.Stop(5s).Ok());
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().Message(),
            "timed out waiting for another qel command to finish using the session");
  // Closing the descriptor releases the lock. The GetToken below then succeeds without the clock
  // being advanced.
  close(holder);

  struct stat st {};
  // The lock file stays in place after use. If it were removed, two commands could each lock a
  // different file under the same name.
  ASSERT_EQ(stat((dir_ + "/" + kLockFile).c_str(), &st), 0);
  auto token = account->GetToken(runtime::Background());
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_EQ(*token, "id-old");
}

// Several commands at once with an expired session: the lock lets one
// refresh, and the others find its fresh session instead of spending the
// same refresh token again.
TEST_F(AuthTest, ConcurrentGetTokenRefreshesOnce) {
  const std::string fresh_id = Jwt(R"({"sub":"user-7"})");
  WriteSession({"id-old", "at-old", "rt-old", "Bearer",
                {std::chrono::system_clock::now() - 1s}});
  // The first refresh succeeds and a second would be refused, so a command that spent the old
  // refresh token again would show up as an error text among the tokens.
  idp_.SetTokenAnswers({{200, R"({"access_token":"at-new","refresh_token":"rt-new",)"
                              R"("expires_in":600,"id_token":")" + fresh_id + R"("})"},
                        {400, R"({"error":"invalid_grant"})"}});
  constexpr int kCommands = 4;
  std::vector<std::unique_ptr<Account>> accounts;
  for (int i = 0; i < kCommands; ++i) {
    AccountOptions options;
    options.issuer = idp_.Issuer();
    options.config_dir = dir_;
    accounts.push_back(std::move(*Account::New(options)));  // real clock
  }
  std::mutex mu;
  std::vector<std::string> tokens;
  async::TaskGroup group("get-token");
  for (auto& account : accounts) {
    // The pointer is copied into the task because the loop variable is gone or changed by the time
    // the task runs.
    group.Run("get-token", [&, a = account.get()]() -> qel::Status {
      auto token = a->GetToken(runtime::Background());
      std::lock_guard lock(mu);
      // An error is stored as its text, so a failed comparison below shows the reason.
      tokens.push_back(token ? *token : token.error().Message());
      return Ok();
    });
  }
  // Lets the commands finish by themselves, in real time, before the group is stopped.
  ASSERT_TRUE(group.Wait(30s));
  EXPECT_TRUE(group.Stop(5s).Ok());
  EXPECT_EQ(tokens, std::vector<std::string>(kCommands, fresh_id));
  EXPECT_EQ(idp_.Requests("/oidc/token"), 1);
  EXPECT_EQ(LoadSession(dir_)->RefreshToken, "rt-new");
}

TEST_F(AuthTest, StatusIntrospectsTheRefreshToken) {
  auto account = NewAccount();
  // Having no session is an ordinary answer with LoggedIn false, whereas GetToken reports it as an
  // error.
  auto none = account->GetStatus(runtime::Background());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->LoggedIn);

  WriteSession({kIdToken, "at-1", "rt-1", "Bearer", {}});
  auto status = account->GetStatus(runtime::Background());
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_TRUE(status->LoggedIn);
  EXPECT_EQ(status->Email, "ann@example.test");
  EXPECT_EQ(status->Subject, "user-7");
  ASSERT_TRUE(status->Expiry);
  // The stored session has no expiry, so this time comes from the introspection answer: 2030-01-01
  // 00:00 UTC.
  EXPECT_EQ(status->Expiry->time_since_epoch(), std::chrono::seconds(1893456000));
  EXPECT_EQ(idp_.Bodies("/oidc/introspect").back(),
            "token=rt-1&token_type_hint=refresh_token&client_id=qelclitestclient00001");

  idp_.SetIntrospection({200, R"({"active":false})"});
  status = account->GetStatus(runtime::Background());
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->LoggedIn);
  EXPECT_FALSE(status->Expiry);

  // A service error says nothing about the session, so it is reported as an error and not as
  // logged out.
  idp_.SetIntrospection({503, "{}"});
  status = account->GetStatus(runtime::Background());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(),
            "failed to check login status: introspection request failed: 503 Service Unavailable");

  // The same account notices the change, so it does not go on using an endpoint it learned
  // earlier.
  idp_.DropIntrospectionEndpoint();
  status = account->GetStatus(runtime::Background());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(),
            "failed to check login status: no introspection_endpoint in discovery document");

  // The introspection endpoint is still gone here, yet the error is about the claims, so the ID
  // token is parsed before the endpoint is needed.
  WriteSession({"not-a-jwt", "at-1", "rt-1", "Bearer", {}});
  status = account->GetStatus(runtime::Background());
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Message().starts_with("failed to parse id token claims: "));
}

// The caller puts the session lock around Logout; the last call shows that it also runs without
// one. With no session, it succeeds and sends no revocation.
TEST_F(AuthTest, LogoutRevokesAndRemovesWhateverTheServiceSays) {
  auto account = NewAccount();
  ASSERT_TRUE(account->WithSessionLock(runtime::Background(),
                                       [&] { return account->Logout(runtime::Background()); }));
  EXPECT_EQ(idp_.Requests("/oidc/revoke"), 0);

  for (int status : {200, 503}) {
    SCOPED_TRACE(status);
    idp_.SetRevocationStatus(status);
    WriteSession({kIdToken, "at-1", "rt-1", "Bearer", {}});
    ASSERT_TRUE(account->WithSessionLock(runtime::Background(),
                                         [&] { return account->Logout(runtime::Background()); }));
    EXPECT_EQ(idp_.Bodies("/oidc/revoke").back(), "token=rt-1&client_id=qelclitestclient00001");
    // The local session goes after a 200 and after a 503 alike, so a user can log out while the
    // service is failing.
    EXPECT_NE(access(SessionPath().c_str(), F_OK), 0);
  }
  // An unreachable service does not keep the session either.
  WriteSession({kIdToken, "at-1", "rt-1", "Bearer", {}});
  EXPECT_TRUE(NewAccount("http://127.0.0.1:1/oidc")->Logout(runtime::Background()));
  EXPECT_NE(access(SessionPath().c_str(), F_OK), 0);
}

TEST(SessionTest, ExpiryTextsRoundTrip) {
  // The first text is the zero time that stands for no expiry, and it is written back in the same
  // form. In the last, 15:00:00.5 at +01:00 becomes 14:00:00.5Z: the offset is folded into UTC and
  // the fraction keeps no trailing zeros.
  struct Case {
    std::string text;
    std::optional<int64_t> unix_nanos;
    std::string written;
  } cases[] = {
      {"0001-01-01T00:00:00Z", std::nullopt, "0001-01-01T00:00:00Z"},
      {"2026-12-17T14:00:00Z", 1797516000'000000000, "2026-12-17T14:00:00Z"},
      {"2026-12-17T15:00:00.5+01:00", 1797516000'500000000, "2026-12-17T14:00:00.5Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ParseRfc3339(c.text);
    ASSERT_TRUE(parsed) << parsed.error().Message();
    // Two layers: the outer one says whether the text could be parsed, the inner one whether it
    // named a real expiry.
    ASSERT_EQ(parsed->has_value(), c.unix_nanos.has_value());
    if (c.unix_nanos) {
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(
                    (*parsed)->time_since_epoch()).count(),
                *c.unix_nanos);
    }
    Session s;
    s.Expiry.time = *parsed;
    EXPECT_NE(json::Marshal(s)->find("\"expiry\":\"" + c.written + "\""), std::string::npos);
  }
  EXPECT_FALSE(ParseRfc3339("yesterday"));
}

}  // namespace
}  // namespace qel::auth
