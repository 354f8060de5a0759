/*
 * Logs the user in and out of an account and reports the login, using an auth::Account made anew
 * for each command. Login asks for the current status, starts a device login, prints where to go,
 * then calls the second half of the started pair to wait for the outcome. Failures go to the log
 * and yield 1; declining to log in again, or not being logged in, yields 0.
 */
#include "cli/commands/auth_commands.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "cli/auth/account.h"
#include "cli/commands/prompt.h"
#include "cli/commands/test_endpoints.h"
#include "foundation/log/log.h"

namespace qel::cli {
namespace {

// The built-in identity service, or the loopback one a test names.
std::unique_ptr<auth::Account> NewAccount(const char* failure) {
  // A null result means the error is already logged under the caller's `failure` text, so callers
  // just return 1.
  auth::AccountOptions options;
  if (std::string issuer = TestEndpoint("QEL_AUTH_ISSUER"); !issuer.empty()) options.issuer = issuer;
  auto account = auth::Account::New(std::move(options));
  if (!account) {
    log::Error(failure, {{"error", account.error()}});
    return nullptr;
  }
  return std::move(*account);
}

// Returns a reference into `status`, which must outlive it; the subject stands in when the email
// is empty.
const std::string& ShownName(const auth::LoginStatus& status) {
  return status.Email.empty() ? status.Subject : status.Email;
}

}  // namespace

int AuthLogin() {
  auto account = NewAccount("failed to start login");
  if (!account) return 1;
  const runtime::Context ctx = runtime::Background();

  // A failed status check is not fatal here: it skips the question and goes on to a new login.
  if (auto status = account->GetStatus(ctx); status && status->LoggedIn) {
    std::printf("You're already logged in as %s. Do you want to re-authenticate? Type y to continue: ",
                ShownName(*status).c_str());
    std::fflush(stdout);
    auto answer = ReadLine(stdin);
    if (!answer) {
      log::Error("failed to read confirmation", {{"error", Error("read error on standard input")}});
      return 1;
    }
    // Input that ends without a line end still counts as an answer, so empty input declines and no
    // new login is started.
    if (!IsYes(answer->text)) return 0;
  }

  auto started = account->StartDeviceLogin(ctx);
  if (!started) {
    log::Error("failed to start login", {{"error", started.error()}});
    return 1;
  }
  const auth::DeviceLogin& login = started->first;
  std::printf("\n\n");
  std::string insert;
  if (!login.QRCode.empty()) {
    std::printf("%s\n", login.QRCode.c_str());
    insert = " scan the QR code above or";
  }
  std::printf("To log in,%s visit the following URL in a web browser:\n", insert.c_str());
  const std::string& link =
      login.VerificationURIComplete.empty() ? login.VerificationURI : login.VerificationURIComplete;
  std::string suffix = login.Expiry ? " (expires " + MonthDayTime(*login.Expiry) + ")" : "";
  std::printf("Login link: %s%s\n", link.c_str(), suffix.c_str());
  if (login.VerificationURIComplete.empty()) std::printf("Enter code: %s\n", login.UserCode.c_str());
  std::printf("\nWaiting for login to complete...\n");
  // The wait may be long, so the link must leave the buffer before it starts.
  std::fflush(stdout);
  if (auto waited = started->second(); !waited) {
    log::Error("login failed", {{"error", waited.error()}});
    return 1;
  }
  std::printf("Logged in.\n");
  return 0;
}

int AuthLogout() {
  auto account = NewAccount("failed to log out");
  if (!account) return 1;
  const runtime::Context ctx = runtime::Background();
  // Logout is passed in as the action to run under the session lock; `done` carries a failure of
  // either.
  auto done = account->WithSessionLock(ctx, [&] { return account->Logout(ctx); });
  if (!done) {
    log::Error("failed to log out", {{"error", done.error()}});
    return 1;
  }
  std::printf("Logged out.\n");
  return 0;
}

int AuthStatus() {
  auto account = NewAccount("failed to check login status");
  if (!account) return 1;
  auto status = account->GetStatus(runtime::Background());
  if (!status) {
    log::Error("failed to check login status", {{"error", status.error()}});
    return 1;
  }
  if (!status->LoggedIn) {
    std::printf("Not logged in. Run `qel auth login` to log in.\n");
    return 0;
  }
  std::printf("Logged in as %s\n", ShownName(*status).c_str());
  if (status->Expiry) std::printf("Session valid until %s\n", MonthDayTime(*status->Expiry).c_str());
  return 0;
}

}  // namespace qel::cli
