/*
 * Builds a callback that judges a peer's chain in up to two passes: against the system roots with
 * the server name checked, then, only if that fails, against an additional pool with no name
 * check. The root stores are prepared when the callback is created and kept alive by its shared
 * pointers, so a handshake only parses the chain, verifies it and frees what it parsed. Unless
 * other system roots are passed in, the callbacks share one process-wide system store.
 */
#include "probes/anyping/pingers/tls_verify.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include "foundation/text/format.h"

namespace qel::anyping {
namespace {

struct StoreDeleter {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using StorePtr = std::shared_ptr<X509_STORE>;

StorePtr SystemStore() {
  // Filled on the first call only; concurrent first callers wait until that initialisation is
  // done.
  static StorePtr store = [] {
    X509_STORE* s = X509_STORE_new();
    X509_STORE_set_default_paths(s);
    return StorePtr(s, StoreDeleter{});
  }();
  return store;
}

}  // namespace

// Declared in tls_conn.h.
namespace detail {
// Lends the pointer without adding a reference: the static store keeps ownership, so the caller
// must not free it.
x509_store_st* SharedSystemRoots() { return SystemStore().get(); }
}  // namespace detail

namespace {

StorePtr StoreOf(const CertPool& pool) {
  X509_STORE* s = X509_STORE_new();
  pool.AddTo(s);
  return StorePtr(s, StoreDeleter{});
}

bool IsIPLiteral(std::string_view name) {
  // inet_pton needs a terminated string, which a string_view does not promise. A bracketed form
  // such as [::1] parses as neither family and counts as a host name.
  std::string s(name);
  in6_addr a6{};
  in_addr a4{};
  return inet_pton(AF_INET, s.c_str(), &a4) == 1 || inet_pton(AF_INET6, s.c_str(), &a6) == 1;
}

// Verifies `leaf` with `intermediates` against `roots`, for server
// authentication, and for `name` unless it is empty.
Status Verify(X509_STORE* roots, X509* leaf, STACK_OF(X509) * intermediates,
              std::string_view name) {
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  if (ctx == nullptr || X509_STORE_CTX_init(ctx, roots, leaf, intermediates) != 1) {
    X509_STORE_CTX_free(ctx);
    return Unexpected("x509: cannot set up verification");
  }
  X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  if (!name.empty()) {
    std::string n(name);
    // Certificates list IP addresses and DNS names as different kinds of entry, so each needs its
    // own matching call.
    if (IsIPLiteral(n)) {
      X509_VERIFY_PARAM_set1_ip_asc(param, n.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, n.c_str(), n.size());
    }
  }
  int ok = X509_verify_cert(ctx);
  // Read before the context is freed. The thread's error queue is then emptied because leftovers
  // could make a later SSL_get_error on this thread misreport.
  int err = X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  ERR_clear_error();
  if (ok == 1) return Ok();
  return Unexpected(std::string("x509: ") + X509_verify_cert_error_string(err));
}

}  // namespace

VerifyConnectionFunc createVerifyConnectionWithRoots(std::shared_ptr<const CertPool> pool,
                                                     std::shared_ptr<const CertPool> system_roots) {
  StorePtr system = system_roots ? StoreOf(*system_roots) : SystemStore();
  StorePtr extra = pool ? StoreOf(*pool) : StorePtr(X509_STORE_new(), StoreDeleter{});
  return [system, extra](const std::vector<std::string>& chain,
                         std::string_view server_name) -> Status {
    if (chain.empty()) return Unexpected("no certificates provided");
    std::vector<X509*> certs;
    for (const auto& der : chain) {
      // d2i_X509 advances the pointer it is given, hence a local copy.
      const auto* p = reinterpret_cast<const unsigned char*>(der.data());
      X509* c = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
      if (c == nullptr) {
        for (X509* x : certs) X509_free(x);
        ERR_clear_error();
        return Unexpected("failed to parse certificate");
      }
      certs.push_back(c);
    }
    STACK_OF(X509)* intermediates = sk_X509_new_null();
    // The stack only borrows: sk_X509_free below drops the list, and the loop over certs frees
    // each certificate once. In a chain of three, indexes 1 and 2 go in.
    for (size_t i = 1; i < certs.size(); ++i) sk_X509_push(intermediates, certs[i]);
    Status result = Verify(system.get(), certs[0], intermediates, server_name);
    if (!result) {
      Status second = Verify(extra.get(), certs[0], intermediates, "");
      result = second ? Ok()
                      : Unexpected(text::Errorf(
                            "failed to verify certificate against system or additional root CAs: %w",
                            second.error()));
    }
    sk_X509_free(intermediates);
    for (X509* x : certs) X509_free(x);
    return result;
  };
}

VerifyConnectionFunc createVerifyConnection(std::shared_ptr<const CertPool> pool) {
  return createVerifyConnectionWithRoots(std::move(pool), nullptr);
}

}  // namespace qel::anyping
