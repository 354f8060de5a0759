#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "net/tls/certificate.h"
#include "net/tls/chain_check.h"
#include "net/tls/context.h"
#include "net/tls/x509_names.h"
#include "support/test_ca.h"

namespace qel::tls {
namespace {

TEST(Certificate, ParsesChainsAndRefusesBadInput) {
  qel::testing::TestCa ca;
  auto leaf = ca.IssueClient({.common_name = "sensor-01"});
  auto other = ca.IssueClient({.common_name = "sensor-02"});
  auto cert = Certificate::FromPem(leaf.chain_pem, leaf.key_pem);
  ASSERT_TRUE(cert.has_value()) << cert.error().Message();
  EXPECT_EQ((*cert)->SubjectCommonName(), "sensor-01");
  EXPECT_EQ((*cert)->ChainPem(), leaf.chain_pem);

  struct Case {
    const char* name;
    std::string chain, key, want;
  };
  const Case cases[] = {
      {"empty chain", "", leaf.key_pem, "tls: no certificate in PEM data"},
      {"not PEM", "hello", leaf.key_pem, "tls: no certificate in PEM data"},
      {"damaged block",
       "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", leaf.key_pem,
       "tls: bad certificate"},
      {"no key", leaf.chain_pem, "", "tls: bad private key"},
      {"someone else's key", leaf.chain_pem, other.key_pem,
       "tls: private key does not match public key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bad = Certificate::FromPem(c.chain, c.key);
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().Message().starts_with(c.want)) << bad.error().Message();
  }
}

TEST(CaPool, HoldsEveryCertificateAndRoundTripsAsPem) {
  qel::testing::TestCa a("A"), b("B");
  auto pool = CaPool::FromPem(a.RootPem() + b.RootPem());
  ASSERT_TRUE(pool.has_value());
  EXPECT_EQ(pool->Size(), 2u);
  CaPool copy = *pool;
  ASSERT_TRUE(copy.AddPem(a.IntermediatePem()).has_value());
  EXPECT_EQ(copy.Size(), 3u);
  EXPECT_EQ(pool->Size(), 2u) << "copies are independent";
  EXPECT_FALSE(copy.AddPem("nothing").has_value());
  EXPECT_EQ(copy.Size(), 3u);
  auto again = CaPool::FromPem(pool->Pem());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Pem(), pool->Pem());
  EXPECT_FALSE(CaPool::FromPem("").has_value());
}

// Every certificate of `pem` in DER, in order.
std::vector<std::string> Der(const std::string& pem) {
  std::vector<std::string> out;
  auto pool = CaPool::FromPem(pem);
  if (!pool) return out;
  for (X509* c : pool->Certificates()) {
    unsigned char* der = nullptr;
    int n = i2d_X509(c, &der);
    out.emplace_back(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
  }
  return out;
}

// System roots with the name, else the additional pool with any name; every
// pool member is an anchor.
TEST(ServerChainCheck, SystemRootsWithTheNameElseThePoolWithAnyName) {
  qel::testing::TestCa ours("Ours"), public_ca("Public"), stranger("Stranger");
  const std::vector<std::string> device = Der(ours.IssueServer({}).chain_pem);  // names no host
  const std::vector<std::string> leaf_only = {device.at(0)};
  const std::vector<std::string> public_site =
      Der(public_ca.IssueServer({.dns_names = {"public.test"}}).chain_pem);
  const CaPool system = *CaPool::FromPem(public_ca.RootPem());  // stands in for the system's
  const std::string refused = "failed to verify certificate against system or additional root CAs: x509: ";
  struct Case {
    const char* name;
    std::string pool;
    std::vector<std::string> chain;
    std::string host;
    std::string want;  // "" accepted, else the start of the error
  };
  const Case cases[] = {
      {"pool root, any name", ours.RootPem(), device, "sensor.test", ""},
      {"pool of the intermediate only", ours.IntermediatePem(), device, "10.0.0.1", ""},
      {"intermediate only, leaf sent alone", ours.IntermediatePem(), leaf_only, "", ""},
      {"root only, intermediate missing", ours.RootPem(), leaf_only, "", refused},
      {"another pool", stranger.RootPem(), device, "sensor.test", refused},
      {"system roots with the name", stranger.RootPem(), public_site, "public.test", ""},
      {"system roots, wrong name", stranger.RootPem(), public_site, "other.test", refused},
      {"no certificates", ours.RootPem(), {}, "x", "no certificates provided"},
      {"not DER", ours.RootPem(), {"junk"}, "x", "failed to parse certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerChainCheck check(*CaPool::FromPem(c.pool), system);
    Status st = check.VerifyDer(c.chain, c.host);
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(st.error().Message().starts_with(c.want)) << st.error().Message();
    }
  }
}

TEST(SubjectEntry, ReadsTheFirstEntryOfAField) {
  qel::testing::TestCa ca("Acme");
  auto leaf = CaPool::FromPem(ca.IssueClient({.common_name = "sensor-01"}).chain_pem);
  auto root = CaPool::FromPem(ca.RootPem());
  EXPECT_EQ(SubjectEntry(leaf->Certificates()[0], SubjectField::kCommonName), "sensor-01");
  EXPECT_EQ(SubjectEntry(root->Certificates()[0], SubjectField::kCommonName), "Acme Root");
  EXPECT_EQ(SubjectEntry(nullptr, SubjectField::kOrganization), "");
}

TEST(CertificateSource, SwapsWhole) {
  qel::testing::TestCa ca;
  auto l1 = ca.IssueClient({.common_name = "one"});
  auto l2 = ca.IssueClient({.common_name = "two"});
  CertificateSource source;
  EXPECT_EQ(source.Get(), nullptr);
  source.Set(*Certificate::FromPem(l1.chain_pem, l1.key_pem));
  auto held = source.Get();
  source.Set(*Certificate::FromPem(l2.chain_pem, l2.key_pem));
  EXPECT_EQ(held->SubjectCommonName(), "one") << "a reader keeps what it took";
  EXPECT_EQ(source.Get()->SubjectCommonName(), "two");
}

TEST(ServerContext, RefusesIncompleteSettings) {
  EXPECT_FALSE(NewServerContext({}).has_value());
  qel::testing::TestCa ca;
  auto leaf = ca.IssueServer({.common_name = "localhost"});
  auto source = std::make_shared<CertificateSource>(*Certificate::FromPem(leaf.chain_pem,
                                                                           leaf.key_pem));
  ServerSettings s{.certificate = FromSource(source), .client_auth = ClientAuth::kRequire};
  auto refused = NewServerContext(s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "tls: client authentication without client roots");
  s.client_roots = *CaPool::FromPem(ca.RootPem());
  EXPECT_TRUE(NewServerContext(s).has_value());
}

}  // namespace
}  // namespace qel::tls
