// The process CA pool: the one set of trust anchors for the cloud, built once
// from the anchors compiled into the program or from a custom CA PEM, and the
// peer check that verifies a chain against it.
//
// Every certificate in the pool is a trust anchor; the system's roots are
// never part of it. All functions may be called from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors/error.h"
#include "net/tls/certificate.h"

namespace qel::certificates {

// The anchors compiled into the program: the cloud's intermediate CA, then
// its root (anchors/qel-alpha-intermediate-1.crt).
std::string_view EmbeddedCACertPEM();

// Builds the process pool once. When a pool exists already nothing changes
// and the call succeeds. Otherwise a new pool receives every certificate of
// `custom_pem` when it is not empty, else of the embedded anchors; blocks of
// another label, with headers, or that do not parse are skipped. When no
// certificate could be added the call fails with "failed to append certs"
// and no pool is kept.
Status InitializeCACertPool(std::string_view custom_pem);

// The process pool, or nullptr before InitializeCACertPool succeeded.
std::shared_ptr<const tls::CaPool> GetCACertPool();

// The first organisation (O) of the subject of the certificate in the first
// PEM block of `pem`; "" when there is no block, it does not parse, or it
// names no organisation.
std::string OrgFromCertPEM(std::string_view pem);

// A peer check for TLS clients and servers. `raw_certs` are the peer's
// certificates in DER as presented: the first is the leaf, the others its
// intermediates. `verified_chains` is ignored. The leaf is verified against
// the process pool as the only anchors, at the current time, with no host
// name, for server authentication. Fails with "no certificates provided",
// "failed to parse certificate: <x509 error>", "failed to parse intermediate
// certificate: <x509 error>" or "failed to verify certificate: <x509 error>"
// (also when there is no pool yet).
Status VerifyPeerCertificates(const std::vector<std::string>& raw_certs,
                              const std::vector<std::vector<std::string>>& verified_chains = {});
// The same check with `anchors` in place of the process pool (a client that
// was given its own roots checks against those).
Status VerifyPeerCertificatesWith(const tls::CaPool& anchors,
                                  const std::vector<std::string>& raw_certs);

// Tests only: forgets the process pool so that the next
// InitializeCACertPool builds it again.
void ResetCACertPoolForTesting();

}  // namespace qel::certificates
