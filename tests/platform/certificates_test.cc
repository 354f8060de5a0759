// The device key, certificate requests, certificate standing, the process CA
// pool and the peer check: everything of the certificate package that needs
// no server.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/errors/error.h"
#include "foundation/gzip/gzip.h"
#include "platform/certificates/ca_pool.h"
#include "platform/certificates/device_key.h"
#include "platform/certificates/pki_exchange.h"
#include "support/test_ca.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace qel::certificates {
namespace {

namespace fs = std::filesystem;
using qel::testing::TempDir;
using std::chrono::hours;
using Clock = std::chrono::system_clock;

std::string DerOfPem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}

// Every certificate of a PEM text, parsed.
std::vector<X509*> ParseAll(std::string_view pem) {
  std::vector<X509*> out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.push_back(c);
  BIO_free(bio);
  return out;
}

// ---- the embedded anchors ----

TEST(EmbeddedAnchorsTest, IntermediateThenRootBothP256CaForClientAndServer) {
  std::vector<X509*> certs = ParseAll(EmbeddedCACertPEM());
  ASSERT_EQ(certs.size(), 2u);
  X509* inter = certs[0];
  X509* root = certs[1];
  EXPECT_EQ(X509_check_issued(root, inter), X509_V_OK) << "the intermediate comes first";
  EXPECT_EQ(X509_check_issued(root, root), X509_V_OK) << "then its self-signed root";
  for (X509* c : certs) {
    EVP_PKEY* key = X509_get0_pubkey(c);
    char group[32] = {};
    size_t len = 0;
    ASSERT_EQ(EVP_PKEY_get_group_name(key, group, sizeof group, &len), 1);
    EXPECT_STREQ(group, "prime256v1");
    EXPECT_EQ(X509_get_signature_nid(c), NID_ecdsa_with_SHA256);
    EXPECT_EQ(X509_check_ca(c), 1);
    const uint32_t eku = X509_get_extended_key_usage(c);
    EXPECT_TRUE(eku & XKU_SSL_CLIENT);
    EXPECT_TRUE(eku & XKU_SSL_SERVER);
  }
  EXPECT_EQ(X509_get_pathlen(inter), 0);
  for (X509* c : certs) X509_free(c);
}

// ---- the process pool ----

class CaPoolTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetCACertPoolForTesting(); }
  void TearDown() override { ResetCACertPoolForTesting(); }
  testing::TestCa ca_{"Pool Test"};
};

TEST_F(CaPoolTest, EmbeddedAnchorsWithoutCustomPem) {
  EXPECT_EQ(GetCACertPool(), nullptr);
  ASSERT_TRUE(InitializeCACertPool(""));
  ASSERT_NE(GetCACertPool(), nullptr);
  EXPECT_EQ(GetCACertPool()->Size(), 2u);
}

TEST_F(CaPoolTest, FirstPoolStaysAndCustomReplacesEmbedded) {
  ASSERT_TRUE(InitializeCACertPool(ca_.RootPem()));
  EXPECT_EQ(GetCACertPool()->Size(), 1u);
  // A later call changes nothing, even with other certificates.
  ASSERT_TRUE(InitializeCACertPool(""));
  EXPECT_EQ(GetCACertPool()->Size(), 1u);
  EXPECT_EQ(GetCACertPool()->Pem(), ca_.RootPem());
}

TEST_F(CaPoolTest, PemWithoutUsableCertificateFailsAndLeavesNoPool) {
  const std::string key_only =
      "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIJ+ySxZ1lBSpiB8OA4dXdXuPpDbLkdAx7gUv6u0XG8qu\n"
      "-----END PRIVATE KEY-----\n";
  for (const std::string& pem : {std::string("not a certificate at all"), key_only,
                                 std::string("-----BEGIN CERTIFICATE-----\nAAAA\n"
                                             "-----END CERTIFICATE-----\n")}) {
    auto st = InitializeCACertPool(pem);
    ASSERT_FALSE(st) << pem;
    EXPECT_EQ(st.error().Message(), "failed to append certs");
    EXPECT_EQ(GetCACertPool(), nullptr);
  }
}

TEST_F(CaPoolTest, UnusableBlocksAreSkipped) {
  std::string pem = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" +
                    ca_.RootPem() + "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n";
  ASSERT_TRUE(InitializeCACertPool(pem));
  EXPECT_EQ(GetCACertPool()->Size(), 1u);
}

TEST_F(CaPoolTest, OrgFromCertPEM) {
  // The embedded anchors name one; the test CA's certificates do not.
  EXPECT_EQ(OrgFromCertPEM(EmbeddedCACertPEM()), "Qel");
  EXPECT_EQ(OrgFromCertPEM(ca_.RootPem()), "");
  EXPECT_EQ(OrgFromCertPEM(""), "");
  EXPECT_EQ(OrgFromCertPEM("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"), "");
}

