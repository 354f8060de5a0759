/*
 * Wraps OpenSSL's P-256 key handling for the ACME client. Generate and FromPem both hand a raw key
 * to Adopt, which takes ownership and derives the PEM text, JWK and thumbprint once, so the
 * getters only hand out stored strings. Sign and CertificateRequest use the shared native key,
 * build their own OpenSSL objects per call and change no member. Binary values reach the JSON
 * through Base64Url, with Padded first fixing the width of the coordinates.
 */
#include "net/acme/ec_key.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <vector>

#include "foundation/text/format.h"
#include "net/tls/openssl_errors.h"

namespace qel::acme {
namespace {

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using ReqPtr = std::unique_ptr<X509_REQ, Deleter<X509_REQ, X509_REQ_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;
using ExtsPtr = std::unique_ptr<STACK_OF(X509_EXTENSION), Deleter<STACK_OF(X509_EXTENSION),
    [](STACK_OF(X509_EXTENSION)* s) { sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free); }>>;

Error OpenSslError(std::string_view what) { return tls::OpenSslError("acme: " + std::string(what)); }

// Writes n big-endian with leading zeros to exactly `width` bytes. JWK coordinates and ES256
// halves have a fixed width, so a value that needs only 31 bytes must still take 32.
std::string Padded(const BIGNUM* n, int width) {
  std::string out(width, '\0');
  BN_bn2binpad(n, reinterpret_cast<unsigned char*>(out.data()), width);
  return out;
}

std::string Sha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), len);
}

}  // namespace

// Three bytes become four characters; a tail of one or two bytes becomes two or three, with no
// '='. A 32-byte hash is 10 full groups and a 2-byte tail, so 43 characters, just what the reserve
// computes: (32 * 4 + 2) / 3.
std::string Base64Url(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((data.size() * 4 + 2) / 3);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(data[k]); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // The lone byte fills the top 8 of 24 bits: 0xFF gives v = 0xFF0000, then indexes 63 and 48, so
  // "_w".
  if (data.size() - i == 1) {
    uint32_t v = byte(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (data.size() - i == 2) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

void EcKey::Free::operator()(evp_pkey_st* key) const { EVP_PKEY_free(key); }

Expected<EcKey> EcKey::Generate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) return Unexpected(OpenSslError("generating key"));
  return Adopt(key);
}

Expected<EcKey> EcKey::FromPem(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (key == nullptr) return Unexpected(OpenSslError("bad key"));
  char group[64] = {};
  size_t len = 0;
  // The type is tested first so that the group name is read only from an EC key. OpenSSL reports
  // P-256 as prime256v1, hence that spelling. Adopt does not own the key yet, so this failure path
  // frees it by hand.
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC ||
      !EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) ||
      std::string_view(group) != "prime256v1") {
    EVP_PKEY_free(key);
    return Unexpected(Error("acme: bad key: not a P-256 key"));
  }
  return Adopt(key);
}

// Takes ownership of the raw key at once, so the error returns below free it through k.
Expected<EcKey> EcKey::Adopt(evp_pkey_st* raw) {
  EcKey k;
  k.key_ = std::shared_ptr<evp_pkey_st>(raw, Free{});
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || !PEM_write_bio_PKCS8PrivateKey(bio.get(), raw, nullptr, nullptr, 0, nullptr, nullptr)) {
    return Unexpected(OpenSslError("encoding key"));
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  k.pem_.assign(data, static_cast<size_t>(n));

  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  if (!EVP_PKEY_get_bn_param(raw, OSSL_PKEY_PARAM_EC_PUB_X, &x) ||
      !EVP_PKEY_get_bn_param(raw, OSSL_PKEY_PARAM_EC_PUB_Y, &y)) {
    BN_free(x);
    return Unexpected(OpenSslError("reading public key"));
  }
  BnPtr xp(x), yp(y);
  // The thumbprint hashes these exact bytes, so member order and the lack of spaces matter: a
  // change would give a thumbprint the CA does not compute.
  k.jwk_ = R"({"crv":"P-256","kty":"EC","x":")" + Base64Url(Padded(x, 32)) + R"(","y":")" +
           Base64Url(Padded(y, 32)) + R"("})";
  k.thumbprint_ = Base64Url(Sha256(k.jwk_));
  return k;
}

Expected<std::string> EcKey::Sign(std::string_view data) const {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  size_t len = 0;
  // The null-buffer call only asks for the largest possible DER size; the later call writes the
  // signature and sets len to the real one, which can be shorter.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return Unexpected(OpenSslError("signing"));
  }
  std::vector<unsigned char> der(len);
  if (EVP_DigestSign(ctx.get(), der.data(), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return Unexpected(OpenSslError("signing"));
  }
  // OpenSSL yields a DER sequence of two variable-length integers, while ES256 wants bare r then
  // s, so the signature is parsed and repacked into 64 bytes.
  const unsigned char* p = der.data();
  SigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
  if (!sig) return Unexpected(OpenSslError("signing"));
  return Padded(ECDSA_SIG_get0_r(sig.get()), 32) + Padded(ECDSA_SIG_get0_s(sig.get()), 32);
}

Expected<std::string> EcKey::CertificateRequest(std::string_view domain) const {
  ReqPtr req(X509_REQ_new());
  if (!req) return Unexpected(OpenSslError("making certificate request"));
  std::string name(domain);
  X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  ExtsPtr exts(sk_X509_EXTENSION_new_null());
  std::string san = "DNS:" + name;
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
  if (ext == nullptr || !exts) {
    X509_EXTENSION_free(ext);
    return Unexpected(OpenSslError("making certificate request"));
  }
  sk_X509_EXTENSION_push(exts.get(), ext);
  // Version 0 encodes PKCS#10 version 1. Signing comes last because the signature covers
  // everything set before it; X509_REQ_sign returns the signature's length, so failure is tested
  // as <= 0.
  if (X509_REQ_set_version(req.get(), 0) != 1 ||
      X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1,
                                 0) != 1 ||
      X509_REQ_add_extensions(req.get(), exts.get()) != 1 ||
      X509_REQ_set_pubkey(req.get(), key_.get()) != 1 ||
      X509_REQ_sign(req.get(), key_.get(), EVP_sha256()) <= 0) {
    return Unexpected(OpenSslError("making certificate request"));
  }
  int n = i2d_X509_REQ(req.get(), nullptr);
  if (n <= 0) return Unexpected(OpenSslError("encoding certificate request"));
  std::string der(static_cast<size_t>(n), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509_REQ(req.get(), &out);
  return der;
}

}  // namespace qel::acme
