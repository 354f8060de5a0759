// The store's discrete registry: the fixed key table with its types, allowed
// values, persistence and masking, writes from the sensor API, and the reads
// the summary and the API make.
#include "store/qelstore/discrete_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <variant>

#include "foundation/runtime/manual_clock.h"

namespace qel::qelstore {
namespace {

using collections::ComparablePtr;
using collections::MakeComparable;
using collections::MakeMapComparable;

// Gives each test its own registry, wired to a dimension builder, a clock that moves only when a
// test advances it, and a callback that reports the privacy level. Writes go into `registry_`
// directly and are checked by reading back the stored JSON or timestamp, while the builder's
// snapshot shows what a write passed on to the record dimensions. The registry starts without
// keys, so a test calls `Register()` before it writes.
class DiscreteRegistryTest : public ::testing::Test {
 protected:
  // The level is handed over as a callback, not as a value, so a later `SetLevel` takes effect on
  // the writes that follow without building a new registry.
  DiscreteRegistryTest()
      : builder_(datasets::NewDimensionBuilder()),
        registry_(builder_, [this] { return Level(); }, clock_) {}

  // Takes the lock because `ConcurrentUse` changes the level in one thread while writes in other
  // threads ask for it through the callback.
  void SetLevel(const privacy::IdentifiableLevelType& level) {
    std::lock_guard lock(mu_);
    level_ = level;
  }
  // Returns a copy, made before the guard releases the lock, so the caller never holds a reference
  // into `level_` while another thread assigns it.
  privacy::IdentifiableLevelType Level() {
    std::lock_guard lock(mu_);
    return level_;
  }

  // The stored value of `key` as JSON, or "<none>".
  std::string Stored(std::string_view key) {
    auto values = registry_.Discrete({key});
    EXPECT_TRUE(values.has_value());
    if (!values || values->empty()) return "<none>";
    return values->front().Value->Encode().value();
  }
  std::optional<qeltime::Time> StoredTime(std::string_view key) {
    auto values = registry_.Discrete({key});
    // Folds a failed read and a key without a value into nullopt. A test that dereferences the
    // result must have written the key first.
    if (!values || values->empty()) return std::nullopt;
    return values->front().Timestamp;
  }

