#include "net/tls/system_roots.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace qel::tls {
namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

X509Ptr Parse(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())),
                                                BIO_free);
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
}

std::string HashName(const std::string& pem, int n) {
  X509Ptr cert = Parse(pem);
  char name[32];
  std::snprintf(name, sizeof name, "%08lx.%d",
                X509_NAME_hash_ex(X509_get_subject_name(cert.get()), nullptr, nullptr, nullptr), n);
  return name;
}

void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// What a system bundle and its hashed folder look like in each case.
TEST(FolderHoldsBundle, OnlyWhenEveryBundleCertificateHasItsHashedFile) {
  qel::testing::TestCa a("Roots A");
  qel::testing::TestCa b("Roots B");
  qel::testing::TestCa twin("Roots A");  // the same subject as a's root, another key
  const std::string crl =
      "-----BEGIN X509 CRL-----\nMAA=\n-----END X509 CRL-----\n";
  struct Case {
    std::string name;
    std::string bundle;  // "" writes no bundle at all
    // Files of the folders: {folder index, file name, text}.
    std::vector<std::tuple<int, std::string, std::string>> files;
    bool holds;
  };
  const std::vector<Case> cases = {
      {"both hashed", a.RootPem() + b.RootPem(),
       {{0, HashName(a.RootPem(), 0), a.RootPem()}, {0, HashName(b.RootPem(), 0), b.RootPem()}},
       true},
      {"one without its file", a.RootPem() + b.RootPem(),
       {{0, HashName(a.RootPem(), 0), a.RootPem()}},
       false},
      {"the file holds another certificate", a.RootPem(),
       {{0, HashName(a.RootPem(), 0), b.RootPem()}},
       false},
      {"same subject: found at .1 behind its twin", a.RootPem(),
       {{0, HashName(a.RootPem(), 0), twin.RootPem()}, {0, HashName(a.RootPem(), 1), a.RootPem()}},
       true},
      {"same subject: only the twin", a.RootPem(),
       {{0, HashName(a.RootPem(), 0), twin.RootPem()}},
       false},
      {"a gap in the numbering ends the search", a.RootPem(),
       {{0, HashName(a.RootPem(), 1), a.RootPem()}},
       false},
      {"found in the second folder", a.RootPem() + "text between blocks\n" + b.RootPem(),
       {{0, HashName(a.RootPem(), 0), a.RootPem()}, {1, HashName(b.RootPem(), 0), b.RootPem()}},
       true},
      {"a CRL in the bundle", a.RootPem() + crl,
       {{0, HashName(a.RootPem(), 0), a.RootPem()}},
       false},
      {"trust settings in the bundle",
       "-----BEGIN TRUSTED CERTIFICATE-----\nMAA=\n-----END TRUSTED CERTIFICATE-----\n",
       {},
       false},
      {"a damaged block", a.RootPem().substr(0, a.RootPem().size() / 2) + "\n-----END CERTIFICATE-----\n",
       {},
       false},
      {"no bundle", "", {}, true},
      {"an empty bundle", "\n", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qel::testing::TempDir dir("qel-roots");
    const std::string folders[2] = {dir.path() + "/certs1", dir.path() + "/certs2"};
    for (const std::string& f : folders) std::filesystem::create_directory(f);
    for (const auto& [i, name, text] : c.files) Write(folders[i] + "/" + name, text);
    const std::string bundle = dir.path() + "/bundle.crt";
    if (!c.bundle.empty()) Write(bundle, c.bundle);
    EXPECT_EQ(FolderHoldsBundle(bundle, folders[0] + ":" + folders[1]), c.holds);
  }
}

// Every root of the system's bundle is found in the process's store, which
// ever way the store reads them.
TEST(SystemRoots, FindsEveryRootOfTheSystemBundle) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(X509_get_default_cert_file(), "r"),
                                                BIO_free);
  if (bio == nullptr) GTEST_SKIP() << "no system bundle";
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                      X509_STORE_CTX_free);
  int roots = 0;
  while (X509* raw = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509Ptr cert(raw, X509_free);
    ++roots;
    ASSERT_EQ(X509_STORE_CTX_init(ctx.get(), SystemRoots(), cert.get(), nullptr), 1);
    STACK_OF(X509)* found = X509_STORE_CTX_get1_certs(ctx.get(), X509_get_subject_name(cert.get()));
    bool same = false;
    for (int i = 0; found != nullptr && i < sk_X509_num(found); ++i) {
      same = same || X509_cmp(sk_X509_value(found, i), cert.get()) == 0;
    }
    sk_X509_pop_free(found, X509_free);
    EXPECT_TRUE(same) << "root " << roots << " is missing";
    X509_STORE_CTX_cleanup(ctx.get());
  }
  EXPECT_GT(roots, 0);
}

}  // namespace
}  // namespace qel::tls
