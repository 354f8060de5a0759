/*
 * Runs the listen dashboard with a callback that builds a new account at each token request, so an
 * account is set up just when a token is asked for and its failure comes back as the token's
 * error.
 */
#include "cli/commands/listen_command.h"

#include "cli/auth/account.h"
#include "cli/commands/test_endpoints.h"
#include "cli/listen/listen.h"

namespace qel::cli {

int ListenCommand(const std::string& host, bool remote) {
  listen::ListenOptions options;
  options.get_token = [](const runtime::Context& ctx) -> Expected<std::string> {
    auth::AccountOptions account_options;
    if (std::string issuer = TestEndpoint("QEL_AUTH_ISSUER"); !issuer.empty()) account_options.issuer = issuer;
    auto account = auth::Account::New(std::move(account_options));
    if (!account) return Unexpected(account.error());
    return (*account)->GetToken(ctx);
  };
  return listen::Listen(host, remote, options);
}

}  // namespace qel::cli
