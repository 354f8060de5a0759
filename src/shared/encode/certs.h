// Certificate and key helpers used with the device certificate exchange.
//
// The handles are OpenSSL objects (X509 and EVP_PKEY), declared here without
// OpenSSL's headers; they are freed when the last reference goes. Stateless;
// any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "foundation/errors/error.h"

struct x509_st;
struct evp_pkey_st;

namespace qel::encode {

using Certificate = std::shared_ptr<x509_st>;
using PrivateKey = std::shared_ptr<evp_pkey_st>;

// Decodes the first PEM block of `pem`, whatever its label, and parses its
// bytes as a DER X.509 certificate. Without a PEM block fails with "failed
// to decode PEM block containing certificate"; otherwise a parse failure is
// returned as the parser's error ("x509: ...").
Expected<Certificate> BytesToCert(std::string_view pem);

// Parses PKCS#8 DER bytes and returns the key when it is an elliptic-curve
// (ECDSA) key on P-224, P-256, P-384 or P-521. Any failure, or any other kind
// of key, gives "failed to parse PKCS8 private key".
Expected<PrivateKey> UnmarshalDERPrivKey(std::span<const uint8_t> der);

}  // namespace qel::encode