  runtime::ManualClock clock_;
  std::mutex mu_;
  privacy::IdentifiableLevelType level_;
  std::shared_ptr<datasets::DimensionBuilder> builder_;
  // Declared last so that it is built after the clock, the mutex, the level and the builder, and
  // destroyed before them. The level callback reads `mu_` and `level_` through `this`, so they
  // have to outlive the registry.
  DiscreteRegistry registry_;
};

// Success maps to the empty string, so one EXPECT_EQ against "" or a message checks both whether
// the call failed and why.
std::string ErrorText(const Status& st) { return st ? "" : st.error().Message(); }

TEST_F(DiscreteRegistryTest, EmptyUntilRegistered) {
  // Before registration even a key of the fixed table is unknown. Writes and reads word this
  // differently: "discrete key not found: " for a write, "key not found: " for a read.
  EXPECT_EQ(ErrorText(registry_.SetDiscreteString("qelcloud_status", "online")),
            "discrete key not found: qelcloud_status");
  auto read = registry_.Discrete({"geoip"});
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Message(), "key not found: geoip");
  EXPECT_FALSE(registry_.IsNetworkInterfaceConnected());
}

// A refused write keeps the value that was there; the slot's two failures
// keep their identity for callers that test them.
TEST_F(DiscreteRegistryTest, ARefusedWriteKeepsThePreviousValue) {
  ASSERT_TRUE(registry_.Register());
  struct Case {
    std::string key;
    ComparablePtr value;
    std::string want_error;
  };
  // The empty string has the right type for `runtime_power_state` and so gets as far as the
  // allowed values, which don't include it. The mismatch rows cover a map for a text key, text for
  // a map key, a number for a text key and a null pointer.
  const Case cases[] = {
      {"runtime_power_state", MakeComparable(""), "enum value not allowed"},
      {"public_ip", MakeMapComparable(qel::Value::Object{{"ip", qel::Value("1.2.3.4")}}),
       "discrete value type mismatch"},
      {"disk_info", MakeComparable("512GB"), "discrete value type mismatch"},
      {"measure_endpoint", MakeComparable(int64_t{3}), "discrete value type mismatch"},
      {"geoip", nullptr, "discrete value type mismatch"},
      {"not_a_key", MakeComparable("x"), "discrete key not found: not_a_key"},
  };
  const qel::Value::Object a_map = {{"k", qel::Value("v")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    if (c.key != "not_a_key") {
      // Of the keys in the cases only `disk_info` and `geoip` hold maps. The text keys all start
      // from "wake" because `runtime_power_state` accepts only its listed values and the other two
      // take any text.
      const bool text = c.key != "disk_info" && c.key != "geoip";
      ASSERT_TRUE(text ? registry_.SetDiscreteString(c.key, "wake") : registry_.SetDiscreteMap(c.key, a_map));
    }
    // Read back instead of assumed, since a write may mask what it stores. The unknown key is
    // skipped because `Stored` itself reports a failure for a key that can't be read.
    const std::string before = c.key == "not_a_key" ? "" : Stored(c.key);
    Status st = registry_.SetDiscrete(c.key, c.value, qeltime::Time::FromUnixMilli(1000));
    EXPECT_EQ(ErrorText(st), c.want_error);
    if (c.key != "not_a_key") {
      EXPECT_EQ(Stored(c.key), before);
    }
    if (c.want_error == "discrete value type mismatch") {
      // Compares the error's identity and not its text, which is what a caller relies on when it
      // branches on the kind of failure.
      EXPECT_TRUE(Is(st.error(), types::kDiscreteTypeMismatch));
    } else if (c.want_error == "enum value not allowed") {
      EXPECT_TRUE(Is(st.error(), types::kEnumValueNotAllowed));
    }
  }
}

// Every key of the table: its value kind, its allowed values and whether
// the sensor API may write it.
TEST_F(DiscreteRegistryTest, EveryKey) {
  ASSERT_TRUE(registry_.Register());
  struct KeySpec {
    std::string key;
    bool text;
    std::vector<std::string> allowed;  // empty: any
  };
  // An empty string in a list is a permitted value like the others, so such a key can be blanked
  // by writing "". An empty list, by contrast, means the text is not restricted.
  const std::vector<std::string> connection = {"connected", "unresponsive", "disconnected", ""};
  const std::vector<std::string> lag = {"responsive", "laggy", "unresponsive", ""};
  const std::vector<std::string> loss = {"none", "minimal", "high", "measuring", ""};
  const std::vector<std::string> outcome = {"completed", "failed", ""};
  const KeySpec table[] = {
      {"qel_info", false, {}},
      {"public_ip", true, {}},
      {"runtime_power_state", true, {"sleep", "wake", "unknown"}},
      {"device_info", false, {}},
      {"disk_info", false, {}},
      {"qelcloud_status", true, {"online", "offline", ""}},
      {"internet_connection_status", true, connection},
      {"internet_lag_status", true, lag},
      {"internet_loss_status", true, loss},
      {"download_bandwidth_kbps_status", true, outcome},
      {"upload_bandwidth_kbps_status", true, outcome},
      {"wifi_bssid", true, {}},
      {"first_hop_connection_status", true, {"connected", "unresponsive", "disconnected", "", "disabled"}},
      {"first_hop_lag_status", true, lag},
      {"first_hop_loss_status", true, loss},
      {"network_interface", false, {}},
      {"geoip", false, {}},
      {"internet_pinger", false, {}},
      {"network_utilization_state", false, {}},
      {"bandwidth_config", false, {}},
      {"measure_endpoint", true, {}},
      {"measure_endpoint_name", true, {}},
      {"web_responsiveness_url", true, {}},
      {"config_summary", false, {}},
      {"supplemental_wifi", false, {}},
  };
  // At "full" the address and hardware address keys store the text they are given. A lower level
  // could mask them, and the comparison with the written value below would no longer hold.
  SetLevel("full");
  for (const KeySpec& k : table) {
    SCOPED_TRACE(k.key);
    if (k.text) {
      // A map sent to a text key is refused for its type, also where the key has a list of allowed
      // values.
      EXPECT_EQ(ErrorText(registry_.SetDiscreteMap(k.key, {{"k", qel::Value("v")}})),
                "discrete value type mismatch");
      // Unrestricted keys are tried with an arbitrary word and with the empty string; restricted
      // ones with each value on their list.
      const std::vector<std::string> valid = k.allowed.empty() ? std::vector<std::string>{"v", ""} : k.allowed;
      for (const std::string& v : valid) {
        EXPECT_EQ(ErrorText(registry_.SetDiscreteString(k.key, v)), "") << v;
        EXPECT_EQ(Stored(k.key), "\"" + v + "\"");
      }
      if (!k.allowed.empty()) {
        EXPECT_EQ(ErrorText(registry_.SetDiscreteString(k.key, "bogus")), "enum value not allowed");
        // Where the list lacks "", the empty string has to be refused like any other unlisted
        // value. In this table that applies to `runtime_power_state` alone.
        if (std::find(k.allowed.begin(), k.allowed.end(), "") == k.allowed.end()) {
          EXPECT_EQ(ErrorText(registry_.SetDiscreteString(k.key, "")), "enum value not allowed");
        }
      }
    } else {
      EXPECT_EQ(ErrorText(registry_.SetDiscreteString(k.key, "v")), "discrete value type mismatch");
      // The content is arbitrary on purpose: a map key checks that it gets a map, not which fields
      // the map has.
      EXPECT_EQ(ErrorText(registry_.SetDiscreteMap(k.key, {{"k", qel::Value("v")}})), "");
      EXPECT_EQ(Stored(k.key), R"({"k":"v"})");
    }
    // A new reader for each key, as a body can be consumed once. The body is a valid empty object,
    // so a refusal comes from the key and not from the JSON.
    auto body = convert::StringReader("{}");
    EXPECT_EQ(ErrorText(registry_.SetDiscreteFromExternal(k.key, *body)),
              k.key == "supplemental_wifi" ? "" : "key not allowed: " + k.key);
  }
}

TEST_F(DiscreteRegistryTest, AnEqualValueKeepsItsFirstTimestamp) {
  ASSERT_TRUE(registry_.Register());
  ASSERT_TRUE(registry_.SetDiscreteString("qelcloud_status", "online"));
  const auto first = StoredTime("qelcloud_status");
  clock_.Advance(std::chrono::seconds(5));
  // An equal write still reports success; it just leaves the older timestamp, which tells since
  // when the value has held.
  ASSERT_TRUE(registry_.SetDiscreteString("qelcloud_status", "online"));
  EXPECT_EQ(StoredTime("qelcloud_status"), first);

  // The empty string in between is a change of its own, so the next "online" counts as new. It is
  // written at 5 s and "online" returns at 10 s, which gives the 10000 ms difference from the
  // first timestamp below.
  ASSERT_TRUE(registry_.SetDiscreteString("qelcloud_status", ""));
  clock_.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(registry_.SetDiscreteString("qelcloud_status", "online"));
  EXPECT_EQ(StoredTime("qelcloud_status")->UnixMilli(),
            qeltime::Time::FromSys(clock_.Now()).UnixMilli());
  EXPECT_EQ(StoredTime("qelcloud_status")->UnixMilli() - first->UnixMilli(), 10000);
}

// Masking by privacy level, for every key that has rules. The empty level
// ranks as "minimal".
TEST_F(DiscreteRegistryTest, MasksByPrivacyLevel) {
  ASSERT_TRUE(registry_.Register());
  const qel::Value::Object nic = {{"type", qel::Value("wifi")},
                                  {"name", qel::Value("en0wifi")},
                                  {"local_ip", qel::Value("192.168.1.23")},
                                  {"mac_address", qel::Value("aa:bb:cc:dd:ee:ff")}};
  // Coordinates are rounded to two decimals below "full": 47.60621 becomes 47.61 and -122.33207
  // becomes -122.33. The city is kept.
  const qel::Value::Object geo = {{"latitude", qel::Value(47.60621)},
                                  {"longitude", qel::Value(-122.33207)},
                                  {"city", qel::Value("Seattle")}};
  // How much of a text survives depends on its length: the 7 characters of "MacBook" leave one at
  // each end, "M****k", and the 18 of the full name leave two, "An****ro". The version has no rule
  // and stays.
  const qel::Value::Object device = {{"name", qel::Value("MacBook")},
                                     {"full_name", qel::Value("Anna's MacBook Pro")},
                                     {"version", qel::Value("1.0")}};
  const qel::Value::Object info = {{"qel_name", qel::Value("Office")},
                                   {"qel_id", qel::Value("q-123")}};
  struct Case {
    std::string level;
    std::string key;
    std::variant<std::string, qel::Value::Object> value;
    std::string want;  // the stored JSON
  };
  // The same kind of data can be treated differently by key: at "minimal" the public address is
  // stored whole although the interface's local address is cut. The last row is a key without
  // rules, whose address stays whole even at "none".
  const Case cases[] = {
      {"none", "network_interface", nic,
       R"({"local_ip":"192.168.0.0","mac_address":"aa****ff","name":"e****i","type":"wifi"})"},
      {"minimal", "network_interface", nic,
       R"({"local_ip":"192.168.0.0","mac_address":"aa****ff","name":"en0wifi","type":"wifi"})"},
      {"", "network_interface", nic,
       R"({"local_ip":"192.168.0.0","mac_address":"aa****ff","name":"en0wifi","type":"wifi"})"},
      {"full", "network_interface", nic,
       R"({"local_ip":"192.168.1.23","mac_address":"aa:bb:cc:dd:ee:ff","name":"en0wifi","type":"wifi"})"},
      {"none", "geoip", geo, R"({"city":"Seattle","latitude":47.61,"longitude":-122.33})"},
      {"minimal", "geoip", geo, R"({"city":"Seattle","latitude":47.61,"longitude":-122.33})"},
      {"full", "geoip", geo, R"({"city":"Seattle","latitude":47.60621,"longitude":-122.33207})"},
      {"none", "public_ip", std::string("203.0.113.77"), R"("203.0.0.0")"},
      {"minimal", "public_ip", std::string("2001:db8:85a3::8a2e:370:7334"),
       R"("2001:db8:85a3::8a2e:370:7334")"},
      {"none", "public_ip", std::string("2001:db8:85a3::8a2e:370:7334"), R"("2001:db8::")"},
      {"minimal", "wifi_bssid", std::string("aa:bb:cc:dd:ee:ff"), R"("aa****ff")"},
      {"full", "wifi_bssid", std::string("aa:bb:cc:dd:ee:ff"), R"("aa:bb:cc:dd:ee:ff")"},
      {"none", "qel_info", info, R"({"qel_id":"q-123","qel_name":"O****e"})"},
      {"minimal", "qel_info", info, R"({"qel_id":"q-123","qel_name":"Office"})"},
      {"none", "device_info", device,
       R"({"full_name":"An****ro","name":"M****k","version":"1.0"})"},
      {"none", "bandwidth_config", qel::Value::Object{{"server", qel::Value("10.1.2.3")}},
       R"({"server":"10.1.2.3"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " at \"" + c.level + "\"");
    // Set before the write, because masking happens when a value is stored; reading it back later
    // doesn't mask it again.
    SetLevel(c.level);
    // Each case builds its own object, since the write changes it in place. Sharing one between
    // cases would feed an already masked value into the next level.
    ComparablePtr value = std::holds_alternative<std::string>(c.value)
                              ? MakeComparable(std::get<std::string>(c.value))
                              : MakeMapComparable(std::get<qel::Value::Object>(c.value));
    ASSERT_TRUE(registry_.SetDiscrete(c.key, value, qeltime::Time::FromUnixMilli(1)));
    EXPECT_EQ(Stored(c.key), c.want);
    // Masked in place: the caller's object holds what was stored.
    EXPECT_EQ(value->Encode().value(), c.want);
  }
}

// What a write changes reaches the record dimensions; an unchanged value does
// not replace the snapshot.
TEST_F(DiscreteRegistryTest, ChangesReachTheDimensions) {
  ASSERT_TRUE(registry_.Register());
  // Without "full" the private address would be stored, and reach the dimensions, as 10.0.0.0.
  SetLevel("full");
  qel::Value::Object nic = {{"type", qel::Value("ethernet")},
                            {"name", qel::Value("eth0")},
                            {"local_ip", qel::Value("10.0.0.5")}};
  ASSERT_TRUE(registry_.SetDiscreteMap("network_interface", nic));
  auto snapshot = builder_->Snapshot();
  EXPECT_EQ(snapshot->Network.NetworkType, datasets::NetworkInterfaceTypeEthernet);
  EXPECT_EQ(snapshot->Network.NetworkName, "eth0");
  EXPECT_EQ(snapshot->Network.PrivateIP, "10.0.0.5");
  // The second write carries the same fields, so the snapshot taken before it must still be the
  // current one afterwards.
  ASSERT_TRUE(registry_.SetDiscreteMap("network_interface", nic));
  EXPECT_EQ(builder_->Snapshot(), snapshot);
  // Text keys feed the dimensions too, not just maps.
  ASSERT_TRUE(registry_.SetDiscreteString("measure_endpoint", "https://m.example"));
  EXPECT_EQ(builder_->Snapshot()->Network.MeasureEndpoint, "https://m.example");
}

// Values survive a second registration (the store's Start after Stop);
// clearing keeps only the persisting keys.
TEST_F(DiscreteRegistryTest, PersistenceAcrossRestartAndClear) {
  ASSERT_TRUE(registry_.Register());
  // The order matters: reads answer in the order asked, so the list of kept keys expected at the
  // end follows this one.
  const std::vector<std::string> all = {
      "qel_info",          "public_ip",          "runtime_power_state",
      "device_info",       "disk_info",          "qelcloud_status",
      "internet_connection_status", "internet_lag_status", "internet_loss_status",
      "download_bandwidth_kbps_status", "upload_bandwidth_kbps_status", "wifi_bssid",
      "first_hop_connection_status", "first_hop_lag_status", "first_hop_loss_status",
      "network_interface", "geoip",              "internet_pinger",
      "network_utilization_state", "bandwidth_config", "measure_endpoint",
      "measure_endpoint_name", "web_responsiveness_url", "config_summary",
      "supplemental_wifi"};
  const std::set<std::string> text_keys = {
      "public_ip", "runtime_power_state", "qelcloud_status", "internet_connection_status",
      "internet_lag_status", "internet_loss_status", "download_bandwidth_kbps_status",
      "upload_bandwidth_kbps_status", "wifi_bssid", "first_hop_connection_status",
      "first_hop_lag_status", "first_hop_loss_status", "measure_endpoint",
      "measure_endpoint_name", "web_responsiveness_url"};
  // Keys with a fixed list of values need one of them here. The remaining text keys get a made-up
  // value such as "v-public_ip".
  const std::map<std::string, std::string> text_values = {
      {"runtime_power_state", "wake"}, {"qelcloud_status", "online"},
      {"internet_connection_status", "connected"}, {"internet_lag_status", "laggy"},
      {"internet_loss_status", "high"}, {"download_bandwidth_kbps_status", "completed"},
      {"upload_bandwidth_kbps_status", "failed"}, {"first_hop_connection_status", "connected"},
      {"first_hop_lag_status", "responsive"}, {"first_hop_loss_status", "none"}};
  SetLevel("full");
  for (const std::string& key : all) {
    SCOPED_TRACE(key);
    // Each map key gets the same small map. Its `type` of "wifi" is what makes `network_interface`
    // count as connected further down.
    Status st = text_keys.contains(key)
                    ? registry_.SetDiscreteString(
                          key, text_values.contains(key) ? text_values.at(key) : "v-" + key)
                    : registry_.SetDiscreteMap(key, {{"type", qel::Value("wifi")}});
    ASSERT_TRUE(st);
  }
  auto before = registry_.Discrete(std::span<const std::string>(all));
  ASSERT_TRUE(before);
  // Keys without a value are left out of a read, so equal sizes prove that all 25 keys hold one.
  // They also allow the comparison by index after the second registration.
  ASSERT_EQ(before->size(), all.size());
  EXPECT_TRUE(registry_.IsNetworkInterfaceConnected());

  ASSERT_TRUE(registry_.Register());  // Start after Stop
  auto after = registry_.Discrete(std::span<const std::string>(all));
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ((*after)[i].Value, (*before)[i].Value) << all[i];
  }

  registry_.ClearDiscrete();
  // Clearing drops values, not keys: the read still succeeds and merely returns fewer entries, in
  // this case 6 of 25.
  auto kept = registry_.Discrete(std::span<const std::string>(all));
  ASSERT_TRUE(kept);
  std::vector<std::string> kept_keys;
  for (const auto& v : *kept) kept_keys.push_back(v.Key);
  EXPECT_EQ(kept_keys, (std::vector<std::string>{"qel_info", "device_info", "disk_info",
                                                 "measure_endpoint", "measure_endpoint_name",
                                                 "config_summary"}));
  // `network_interface` is not among the persisting keys, so its connected state goes with its
  // value.
  EXPECT_FALSE(registry_.IsNetworkInterfaceConnected());
}

TEST_F(DiscreteRegistryTest, ReadsKeepTheAskedOrderAndFailOnUnknownKeys) {
  ASSERT_TRUE(registry_.Register());
  ASSERT_TRUE(registry_.SetDiscreteString("public_ip", "203.0.113.7"));
  ASSERT_TRUE(registry_.SetDiscreteString("measure_endpoint", "m"));
  // `geoip` is registered but was never written. It is skipped without an error, which is why two
  // values come back for three keys.
  auto values = registry_.Discrete({"measure_endpoint", "geoip", "public_ip"});
  ASSERT_TRUE(values);
  ASSERT_EQ(values->size(), 2u);
  EXPECT_EQ((*values)[0].Key, "measure_endpoint");
  EXPECT_EQ((*values)[1].Key, "public_ip");
  // The timestamp is the fixture clock's starting time in Unix milliseconds, as nothing here
  // advances it. The address is unmasked because the empty level ranks as "minimal", which leaves
  // public addresses whole.
  EXPECT_EQ((*values)[1].MarshalJSON().value(),
            R"({"key":"public_ip","timestamp":1704067200000,"value":"203.0.113.7"})");

  // A single unknown key fails the entire read, even when a key before it has a value; no partial
  // result is returned.
  auto bad = registry_.Discrete({"public_ip", "nope", "geoip"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "key not found: nope");
}

TEST_F(DiscreteRegistryTest, NetworkInterfaceConnected) {
  ASSERT_TRUE(registry_.Register());
  struct Case {
    qel::Value::Object nic;
    bool want;
  };
  // Connected means that `type` is present, is text and differs from "None". The empty text
  // therefore counts as connected, while a number or a missing field does not.
  const Case cases[] = {
      {{{"type", qel::Value("wifi")}}, true},
      {{{"type", qel::Value("")}}, true},
      {{{"type", qel::Value("None")}}, false},
      {{{"type", qel::Value(int64_t{1})}}, false},
      {{{"name", qel::Value("en0")}}, false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(registry_.SetDiscreteMap("network_interface", c.nic));
    EXPECT_EQ(registry_.IsNetworkInterfaceConnected(), c.want)
        << qel::Value(c.nic).TypeName();
  }
}

// Writers, readers, clearing and re-registration at once (a ThreadSanitizer
// target): a reader sees one of the values written, whole, or none.
TEST_F(DiscreteRegistryTest, ConcurrentUse) {
  ASSERT_TRUE(registry_.Register());
  constexpr int kRounds = 500;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  // Alternates between two complete maps, so that a reader could notice a mixture of them.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      const char* type = i % 2 == 0 ? "wifi" : "None";
      EXPECT_TRUE(registry_.SetDiscreteMap("network_interface",
                                           {{"type", qel::Value(type)}, {"name", qel::Value("en0")}}));
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      EXPECT_TRUE(registry_.SetDiscreteString("qelcloud_status", i % 2 == 0 ? "online" : "offline"));
      // Changes the level while the other thread is writing interface maps, so the name "en0" may
      // be stored whole or masked, depending on which level that write saw.
      SetLevel(i % 3 == 0 ? "none" : "full");
    }
  });
  threads.emplace_back([&] {
    // Clears and registers again while the other threads write. Their writes are still expected to
    // succeed, so neither step may leave a moment in which a key is unknown.
    for (int i = 0; i < kRounds / 10; ++i) {
      registry_.ClearDiscrete();
      EXPECT_TRUE(registry_.Register());
    }
  });
  std::thread reader([&] {
    while (!stop.load()) {
      auto values = registry_.Discrete({"network_interface", "qelcloud_status"});
      // A failed ASSERT leaves only this lambda. The writers run a fixed number of rounds and
      // don't wait for the reader, so the joins below still finish.
      ASSERT_TRUE(values);
      for (const auto& v : *values) {
        const std::string json = v.Value->Encode().value();
        if (v.Key == "qelcloud_status") {
          EXPECT_TRUE(json == R"("online")" || json == R"("offline")") << json;
        } else {
          // Two types times two forms of the name give four valid results. A name as short as
          // "en0" keeps just its first character when masked, "e****".
          EXPECT_TRUE(json == R"({"name":"en0","type":"wifi"})" ||
                      json == R"({"name":"en0","type":"None"})" ||
                      json == R"({"name":"e****","type":"wifi"})" ||
                      json == R"({"name":"e****","type":"None"})")
              << json;
        }
      }
      // The answer depends on timing, so it is not checked; the call is there to run against the
      // writers.
      registry_.IsNetworkInterfaceConnected();
    }
  });
  // The writers are joined first so that the reader overlaps all of their work. `stop` must be set
  // before the reader is joined, or its loop would never end.
  for (auto& t : threads) t.join();
  stop = true;
  reader.join();
}

