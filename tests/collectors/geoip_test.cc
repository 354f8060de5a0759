// The geo-IP collector against the real cloud client and the fake cloud:
// the discrete value "geoip" built from the cloud's answer, the retries on a
// refused or unreadable answer, and one lookup at a time however many
// triggers arrive.
#include "collectors/geoip/geoip.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "cloud/qelcloud/qel_cloud.h"
#include "net/tls/certificate.h"
#include "shared/encode/gob.h"
#include "support/eventually.h"
#include "support/fake_cloud.h"
#include "support/recording_store.h"
#include "support/test_ca.h"

namespace qel::collectors {
namespace {

using namespace std::chrono_literals;
using qelstore::testing::RecordingStore;
using testing::CloudReply;
using testing::FakeCloud;
using testing::TestCa;

constexpr const char* kGeoPath = "/api/v1/geowan";

std::string Gob(const osm::GeoWanPayload& payload) {
  auto bytes = encode::EncodeGob(payload);
  EXPECT_TRUE(bytes.has_value());
  return std::string(bytes->begin(), bytes->end());
}

osm::GeoWanPayload Answer(std::string isp, std::string city) {
  osm::GeoWanPayload p;
  p.GeoIP2ISP.ISP = std::move(isp);
  p.CountryCode = "NZ";
  p.Latitude = -41.2865;
  p.Longitude = 174.7762;
  osm::AddressDetails suburb;
  suburb.NominatimType = "city";
  suburb.LocalName = "Karori";
  osm::AddressDetails town;
  town.NominatimType = "city";
  town.LocalName = std::move(city);
  osm::AddressDetails untyped;
  untyped.LocalName = "ignored";
  osm::AddressDetails country;
  country.NominatimType = "country_code";
  country.LocalName = "nz";
  p.GeoResults = {suburb, untyped, town, country};
  return p;
}

class GeoIPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Coordinates as the cloud gave them (the minimal level rounds them).
    store_->SetIdentifiableLevel("full");
    qelcloud::QelCloudOptions options;
    options.host = fake_.Host();
    options.roots = *tls::CaPool::FromPem(ca_.RootPem());
    auto cloud = qelcloud::QelCloud::New(std::move(options));
    ASSERT_TRUE(cloud.has_value()) << cloud.error().Message();
    cloud_ = std::shared_ptr<qelcloud::QelCloud>(std::move(*cloud));
    testing::LeafSpec spec;
    spec.common_name = "sensor-1";
    auto leaf = ca_.IssueClient(spec, "sensor-1");
    auto cert = tls::Certificate::FromPem(leaf.chain_pem, leaf.key_pem);
    ASSERT_TRUE(cert.has_value());
    ASSERT_TRUE(cloud_->Initialize(*cert).has_value());
  }
  void TearDown() override {
    if (cloud_) cloud_->Stop();
  }

  size_t GeoRequests() const {
    size_t n = 0;
    for (const auto& r : fake_.Requests()) n += r.path == kGeoPath ? 1 : 0;
    return n;
  }

  TestCa ca_;
  FakeCloud fake_{ca_};
  std::shared_ptr<qelcloud::QelCloud> cloud_;
  std::shared_ptr<RecordingStore> store_ = std::make_shared<RecordingStore>();
};

// Each answer of the cloud, after a good one: what "geoip" holds and how
// many requests the lookup made.
TEST_F(GeoIPTest, AnswersTable) {
  GeoIP geoip(GeoIPProviderOf(cloud_), store_);
  fake_.Route("GET", kGeoPath, {.status = 200, .body = Gob(Answer("Fibre Co", "Wellington"))});
  ASSERT_TRUE(geoip.ResolveGeoIP().has_value());
  const Value::Object good = {
      {"isp_name", Value("Fibre Co")}, {"country_code", Value("nz")},
      {"latitude", Value(-41.2865)},   {"longitude", Value(174.7762)},
      {"city", Value("Wellington")},
  };
  ASSERT_TRUE(store_->DiscreteValue("geoip").has_value());
  EXPECT_EQ(store_->DiscreteValue("geoip")->AsObject(), good);

  struct Case {
    std::string name;
    CloudReply reply;
    std::string error;  // "" for success
    size_t requests;
    Value::Object want;
  };
  Value::Object second = good;
  second["isp_name"] = Value("Other Net");
  second["city"] = Value("Lower Hutt");
  const std::vector<Case> cases = {
      {"not found keeps the last answer", {.status = 404},
       "failed to request GeoIP: 404 Not Found", 4, good},
      {"a body that is no value stream keeps the last answer",
       {.status = 200, .body = "<html>oops</html>"}, "unexpected EOF", 4, good},
      {"an empty body keeps the last answer", {.status = 200, .body = ""}, "EOF", 4, good},
      {"a new answer replaces it", {.status = 200, .body = Gob(Answer("Other Net", "Lower Hutt"))},
       "", 1, second},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.ClearRequests();
    fake_.Route("GET", kGeoPath, c.reply);
    auto st = geoip.ResolveGeoIP();
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_NE(st.error().Message().find(c.error), std::string::npos) << st.error().Message();
    }
    EXPECT_EQ(GeoRequests(), c.requests);
    EXPECT_EQ(store_->DiscreteValue("geoip")->AsObject(), c.want);
  }
}

// With the cloud left out, every attempt fails with "qel cloud is disabled"
// and nothing is stored.
TEST_F(GeoIPTest, DisabledCloudStoresNothing) {
  class Disabled final : public GeoIPProvider {
   public:
    Expected<osm::GeoWanPayload> GetGeoIP() override {
      ++calls;
      return Unexpected("qel cloud is disabled");
    }
    int calls = 0;
  };
  auto provider = std::make_shared<Disabled>();
  GeoIP geoip(provider, store_);
  auto st = geoip.ResolveGeoIP();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "qel cloud is disabled");
  EXPECT_EQ(provider->calls, 4);
  EXPECT_FALSE(store_->DiscreteValue("geoip").has_value());
}

// Triggers that arrive during a lookup fold into one further lookup, made
// as soon as the running one ends, even when no trigger follows.
TEST_F(GeoIPTest, TriggersDuringALookupGiveOneFurtherLookup) {
  fake_.Route("GET", kGeoPath,
              {.status = 200, .body = Gob(Answer("Fibre Co", "Wellington")), .delay = 300ms});
  GeoIP geoip(GeoIPProviderOf(cloud_), store_);
  runtime::Chan<events::Event> triggers(16);
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  std::optional<Status> result;
  std::thread runner([&] { result = geoip.Collect(ctx, triggers, nullptr); });

  events::Event cycle;
  cycle.Key = "cycle";
  cycle.Type = "schedule";
  ASSERT_TRUE(triggers.TrySend(cycle));
  ASSERT_TRUE(::qel::testing::Eventually([&] { return GeoRequests() == 1; }));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(triggers.TrySend(cycle));

  EXPECT_TRUE(::qel::testing::Eventually([&] { return GeoRequests() == 2; }));
  // Both lookups have ended: nothing more is asked.
  EXPECT_TRUE(::qel::testing::Eventually([&] {
    auto writes = store_->DiscreteWrites();
    return writes.size() == 2;
  }));
  EXPECT_EQ(GeoRequests(), 2u);
  cancel();
  runner.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value());
}

}  // namespace
}  // namespace qel::collectors
