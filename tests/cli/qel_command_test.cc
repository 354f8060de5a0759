// The qel program as a user runs it: the built binary, its help, usage
// errors and exit codes, and the account login commands against an
// identity server of our own on loopback.
#include <sys/stat.h>

#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/identity_server.h"
#include "support/run_program.h"

namespace qel {
namespace {

using testing::Answer;
using testing::IdentityServer;
using testing::Jwt;
using testing::ProgramResult;
using testing::RunProgram;

// Runs the built binary with chosen arguments, environment and standard input, then compares exit
// code, standard output and log with what a user should see. Qel puts the binary's path in front
// of the arguments and hands them to RunProgram; the table test calls it from parallel threads,
// and the login fixture's Auth calls it with an environment naming a loopback identity server and
// a temporary configuration folder. The server's answers must be set before a login starts. Each
// command is a new process, so a login reaches the next command through the session file in that
// folder.
ProgramResult Qel(std::vector<std::string> args, const std::map<std::string, std::string>& env = {},
                  const std::string& input = "") {
  args.insert(args.begin(), QEL_BINARY);
  return RunProgram(args, env, input);
}

// One command line and what it must produce. Both texts are searched for as substrings, so a row
// can name just the telling part of a long help page; an empty text is found in any output and
// leaves that stream unchecked.
struct UsageCase {
  std::vector<std::string> args;
  int exit_code;
  std::string out;  // expected within standard output
  std::string err;  // expected within standard error (the log)
};

TEST(QelCommandTest, HelpUsageErrorsAndExitCodes) {
  // The rows fix the split between exit codes: a command line that cannot be parsed ends with 2,
  // while one that parses but cannot be carried out, such as a bad instance name, ends with 1. No
  // arguments at all gives the usage text with 2, yet `auth` without a subcommand gives its usage
  // with 1.
  const std::vector<UsageCase> cases = {
      {{}, 2, "Usage: qel <command> [flags]", ""},
      {{"--help"}, 0, "Qel: Measure what matters\n\n(qel.dev)\n\nUsage: qel <command>", ""},
      {{"-h"}, 0, "  auth                    Manage your Qel account login", ""},
      {{"auth", "--help"}, 0, "  login     Log in to your Qel account", ""},
      {{"link", "-h"}, 0, "[<TOKEN>]    deployment token or invite code", ""},
      {{"sensor", "--help"}, 0, "--interface=INTERFACE    network interface to measure (e.g. eth1)", ""},
      {{"summary", "--help"}, 0, "-r, --remote=REMOTE", ""},
      {{"bogus"}, 2, "Usage: qel <command> [flags]\n\nerror: unexpected argument bogus\n", ""},
      {{"sensor", "--interface"}, 2, "Usage: qel sensor [flags]\n\nerror: --interface: expected a value", ""},
      {{"sensor", "--nope"}, 2, "error: unknown flag --nope", ""},
      {{"link", "tok", "extra"}, 2, "Usage: qel link [<TOKEN>] [flags]\n\nerror: unexpected argument extra", ""},
      {{"version", "--yes"}, 2, "error: unknown flag --yes", ""},
      {{"app", "--defer-introduction"}, 2, "error: --defer-introduction requires --background", ""},
      {{"auth"}, 1, "Usage: qel auth <login|logout|status>\n", ""},
      {{"auth", "whoami"}, 2, "error: unexpected argument whoami", ""},
      {{"-i", "lab-1", "version"}, 1, "", "invalid instance name"},
      {{"version", "-i", "bad name"}, 1, "", "invalid instance name"},
      {{"runtime"}, 0, "linux/amd64\n", ""},
      {{"windowsservice"}, 0, "", "windowsservice command only supported on windows"},
      {{"-i", "lab_1", "version"}, 0, "", ""},
  };
  // The cases run side by side: each start of the sanitized program costs
  // about a second of CPU, and one after another they outlast the test's time
  // limit on a loaded machine.
  std::vector<std::future<ProgramResult>> runs;
  // std::launch::async forces a thread per case; the default policy may defer the work until get()
  // and so run the cases in turn. The lambdas hold references into `cases`, which is declared
  // before `runs` and so outlives it: the destructor of each such future waits for its thread.
  for (const auto& c : cases) runs.push_back(std::async(std::launch::async, [&c] { return Qel(c.args); }));
  // Results are taken in table order, whatever order the programs finish in, so runs[i] belongs to
  // cases[i]. The checks stay on the test's own thread, where SCOPED_TRACE applies.
  for (size_t i = 0; i < cases.size(); ++i) {
    const UsageCase& c = cases[i];
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE("qel " + shown);
    ProgramResult r = runs[i].get();
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

TEST(QelCommandTest, VersionPrintsOneLine) {
  ProgramResult r = Qel({"version"});
  EXPECT_EQ(r.exit_code, 0);
  // Must come before the newline check: for empty output size() - 1 wraps round to npos, which is
  // also what find returns, and the comparison would pass.
  ASSERT_FALSE(r.out.empty());
  // The first newline has to be the last character: in 12 characters of output it must sit at
  // index 11. A second line or a missing line end both fail.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
}

class QelAuthCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qel-cli-auth-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + base_).c_str()); }

