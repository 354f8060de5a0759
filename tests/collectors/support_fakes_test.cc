// The shared collector-test surroundings answer as scripted and record what
// a collector hands them.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/recording_store.h"
#include "support/scripted_cloud.h"
#include "support/scripted_discovery.h"
#include "support/scripted_hardware.h"

namespace qel {
namespace {

using namespace std::chrono_literals;

// The hardware object stays the same throughout while the script behind it changes, so each answer
// has to come from the script's present state.
TEST(ScriptedHardwareTest, TheRealFacadeAnswersFromTheScript) {
  auto hw = hardware::testing::NewScriptedHardware(runtime::RealClock(), "lab-mac");
  auto device = hw.hardware.DeviceInfo();
  ASSERT_TRUE(device.has_value());
  EXPECT_EQ(device->Name, "lab-mac");

  // With no interface scripted the call still succeeds and reports the type "none"; it is not an
  // error.
  auto none = hw.hardware.ActiveNetworkInterface();
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->Type, hardware::InterfaceTypeNone);

  hw.interfaces->Set({hardware::testing::UpInterface("eth0", "192.168.1.20")}, "eth0");
  auto active = hw.hardware.ActiveNetworkInterface();
  ASSERT_TRUE(active.has_value());
  EXPECT_EQ(active->Name, "eth0");
  EXPECT_EQ(active->LocalIP, "192.168.1.20");

  EXPECT_FALSE(hw.hardware.IsNearbyAPMeasurementSupported());
  hw.wifi->SetSupported(true, true);
  hardware::AccessPoint ap;
  ap.SSID = "lab";
  ap.BSSID = "aa:bb:cc:dd:ee:ff";
  hw.wifi->SetAccessPoints({ap});
  EXPECT_TRUE(hw.hardware.IsNearbyAPMeasurementSupported());
  auto aps = hw.hardware.GetNearbyAccessPoints(runtime::Background(), "wlan0");
  ASSERT_TRUE(aps.has_value());
  ASSERT_EQ(aps->size(), 1u);
  EXPECT_EQ((*aps)[0].SSID, "lab");
  // The access points are still set, so this shows that a scripted failure takes precedence over
  // them.
  hw.wifi->Fail("scan refused");
  auto failed = hw.hardware.GetNearbyAccessPoints(runtime::Background(), "wlan0");
  ASSERT_FALSE(failed.has_value());
  // The count covers the failed scan as well as the successful one.
  EXPECT_EQ(hw.wifi->scan_calls(), 2);
}

// Measures go into a list per kind, while discrete values pass through the registry of known keys
// and can be refused.
TEST(RecordingStoreTest, KeepsMeasuresAndHoldsDiscreteValuesInTheStoresRegistry) {
  qelstore::testing::RecordingStore store;
  datasets::ResponsivenessMeasures m;
  m.RTT = 12000;
  ASSERT_TRUE(store.RecordInternetResponsiveness(m));
  ASSERT_TRUE(store.RecordQelringResponsiveness("peer", m));
  ASSERT_EQ(store.Internet().size(), 1u);
  EXPECT_EQ(store.Internet()[0].RTT, 12000u);
  ASSERT_EQ(store.Qelring().size(), 1u);
  EXPECT_EQ(store.Qelring()[0].first, "peer");

  EXPECT_TRUE(store.SetDiscreteString("internet_connection_status", "connected"));
  EXPECT_EQ(store.DiscreteText("internet_connection_status"), "connected");
  // A key the store does not register fails as it would on the store.
  Status unknown = store.SetDiscreteString("no_such_key", "x");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Message(), "discrete key not found: no_such_key");
  // Each attempt is logged in order with its outcome, refused writes included, so a test can also
  // see what a collector tried to write.
  EXPECT_EQ(store.DiscreteWrites(),
            (std::vector<std::pair<std::string, bool>>{{"internet_connection_status", true},
                                                       {"no_such_key", false}}));

  // The status string written above does not count as a connection; only the "network_interface"
  // value decides.
  EXPECT_FALSE(store.IsNetworkInterfaceConnected());
  ASSERT_TRUE(store.SetDiscreteMap("network_interface", Value::Object{{"type", Value("WiFi")}}));
  EXPECT_TRUE(store.IsNetworkInterfaceConnected());
}

