/*
 * Passes an environment override through only when its URL names a loopback host.
 */
#include "cli/commands/test_endpoints.h"

#include "foundation/log/log.h"
#include "foundation/url/url_parse.h"
#include "shared/config/instance.h"

namespace qel::cli {

std::string TestEndpoint(const char* variable) {
  std::string value = config::Getenv(variable);
  if (value.empty()) return "";
  auto parsed = url::ParseURL(value);
  if (parsed && (parsed->Scheme == "http" || parsed->Scheme == "https")) {
    // The parsed host is compared whole, so a name that merely begins with localhost is refused.
    std::string host = parsed->Hostname();
    if (host == "127.0.0.1" || host == "::1" || host == "localhost") return value;
  }
  log::Warn("ignoring a test endpoint that is not on loopback", {{"variable", variable}});
  return "";
}

}  // namespace qel::cli
