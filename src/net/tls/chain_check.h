// The one check of a server's certificate chain on the client side, for
// peers that may present either a publicly trusted certificate or one issued
// by our own CA (the cloud's services, the measurement server and the
// sensor's own endpoints present the device certificate, which names no
// host): the chain is accepted when it verifies against the system's roots
// for the host name, or else against an additional pool whatever names it
// carries. Every member of the additional pool is an anchor, so a pool
// holding only an intermediate CA accepts the chains that intermediate
// issued.
//
// Used by the HTTP client (through ClientSettings::additional_roots), the
// HTTPS pinger (the same, through NewClientContext) and, over DER, by the
// HTTP/3 pinger whose QUIC stack hands over the peer's chain itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors/error.h"
#include "net/tls/certificate.h"
#include "net/tls/system_roots.h"  // SystemRoots

struct x509_st;           // X509
struct stack_st_X509;     // STACK_OF(X509)
struct x509_store_st;     // X509_STORE

namespace qel::tls {

// Verifies `leaf` (with `intermediates`, may be null) for server use against
// `roots` at the current time, for `name` (a host name or an IP literal)
// unless it is empty. Returns X509_V_OK (0) or OpenSSL's verification error
// code. Leaves nothing in OpenSSL's error queue. Any thread.
int VerifyServerChain(x509_store_st* roots, x509_st* leaf, stack_st_X509* intermediates,
                      std::string_view name);

// The check with its additional pool. Immutable; any thread.
class ServerChainCheck {
 public:
  // `system` stands in for the system's roots when given (tests).
  explicit ServerChainCheck(CaPool additional, std::optional<CaPool> system = std::nullopt);

  // The check of a parsed chain. `system` overrides the roots of the first
  // leg (the HTTP client passes its connection's own store, which holds the
  // system roots and any extra ones); null uses the check's own. Fails with
  // "failed to verify certificate against system or additional root CAs:
  // x509: <reason of the second leg>".
  Status Verify(x509_st* leaf, stack_st_X509* intermediates, std::string_view name,
                x509_store_st* system = nullptr) const;

  // The same over a chain in DER, leaf first. Also fails with "no
  // certificates provided" and "failed to parse certificate".
  Status VerifyDer(const std::vector<std::string>& der_chain, std::string_view name) const;

 private:
  CaPool additional_;
  std::optional<CaPool> system_;
};

// The check of a client's certificate chain as the HTTPS server's context
// makes it, for a TLS stack that hands over the chain itself (the HTTP/3
// server's): `der_chain` (DER, leaf first, as presented) verifies for
// client use against `roots` (every member an anchor) at the current time.
// Returns the leaf's subject common name (empty when it has none). Fails
// with "no certificates provided", "failed to parse certificate" or "x509:
// <OpenSSL's reason>". Any thread.
Expected<std::string> VerifyClientChainDer(const CaPool& roots,
                                           const std::vector<std::string>& der_chain);

}  // namespace qel::tls
