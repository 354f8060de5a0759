// The cloud's base domain, from which the measurement server takes the
// origins it grants cross-origin access to and the domain its web
// certificate must belong to.
#pragma once

#include <string>
#include <string_view>

#include "foundation/errors/error.h"

namespace qel::measureserver {

// The base domain of the configured cloud host (optionally with a port and
// a trailing dot): the host itself when it is its own registrable domain (by
// the public-suffix list), else the host without its first label; a name
// without a dot is returned as it is. Lower case. Fails with "qel cloud host
// is not configured", "qel cloud host %q must be a hostname, not a URL",
// "qel cloud host %q is an IP address, not a domain" or "qel cloud host %q
// has no registrable domain: %w".
Expected<std::string> CloudBaseDomain(std::string_view cloud_host);

}  // namespace qel::measureserver
