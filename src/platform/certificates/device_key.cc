/*
 * Loads or creates an EC private key, signs certificate requests with it, and checks PEM
 * certificates against the key and the clock. GetPrivateKey reads the stored key, or falls back to
 * GeneratePrivateKey and saves the result; the DeviceKey it returns then feeds GenerateCSR and
 * CertificateMatchesKey. OpenSSL leaves failures on a per-thread queue, so ERR_clear_error follows
 * the calls whose failure becomes a return value here; otherwise a stale entry could mislead the
 * next OpenSSL user on that thread.
 */
#include "platform/certificates/device_key.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>

#include "foundation/calendar/calendar.h"
#include "foundation/log/log.h"
#include "net/tls/x509_names.h"
#include "shared/config/directories.h"
#include "shared/config/file_error.h"

namespace qel::certificates {

const Error kErrNoPrivateKeyBlock("failed to decode PEM block containing private key");
const Error kErrKeyMismatch("tls: private key does not match public key");

namespace {

// Copies what a memory BIO holds. The buffer belongs to the BIO, so this must run before BIO_free,
// and it has no terminating zero, hence the explicit length.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// The bytes of the first PEM block of `pem`, whatever its label.
std::optional<std::string> FirstBlock(std::string_view pem) {
  // Reads `pem` in place without copying it; the BIO is freed before the view can go away.
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // PEM_read_bio skips text ahead of the BEGIN line and yields decoded bytes, not base64. It hands
  // over the three buffers only on success, so they are freed only past the check below.
  const bool found = in != nullptr && PEM_read_bio(in, &name, &header, &data, &len) == 1;
  BIO_free(in);
  ERR_clear_error();
  if (!found) return std::nullopt;
  std::string out(reinterpret_cast<char*>(data), static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return out;
}

}  // namespace

Expected<DeviceKey> GeneratePrivateKey() {
  EVP_PKEY* raw = EVP_EC_gen("P-256");
  if (raw == nullptr) {
    ERR_clear_error();
    return Unexpected("failed to generate P-256 key");
  }
  // `key` owns the EVP_PKEY from here on; `raw` stays usable as a borrowed pointer for the write
  // below.
  encode::PrivateKey key(raw, EVP_PKEY_free);
  BIO* bio = BIO_new(BIO_s_mem());
  // PKCS#8, unencrypted: the "PRIVATE KEY" label.
  const bool written = bio != nullptr &&
                       PEM_write_bio_PrivateKey(bio, raw, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // A failed write and an empty result both end as an empty `pem`, so one check further down
  // covers both.
  std::string pem = written ? BioText(bio) : "";
  BIO_free(bio);
  ERR_clear_error();
  if (pem.empty()) return Unexpected("failed to encode private key");
  return DeviceKey{std::move(key), std::move(pem)};
}

Expected<DeviceKey> GetPrivateKey(const std::string& dir) {
  auto contents = config::ReadFile(config::JoinPath({dir, kPrivateKeyFile}));
  if (!contents) {
    // Only a missing file leads to a new key. With a permission or disk error the old key may
    // still exist, and replacing it would orphan a certificate issued for it.
    if (!config::IsNotExist(contents.error())) return Unexpected(contents.error());
    log::Debug("no existing private key found, generating new key");
    auto key = GeneratePrivateKey();
    if (!key) return key;
    if (auto st = config::MakeDirAll(dir, 0700); !st) return Unexpected(st.error());
    // The key is returned only once it is on disk. A key handed out unsaved would be gone at the
    // next start, along with the use of a certificate made for it.
    if (auto st = config::SaveFileToDir(dir, kPrivateKeyFile, key->pem, 0600); !st) {
      return Unexpected(st.error());
    }
    return key;
  }
  log::Debug("loaded private key from disk");
  auto der = FirstBlock(*contents);
  if (!der) return Unexpected(kErrNoPrivateKeyBlock);
  // FirstBlock did not look at the label, so this parse is what decides whether the block really
  // is a private key.
  auto key = encode::UnmarshalDERPrivKey(
      std::span(reinterpret_cast<const uint8_t*>(der->data()), der->size()));
  if (!key) return Unexpected(key.error());
  // Keep the key in the form it is presented to TLS in: one PKCS#8 block.
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key->get(), nullptr, nullptr, 0, nullptr, nullptr);
  std::string pem = BioText(bio);
  BIO_free(bio);
  ERR_clear_error();
  // Only the returned text is rewritten; the file on disk keeps its bytes.
  return DeviceKey{std::move(*key), std::move(pem)};
}

Expected<std::string> GenerateCSR(const DeviceKey& key, std::string_view organization,
                                  std::string_view common_name) {
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(X509_REQ_new(), X509_REQ_free);
  std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> name(X509_NAME_new(), X509_NAME_free);
  // The length is passed because a string_view need not end in a zero. Location -1 with set 0
  // appends each entry as its own name component, which keeps O ahead of CN.
  auto add = [&](const char* field, std::string_view value) {
    return X509_NAME_add_entry_by_txt(name.get(), field, MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(value.data()),
                                      static_cast<int>(value.size()), -1, 0) == 1;
  };
  // The chain stops at the first step that fails. Signing has to come last because the signature
  // covers the version, subject and public key set before it. Version 0 is how PKCS#10 encodes v1.
  bool ok = req && name && X509_REQ_set_version(req.get(), 0) == 1 && add("O", organization) &&
            (common_name.empty() || add("CN", common_name)) &&
            X509_REQ_set_subject_name(req.get(), name.get()) == 1 &&
            X509_REQ_set_pubkey(req.get(), key.key.get()) == 1 &&
            X509_REQ_sign(req.get(), key.key.get(), EVP_sha256()) > 0;
  unsigned char* der = nullptr;
  // With `der` null, i2d_X509_REQ allocates the buffer itself, which is why it is released with
  // OPENSSL_free after the copy.
  int n = ok ? i2d_X509_REQ(req.get(), &der) : -1;
  ERR_clear_error();
  if (n <= 0) return Unexpected("x509: failed to create certificate request");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

std::string CommonNameFromCertPEM(std::string_view pem) {
  auto cert = encode::BytesToCert(pem);
  if (!cert) return "";
  return tls::SubjectEntry(cert->get(), tls::SubjectField::kCommonName);
}

// The bytes are wrapped without being parsed, so whether they form a certificate shows only when
// the PEM is read back.
std::string CertificatePEM(std::string_view der) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio(bio, "CERTIFICATE", "", reinterpret_cast<const unsigned char*>(der.data()),
                static_cast<long>(der.size()));
  std::string out = BioText(bio);
  BIO_free(bio);
  return out;
}

bool CertificateMatchesKey(std::string_view pem, const DeviceKey& key) {
  auto cert = encode::BytesToCert(pem);
  if (!cert) return false;
  // An ordinary mismatch also puts an entry on the OpenSSL queue, so the queue is cleared for a
  // false result as well as for a real failure.
  const bool match = X509_check_private_key(cert->get(), key.key.get()) == 1;
  ERR_clear_error();
  return match;
}

std::string_view CheckCertExpirationStatus(std::string_view pem, runtime::WallTime now) {
  auto cert = encode::BytesToCert(pem);
  if (!cert) {
    log::Warn("Failed to parse certificate", {{"error", cert.error()}});
    return kCertStatusInvalid;
  }
  std::tm not_after{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert->get()), &not_after) != 1) {
    ERR_clear_error();
    log::Warn("Failed to parse certificate", {{"error", Error("x509: malformed validity")}});
    return kCertStatusInvalid;
  }
  // A tm counts years from 1900 and months from 0: January 2031 arrives as tm_year 131 and tm_mon
  // 0, and becomes 2031 and 1.
  const int64_t end = calendar::UnixFromCivil(
      calendar::CivilTime{{not_after.tm_year + 1900, static_cast<unsigned>(not_after.tm_mon + 1),
                           static_cast<unsigned>(not_after.tm_mday)},
                          static_cast<unsigned>(not_after.tm_hour),
                          static_cast<unsigned>(not_after.tm_min),
                          static_cast<unsigned>(not_after.tm_sec)},
      0);
  using std::chrono::seconds;
  const runtime::WallTime end_time{seconds(end)};
  // The comparison is strict: with an end of 1000 s, a `now` of 1000.0 is not yet expired and
  // 1000.5 is.
  if (now > end_time) return kCertStatusExpired;
  // Two calendar days on the local calendar: across a daylight-saving change
  // that is 47 or 49 hours.
  const auto whole = std::chrono::floor<seconds>(now);
  // AddLocalDays works on whole seconds, so the fraction is split off and added back: 100.25 s
  // becomes 100 plus 0.25. Using floor keeps the fraction non-negative even for times before 1970.
  const runtime::WallTime in_two_days =
      runtime::WallTime{seconds(calendar::AddLocalDays(whole.time_since_epoch().count(), 2))} +
      (now - whole);
  if (in_two_days > end_time) return kCertStatusExpiringSoon;
  return kCertStatusValid;
}

}  // namespace qel::certificates
