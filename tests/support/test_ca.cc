/*
 * Builds a two-level certificate chain with OpenSSL and issues leaves from it, as PEM text and
 * files or as DER. Certificates share one path: MakeCert fills in the fields, AddExtension adds to
 * them, and Sign comes last because the signature covers all of it. The constructor leaves the
 * root and intermediate in Keys, and later issuing only reads them. The Issue methods meet in one
 * function that signs with the intermediate or the leaf's own key, while SignRequest signs with
 * the root and writes no file.
 */
#include "support/test_ca.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace qel::testing {

namespace {

// Prints OpenSSL's queued errors, which say why the call failed, then aborts, so callers need no
// path for a null result.
[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "test CA: %s failed\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

// The caller owns the key and must free it.
EVP_PKEY* NewKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) Fail("key generation");
  return key;
}

std::string CertPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The bytes belong to the BIO, so they are copied before it is freed.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string KeyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // The null cipher leaves the key unencrypted, so it loads without a passphrase.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Values such as "hash" and "keyid" are computed from these two certificates, so the subject's
  // public key must be set by now.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) Fail("extension");
  // X509_add_ext appends a copy, so the original is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `cn`, signed by `issuer_key` (self-signed when
// `issuer` is null).
X509* MakeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key,
               std::chrono::system_clock::time_point not_before,
               std::chrono::system_clock::time_point not_after) {
  X509* cert = X509_new();
  // Versions count from zero: 2 means X.509 v3, which extensions need.
  X509_set_version(cert, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // A clear top bit keeps the DER integer within 16 bytes: 0x9c becomes 0x1c, where 0x9c would
  // need a leading zero byte to stay positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  auto secs = [](std::chrono::system_clock::time_point t) {
    return static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   t.time_since_epoch())
                                   .count());
  };
  ASN1_TIME_set(X509_getm_notBefore(cert), secs(not_before));
  ASN1_TIME_set(X509_getm_notAfter(cert), secs(not_after));
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  if (!cn.empty()) {
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  }
  // When self-signed, the issuer is the certificate's own subject, so this must follow the CN
  // entry above.
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  AddExtension(cert, issuer ? issuer : cert, NID_subject_key_identifier, "hash");
  // Copied from the issuer's subject key identifier, which the issuer got when it passed through
  // here itself.
  if (issuer != nullptr) AddExtension(cert, issuer, NID_authority_key_identifier, "keyid:always");
  // Still unsigned, so the caller can add more extensions before Sign.
  return cert;
}

// Call this last: a later change to the certificate would not match its signature.
void Sign(X509* cert, EVP_PKEY* key) {
  if (X509_sign(cert, key, EVP_sha256()) == 0) Fail("signing");
}

void AddLeafExtensions(X509* cert, X509* issuer, const char* eku) {
  AddExtension(cert, issuer, NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(cert, issuer, NID_key_usage, "critical,digitalSignature");
  AddExtension(cert, issuer, NID_ext_key_usage, eku);
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  if (!out) Fail("writing a file");
  std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                         std::filesystem::perms::owner_write);
}

}  // namespace

// Owns the OpenSSL handles and keeps their types out of the header. The free functions accept
// null, so a partly filled object can be destroyed.
struct TestCa::Keys {
  EVP_PKEY* root_key = nullptr;
  X509* root = nullptr;
  EVP_PKEY* intermediate_key = nullptr;
  X509* intermediate = nullptr;
  ~Keys() {
    X509_free(root);
    X509_free(intermediate);
    EVP_PKEY_free(root_key);
    EVP_PKEY_free(intermediate_key);
  }
};

