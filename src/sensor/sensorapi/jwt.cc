/*
 * Checks ES256 tokens in stages, each of which must pass before the next runs. Verify splits the
 * text at its two dots, decodes header and claims, insists on the algorithm, checks the signature
 * over the undecoded text and only then judges the claims. VerifyKey owns the OpenSSL key that the
 * signature check borrows. SigningMethod reads the header alone and verifies nothing. No state is
 * kept between calls, and OpenSSL's per-thread error queue is cleared after failures.
 */
#include "sensor/sensorapi/jwt.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>

#include <chrono>
#include <cmath>

#include "foundation/json/parse.h"


namespace qel::sensorapi::jwt {
namespace {

// Maps a character to its 6-bit value, or -1 for anything outside the URL-safe alphabet, which
// includes '=', '+' and '/'.
int Base64UrlValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

Error Malformed(std::string_view why) { return Error("token is malformed: " + std::string(why)); }

// The claim `name` as seconds since the epoch; nullopt when absent.
Expected<std::optional<double>> NumericDate(const Value& claims, std::string_view name) {
  const Value* v = claims.Find(name);
  // An explicit null counts as absent, so it passes the time checks; any other type that is not a
  // number fails the token.
  if (v == nullptr || v->IsNull()) return std::optional<double>();
  if (!v->IsNumber()) return Unexpected(Malformed("invalid type for claim"));
  double d = v->NumberAsDouble();
  // A literal too large for a double could become infinite, and an infinite "exp" would never
  // expire.
  if (!std::isfinite(d)) return Unexpected(Malformed("invalid type for claim"));
  return std::optional<double>(d);
}

// Accepts both forms of "aud", a single text or a list. List entries that are not texts are
// skipped, and a missing claim matches nothing.
bool AudienceIncludes(const Value* aud, std::string_view want) {
  if (aud == nullptr) return false;
  if (aud->IsString()) return aud->AsString() == want;
  if (!aud->IsArray()) return false;
  for (const Value& v : aud->AsArray()) {
    if (v.IsString() && v.AsString() == want) return true;
  }
  return false;
}

// The ECDSA check of the JOSE signature (r || s) over `signed_part`.
bool SignatureValid(const VerifyKey& key, std::string_view signed_part, std::string_view sig) {
  if (sig.size() != 64) return false;
  ECDSA_SIG* ecdsa = ECDSA_SIG_new();
  if (ecdsa == nullptr) return false;
  BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()), 32, nullptr);
  BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()) + 32, 32, nullptr);
  // On success ECDSA_SIG_set0 takes ownership of both numbers, so later only `ecdsa` is freed. On
  // failure they still belong to this function and must be freed separately; BN_free accepts null.
  if (r == nullptr || s == nullptr || ECDSA_SIG_set0(ecdsa, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(ecdsa);
    return false;
  }
  // OpenSSL verifies ECDSA signatures in DER form, not as r || s, hence the conversion. With `der`
  // null, i2d_ECDSA_SIG allocates the buffer, which OPENSSL_free releases below.
  unsigned char* der = nullptr;
  int der_len = i2d_ECDSA_SIG(ecdsa, &der);
  ECDSA_SIG_free(ecdsa);
  if (der_len <= 0) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // Compared with 1 because EVP_DigestVerify gives 0 for a mismatch and may give a negative value
  // for other errors, which would read as true.
  bool ok = md != nullptr &&
            EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key.Native()) == 1 &&
            EVP_DigestVerify(md, der, static_cast<size_t>(der_len),
                             reinterpret_cast<const unsigned char*>(signed_part.data()),
                             signed_part.size()) == 1;
  EVP_MD_CTX_free(md);
  OPENSSL_free(der);
  // A failed check leaves entries in the thread's error queue, which later OpenSSL calls on this
  // thread could mistake for their own.
  ERR_clear_error();
  return ok;
}

}  // namespace

Expected<std::shared_ptr<const VerifyKey>> VerifyKey::FromPem(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return Unexpected("invalid key: out of memory");
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) {
    ERR_clear_error();
    return Unexpected("invalid key: Key must be a PEM encoded PKCS1 or PKCS8 key");
  }
  // The EC key type covers every curve, so the group name must be compared too; "prime256v1" is
  // OpenSSL's name for P-256.
  char group[64] = {0};
  size_t group_len = 0;
  if (EVP_PKEY_base_id(key) != EVP_PKEY_EC ||
      EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof group, &group_len) != 1 ||
      std::string_view(group, group_len) != "prime256v1") {
    EVP_PKEY_free(key);
    ERR_clear_error();
    return Unexpected("invalid key: not a P-256 public key");
  }
  // The constructor is private, so std::make_shared cannot reach it. From here the VerifyKey owns
  // `key` and frees it in its destructor.
  return std::shared_ptr<const VerifyKey>(new VerifyKey(key));
}

