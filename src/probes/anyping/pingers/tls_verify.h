// The TLS connection check with an additional root pool, for peers that may
// present either a publicly trusted certificate or one issued by our own CA
// (the measurement server and the sensor's endpoints present the device
// certificate, which names no host).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors/error.h"
#include "probes/anyping/pingers/cert_pool.h"

namespace qel::anyping {

// Checks a peer's chain (DER, leaf first) for `server_name` (a host name or
// an IP literal). Runs inside the handshake, before it completes; an error
// aborts it. Any thread.
using VerifyConnectionFunc =
    std::function<Status(const std::vector<std::string>& der_chain, std::string_view server_name)>;

// The check: no certificate fails with "no certificates provided"; the leaf
// is accepted when it verifies for server authentication for `server_name`
// against the system roots (the rest of the chain as intermediates), or else
// when it chains to `pool` whatever names it carries; otherwise "failed to
// verify certificate against system or additional root CAs: %w" wrapping the
// second verification's error.
VerifyConnectionFunc createVerifyConnection(std::shared_ptr<const CertPool> pool);

// Like createVerifyConnection, with `system_roots` standing in for the
// system's roots (tests).
VerifyConnectionFunc createVerifyConnectionWithRoots(std::shared_ptr<const CertPool> pool,
                                                     std::shared_ptr<const CertPool> system_roots);

}  // namespace qel::anyping
