// Dimensions, the series hash, the masked copy and the dimension builder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "foundation/collections/comparable.h"
#include "foundation/json/encode.h"
#include "foundation/log/log.h"
#include "records/datasets/kinds/dimension_builder.h"
#include "records/datasets/kinds/dimensions.h"
#include "support/datasets/sample_record.h"
#include "support/log_testing.h"

namespace qel::datasets {
namespace {

using collections::MakeComparable;
using collections::MakeMapComparable;

// Stamps the map with a fixed time of 1000 ms, so tests built on it cannot check which time the
// builder keeps. Use TextValue with its third argument for that.
types::DiscreteValue MapValue(std::string key, Value::Object map) {
  return types::DiscreteValue{std::move(key), qeltime::Time::FromUnixMilli(1000),
                              MakeMapComparable(std::move(map))};
}
// The time defaults to the same 1000 ms as MapValue. Pass another one where the builder is
// expected to carry the value's own time along, as the speed failure test does with 5000.
types::DiscreteValue TextValue(std::string key, std::string text,
                               qeltime::Time when = qeltime::Time::FromUnixMilli(1000)) {
  return types::DiscreteValue{std::move(key), when, MakeComparable(std::move(text))};
}

// Literal digests are pinned here, so a change in how empty texts or zero enums are fed to the
// hash fails even when equal snapshots still hash alike.
TEST(DimensionsHash, EmptySnapshotHashesToTheKnownValues) {
  Dimensions d;
  EXPECT_EQ(d.Network.Hash(), "f1d3ff8443297732862df21dc4e57262");
  EXPECT_EQ(d.Utilization.Hash(), "f1d3ff8443297732862df21dc4e57262");
  EXPECT_EQ(d.Extra.Hash(), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(d.Location.Hash(), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(d.Hash(), "d86b04845828d570ff2c96a2c83c1414");
  // A builder that has received no update already publishes a snapshot, and it hashes like a
  // default Dimensions.
  EXPECT_EQ(NewDimensionBuilder()->Snapshot()->Hash(), "d86b04845828d570ff2c96a2c83c1414");
}

TEST(DimensionsHash, CoversSeriesFieldsOnly) {
  const auto base = testing::FullDimensions();
  // Held as a copy of the text, to compare with the hashes of the changed clones below.
  const std::string hash = base->Hash();

  // Device facts, the endpoint's display name and the coordinates do not split series.
  auto same = base->Clone();
  // Replaces the whole Device in one assignment. If any of its fields went into the hash, this
  // would split a series whenever a device is renamed or changes its time zone.
  same->Device = {"other-id", "other", "other-device", "9.9", -300};
  same->Extra.MeasureEndpointName = "elsewhere";
  same->Location.Latitude = 1;
  same->Location.Longitude = 2;
  same->Location.LocationSource = LocationSourceNone;
  EXPECT_EQ(same->Hash(), hash);

  // Every covered field does.
  std::vector<void (*)(Dimensions&)> changes = {
      [](Dimensions& d) { d.Network.NetworkType = NetworkInterfaceTypeEthernet; },
      [](Dimensions& d) { d.Network.NetworkName = "x"; },
      [](Dimensions& d) { d.Network.PrivateIP = "10.0.0.1"; },
      [](Dimensions& d) { d.Network.MeasureEndpoint = "x"; },
      [](Dimensions& d) { d.Extra.MACAddress = "x"; },
      [](Dimensions& d) { d.Extra.BSSID = "x"; },
      [](Dimensions& d) { d.Location.CountryCode = "x"; },
      [](Dimensions& d) { d.Location.State = "x"; },
      [](Dimensions& d) { d.Location.City = "x"; },
      [](Dimensions& d) { d.Location.ISPName = "x"; },
      [](Dimensions& d) { d.Location.PublicIP = "x"; },
      [](Dimensions& d) { d.Utilization.NetworkState = NetworkStateContentDownload; },
  };
  // Each change goes to a fresh clone, so exactly one field differs from the base. The new values
  // must differ from those in FullDimensions, or the change is no change and the check fails for
  // the wrong reason.
  for (size_t i = 0; i < changes.size(); ++i) {
    auto changed = base->Clone();
    changes[i](*changed);
    // The lambdas have no names, so the index in the message is what identifies the field that
    // left the hash alone.
    EXPECT_NE(changed->Hash(), hash) << "change " << i;
  }
}

TEST(DimensionsHash, FieldsAreConcatenatedWithoutSeparators) {
  Dimensions a, b;
  // Name and private address are fed to the hash back to back, so "ab" + "c" and "a" + "bc" both
  // contribute "abc". A separator or a new field order would give existing series different
  // hashes.
  a.Network.NetworkName = "ab";
  a.Network.PrivateIP = "c";
  b.Network.NetworkName = "a";
  b.Network.PrivateIP = "bc";
  EXPECT_EQ(a.Hash(), b.Hash());
}

TEST(DimensionsHash, ConcurrentCallersGetOneCachedText) {
  auto d = testing::FullDimensions();
  // Both result vectors get their full size before the threads start. Each thread writes only its
  // own slot and nothing reallocates, so the slots need no lock.
  std::vector<const std::string*> seen(8);
  std::vector<DimensionsPtr> masked(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Stores the address of the returned text, not a copy. The check below is about one shared
      // object, which equal texts would not prove. The pointers stay valid because d outlives the
      // threads.
      seen[i] = &d->Hash();
      masked[i] = d->Anonymize();
    });
  }
  // The joins must come before the slots are read, as they make the threads' writes visible here.
  for (auto& t : threads) t.join();
  for (int i = 1; i < 8; ++i) {
    EXPECT_EQ(seen[i], seen[0]);
    // Compares the pointers: the threads that raced to mask must all receive the same masked
    // object, not equal copies.
    EXPECT_EQ(masked[i], masked[0]);
  }
}

TEST(DimensionsKey, CombinesHashAndPartsWithoutSeparators) {
  // After the hash "h", both part lists add up to the text "hab", so how the text is cut into
  // parts does not matter to the key.
  const std::string_view ab[] = {"a", "b"};
  const std::string_view joined[] = {"ab"};
  EXPECT_EQ(combineDimensionsKey("h", ab), combineDimensionsKey("h", joined));
  const std::string_view none[] = {"x"};
  // Without parts the key is still a digest of the hash text and not the hash itself, so a
  // combined key and a plain Dimensions hash are not interchangeable.
  EXPECT_EQ(combineDimensionsKey("h", {}), "2510c39011c5be704182423e3a695e91");  // md5("h")
  EXPECT_NE(combineDimensionsKey("h", none), combineDimensionsKey("h", {}));
}

TEST(DimensionsCopy, PairRuleAndFreshCaches) {
  Dimensions half;
  // Sets latitude alone. Coordinates count only as a pair, so Clone drops the lone value and both
  // come out null.
  half.Location.Latitude = 10;
  auto copy = half.Clone();
  EXPECT_FALSE(copy->Location.Latitude);
  EXPECT_FALSE(copy->Location.Longitude);

  auto full = testing::FullDimensions();
  (void)full->Hash();
  // The original's hash was computed just before, so its cache is filled when the clone is made.
  // Had the clone taken that text over, the new name would not show in its hash.
  auto clone = full->Clone();
  clone->Network.NetworkName = "changed";  // a copy starts with an empty hash cache
  EXPECT_NE(clone->Hash(), full->Hash());
  // A plain clone keeps the full precision of the coordinates, whereas the masked copy below has
  // 52.37.
  EXPECT_EQ(*clone->Location.Latitude, 52.370216);
}

// The masked copy is a separate object that the original keeps and hands out again, so the
// original must stay unmasked however often it is asked.
TEST(DimensionsAnonymize, MasksIdentifyingFieldsOnceAndIdempotently) {
  auto d = testing::FullDimensions();
  DimensionsPtr m = d->Anonymize();
  EXPECT_EQ(m, d->Anonymize());  // cached
  EXPECT_EQ(d->Device.QelName, "Kitchen sensor");  // the original is unchanged

  auto masked = json::Marshal(*m);
  ASSERT_TRUE(masked);
  EXPECT_EQ(*masked,
            R"({"qel_id":"sensor-7f3a","qel_name":"Ki****or","device_name":"ki****ac",)"
            R"("qel_version":"1.4.2","utc_offset":60,"network_type":1,"network_name":"Ho****G\u003e",)"
            R"("private_ip":"192.168.0.0","measure_endpoint":"edge.example.net","country_code":"NL",)"
            R"("state":"North Holland","city":"Amsterdam","isp_name":"Example \u0026 Co",)"
            R"("public_ip":"203.0.0.0","latitude":52.37,"longitude":4.9,"location_source":1,)"
            R"("network_state":1,"bssid":"a4****56","mac_address":"3c****cc",)"
            R"("measure_endpoint_name":"Amsterdam edge"})");
  // Compares texts, because masking a masked copy may give another object. "Ki****or" again yields
  // its first and last two characters, and 52.37 stays 52.37, so data masked earlier can pass
  // through once more.
  EXPECT_EQ(*json::Marshal(*m->Anonymize()), *masked);

  // Missing coordinates must stay missing when masked. Rounding them as if they were 0 would place
  // the device at a real position.
  Dimensions bare;
  EXPECT_FALSE(bare.Anonymize()->Location.Latitude);
  EXPECT_FALSE(bare.Anonymize()->Location.Longitude);
}

TEST(DimensionsJson, EmptySnapshotWritesTheAlwaysKeys) {
  // Six keys are written even when empty or zero, and unset coordinates appear as null, not 0.
  // Other fields, such as network_state, are left out until they hold something.
  EXPECT_EQ(*json::Marshal(Dimensions()),
            R"({"qel_id":"","utc_offset":0,"network_type":0,"latitude":null,"longitude":null,)"
            R"("location_source":0})");
}

TEST(NetworkEnums, TextsMapToNumbers) {
  // Interface texts match whatever their case, unlike the network states at the end of this test.
  EXPECT_EQ(NewNetworkInterfaceType("WiFi"), NetworkInterfaceTypeWiFi);
  EXPECT_EQ(NewNetworkInterfaceType("ETHERNET"), NetworkInterfaceTypeEthernet);
  EXPECT_EQ(NewNetworkInterfaceType("vpn"), NetworkInterfaceTypeOther);
  EXPECT_EQ(NewNetworkInterfaceType("Bluetooth"), NetworkInterfaceTypeOther);
  EXPECT_EQ(NewNetworkInterfaceType("cellular"), NetworkInterfaceTypeCellular);
  // A text outside the known list becomes Unknown, not Other. Other is reserved for recognised
  // kinds without a number of their own, such as vpn and bluetooth.
  EXPECT_EQ(NewNetworkInterfaceType("loopback"), NetworkInterfaceTypeUnknown);
  EXPECT_EQ(String(NetworkInterfaceTypeOther), "other");
  // A number outside the enum gives an empty text, so a stored value that is not known can still
  // be printed.
  EXPECT_EQ(String(static_cast<NetworkInterfaceType>(9)), "");
  EXPECT_EQ(NewNetworkState("top.download"), NetworkStateTopDownload);
  EXPECT_EQ(NewNetworkState("Idle"), NetworkStateUnknown);  // case-sensitive
}

// ---- builder ----

class BuilderTest : public ::testing::Test {
 protected:
  // Callers pass temporaries that die at the end of the statement, so the builder has to copy
  // whatever it keeps from the pointer.
  void Update(const types::DiscreteValue& v) { builder_.Update(&v); }
  DimensionsPtr Snap() const { return builder_.Snapshot(); }
  DimensionBuilder builder_;
};

TEST_F(BuilderTest, FoldsDimensionKeys) {
  Update(MapValue("qel_info", {{"qel_id", "id-1"}, {"qel_name", "name"}}));
  // This map has no "name", which makes the builder fall back to "full_name" for the device name.
  // The memory size, 17179869184, does not fit in 32 bits and so checks that the full width
  // survives.
  Update(MapValue("device_info", {{"full_name", "Full"}, {"version", "1.2"},
                                  {"device_model", "Mac14,2"}, {"cpu_model", "M2"},
                                  {"total_mem_bytes", uint64_t{17179869184}}}));
  Update(MapValue("disk_info", {{"disk_total_bytes", uint64_t{500}}}));
  // One map feeds three places: type, name and local_ip go to Network, mac_address to Extra, and
  // the driver and model texts to the hardware facts.
  Update(MapValue("network_interface", {{"type", "wifi"}, {"name", "Home"},
                                        {"mac_address", "aa"}, {"local_ip", "10.0.0.2"},
                                        {"driver", "iwlwifi"}, {"model_name", "AX200"},
                                        {"model_id", "0x2723"}}));
  Update(MapValue("geoip", {{"country_code", "NL"}, {"state", "NH"}, {"city", "Ams"},
                            {"isp_name", "ISP"}, {"latitude", 52.5}, {"longitude", 4.25}}));
  Update(TextValue("public_ip", "203.0.113.1"));
  Update(TextValue("wifi_bssid", "bssid"));
  Update(TextValue("measure_endpoint", "ep"));
  Update(TextValue("measure_endpoint_name", "Endpoint"));
  Update(MapValue("network_utilization_state", {{"status", "download"}, {"type", "content"}}));

  auto d = Snap();
  EXPECT_EQ(d->Device.QelID, "id-1");
  EXPECT_EQ(d->Device.QelName, "name");
  EXPECT_EQ(d->Device.DeviceName, "Full");  // "name" is not text: "full_name"
  EXPECT_EQ(d->Device.QelVersion, "1.2");
  // The offset is in none of the values sent; the builder works it out. Comparing with the same
  // function keeps the test independent of the machine's time zone.
  EXPECT_EQ(d->Device.UtcOffset, currentUtcOffsetMinutes());
  EXPECT_EQ(d->Network.NetworkType, NetworkInterfaceTypeWiFi);
  EXPECT_EQ(d->Network.NetworkName, "Home");
  EXPECT_EQ(d->Network.PrivateIP, "10.0.0.2");
  EXPECT_EQ(d->Network.MeasureEndpoint, "ep");
  EXPECT_EQ(d->Extra.MACAddress, "aa");
  EXPECT_EQ(d->Extra.BSSID, "bssid");
  EXPECT_EQ(d->Extra.MeasureEndpointName, "Endpoint");
  EXPECT_EQ(d->Location.City, "Ams");
  EXPECT_EQ(d->Location.PublicIP, "203.0.113.1");
  EXPECT_EQ(*d->Location.Latitude, 52.5);
  EXPECT_EQ(*d->Location.Longitude, 4.25);
  EXPECT_EQ(d->Location.LocationSource, LocationSourceGeoIP);
  EXPECT_EQ(d->Utilization.NetworkState, NetworkStateContentDownload);

  // Hardware facts are read through their own getter and are not part of the snapshot.
  HardwareInfo hw = builder_.Hardware();
  EXPECT_EQ(hw.DeviceModel, "Mac14,2");
  EXPECT_EQ(hw.TotalMemoryBytes, 17179869184u);
  EXPECT_EQ(hw.DiskTotalBytes, 500u);
  EXPECT_EQ(hw.NICModelID, "0x2723");
  // The JSON names differ from the incoming keys: disk_total_bytes is written as total_disk_bytes,
  // and driver as nic_driver.
  EXPECT_EQ(*json::Marshal(hw),
            R"({"device_model":"Mac14,2","cpu_model":"M2","total_mem_bytes":17179869184,)"
            R"("total_disk_bytes":500,"nic_driver":"iwlwifi","nic_model_name":"AX200",)"
            R"("nic_model_id":"0x2723"})");
}

TEST_F(BuilderTest, PartialMapsClearWhatTheyLackButKeepTypeAndCoordinates) {
  Update(MapValue("network_interface", {{"type", "ethernet"}, {"name", "Office"},
                                        {"mac_address", "aa"}, {"local_ip", "10.0.0.2"}}));
  // A new map replaces what the old one set, so the absent address and MAC are cleared rather than
  // left over from the office network. Only the type outlives its absence.
  Update(MapValue("network_interface", {{"name", "Cafe"}}));
  EXPECT_EQ(Snap()->Network.NetworkType, NetworkInterfaceTypeEthernet);
  EXPECT_EQ(Snap()->Network.NetworkName, "Cafe");
  EXPECT_EQ(Snap()->Network.PrivateIP, "");
  EXPECT_EQ(Snap()->Extra.MACAddress, "");

  Update(MapValue("geoip", {{"city", "Ams"}, {"latitude", 1.5}, {"longitude", 2.5}}));
  // The pair 0, 0 counts as no position, so 1.5 and 2.5 remain, while the city that this map lacks
  // is cleared.
  Update(MapValue("geoip", {{"latitude", 0.0}, {"longitude", 0.0}}));
  EXPECT_EQ(Snap()->Location.City, "");
  EXPECT_EQ(*Snap()->Location.Latitude, 1.5);
  Update(MapValue("geoip", {{"state", "x"}}));
  EXPECT_EQ(*Snap()->Location.Longitude, 2.5);
}

TEST_F(BuilderTest, NetworkUtilizationLookups) {
  struct Case {
    Value::Object map;
    NetworkState want;
  } cases[] = {
      {{{"status", "idle"}}, NetworkStateIdle},
      {{{"status", "download"}, {"type", "content"}}, NetworkStateContentDownload},
      {{{"status", "upload"}, {"type", "top"}}, NetworkStateTopUpload},
      {{{"status", "download"}}, NetworkStateUnknown},
  };
  // The cases share one builder, so each starts from the state the previous one left. The last
  // case therefore shows that a download without a type resets TopUpload to Unknown instead of
  // keeping it.
  for (const auto& c : cases) {
    Update(MapValue("network_utilization_state", c.map));
    EXPECT_EQ(Snap()->Utilization.NetworkState, c.want) << Value(c.map).TypeName();
  }
  // Without a text "status" nothing changes.
  Update(MapValue("network_utilization_state", {{"status", "idle"}}));
  // A numeric status is ignored and the idle state survives, whereas a text status that matches no
  // state sets Unknown.
  Update(MapValue("network_utilization_state", {{"status", 3}}));
  EXPECT_EQ(Snap()->Utilization.NetworkState, NetworkStateIdle);
}

TEST_F(BuilderTest, SnapshotChangesOnlyWithADimension) {
  auto before = Snap();
  Update(MapValue("disk_info", {{"disk_total_bytes", uint64_t{1}}}));  // hardware only
  Update(MapValue("internet_pinger", {{"x", 1}}));                      // not a dimension key
  // Pointer equality is meant: no new snapshot may be published, so holders keep the hash and
  // masked copy already cached in the old one.
  EXPECT_EQ(Snap(), before);
  Update(TextValue("public_ip", "203.0.113.9"));
  auto after = Snap();
  EXPECT_NE(after, before);
  EXPECT_EQ(before->Location.PublicIP, "");  // published snapshots never change
  // The same address again is no change, so the snapshot is not replaced.
  Update(TextValue("public_ip", "203.0.113.9"));
  EXPECT_EQ(Snap(), after);
  builder_.Update(nullptr);
  EXPECT_EQ(Snap(), after);
}

TEST_F(BuilderTest, WrongKindsAreLoggedOrClear) {
  // The handler collects log records until the scoped handler leaves the test, so warnings from
  // the updates below end up here.
  auto capture = std::make_shared<log::CaptureHandler>();
  log::ScopedHandler scoped(capture);
  // A valid name goes in first, so that there is something to lose if the wrong kind were applied.
  Update(MapValue("network_interface", {{"name", "Home"}}));
  // A map key with a text value is logged and skipped, keeping the earlier data. The text keys
  // further down behave differently: a wrong kind clears them.
  Update(TextValue("network_interface", "not a map"));
  EXPECT_EQ(Snap()->Network.NetworkName, "Home");
  auto warnings = capture->Find("unexpected type for dimension");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].AttrText("key"), "network_interface");
  EXPECT_EQ(warnings[0].AttrText("type"), "string");

