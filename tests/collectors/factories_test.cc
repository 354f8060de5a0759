// The registry's factories of the network link, nearby access point, system
// telemetry, geo-IP and qelring collectors: each lookup makes a new,
// independent collector of the right kind, with the factory's presets.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "collectors/geoip/geoip.h"
#include "collectors/qelring/qelring.h"
#include "collectors/systemtelemetry/system_telemetry.h"
#include "collectors/wifi/nearby_ap.h"
#include "collectors/wifi/network_link.h"
#include "foundation/container/container.h"
#include "support/recording_store.h"
#include "support/scripted_discovery.h"
#include "support/scripted_hardware.h"

namespace qel::collectors {
namespace {

using namespace std::chrono_literals;

// Stands in for the provider that the geo-IP factory requires. This test never calls Collect, so
// the error is only there to complete the interface.
class NoGeoIP final : public GeoIPProvider {
 public:
  Expected<osm::GeoWanPayload> GetGeoIP() override { return Unexpected("qel cloud is disabled"); }
};

// Registers five factories and looks each one up twice by name. The table supplies a check of the
// concrete type and, where there is one, of a preset.
TEST(CollectorFactoriesTest, EachLookupMakesANewCollector) {
  auto hw = hardware::testing::NewScriptedHardware();
  auto store = std::make_shared<qelstore::testing::RecordingStore>();
  std::shared_ptr<discovery::ServiceDiscovery> sd =
      discovery::testing::NewScriptedDiscovery(std::make_shared<discovery::testing::Script>());
  container::Container registry;
  ASSERT_TRUE(registry.Register("geoip", GeoIPFactory(std::make_shared<NoGeoIP>(), store)));
  ASSERT_TRUE(registry.Register("system_telemetry", SystemTelemetryFactory(hw.hardware, store)));
  ASSERT_TRUE(registry.Register("network_link", NetworkLinkFactory(hw.hardware, store, nullptr)));
  ASSERT_TRUE(registry.Register("qelring", QelringFactory(sd, store)));
  ASSERT_TRUE(registry.Register("nearby_ap", NearbyAPFactory(hw.hardware, store)));

  struct Case {
    std::string name;
    // Takes a plain pointer and does not own it. A dynamic_cast to the wrong class gives null, so
    // a factory registered under the wrong name fails here instead of being misread.
    std::function<bool(Collector*)> is_kind;
  };
  const std::vector<Case> cases = {
      {"geoip", [](Collector* c) { return dynamic_cast<GeoIP*>(c) != nullptr; }},
      {"system_telemetry", [](Collector* c) { return dynamic_cast<SystemTelemetry*>(c) != nullptr; }},
      {"network_link",
       [](Collector* c) {
         auto* link = dynamic_cast<NetworkLink*>(c);
         // The null test comes first, so the interval is read only from a collector of the right
         // class.
         return link != nullptr && link->poll_interval() == 1s;
       }},
      {"qelring",
       [](Collector* c) {
         auto* q = dynamic_cast<Qelring*>(c);
         // A collector that has just been made must not be measuring yet.
         return q != nullptr && !q->Measuring();
       }},
      {"nearby_ap",
       [](Collector* c) {
         auto* n = dynamic_cast<NearbyAP*>(c);
         return n != nullptr && n->poll_interval() == 30s;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both results stay alive through the comparison below. If the first were dropped before the
    // second lookup, a new object could reuse its address and the pointers would prove nothing.
    auto first = container::GetTyped<CollectorPtr>(registry, c.name);
    auto second = container::GetTyped<CollectorPtr>(registry, c.name);
    ASSERT_TRUE(first.has_value()) << first.error().Message();
    ASSERT_TRUE(second.has_value());
    // Different addresses show that a lookup builds a collector instead of handing out a shared
    // one, so users of the same name do not share state.
    EXPECT_NE(first->get(), second->get());
    EXPECT_TRUE(c.is_kind(first->get()));
    EXPECT_EQ((*first)->Version(), "0.1.0");
  }
}

}  // namespace
}  // namespace qel::collectors