  ProgramResult Auth(const std::string& sub, const std::string& input = "") {
    return Qel({"auth", sub}, {{"QEL_AUTH_ISSUER", idp_.Issuer()}, {"QEL_CONFIG_DIR", base_}},
               input);
  }
  std::string SessionFile() const { return base_ + "/.config/qel/auth-session.json"; }

  // Scripts a login that succeeds on its first token answer. The interval of 1 second keeps the
  // wait before polling short, and the complete URI already carries the user code. One call serves
  // both logins of the test below.
  void ApproveAtOnce() {
    idp_.SetDeviceAnswer({200, R"({"device_code":"dev-1","user_code":"WXYZ-1234",)"
                               R"("verification_uri":"https://id.example.test/device",)"
                               R"("verification_uri_complete":"https://id.example.test/device?code=WXYZ-1234",)"
                               R"("interval":1,"expires_in":600})"});
    idp_.SetTokenAnswers({{200, kTokens}});
  }

  // Both tokens start with "secret-", so one search for that marker finds either of them in a
  // program's output. The address that status and the prompt show comes from the email claim in
  // the id_token.
  const std::string kTokens = R"({"access_token":"secret-access-1","token_type":"Bearer",)"
                              R"("refresh_token":"secret-refresh-1","expires_in":3600,"id_token":")" +
                              Jwt(R"({"sub":"user-7","email":"ann@example.test"})") + R"("})";
  IdentityServer idp_;
  std::string base_;
};

