/*
 * Turns PEM text into one shared set of trust anchors and checks peers' DER chains against such a
 * set. Setting up filters the text down to the certificates that parse, builds the pool from them
 * and keeps it in a slot under a mutex. Readers copy the shared_ptr, so a verification runs
 * outside the lock and its pool stays alive even when the slot is reset. OpenSSL's result code is
 * turned into an error text at the end.
 */
#include "platform/certificates/ca_pool.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <mutex>

#include "foundation/text/format.h"
#include "net/tls/chain_check.h"
#include "net/tls/x509_names.h"

namespace qel::certificates {

namespace {

// `pool` is null until a build succeeds and is touched only with `mu` held; the pool itself is
// const, so holders of a copy need no lock.
struct PoolSlot {
  std::mutex mu;
  std::shared_ptr<const tls::CaPool> pool;
};

PoolSlot& Slot() {
  static auto* slot = new PoolSlot;  // never destroyed: read during static destruction
  return *slot;
}

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// Accepts exactly one DER certificate, else returns null. d2i_X509 moves `p` past what it
// consumed, so a 900-byte certificate followed by one more byte leaves `p` short of the end and is
// refused.
X509Ptr ParseDer(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  ERR_clear_error();
  if (cert != nullptr && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    X509_free(cert);
    cert = nullptr;
  }
  return X509Ptr(cert, X509_free);
}

// The PEM text of every certificate block of `pem` that parses, in order;
// other blocks are skipped, as a pool that appends what it can would.
std::string UsableCertificates(std::string_view pem) {
  std::string out;
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  BIO* mem = BIO_new(BIO_s_mem());
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(in, &name, &header, &data, &len) != 1) break;
    // A block labelled "TRUSTED CERTIFICATE", or one with header lines before its body, is passed
    // over here.
    const bool usable = std::strcmp(name, "CERTIFICATE") == 0 && header[0] == '\0';
    if (usable) {
      X509Ptr cert = ParseDer(std::string_view(reinterpret_cast<char*>(data), len));
      if (cert) PEM_write_bio_X509(mem, cert.get());
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // Running out of blocks queues a "no start line" error, which is the normal end of the loop.
  ERR_clear_error();
  char* data = nullptr;
  long n = BIO_get_mem_data(mem, &data);
  // BIO_get_mem_data only points into the buffer of `mem`, so the bytes are copied before `mem` is
  // freed.
  if (n > 0) out.assign(data, static_cast<size_t>(n));
  BIO_free(mem);
  BIO_free(in);
  return out;
}

// The verifier's reason in the words callers have seen from the cloud
// client: the common ones get their usual texts, the rest OpenSSL's.
std::string VerifyErrorText(int code) {
  switch (code) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return "x509: certificate signed by unknown authority";
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "x509: certificate has expired or is not yet valid";
    case X509_V_ERR_INVALID_PURPOSE:
      return "x509: certificate specifies an incompatible key usage";
    default:
      return std::string("x509: ") + X509_verify_cert_error_string(code);
  }
}

}  // namespace

Status InitializeCACertPool(std::string_view custom_pem) {
  PoolSlot& slot = Slot();
  // Held through the whole build, so of two first callers the second waits and then finds the
  // pool.
  std::lock_guard lock(slot.mu);
  if (slot.pool) return Ok();
  std::string usable = UsableCertificates(custom_pem.empty() ? EmbeddedCACertPEM() : custom_pem);
  // Both failures leave the slot empty, so a later call with other text can still succeed.
  if (usable.empty()) return Unexpected("failed to append certs");
  auto pool = tls::CaPool::FromPem(usable);
  if (!pool) return Unexpected("failed to append certs");
  slot.pool = std::make_shared<const tls::CaPool>(std::move(*pool));
  return Ok();
}

std::shared_ptr<const tls::CaPool> GetCACertPool() {
  PoolSlot& slot = Slot();
  std::lock_guard lock(slot.mu);
  return slot.pool;
}

void ResetCACertPoolForTesting() {
  PoolSlot& slot = Slot();
  std::lock_guard lock(slot.mu);
  slot.pool.reset();
}

// The block's label is not looked at: when a private key comes first, parsing it as a certificate
// fails and the result is "", even if a certificate follows.
std::string OrgFromCertPEM(std::string_view pem) {
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  const bool found = PEM_read_bio(in, &name, &header, &data, &len) == 1;
  BIO_free(in);
  ERR_clear_error();
  // A failed read hands over no buffers, so there is nothing to free.
  if (!found) return "";
  X509Ptr cert = ParseDer(std::string_view(reinterpret_cast<char*>(data), len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return tls::SubjectEntry(cert.get(), tls::SubjectField::kOrganization);
}

Status VerifyPeerCertificates(const std::vector<std::string>& raw_certs,
                              const std::vector<std::vector<std::string>>& /*verified_chains*/) {
  // This copy keeps the pool alive for the whole check. Without a pool a chain is refused as
  // signed by an unknown authority.
  auto pool = GetCACertPool();
  if (pool) return VerifyPeerCertificatesWith(*pool, raw_certs);
  if (raw_certs.empty()) return Unexpected("no certificates provided");
  return Unexpected(text::Errorf("failed to verify certificate: %v",
                                 Error(VerifyErrorText(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT))));
}

// Parses everything before verifying anything: of three certificates, [0] is the leaf and [1] and
// [2] go on the stack, and a malformed [2] fails the call even when the leaf chains to an anchor
// without it.
Status VerifyPeerCertificatesWith(const tls::CaPool& anchors,
                                  const std::vector<std::string>& raw_certs) {
  if (raw_certs.empty()) return Unexpected("no certificates provided");
  const Error malformed("x509: malformed certificate");
  X509Ptr leaf = ParseDer(raw_certs[0]);
  if (!leaf) return Unexpected(text::Errorf("failed to parse certificate: %v", malformed));
  // The stack owns its members, so the early returns below free those already pushed.
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> intermediates(
      sk_X509_new_null(), [](STACK_OF(X509)* s) { sk_X509_pop_free(s, X509_free); });
  for (size_t i = 1; i < raw_certs.size(); ++i) {
    X509Ptr cert = ParseDer(raw_certs[i]);
    if (!cert) {
      return Unexpected(text::Errorf("failed to parse intermediate certificate: %v", malformed));
    }
    sk_X509_push(intermediates.get(), cert.release());
  }
  // The pool alone, every member an anchor (an intermediate included), no
  // host name: the same chain check as every other client-side one.
  const int code = tls::VerifyServerChain(anchors.Store(), leaf.get(), intermediates.get(), "");
  if (code != X509_V_OK) {
    return Unexpected(
        text::Errorf("failed to verify certificate: %v", Error(VerifyErrorText(code))));
  }
  return Ok();
}

}  // namespace qel::certificates