  Update(TextValue("wifi_bssid", "b1"));
  Update(MapValue("wifi_bssid", {{"x", "y"}}));  // a text key with a non-text value clears it
  EXPECT_EQ(Snap()->Extra.BSSID, "");
}

TEST_F(BuilderTest, StatusesAndSpeedFailureTimeStayOutsideTheDimensions) {
  auto before = Snap();
  EXPECT_EQ(builder_.InternetLagStatus(), "");
  EXPECT_TRUE(builder_.SpeedFailureTime().IsZero());
  Update(TextValue("internet_lag_status", "laggy"));
  Update(TextValue("internet_loss_status", "high"));
  // A completed test leaves the failure time at zero; only the failed upload below sets it.
  Update(TextValue("download_bandwidth_kbps_status", "completed"));
  EXPECT_TRUE(builder_.SpeedFailureTime().IsZero());
  Update(TextValue("upload_bandwidth_kbps_status", "failed", qeltime::Time::FromUnixMilli(5000)));
  EXPECT_EQ(builder_.InternetLagStatus(), "laggy");
  EXPECT_EQ(builder_.InternetLossStatus(), "high");
  // The failure time is the value's own 5000, neither the helper's default of 1000 nor the time of
  // the call.
  EXPECT_EQ(builder_.SpeedFailureTime().UnixMilli(), 5000);
  // Statuses change often, so they must not produce a new snapshot; the pointer is still the one
  // from the start.
  EXPECT_EQ(Snap(), before);

  Update(MapValue("internet_lag_status", {{"x", 1}}));  // not text: the empty status
  EXPECT_EQ(builder_.InternetLagStatus(), "");
}

TEST_F(BuilderTest, ConcurrentUpdatesAndReaders) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      // Readers spin until told to stop, so snapshots are hashed and masked while the writers
      // replace them.
      while (!stop.load()) {
        auto d = Snap();
        (void)d->Hash();
        (void)d->Anonymize();
        (void)builder_.InternetLagStatus();
        (void)builder_.Hardware();
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 300; ++i) {
        // The last number runs from 0 to 8 and overlaps between writers, so some updates repeat
        // the current address and others change it.
        Update(TextValue("public_ip", "203.0.113." + std::to_string(i % 7 + w)));
        Update(TextValue("internet_lag_status", i % 2 ? "laggy" : "responsive"));
        Update(MapValue("network_interface", {{"name", std::to_string(i)}}));
      }
    });
  }
  // The order matters: the writers finish first, then the flag is raised, then the readers are
  // joined. Joining the readers before raising the flag would never return.
  for (auto& t : writers) t.join();
  stop = true;
  for (auto& t : readers) t.join();
  // Each network_interface update carries a non-empty name, so this holds however the threads were
  // interleaved.
  EXPECT_FALSE(Snap()->Network.NetworkName.empty());
}

}  // namespace
}  // namespace qel::datasets
