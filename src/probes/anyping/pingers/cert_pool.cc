/*
 * Turns PEM text into DER copies of its certificates and decodes them again when an OpenSSL store
 * is to be filled. The pool itself holds only bytes, so its users share no OpenSSL object.
 */
#include "probes/anyping/pingers/cert_pool.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace qel::anyping {

Expected<std::shared_ptr<const CertPool>> CertPool::FromPEM(std::string_view pem) {
  auto pool = std::make_shared<CertPool>();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return Unexpected("cannot read PEM data");
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    unsigned char* der = nullptr;
    int len = i2d_X509(cert, &der);
    if (len > 0) pool->der_.emplace_back(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    X509_free(cert);
  }
  // The read that ends the loop leaves an error queued on this thread, which a later OpenSSL
  // caller could take for its own.
  ERR_clear_error();
  BIO_free(bio);
  if (pool->der_.empty()) return Unexpected("no certificates found in PEM data");
  return std::shared_ptr<const CertPool>(std::move(pool));
}

void CertPool::AddTo(x509_store_st* store) const {
  for (const auto& der : der_) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (cert == nullptr) continue;
    // The store takes its own reference, so ours is released right after.
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
  }
}

}  // namespace qel::anyping
