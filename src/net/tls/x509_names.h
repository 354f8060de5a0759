// Reading names out of a certificate's subject. The one place that does it:
// the device certificate's name, the peer's name on a server connection, the
// organisation of a CA certificate all come through here.
#pragma once

#include <string>

struct x509_st;  // X509

namespace qel::tls {

enum class SubjectField { kCommonName, kOrganization };

// The first `field` entry of `cert`'s subject as UTF-8; "" when `cert` is
// null, the subject has no such entry, or it cannot be converted. Never
// leaves anything in OpenSSL's error queue. Any thread.
std::string SubjectEntry(const x509_st* cert, SubjectField field);

}  // namespace qel::tls
