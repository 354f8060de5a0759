// The certificate request to the cloud's PKI endpoint, as one function over
// an HTTP client: the request goes out, the answer comes back as a PEM
// certificate or as the error the answer stands for.
//
// Stateless; any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "foundation/errors/error.h"
#include "net/http/client.h"

namespace qel::certificates {

// "empty cert received": the endpoint answered 200 with an empty byte string.
extern const Error kErrEmptyCert;

// POSTs the binary value stream of `csr_der` to `cert_url` (with the query
// "token" when `token` is not empty), asking for "application/x-gob" and
// gzip, limited to `timeout` (zero: the client's own limits only).
// A 200 answer, decompressed when it says gzip, is decoded as a byte string
// and returned as a "CERTIFICATE" PEM block; an empty one fails with
// kErrEmptyCert. 404 gives deployment::kDeploymentTokenInvalid, 409
// deployment::kDeploymentTokenAlreadyLinked, any other status "failed to
// request cert: <status line>". A transport failure is logged at debug level
// and returned. No URL in a log or an error carries the query: the token is
// a secret.
Expected<std::string> RequestCertificate(http::Client& client, const std::string& cert_url,
                                         std::string_view token, std::string_view csr_der,
                                         std::chrono::milliseconds timeout);


}  // namespace qel::certificates
