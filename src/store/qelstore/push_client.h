// The HTTP client of every push target.
#pragma once

#include <memory>

#include "foundation/errors/error.h"
#include "net/http/client.h"

namespace qel::qelstore {

// A client for posting record batches. When the process CA pool exists, a
// server is accepted whose chain verifies, for the host name of the URL,
// against the system roots or against that pool (remote sensors and
// collectors that present a certificate of the cloud's CA); otherwise the
// system roots alone are trusted. Fails only when the client cannot start.
Expected<std::shared_ptr<http::Client>> NewPushHTTPClient();

}  // namespace qel::qelstore