TEST_F(CaPoolTest, VerifyPeerCertificates) {
  // The pool holds the intermediate and the root, like the embedded file.
  ASSERT_TRUE(InitializeCACertPool(ca_.IntermediatePem() + ca_.RootPem()));
  testing::LeafSpec spec;
  spec.common_name = "cloud.test";
  spec.dns_names = {"cloud.test"};
  testing::IssuedLeaf server = ca_.IssueServer(spec);
  testing::IssuedLeaf client = ca_.IssueClient(spec);
  const std::string leaf = DerOfPem(server.chain_pem);
  const std::string inter = DerOfPem(ca_.IntermediatePem());

  // No host name is checked, and the intermediate need not be sent.
  EXPECT_TRUE(VerifyPeerCertificates({leaf}));
  EXPECT_TRUE(VerifyPeerCertificates({leaf, inter}));

  testing::TestCa stranger("Stranger");
  testing::LeafSpec expired = spec;
  expired.not_before = Clock::now() - hours(48);
  expired.not_after = Clock::now() - hours(24);
  struct Case {
    const char* name;
    std::vector<std::string> raw;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty", {}, "no certificates provided"},
      {"garbage leaf", {"garbage"}, "failed to parse certificate: x509: malformed certificate"},
      {"garbage intermediate",
       {leaf, "garbage"},
       "failed to parse intermediate certificate: x509: malformed certificate"},
      {"unknown issuer",
       {DerOfPem(stranger.IssueServer(spec).chain_pem)},
       "failed to verify certificate: x509: certificate signed by unknown authority"},
      {"expired",
       {DerOfPem(ca_.IssueServer(expired, "expired").chain_pem)},
       "failed to verify certificate: x509: certificate has expired or is not yet valid"},
      {"client-only leaf",
       {DerOfPem(client.chain_pem)},
       "failed to verify certificate: x509: certificate specifies an incompatible key usage"},
  };
  for (const Case& c : cases) {
    auto st = VerifyPeerCertificates(c.raw);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.want) << c.name;
  }
}

TEST_F(CaPoolTest, VerifyWithoutPoolFails) {
  testing::IssuedLeaf server = ca_.IssueServer({});
  auto st = VerifyPeerCertificates({DerOfPem(server.chain_pem)});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "failed to verify certificate: x509: certificate signed by unknown authority");
}

// ---- the key file ----

