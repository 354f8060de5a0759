/*
 * Parses certificate chains and verifies them with OpenSSL, for servers and for clients. A
 * server's chain gets up to two attempts through VerifyServerChain: the system's roots with the
 * name, then the additional pool without one, and either success is enough. The DER entry points
 * first split the parsed chain into the leaf and the rest, which OpenSSL uses only as untrusted
 * material for building a path. Each attempt has its own X509_STORE_CTX, so nothing carries over
 * from one to the next.
 */
#include "net/tls/chain_check.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>

#include "net/tls/x509_names.h"

namespace qel::tls {
namespace {

using X509Stack = std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)>;

// `der_chain` parsed, in order; null on a certificate that does not parse.
X509Stack ParseDerChain(const std::vector<std::string>& der_chain) {
  X509Stack certs(sk_X509_new_null(), [](STACK_OF(X509)* s) { sk_X509_pop_free(s, X509_free); });
  for (const std::string& der : der_chain) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* c = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    // d2i_X509 moves p past what it parsed, so p short of the end means trailing bytes, and the
    // entry is refused. In that case c is set and must be freed here, as the stack does not own it
    // yet.
    if (c == nullptr || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
      X509_free(c);
      ERR_clear_error();
      return X509Stack(nullptr, [](STACK_OF(X509)*) {});
    }
    sk_X509_push(certs.get(), c);
  }
  return certs;
}

bool IsIPLiteral(const std::string& name) {
  in_addr a4{};
  in6_addr a6{};
  return inet_pton(AF_INET, name.c_str(), &a4) == 1 || inet_pton(AF_INET6, name.c_str(), &a6) == 1;
}

}  // namespace

int VerifyServerChain(x509_store_st* roots, x509_st* leaf, stack_st_X509* intermediates,
                      std::string_view name) {
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                       X509_STORE_CTX_free);
  // Stays a failure code when the set-up below does not succeed, so a null root store or leaf can
  // never read as verified.
  int result = X509_V_ERR_UNSPECIFIED;
  if (ctx && roots != nullptr && leaf != nullptr &&
      X509_STORE_CTX_init(ctx.get(), roots, leaf, intermediates) == 1) {
    X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
    if (!name.empty()) {
      const std::string n(name);
      X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
      // An address is matched against the certificate's IP entries and a host name against its DNS
      // names, so the wrong setter would refuse a good certificate.
      if (IsIPLiteral(n)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, n.c_str());
      } else {
        X509_VERIFY_PARAM_set1_host(param, n.c_str(), n.size());
      }
    }
    result = X509_verify_cert(ctx.get()) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx.get());
  }
  ERR_clear_error();
  return result;
}

ServerChainCheck::ServerChainCheck(CaPool additional, std::optional<CaPool> system)
    : additional_(std::move(additional)), system_(std::move(system)) {}

Status ServerChainCheck::Verify(x509_st* leaf, stack_st_X509* intermediates, std::string_view name,
                                x509_store_st* system) const {
  // The argument goes before the check's own pool, and that before the process-wide store.
  if (system == nullptr) system = system_ ? system_->Store() : SystemRoots();
  if (VerifyServerChain(system, leaf, intermediates, name) == X509_V_OK) return Ok();
  // Only this second result reaches the error: a host name mismatch found by the first attempt is
  // not in the message.
  const int second = VerifyServerChain(additional_.Store(), leaf, intermediates, "");
  if (second == X509_V_OK) return Ok();
  return Unexpected(Error(
      "failed to verify certificate against system or additional root CAs: x509: " +
          std::string(X509_verify_cert_error_string(second)),
      Error(std::string("x509: ") + X509_verify_cert_error_string(second))));
}

Status ServerChainCheck::VerifyDer(const std::vector<std::string>& der_chain,
                                   std::string_view name) const {
  if (der_chain.empty()) return Unexpected("no certificates provided");
  X509Stack certs = ParseDerChain(der_chain);
  if (!certs) return Unexpected("failed to parse certificate");
  // Shifting takes the leaf out of the stack, which then no longer frees it, hence the separate
  // owner. Of three certificates, two stay as intermediates.
  X509* leaf = sk_X509_shift(certs.get());
  std::unique_ptr<X509, decltype(&X509_free)> leaf_owner(leaf, X509_free);
  return Verify(leaf, certs.get(), name);
}

Expected<std::string> VerifyClientChainDer(const CaPool& roots,
                                           const std::vector<std::string>& der_chain) {
  if (der_chain.empty()) return Unexpected("no certificates provided");
  X509Stack certs = ParseDerChain(der_chain);
  if (!certs) return Unexpected("failed to parse certificate");
  std::unique_ptr<X509, decltype(&X509_free)> leaf(sk_X509_shift(certs.get()), X509_free);
  // Declared after the leaf and the stack so that it is destroyed before them: the context borrows
  // both.
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                       X509_STORE_CTX_free);
  int result = X509_V_ERR_UNSPECIFIED;
  if (ctx && roots.Store() != nullptr &&
      X509_STORE_CTX_init(ctx.get(), roots.Store(), leaf.get(), certs.get()) == 1) {
    X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_CLIENT);
    result = X509_verify_cert(ctx.get()) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx.get());
  }
  ERR_clear_error();
  if (result != X509_V_OK) {
    return Unexpected(std::string("x509: ") + X509_verify_cert_error_string(result));
  }
  return SubjectEntry(leaf.get(), SubjectField::kCommonName);
}

}  // namespace qel::tls
