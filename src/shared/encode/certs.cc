/*
 * Turns raw bytes into OpenSSL handles: a PEM text into a certificate and PKCS#8 DER into an
 * elliptic-curve private key. Both paths hand the parsed object to a shared owner before their
 * last checks, so a late rejection still frees it. OpenSSL's error queue belongs to the thread, so
 * each function empties it at the start and again after the OpenSSL failures it handles.
 */
#include "shared/encode/certs.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>

namespace qel::encode {
namespace {

// Takes the oldest queued error, then drops the rest so that they can't be reported by a later
// call. An empty queue or a code without text gives the generic wording.
std::string OpenSslReason() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "malformed certificate";
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : "malformed certificate";
}

}  // namespace

Expected<Certificate> BytesToCert(std::string_view pem) {
  ERR_clear_error();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return Unexpected("failed to decode PEM block containing certificate");
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return Unexpected("failed to decode PEM block containing certificate");
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(
      data, [](unsigned char* p) { OPENSSL_free(p); });
  const unsigned char* p = data;
  X509* cert = d2i_X509(nullptr, &p, len);
  if (cert == nullptr) return Unexpected("x509: " + OpenSslReason());
  Certificate out(cert, X509_free);
  // d2i_X509 moves p past the bytes it used, so p short of the end means the block holds more than
  // one certificate structure.
  if (p != data + len) return Unexpected("x509: trailing data");
  return out;
}

Expected<PrivateKey> UnmarshalDERPrivKey(std::span<const uint8_t> der) {
  const Error failed("failed to parse PKCS8 private key");
  ERR_clear_error();
  const unsigned char* p = der.data();
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  // The key info must fill the input exactly. The free call below accepts null, so both failures
  // share it.
  if (info == nullptr || p != der.data() + der.size()) {
    PKCS8_PRIV_KEY_INFO_free(info);
    ERR_clear_error();
    return Unexpected(failed);
  }
  EVP_PKEY* key = EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (key == nullptr) {
    ERR_clear_error();
    return Unexpected(failed);
  }
  // Owned from here on, so the returns below free the key.
  PrivateKey out(key, EVP_PKEY_free);
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return Unexpected(failed);
  char group[64] = {};
  size_t group_len = 0;
  if (EVP_PKEY_get_group_name(key, group, sizeof group, &group_len) != 1) {
    ERR_clear_error();
    return Unexpected(failed);
  }
  std::string_view g(group, group_len);
  // These are OpenSSL's names for P-256, P-384, P-521 and P-224.
  if (g != "prime256v1" && g != "secp384r1" && g != "secp521r1" && g != "secp224r1") {
    return Unexpected(failed);
  }
  return out;
}

}  // namespace qel::encode
