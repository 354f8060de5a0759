/*
 * Parses PEM text into OpenSSL objects and manages their reference counts. ReadCertificates hands
 * its caller one reference per certificate, which a Certificate or a pool's Entries then owns and
 * frees. A pool never changes its Entries: AddPem builds a new set and swaps it in, so copies of
 * the pool keep what they had. Store builds the verification store from one such set on first use.
 */
#include "net/tls/certificate.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <mutex>

#include "net/tls/openssl_errors.h"
#include "net/tls/x509_names.h"

namespace qel::tls {

namespace {

// Every certificate in `pem`, in order; an empty list when there is none.
Expected<std::vector<X509*>> ReadCertificates(std::string_view pem) {
  std::vector<X509*> out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return Unexpected(OpenSslError("tls: out of memory"));
  // An error left over from earlier work on this thread would otherwise pass for a damaged block
  // below.
  ERR_clear_error();
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.push_back(cert);
  // The loop ends with "no start line" at the end of the text; any other
  // error is a damaged block.
  unsigned long err = ERR_peek_last_error();
  BIO_free(bio);
  if (err != 0 && ERR_GET_REASON(err) != PEM_R_NO_START_LINE) {
    for (X509* c : out) X509_free(c);
    return Unexpected(OpenSslError("tls: bad certificate"));
  }
  // Drops the expected end-of-text error, so that later OpenSSL calls on this thread do not report
  // it.
  ERR_clear_error();
  return out;
}

}  // namespace

Expected<std::shared_ptr<const Certificate>> Certificate::FromPem(std::string_view chain_pem,
                                                                  std::string_view key_pem) {
  auto certs = ReadCertificates(chain_pem);
  if (!certs) return Unexpected(certs.error());
  if (certs->empty()) return Unexpected("tls: no certificate in PEM data");
  std::shared_ptr<Certificate> out(new Certificate());
  // From here the destructor frees the certificates, on the error returns below too. Three blocks
  // give a leaf and two intermediates; one block gives an empty stack, not a null one.
  out->leaf_ = (*certs)[0];
  out->intermediates_ = sk_X509_new_null();
  for (size_t i = 1; i < certs->size(); ++i) sk_X509_push(out->intermediates_, (*certs)[i]);
  out->chain_pem_ = std::string(chain_pem);
  out->common_name_ = SubjectEntry(out->leaf_, SubjectField::kCommonName);

  BIO* bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  ERR_clear_error();
  out->key_ = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (out->key_ == nullptr) return Unexpected(OpenSslError("tls: bad private key"));
  if (X509_check_private_key(out->leaf_, out->key_) != 1) {
    // The returned text is our own, so OpenSSL's queued error is dropped.
    ERR_clear_error();
    return Unexpected("tls: private key does not match public key");
  }
  return std::shared_ptr<const Certificate>(std::move(out));
}

Certificate::~Certificate() {
  X509_free(leaf_);
  if (intermediates_ != nullptr) sk_X509_pop_free(intermediates_, X509_free);
  EVP_PKEY_free(key_);
}

struct CaPool::Entries {
  std::vector<X509*> certs;
  // Mutable because pools hold their Entries as const, yet the store is made on first use.
  mutable std::once_flag store_once;
  mutable X509_STORE* store = nullptr;
  ~Entries() {
    X509_STORE_free(store);
    for (X509* c : certs) X509_free(c);
  }
};

CaPool::CaPool() : entries_(std::make_shared<Entries>()) {}

Expected<std::string> PrivateKeyPem(const Certificate& cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return Unexpected(OpenSslError("tls: key to PEM"));
  std::string out;
  // No cipher is given, so the key comes out unencrypted.
  if (PEM_write_bio_PrivateKey(bio, cert.Key(), nullptr, nullptr, 0, nullptr, nullptr) == 1) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // The bytes belong to the BIO and must be copied before it is freed.
    out.assign(data, size_t(n));
  }
  BIO_free(bio);
  if (out.empty()) return Unexpected(OpenSslError("tls: key to PEM"));
  return out;
}

Expected<CaPool> CaPool::FromPem(std::string_view pem) {
  CaPool pool;
  if (auto st = pool.AddPem(pem); !st) return Unexpected(st.error());
  return pool;
}

Status CaPool::AddPem(std::string_view pem) {
  auto certs = ReadCertificates(pem);
  if (!certs) return Unexpected(certs.error());
  if (certs->empty()) return Unexpected("tls: no certificate in PEM data");
  // A pool of two that gains three gets a new set of five, while its copies still see two.
  // Changing the old set would also miss a store already built from it.
  auto next = std::make_shared<Entries>();
  for (X509* c : entries_->certs) {
    // Both sets free their certificates, so each needs its own reference; the newly parsed ones
    // already carry theirs.
    X509_up_ref(c);
    next->certs.push_back(c);
  }
  next->certs.insert(next->certs.end(), certs->begin(), certs->end());
  entries_ = std::move(next);
  return Ok();
}

size_t CaPool::Size() const { return entries_->certs.size(); }

std::string CaPool::Pem() const {
  std::string out;
  BIO* bio = BIO_new(BIO_s_mem());
  for (X509* c : entries_->certs) PEM_write_bio_X509(bio, c);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  if (n > 0) out.assign(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// The pointers are borrowed: they last only while some pool still holds this set, and AddPem may
// drop the last hold.
std::vector<x509_st*> CaPool::Certificates() const { return entries_->certs; }

x509_store_st* CaPool::Store() const {
  const Entries& e = *entries_;
  std::call_once(e.store_once, [&e] {
    e.store = X509_STORE_new();
    // A failed attempt is not repeated: this set's store then stays null for later callers.
    if (e.store == nullptr) return;
    for (X509* c : e.certs) X509_STORE_add_cert(e.store, c);  // a repeat is harmless
    X509_STORE_set_flags(e.store, X509_V_FLAG_PARTIAL_CHAIN);
    ERR_clear_error();
  });
  return e.store;
}

}  // namespace qel::tls