TEST_F(QelAuthCommandTest, LoginStatusLogoutAsAUserSeesThem) {
  ProgramResult status = Auth("status");
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_EQ(status.out, "Not logged in. Run `qel auth login` to log in.\n");

  ApproveAtOnce();
  ProgramResult login = Auth("login");
  EXPECT_EQ(login.exit_code, 0) << login.err;
  EXPECT_NE(login.out.find("To log in, scan the QR code above or visit the following URL in a web "
                           "browser:\nLogin link: https://id.example.test/device?code=WXYZ-1234 (expires "),
            std::string::npos)
      << login.out;
  // The link printed above already contains the code, so the user is not asked to type it. The
  // failure cases below leave out the complete URI and do expect this line.
  EXPECT_EQ(login.out.find("Enter code:"), std::string::npos);
  EXPECT_NE(login.out.find("\nWaiting for login to complete...\nLogged in.\n"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(stat(SessionFile().c_str(), &st), 0);
  // The mask drops the file type bits from st_mode, leaving the permissions: read and write for
  // the owner, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  status = Auth("status");
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_NE(status.out.find("Logged in as ann@example.test\nSession valid until "), std::string::npos)
      << status.out;

  // Re-authenticating asks first; anything but y declines without a word.
  ProgramResult declined = Auth("login", "n\n");
  EXPECT_EQ(declined.exit_code, 0);
  // Compared whole: the output must stop at the prompt, with no login link after it. Declining
  // counts as success, hence exit code 0.
  EXPECT_EQ(declined.out,
            "You're already logged in as ann@example.test. Do you want to re-authenticate? Type y "
            "to continue: ");
  // Leading spaces and upper case still count as a yes.
  ProgramResult accepted = Auth("login", "  Y");  // no line end: what was read is the answer
  EXPECT_EQ(accepted.exit_code, 0) << accepted.err;
  EXPECT_NE(accepted.out.find("Logged in.\n"), std::string::npos);

  ProgramResult logout = Auth("logout");
  EXPECT_EQ(logout.exit_code, 0) << logout.err;
  EXPECT_EQ(logout.out, "Logged out.\n");
  EXPECT_NE(stat(SessionFile().c_str(), &st), 0);
  // One revocation in the whole test although it logged in twice.
  EXPECT_EQ(idp_.Requests("/oidc/revoke"), 1);
  EXPECT_EQ(Auth("status").out, "Not logged in. Run `qel auth login` to log in.\n");

  // No token ever reaches the terminal or the log.
  for (const ProgramResult* r : {&login, &status, &accepted, &logout}) {
    EXPECT_EQ((r->out + r->err).find("secret-"), std::string::npos) << r->out << r->err;
  }
}

TEST_F(QelAuthCommandTest, LoginFailuresExitOneWithTheirMessage) {
  struct Case {
    std::string name;
    std::string device;  // the device authorization answer's body
    std::deque<Answer> tokens;
    std::string out, err;
  };
  // Left without its closing brace so that each case can end the object itself, either plainly or
  // with an expires_in field first.
  const std::string device_no_complete =
      R"({"device_code":"d","user_code":"ABCD-0000","verification_uri":"https://id.example.test/device","interval":1)";
  // Without expires_in the link is followed directly by a line end, with it by the expiry time.
  // The second case never gets an approval: the code lapses after 2 seconds, so the program has to
  // give up by itself.
  const std::vector<Case> cases = {
      {"denied", device_no_complete + "}", {{400, R"({"error":"access_denied"})"}},
       "Login link: https://id.example.test/device\nEnter code: ABCD-0000\n", "login was denied or cancelled"},
      {"code expires while pending", device_no_complete + R"(,"expires_in":2})",
       {{400, R"({"error":"authorization_pending"})"}}, "Login link: https://id.example.test/device (expires ",
       "login code expired before it was approved; run `qel auth login` again"},
  };
  // The cases share one server and one configuration folder, so both answers are set anew each
  // time. A failed login must leave no session behind, or the next case would meet the
  // re-authentication prompt instead of a login link.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    idp_.SetDeviceAnswer({200, c.device});
    idp_.SetTokenAnswers(c.tokens);
    ProgramResult r = Auth("login");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("login failed"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }

  // An identity service that cannot be reached: the login does not start.
  ProgramResult r = Qel({"auth", "login"}, {{"QEL_AUTH_ISSUER", "http://127.0.0.1:1/oidc"},
                                            {"QEL_CONFIG_DIR", base_}});
  // Failing to reach the service has its own message, distinct from the "login failed" of an
  // attempt that had already shown its link.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("failed to start login"), std::string::npos) << r.err;
  r = Qel({"auth", "status"}, {{"QEL_AUTH_ISSUER", "http://127.0.0.1:1/oidc"}, {"QEL_CONFIG_DIR", base_}});
  EXPECT_EQ(r.exit_code, 0) << "no session is not an error: " << r.err;

  // Only a loopback identity service replaces the built-in one: nothing in
  // the environment can send the user's tokens elsewhere.
  r = Qel({"auth", "status"}, {{"QEL_AUTH_ISSUER", "http://10.1.2.3/oidc"}, {"QEL_CONFIG_DIR", base_}});
  EXPECT_NE(r.err.find("ignoring a test endpoint that is not on loopback"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace qel