VerifyKey::~VerifyKey() { EVP_PKEY_free(key_); }

Expected<std::string> DecodeBase64Url(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  // `bits` collects 6 bits per character and `count` says how many are not yet written. For "TWE"
  // (19, 22, 4): after 'W' bits is 1238 and count 12, so 1238 >> 4 = 77 gives 'M'; after 'E' count
  // is 10, and 79236 >> 2, masked to 8 bits, gives 97, 'a'. Bits already written drop off the top
  // of the unsigned word harmlessly.
  uint32_t bits = 0;
  int count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    int v = Base64UrlValue(text[i]);
    if (v < 0) return Unexpected("illegal base64 data at input byte " + std::to_string(i));
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  // One character alone carries fewer than 8 bits: not a whole byte.
  if (text.size() % 4 == 1) {
    return Unexpected("illegal base64 data at input byte " + std::to_string(text.size() - 1));
  }
  return out;
}

// The signature is neither decoded nor checked, so the result is only what the token says about
// itself.
std::string SigningMethod(std::string_view token) {
  size_t first = token.find('.');
  if (first == std::string_view::npos) return "";
  size_t second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return "";
  }
  auto header = DecodeBase64Url(token.substr(0, first));
  if (!header) return "";
  auto parsed = json::Parse(*header);
  if (!parsed || !parsed->IsObject()) return "";
  const Value* alg = parsed->Find("alg");
  if (alg == nullptr || !alg->IsString()) return "";
  return alg->AsString();
}

Expected<Value> Verify(std::string_view token, const VerifyKey& key, const Expectations& want) {
  size_t first = token.find('.');
  // Without a first dot, `second` becomes npos as well, so one test below covers both cases and
  // `first + 1` cannot wrap round to 0.
  size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return Unexpected(Malformed("token contains an invalid number of segments"));
  }
  auto header_text = DecodeBase64Url(token.substr(0, first));
  if (!header_text) return Unexpected(Error::Wrap("token is malformed: could not base64 decode header", header_text.error()));
  auto header = json::Parse(*header_text);
  if (!header || !header->IsObject()) return Unexpected(Malformed("could not JSON decode header"));
  // The length leaves out both dots: for "aa.bbb.cc" first is 2 and second is 6, giving 6 - 2 - 1
  // = 3 characters.
  auto claims_text = DecodeBase64Url(token.substr(first + 1, second - first - 1));
  if (!claims_text) return Unexpected(Error::Wrap("token is malformed: could not base64 decode claim", claims_text.error()));
  auto claims = json::Parse(*claims_text);
  if (!claims || !claims->IsObject()) return Unexpected(Malformed("could not JSON decode claim"));
  const Value* alg = header->Find("alg");
  // The algorithm is fixed here and not taken from the token, so a header naming "none" or an HMAC
  // method is refused before the key is used.
  if (alg == nullptr || !alg->IsString() || alg->AsString() != "ES256") {
    return Unexpected("token is unverifiable: signing method " +
                      (alg != nullptr && alg->IsString() ? alg->AsString() : std::string()) +
                      " is invalid");
  }
  auto signature = DecodeBase64Url(token.substr(second + 1));
  if (!signature) return Unexpected(Error::Wrap("token is malformed: could not base64 decode signature", signature.error()));
  // The signature covers the first two parts as received, including the dot between them. Encoding
  // the parsed JSON again could give different bytes.
  if (!SignatureValid(key, token.substr(0, second), *signature)) {
    return Unexpected("token signature is invalid: crypto/ecdsa: verification error");
  }

  using std::chrono::duration;
  double now = duration<double>(want.now.time_since_epoch()).count();
  auto exp = NumericDate(*claims, "exp");
  if (!exp) return Unexpected(exp.error());
  // The bounds differ: with "exp" 1000 a token passes at 999.5 and is expired at exactly 1000,
  // while with "nbf" 1000 it is already valid at 1000.
  if (*exp && now >= **exp) return Unexpected("token has invalid claims: token is expired");
  auto nbf = NumericDate(*claims, "nbf");
  if (!nbf) return Unexpected(nbf.error());
  if (*nbf && now < **nbf) return Unexpected("token has invalid claims: token is not valid yet");
  // The audience is checked only when the caller asks for one; the issuer check below has no such
  // exception.
  if (want.audience && !AudienceIncludes(claims->Find("aud"), *want.audience)) {
    return Unexpected("token has invalid claims: token has invalid audience");
  }
  const Value* iss = claims->Find("iss");
  if (iss == nullptr || !iss->IsString() || iss->AsString() != want.issuer) {
    return Unexpected("token has invalid claims: token has invalid issuer");
  }
  return std::move(*claims);
}

}  // namespace qel::sensorapi::jwt
