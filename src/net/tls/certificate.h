// Certificates held in memory: a chain with its private key, a pool of trusted
// roots, and a slot whose certificate may be replaced while connections use it.
//
// Nothing here touches files: certificates arrive as PEM text (from the
// certificate store, a setting or a test) and are parsed once, up front, so
// that a bad one is refused where it is supplied rather than at a handshake.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors/error.h"

// OpenSSL's own structure names, declared so that this header needs none of
// its headers (X509, STACK_OF(X509) and EVP_PKEY).
struct x509_st;
struct stack_st_X509;
struct evp_pkey_st;
struct x509_store_st;

namespace qel::tls {

// A leaf certificate, the intermediates that follow it, and the leaf's
// private key. Immutable once made; share it as shared_ptr<const Certificate>.
class Certificate {
 public:
  // Parses `chain_pem` (the leaf first, then any intermediates) and
  // `key_pem` (PKCS#8, PKCS#1 or SEC1). Fails with "tls: no certificate in
  // PEM data", "tls: bad private key: ..." or "tls: private key does not
  // match public key".
  static Expected<std::shared_ptr<const Certificate>> FromPem(std::string_view chain_pem,
                                                              std::string_view key_pem);
  ~Certificate();

  // The common name of the leaf's subject; empty when it has none.
  const std::string& SubjectCommonName() const { return common_name_; }
  const std::string& ChainPem() const { return chain_pem_; }

  // The parsed objects, for the OpenSSL glue of the network layer only.
  x509_st* Leaf() const { return leaf_; }
  stack_st_X509* Intermediates() const { return intermediates_; }
  evp_pkey_st* Key() const { return key_; }

  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

 private:
  Certificate() = default;
  std::string chain_pem_;
  std::string common_name_;
  x509_st* leaf_ = nullptr;
  stack_st_X509* intermediates_ = nullptr;  // never null once made
  evp_pkey_st* key_ = nullptr;
};

// The private key of `cert` as PKCS#8 PEM, for TLS stacks other than
// OpenSSL (the QUIC server's GnuTLS side serves the same certificates).
Expected<std::string> PrivateKeyPem(const Certificate& cert);

// A slot holding the current certificate, replaced whole. Handshakes read it
// at the moment they need a certificate, so a replacement is presented by
// every handshake that starts after Set returns (connections already open
// keep the one they were made with). Safe from any thread.
class CertificateSource {
 public:
  CertificateSource() = default;
  explicit CertificateSource(std::shared_ptr<const Certificate> cert) : cert_(std::move(cert)) {}

  // The current certificate, or nullptr when there is none.
  std::shared_ptr<const Certificate> Get() const {
    std::lock_guard lock(mu_);
    return cert_;
  }
  // Replaces the certificate (nullptr removes it).
  void Set(std::shared_ptr<const Certificate> cert) {
    std::lock_guard lock(mu_);
    cert_.swap(cert);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const Certificate> cert_;
};

// A set of trusted root certificates held in memory. Copyable and cheap to
// copy (the parsed certificates are shared).
class CaPool {
 public:
  CaPool();
  // A pool of every certificate in `pem`; fails with "tls: no certificate in
  // PEM data" when there is none, or with the parse error of a bad block.
  static Expected<CaPool> FromPem(std::string_view pem);
  // Adds every certificate in `pem` (same failures as FromPem); on failure
  // the pool is unchanged.
  Status AddPem(std::string_view pem);

  size_t Size() const;
  bool Empty() const { return Size() == 0; }
  // The pool as PEM text, one block per certificate.
  std::string Pem() const;
  // The parsed certificates, for the OpenSSL glue of the network layer only.
  std::vector<x509_st*> Certificates() const;
  // The pool as a verification store in which every member is an anchor
  // (partial chains accepted: a pool holding only an intermediate trusts
  // what that intermediate issued). Made on first use and shared by the
  // pool's copies; valid while any of them lives. Never add to it. For the
  // network layer's OpenSSL glue only; any thread.
  x509_store_st* Store() const;

 private:
  struct Entries;
  std::shared_ptr<const Entries> entries_;
};

}  // namespace qel::tls
