// The P-256 keys an ACME client holds (its account key and each certificate's
// key) and what it makes from them: the account's JSON Web Key and its
// thumbprint, ES256 signatures, and the certificate request for a host name.
//
// Immutable once made; any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "foundation/errors/error.h"

struct evp_pkey_st;

namespace qel::acme {

// Base64url without padding (RFC 7515 section 2).
std::string Base64Url(std::string_view data);

class EcKey {
 public:
  // A fresh key from the system's secure random source.
  static Expected<EcKey> Generate();
  // A key from PEM (PKCS#8 or SEC1); fails with "acme: bad key: ..." when the
  // text holds no P-256 key.
  static Expected<EcKey> FromPem(std::string_view pem);

  // The key as one unencrypted PKCS#8 "PRIVATE KEY" block.
  const std::string& Pem() const { return pem_; }
  // The public half as a JWK with its members in lexical order
  // ({"crv","kty","x","y"}), which is also the text the thumbprint hashes.
  const std::string& Jwk() const { return jwk_; }
  // Base64url of SHA-256 over Jwk() (RFC 7638).
  const std::string& Thumbprint() const { return thumbprint_; }

  // The ES256 signature of `data`: r and s, 32 bytes each (RFC 7518 3.4).
  Expected<std::string> Sign(std::string_view data) const;

  // A PKCS#10 request in DER for `domain`: subject CN and one DNS name in
  // the subject alternative names, signed with this key (ECDSA, SHA-256).
  Expected<std::string> CertificateRequest(std::string_view domain) const;

  evp_pkey_st* Native() const { return key_.get(); }

 private:
  struct Free {
    void operator()(evp_pkey_st* key) const;
  };
  static Expected<EcKey> Adopt(evp_pkey_st* key);
  std::shared_ptr<evp_pkey_st> key_;
  std::string pem_, jwk_, thumbprint_;
};

}  // namespace qel::acme
