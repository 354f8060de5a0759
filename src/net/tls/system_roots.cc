#include "net/tls/system_roots.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

namespace qel::tls {
namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

enum class Read { kEnd, kCertificate, kOther };

// The next PEM block of `bio`: a plain certificate (parsed into `out`), the
// end of the input, or anything else (another type, headers, bad data).
Read NextCertificate(BIO* bio, X509Ptr& out) {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
    const unsigned long err = ERR_peek_last_error();
    const bool end = ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE;
    ERR_clear_error();
    return end ? Read::kEnd : Read::kOther;
  }
  Read result = Read::kOther;
  if (std::string_view(name) == "CERTIFICATE" && header[0] == '\0') {
    const unsigned char* p = data;
    out.reset(d2i_X509(nullptr, &p, len));
    if (out != nullptr && p == data + len) result = Read::kCertificate;
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  ERR_clear_error();
  return result;
}

std::vector<std::string> SplitFolders(const std::string& folders) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= folders.size()) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    if (end > start) out.push_back(folders.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Whether `cert` has a hashed file of its own in `folder`, as OpenSSL's
// folder lookup finds it: "<subject hash>.<n>" for n = 0, 1, ... up to the
// first that does not exist.
bool InFolder(X509* cert, const std::string& folder) {
  int ok = 0;
  const unsigned long hash = X509_NAME_hash_ex(X509_get_subject_name(cert), nullptr, nullptr, &ok);
  if (!ok) return false;
  for (int n = 0;; ++n) {
    char leaf[32];
    std::snprintf(leaf, sizeof leaf, "/%08lx.%d", hash, n);
    BioPtr bio(BIO_new_file((folder + leaf).c_str(), "r"), BIO_free);
    if (bio == nullptr) {
      ERR_clear_error();
      return false;
    }
    X509Ptr candidate(nullptr, X509_free);
    if (NextCertificate(bio.get(), candidate) == Read::kCertificate &&
        X509_cmp(candidate.get(), cert) == 0) {
      return true;
    }
  }
}

// Where OpenSSL's default set-up reads: the variable when set (not for a
// privileged program, like OpenSSL), else the built-in place.
std::string DefaultPlace(const char* variable, const char* built_in) {
  const char* value = secure_getenv(variable);
  return value != nullptr ? value : built_in;
}

// Whether the folder alone serves (see the header), decided once.
bool UseFolderAlone() {
  static const bool alone =
      FolderHoldsBundle(DefaultPlace(X509_get_default_cert_file_env(), X509_get_default_cert_file()),
                        DefaultPlace(X509_get_default_cert_dir_env(), X509_get_default_cert_dir()));
  return alone;
}

}  // namespace

bool FolderHoldsBundle(const std::string& bundle, const std::string& folders) {
  BioPtr bio(BIO_new_file(bundle.c_str(), "r"), BIO_free);
  if (bio == nullptr) {
    // OpenSSL loads nothing from a bundle it cannot open.
    ERR_clear_error();
    return true;
  }
  const std::vector<std::string> dirs = SplitFolders(folders);
  for (;;) {
    X509Ptr cert(nullptr, X509_free);
    switch (NextCertificate(bio.get(), cert)) {
      case Read::kEnd:
        return true;
      case Read::kOther:
        return false;
      case Read::kCertificate:
        break;
    }
    bool found = false;
    for (const std::string& dir : dirs) {
      if (InFolder(cert.get(), dir)) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
}

void AddSystemRoots(x509_store_st* store) {
  if (UseFolderAlone()) {
    // OpenSSL's default set-up without the bundle: the folder, then the
    // default certificate store (OpenSSL 3.0 reads the same folder there).
    if (X509_LOOKUP* dir = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir())) {
      X509_LOOKUP_add_dir(dir, nullptr, X509_FILETYPE_DEFAULT);
    }
    if (X509_LOOKUP* uri = X509_STORE_add_lookup(store, X509_LOOKUP_store())) {
      X509_LOOKUP_add_store_ex(uri, nullptr, nullptr, nullptr);
    }
  } else {
    X509_STORE_set_default_paths(store);
  }
  ERR_clear_error();
}

x509_store_st* SystemRoots() {
  static X509_STORE* const store = [] {
    X509_STORE* s = X509_STORE_new();
    if (s != nullptr) AddSystemRoots(s);
    return s;
  }();
  return store;
}

}  // namespace qel::tls
