#include <gtest/gtest.h>

#include "net/tls/certificate.h"
#include "net/tls/context.h"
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