TestCa::TestCa(std::string name) : keys_(std::make_unique<Keys>()) {
  // A writable array, since mkdtemp replaces the X's in place.
  char tmpl[] = "/tmp/qel-test-ca-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) Fail("mkdtemp");
  dir_ = tmpl;
  auto now = std::chrono::system_clock::now();
  // Starting a day back covers leaves with the default start of an hour ago.
  auto from = now - std::chrono::hours(24);
  auto to = now + std::chrono::hours(24 * 365);

  keys_->root_key = NewKey();
  keys_->root = MakeCert(keys_->root_key, name + " Root", nullptr, nullptr, from, to);
  AddExtension(keys_->root, keys_->root, NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(keys_->root, keys_->root, NID_key_usage, "critical,keyCertSign,cRLSign");
  Sign(keys_->root, keys_->root_key);

  keys_->intermediate_key = NewKey();
  keys_->intermediate = MakeCert(keys_->intermediate_key, name + " Intermediate", keys_->root,
                                 keys_->root_key, from, to);
  // pathlen:0 lets the intermediate sign leaves but no further CA.
  AddExtension(keys_->intermediate, keys_->root, NID_basic_constraints,
               "critical,CA:TRUE,pathlen:0");
  AddExtension(keys_->intermediate, keys_->root, NID_key_usage, "critical,keyCertSign,cRLSign");
  Sign(keys_->intermediate, keys_->root_key);

  root_pem_ = CertPem(keys_->root);
  intermediate_pem_ = CertPem(keys_->intermediate);
  root_path_ = dir_ + "/root.pem";
  WriteFile(root_path_, root_pem_);
}

TestCa::~TestCa() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

IssuedLeaf TestCa::IssueServer(const LeafSpec& spec, const std::string& file_stem) {
  return Issue(spec, true, false, file_stem);
}

IssuedLeaf TestCa::IssueClient(const LeafSpec& spec, const std::string& file_stem) {
  return Issue(spec, false, false, file_stem);
}

IssuedLeaf TestCa::IssueDevice(const LeafSpec& spec, const std::string& file_stem) {
  // The explicit usage list overrides the choice the server flag would make.
  return Issue(spec, true, false, file_stem, "serverAuth,clientAuth");
}

IssuedLeaf TestCa::IssueSelfSigned(const LeafSpec& spec, const std::string& file_stem) {
  return Issue(spec, true, true, file_stem);
}

IssuedLeaf TestCa::Issue(const LeafSpec& spec, bool server, bool self_signed,
                         const std::string& file_stem, const char* eku) {
  EVP_PKEY* key = NewKey();
  X509* issuer = self_signed ? nullptr : keys_->intermediate;
  EVP_PKEY* issuer_key = self_signed ? key : keys_->intermediate_key;
  X509* cert = MakeCert(key, spec.common_name, issuer, issuer_key, spec.not_before, spec.not_after);
  // A self-signed leaf stands in as its own issuer when extensions are built.
  X509* ext_issuer = issuer ? issuer : cert;
  AddLeafExtensions(cert, ext_issuer,
                    eku ? eku
                        : self_signed ? "serverAuth,clientAuth"
                        : server      ? "serverAuth"
                                      : "clientAuth");
  // DNS name a.test and address ::1 give "DNS:a.test,IP:::1"; with no names the extension is left
  // out.
  std::string san;
  for (const auto& d : spec.dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : spec.ip_addresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  if (!san.empty()) AddExtension(cert, ext_issuer, NID_subject_alt_name, san);
  Sign(cert, issuer_key);

  IssuedLeaf out;
  // Leaf first, then its issuer, the order TLS sends; the root is left to the verifier.
  out.chain_pem = CertPem(cert) + (self_signed ? "" : intermediate_pem_);
  out.key_pem = KeyPem(key);
  // Issuing again with the same stem overwrites the earlier files.
  out.chain_path = dir_ + "/" + file_stem + ".pem";
  out.key_path = dir_ + "/" + file_stem + ".key";
  WriteFile(out.chain_path, out.chain_pem);
  WriteFile(out.key_path, out.key_pem);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

std::string TestCa::SignRequest(std::string_view csr_der, const std::string& common_name,
                                std::chrono::system_clock::time_point not_before,
                                std::chrono::system_clock::time_point not_after) {
  // d2i_X509_REQ advances the pointer it is given, hence a separate variable.
  const auto* p = reinterpret_cast<const unsigned char*>(csr_der.data());
  X509_REQ* csr = d2i_X509_REQ(nullptr, &p, static_cast<long>(csr_der.size()));
  if (csr == nullptr) {
    // Keeps this expected parse failure from showing up in a later Fail on the same thread.
    ERR_clear_error();
    return "";
  }
  // Only the public key is taken from the request, and it is borrowed, so the request is freed
  // after the certificate is built.
  X509* cert = MakeCert(X509_REQ_get0_pubkey(csr), common_name, keys_->root, keys_->root_key,
                        not_before, not_after);
  AddLeafExtensions(cert, keys_->root, "serverAuth,clientAuth");
  Sign(cert, keys_->root_key);
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer, which is copied and then released with
  // OPENSSL_free.
  int n = i2d_X509(cert, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  X509_free(cert);
  X509_REQ_free(csr);
  return out;
}

}  // namespace qel::testing