// A body stream that serves its text in pieces of `piece` bytes and then,
// instead of ending, fails: what is read after the first value shows.
class PiecewiseBody final : public convert::ReadCloser {
 public:
  PiecewiseBody(std::string text, size_t piece, bool fail_at_end)
      : text_(std::move(text)), piece_(piece), fail_at_end_(fail_at_end) {}
  // Hands out the smallest of the buffer size, the piece size and what is left. With pieces of one
  // byte "null" takes four reads, and the fifth returns 0 as the end of the stream, or an error if
  // `fail_at_end_` is set.
  Expected<size_t> Read(std::span<char> buf) override {
    if (pos_ >= text_.size()) {
      if (fail_at_end_) return Unexpected("read past the first value");
      return size_t{0};
    }
    size_t n = std::min({buf.size(), piece_, text_.size() - pos_});
    std::copy_n(text_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  Status Close() override { return Ok(); }

 private:
  std::string text_;
  size_t piece_;
  bool fail_at_end_;
  size_t pos_ = 0;
};

TEST_F(DiscreteRegistryTest, ExternalWrites) {
  ASSERT_TRUE(registry_.Register());
  struct Case {
    std::string key;
    std::string body;
    std::string want_error;
    std::string want_stored;  // when accepted
    bool fail_after = false;  // the stream fails once the body is read
  };
  // The filler alone is as long as the limit, and the 8 characters around it push the body over.
  const std::string big = "{\"x\":\"" + std::string(DiscreteRegistry::kMaxExternalBodyBytes, 'a') + "\"}";
  // An object or null is accepted; other JSON kinds are refused by name. A brace or an escaped
  // quote inside a string must not end the object early. Input that stops midway, like "nul",
  // gives an unexpected EOF, whereas a wrong character, as in "nulx", is named. The last two rows
  // separate a known key that is closed to the sensor API from one that doesn't exist.
  const Case cases[] = {
      {"supplemental_wifi", R"({"channel":36,"ssid":"Home"})", "", R"({"channel":36,"ssid":"Home"})"},
      {"supplemental_wifi", " null ", "", "null"},
      // The first value is all that is read: the stream would fail after it.
      {"supplemental_wifi", R"({"band":"5GHz"} trailing)", "", R"({"band":"5GHz"})", true},
      {"supplemental_wifi", R"({"s":"a}b\"]"})", "", R"({"s":"a}b\"]"})", true},
      {"supplemental_wifi", "[1,2]", "invalid JSON: json: cannot unmarshal array into Go value "
                                      "of type map[string]interface {}"},
      {"supplemental_wifi", "\"text\"", "invalid JSON: json: cannot unmarshal string into Go "
                                         "value of type map[string]interface {}"},
      {"supplemental_wifi", "42", "invalid JSON: json: cannot unmarshal number into Go value of "
                                   "type map[string]interface {}"},
      {"supplemental_wifi", "", "invalid JSON: EOF"},
      {"supplemental_wifi", R"({"a":)", "invalid JSON: unexpected EOF"},
      {"supplemental_wifi", R"({"a":tr)", "invalid JSON: unexpected EOF"},
      {"supplemental_wifi", "nul", "invalid JSON: unexpected EOF"},
      {"supplemental_wifi", "nulx", "invalid JSON: invalid character 'x' in literal null (expecting 'l')"},
      {"supplemental_wifi", "x", "invalid JSON: invalid character 'x' looking for beginning of value"},
      {"supplemental_wifi", R"({"a" 1})", "invalid JSON: invalid character '1' after object key"},
      {"supplemental_wifi", big,
       "invalid JSON: request body larger than 1048576 bytes"},
      {"device_info", "{}", "key not allowed: device_info"},
      {"wifi_ssid", "{}", "key not found: wifi_ssid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " <- " + c.body.substr(0, 40));
    // Pieces of one byte split each token across reads, while 4096 delivers the short bodies in
    // one go. The outcome must be the same for both.
    for (size_t piece : {size_t{1}, size_t{4096}}) {
      // Byte by byte the oversized body would take over a million reads, so it runs only with the
      // large piece.
      if (c.body.size() > 10000 && piece == 1) continue;
      // Built anew for each run, because the read position only moves forward.
      PiecewiseBody body(c.body, piece, c.fail_after);
      Status st = registry_.SetDiscreteFromExternal(c.key, body);
      EXPECT_EQ(ErrorText(st), c.want_error) << "piece " << piece;
      if (c.want_error.empty()) {
        EXPECT_EQ(Stored(c.key), c.want_stored);
      }
    }
  }
}

}  // namespace
}  // namespace qel::qelstore