TEST(ScriptedCloudClientTest, AnswersInOrderAndRecordsWhatIsSent) {
  qelcloud::testing::ScriptedCloudClient cloud;
  // Before any answer is added the call fails like a disabled cloud. It is counted all the same,
  // which is why the total below is 4 for three answered calls.
  EXPECT_EQ(cloud.GetGeoIP().error().Message(), "qel cloud is disabled");
  osm::GeoWanPayload first, second;
  first.CountryCode = "CH";
  second.CountryCode = "FR";
  cloud.AddGeoIP(first);
  cloud.AddGeoIP(second);
  EXPECT_EQ(cloud.GetGeoIP()->CountryCode, "CH");
  EXPECT_EQ(cloud.GetGeoIP()->CountryCode, "FR");
  EXPECT_EQ(cloud.GetGeoIP()->CountryCode, "FR");  // the last answer repeats
  EXPECT_EQ(cloud.GeoIPCalls(), 4);

  ASSERT_TRUE(cloud.SendCommandAck("cmd-1", R"({"test_uuid":"x"})"));
  // From here on acks are refused, and a refused one is not recorded: the list keeps only "cmd-1".
  cloud.FailCommandAcks(Error("mqtt client not initialized"));
  EXPECT_FALSE(cloud.SendCommandAck("cmd-2", "{}").has_value());
  EXPECT_EQ(cloud.CommandAcks().size(), 1u);
  cloud.SubmitBandwidthReport(bandwidth::Report{.SessionID = "s-1", .TestType = "content"});
  ASSERT_EQ(cloud.BandwidthReports().size(), 1u);
  // Reports are kept as the JSON text they encode to, so the check looks for the field in that
  // text.
  EXPECT_NE(cloud.BandwidthReports()[0].find(R"("test_type":"content")"), std::string::npos);

  // With no callback set there is nobody to take the command, and delivery reports an error.
  EXPECT_FALSE(cloud.DeliverCommand(commands::Command{}).has_value());
  std::string seen;
  cloud.SetCommandCallback([&](const commands::Command& c) -> Status {
    seen = c.ID;
    return Ok();
  });
  commands::Command pause;
  pause.ID = "c-7";
  // The callback has to run before this returns, since seen is read right after without waiting or
  // locking.
  auto delivered = cloud.DeliverCommand(pause);
  ASSERT_TRUE(delivered.has_value());
  EXPECT_EQ(seen, "c-7");
}

TEST(ScriptedDiscoveryTest, BrowseEventsReachTheCallbackThroughTheRealDiscovery) {
  auto script = std::make_shared<discovery::testing::Script>();
  auto sd = discovery::testing::NewScriptedDiscovery(script);
  // The callback may run on another thread than the test's, so the table is guarded on both sides.
  std::mutex mu;
  discovery::ServiceTable seen;
  ASSERT_TRUE(sd->UpdateConfig(0, std::nullopt, false, discovery::kBrowseSensors,
                               [&](const discovery::ServiceTable& table) {
                                 std::lock_guard lock(mu);
                                 seen = table;
                               }));
  ASSERT_TRUE(sd->Start());
  // Start does not guarantee that browsing is already under way. An event can be delivered only
  // once the handler is registered, so wait for it first.
  ASSERT_TRUE(script->WaitFor([](discovery::testing::Script& s) { return s.handler != nullptr; }));
  script->Deliver(discovery::BrowseOp::kAdded,
                  discovery::ServiceEntry{"peer", "_qel._tcp", "local", "peer.local.", 7443,
                                          {"v=1.0"}, {}});
  ASSERT_TRUE(testing::Eventually([&] {
    std::lock_guard lock(mu);
    return seen.size() == 1;
  }));
  EXPECT_EQ(sd->GetLocalServices(discovery::kBrowseSensors).size(), 1u);
  // The callback refers to mu and seen, which are destroyed before sd, so discovery is stopped
  // while they still exist.
  sd->Stop();
}

}  // namespace
}  // namespace qel
