// The device's key and the things made from it: the PKCS#8 key file, the
// certificate request the cloud signs, and the checks run on a certificate
// before it is installed.
//
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors/error.h"
#include "foundation/runtime/clock.h"
#include "shared/encode/certs.h"

namespace qel::certificates {

// The files in the configuration directory.
inline constexpr char kPrivateKeyFile[] = "private.key";
inline constexpr char kCertificateFile[] = "certificate.crt";

// "failed to decode PEM block containing private key": "private.key" holds no
// PEM block (empty, truncated, not PEM).
extern const Error kErrNoPrivateKeyBlock;
// "tls: private key does not match public key".
extern const Error kErrKeyMismatch;

// A private key with the PEM text it is stored as.
struct DeviceKey {
  encode::PrivateKey key;
  std::string pem;  // one "PRIVATE KEY" block (PKCS#8, unencrypted)
};

// A new P-256 ECDSA key from the system's secure random source.
Expected<DeviceKey> GeneratePrivateKey();

// The key of "private.key" in `dir`, made and saved (mode 0600, through a
// temporary file) when the file does not exist. A read error other than the
// file's absence is returned unchanged; a file without a PEM block fails with
// kErrNoPrivateKeyBlock; a block that is not a PKCS#8 EC key with "failed to
// parse PKCS8 private key". An existing file is never replaced.
Expected<DeviceKey> GetPrivateKey(const std::string& dir);

// A PKCS#10 request in DER, signed with `key` (ECDSA with SHA-256): subject
// O = `organization` and, only when `common_name` is not empty, CN after it;
// no other attributes and no extensions.
Expected<std::string> GenerateCSR(const DeviceKey& key, std::string_view organization,
                                  std::string_view common_name);

// The subject common name of the certificate in the first PEM block of
// `pem`; "" when there is none or it does not parse.
std::string CommonNameFromCertPEM(std::string_view pem);

// `der` as one PEM block labelled "CERTIFICATE".
std::string CertificatePEM(std::string_view der);

// True when the certificate in the first PEM block of `pem` parses and
// carries the public half of `key`.
bool CertificateMatchesKey(std::string_view pem, const DeviceKey& key);

// The certificate's standing at `now`.
inline constexpr std::string_view kCertStatusValid = "valid";
inline constexpr std::string_view kCertStatusExpiringSoon = "expiring_soon";
inline constexpr std::string_view kCertStatusExpired = "expired";
inline constexpr std::string_view kCertStatusInvalid = "invalid";

// "invalid" when `pem` does not parse (logged as a warning), "expired" after
// its end of validity, "expiring_soon" when that end comes before two
// calendar days (local time) from `now`, else "valid". The start of validity
// is not examined.
std::string_view CheckCertExpirationStatus(std::string_view pem, runtime::WallTime now);

}  // namespace qel::certificates
