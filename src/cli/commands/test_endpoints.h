// Endpoints that only tests move: the identity service of `qel auth`
// (QEL_AUTH_ISSUER) and the certificate authority of `qel server`
// (QEL_ACME_DIRECTORY_URL). Tests run those peers on loopback, so only a
// loopback URL is taken: a variable set by anything else can never send
// the user's tokens or the server's account to another host.
#pragma once

#include <string>

namespace qel::cli {

// The variable's value when it is an http(s) URL whose host is 127.0.0.1,
// [::1] or localhost; otherwise "" (a value that is not is logged and
// ignored).
std::string TestEndpoint(const char* variable);

}  // namespace qel::cli
