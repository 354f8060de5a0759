/*
 * Finds the first entry of the asked kind in a certificate's subject and copies it out as UTF-8,
 * whatever string type it was encoded in.
 */
#include "net/tls/x509_names.h"

#include <openssl/err.h>
#include <openssl/x509.h>

namespace qel::tls {

std::string SubjectEntry(const x509_st* cert, SubjectField field) {
  if (cert == nullptr) return "";
  const int nid = field == SubjectField::kCommonName ? NID_commonName : NID_organizationName;
  const X509_NAME* name = X509_get_subject_name(cert);
  const int index = X509_NAME_get_index_by_NID(name, nid, -1);
  if (index < 0) return "";
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
  // The queue is per thread: an error left here could be taken for a later call's failure.
  if (n < 0) {
    ERR_clear_error();
    return "";
  }
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

}  // namespace qel::tls