TEST(DeviceKeyTest, CreatedOnceAsPkcs8WithMode0600) {
  TempDir dir;
  auto key = GetPrivateKey(dir.path());
  ASSERT_TRUE(key) << key.error().Message();
  struct stat st {};
  ASSERT_EQ(stat(dir.File(kPrivateKeyFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  const std::string text = dir.Read(kPrivateKeyFile);
  EXPECT_TRUE(text.starts_with("-----BEGIN PRIVATE KEY-----\n")) << text;
  EXPECT_EQ(EVP_PKEY_get_bits(key->key.get()), 256);
  // Loaded again, not replaced.
  auto again = GetPrivateKey(dir.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(EVP_PKEY_eq(key->key.get(), again->key.get()), 1);
  EXPECT_EQ(dir.Read(kPrivateKeyFile), text);
  // No temporary file stays behind.
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
}

TEST(DeviceKeyTest, DamagedKeyFilesFailWithoutBeingReplaced) {
  auto good = GeneratePrivateKey();
  ASSERT_TRUE(good);
  // A SEC1 "EC PRIVATE KEY" block: a valid key under the wrong label.
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey_traditional(bio, good->key.get(), nullptr, nullptr, 0, nullptr,
                                       nullptr);
  char* data = nullptr;
  const long sec1_len = BIO_get_mem_data(bio, &data);
  const std::string sec1(data, static_cast<size_t>(sec1_len));
  BIO_free(bio);
  testing::TestCa ca;
  struct Case {
    const char* name;
    std::string content;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty", "", "failed to decode PEM block containing private key"},
      {"truncated", good->pem.substr(0, good->pem.size() / 2),
       "failed to decode PEM block containing private key"},
      {"not PEM", "hello\n", "failed to decode PEM block containing private key"},
      {"SEC1 label", sec1, "failed to parse PKCS8 private key"},
      {"a certificate", ca.RootPem(), "failed to parse PKCS8 private key"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.Write(kPrivateKeyFile, c.content);
    auto key = GetPrivateKey(dir.path());
    ASSERT_FALSE(key) << c.name;
    EXPECT_EQ(key.error().Message(), c.want) << c.name;
    EXPECT_EQ(dir.Read(kPrivateKeyFile), c.content) << c.name << ": the file must stay";
  }
}

// ---- the certificate request ----

// Runs `openssl req -verify` on a DER request; returns its printed subject.
std::string OpensslVerifiedSubject(const std::string& der) {
  TempDir dir;
  dir.Write("req.der", der);
  std::string cmd = "openssl req -inform DER -in " + dir.File("req.der") +
                    " -verify -noout -subject -nameopt RFC2253 2>&1";
  auto run = qel::testing::RunShell(cmd);
  EXPECT_EQ(run.exit_code, 0) << run.out;
  return run.out;
}

TEST(CsrTest, SubjectOrganisationAndCommonNameOnlyWhenGiven) {
  auto key = GeneratePrivateKey();
  ASSERT_TRUE(key);
  auto with_cn = GenerateCSR(*key, "studio-mac-lab_2", "sensor-7");
  ASSERT_TRUE(with_cn);
  std::string out = OpensslVerifiedSubject(*with_cn);
  EXPECT_NE(out.find("verify OK"), std::string::npos) << out;
  EXPECT_NE(out.find("subject=CN=sensor-7,O=studio-mac-lab_2"), std::string::npos) << out;

  auto without_cn = GenerateCSR(*key, "unknown", "");
  ASSERT_TRUE(without_cn);
  out = OpensslVerifiedSubject(*without_cn);
  EXPECT_NE(out.find("verify OK"), std::string::npos) << out;
  EXPECT_NE(out.find("subject=O=unknown\n"), std::string::npos) << out;

  // No extensions, ECDSA with SHA-256 over the device key.
  const auto* p = reinterpret_cast<const unsigned char*>(with_cn->data());
  X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(with_cn->size()));
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(X509_REQ_get_signature_nid(req), NID_ecdsa_with_SHA256);
  EXPECT_EQ(EVP_PKEY_eq(X509_REQ_get0_pubkey(req), key->key.get()), 1);
  EXPECT_EQ(X509_REQ_get_attr_count(req), 0);
  X509_REQ_free(req);
}

// ---- the certificate's standing ----

TEST(CertStatusTest, ByEndOfValidity) {
  testing::TestCa ca;
  const auto now = Clock::now();
  auto leaf = [&](Clock::duration left) {
    testing::LeafSpec spec;
    spec.not_before = now - hours(24 * 30);
    spec.not_after = now + left;
    return ca.IssueClient(spec, "c").chain_pem;
  };
  EXPECT_EQ(CheckCertExpirationStatus(leaf(hours(24 * 30)), now), kCertStatusValid);
  EXPECT_EQ(CheckCertExpirationStatus(leaf(hours(50)), now), kCertStatusValid);
  EXPECT_EQ(CheckCertExpirationStatus(leaf(hours(47)), now), kCertStatusExpiringSoon);
  EXPECT_EQ(CheckCertExpirationStatus(leaf(-hours(1)), now), kCertStatusExpired);
  EXPECT_EQ(CheckCertExpirationStatus("garbage", now), kCertStatusInvalid);
  EXPECT_EQ(CheckCertExpirationStatus("", now), kCertStatusInvalid);
  // The start of validity is not examined.
  testing::LeafSpec future;
  future.not_before = now + hours(24);
  future.not_after = now + hours(24 * 10);
  EXPECT_EQ(CheckCertExpirationStatus(ca.IssueClient(future, "f").chain_pem, now),
            kCertStatusValid);
}

TEST(CertStatusTest, CommonNameAndKeyMatch) {
  testing::TestCa ca;
  testing::LeafSpec spec;
  spec.common_name = "sensor-42";
  testing::IssuedLeaf leaf = ca.IssueClient(spec);
  EXPECT_EQ(CommonNameFromCertPEM(leaf.chain_pem), "sensor-42");
  EXPECT_EQ(CommonNameFromCertPEM("garbage"), "");
  auto key = GeneratePrivateKey();
  ASSERT_TRUE(key);
  EXPECT_FALSE(CertificateMatchesKey(leaf.chain_pem, *key));
  EXPECT_FALSE(CertificateMatchesKey("", *key));
}

// ---- the exchange's helpers ----

// Certificate answers are read through the gzip module with their limit.
TEST(PkiExchangeTest, GunzipRefusesDamageAndExcess) {
  EXPECT_FALSE(gzip::Decompress("not gzip at all", 1024));
  // "hello" compressed, cut short.
  const std::string hello(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xcb\x48\xcd\xc9\xc9\x07\x00\x86\xa6\x10\x36\x05"
      "\x00\x00\x00",
      25);
  auto plain = gzip::Decompress(hello, 1024);
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(*plain, "hello");
  EXPECT_FALSE(gzip::Decompress(hello.substr(0, 14), 1024));
  EXPECT_FALSE(gzip::Decompress(hello, 3));
}

}  // namespace
}  // namespace qel::certificates
