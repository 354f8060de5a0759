// Override layers: the parsed form with its merge, replace and comparison,
// the layer record with its JSON form and checksum, and the cache files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "shared/config/config_override.h"
#include "shared/config/directories.h"
#include "shared/config/file_error.h"
#include "shared/override_testing.h"

namespace qel::config {
namespace {

using testing::TempDir;

OverrideValues Values(const FlatOverrides& flat) {
  return OverrideValues::NewOverrideValuesFromMap(flat).first;
}

// A cloud layer document with the given raw overrides text.
std::string CloudDoc(std::string_view raw, std::string_view checksum,
                     int64_t updated = 1700000000000, int64_t refreshed = 1700000000123) {
  std::string doc = R"({"config_uuid": "u1", "config_source": "cloud", )";
  if (!raw.empty()) doc += "\"overrides\": " + std::string(raw) + ", ";
  doc += "\"last_updated\": " + std::to_string(updated) +
         ", \"last_refreshed\": " + std::to_string(refreshed) + ", \"checksum\": \"" +
         std::string(checksum) + "\"}";
  return doc;
}

// The checksum the cloud would send for `raw`.
std::string ChecksumOf(std::string_view raw, int64_t updated = 1700000000000,
                       int64_t refreshed = 1700000000123) {
  ConfigOverride layer;
  layer.ConfigUUID = "u1";
  layer.ConfigSource = "cloud";
  layer.OverridesRaw = std::string(raw);
  layer.LastUpdated = qeltime::Time::FromUnixMilli(updated);
  layer.LastRefreshed = qeltime::Time::FromUnixMilli(refreshed);
  return layer.GenerateChecksum();
}

TEST(OverrideValuesTest, FlatFormIsSplitIntoSections) {
  auto [values, unknown] = OverrideValues::NewOverrideValuesFromMap({
      {"qel.debug", {"true"}},
      {"qel.unknown", {"v"}},
      {"qel.a.b", {"dropped"}},
      {"QEL.debug", {"unknown"}},
      {"other.x", {"unknown"}},
      {"collectors.bandwidth.web_urls", {"u1", "u2"}},
      {"collectors.x", {"dropped"}},
      {"datasets.api", {}},
      {"sensor_api.measure_server_enabled", {"false"}},
  });
  EXPECT_EQ(unknown, (std::vector<std::string>{"QEL.debug", "other.x"}));
  EXPECT_EQ(values.AsMap(), (FlatOverrides{
                                {"collectors.bandwidth.web_urls", {"u1", "u2"}},
                                {"datasets.api", {}},
                                {"qel.debug", {"true"}},
                                {"qel.unknown", {"v"}},
                                {"sensor_api.measure_server_enabled", {"false"}},
                            }));
  // A value from the flat form has all four sections, even when empty.
  auto [empty, none] = OverrideValues::NewOverrideValuesFromMap({});
  EXPECT_TRUE(empty.Qel && empty.Datasets && empty.Collectors && empty.SensorAPI);
  EXPECT_FALSE(empty.Equals(OverrideValues{}));
  EXPECT_TRUE(OverrideValues{}.Equals(OverrideValues{}));
  EXPECT_TRUE(OverrideValues{}.Clone().Equals(empty));
}

TEST(OverrideValuesTest, MergeReplaceAndEquals) {
  const OverrideValues base = Values({{"qel.endpoint", {"192.0.2.1"}},
                                      {"qel.endpoint_name", {"lab"}},
                                      {"collectors.bandwidth.content_interval", {"2h"}}});
  struct Case {
    const char* name;
    FlatOverrides other;
    FlatOverrides merged;
  };
  const Case cases[] = {
      {"empty list removes its key",
       {{"qel.endpoint", {}}},
       {{"qel.endpoint_name", {"lab"}}, {"collectors.bandwidth.content_interval", {"2h"}}}},
      {"non-empty list replaces",
       {{"qel.endpoint_name", {"lab2"}}, {"collectors.response.enable_icmp", {"true"}}},
       {{"qel.endpoint", {"192.0.2.1"}},
        {"qel.endpoint_name", {"lab2"}},
        {"collectors.bandwidth.content_interval", {"2h"}},
        {"collectors.response.enable_icmp", {"true"}}}},
      {"removing an absent key changes nothing",
       {{"collectors.nearby_ap.poll_interval", {}}, {"sensor_api.x", {}}},
       {{"qel.endpoint", {"192.0.2.1"}},
        {"qel.endpoint_name", {"lab"}},
        {"collectors.bandwidth.content_interval", {"2h"}}}},
  };
  for (const Case& c : cases) {
    OverrideValues merged = base.Clone();
    merged.MergeOverrides(Values(c.other));
    EXPECT_EQ(merged.AsMap(), c.merged) << c.name;
    EXPECT_TRUE(merged.Equals(Values(c.merged))) << c.name;
  }

  // A value without sections takes the other's sections whole, empty lists too.
  OverrideValues bare;
  bare.MergeOverrides(Values({{"qel.endpoint", {}}}));
  ASSERT_TRUE(bare.Qel);
  EXPECT_TRUE(bare.Qel->contains("endpoint"));

  OverrideValues replaced = base.Clone();
  replaced.ReplaceOverrides(Values({{"qel.endpoint", {"h"}}}));
  EXPECT_EQ(replaced.AsMap(), (FlatOverrides{{"qel.endpoint", {"h"}}}));

  EXPECT_FALSE(Values({{"qel.x", {"a", "b"}}}).Equals(Values({{"qel.x", {"b", "a"}}})));
  EXPECT_FALSE(Values({{"qel.x", {"a"}}}).Equals(Values({{"qel.x", {"a", "a"}}})));
  EXPECT_FALSE(Values({{"collectors.a.k", {"1"}}}).Equals(Values({{"collectors.b.k", {"1"}}})));
}

TEST(ConfigOverrideTest, ChecksumCoversTheTextWithoutWhiteSpace) {
  // The reference value: SHA-256 of the five fields joined by NUL bytes.
  EXPECT_EQ(ChecksumOf("{ \"qel.debug\" :\n\t[\"true\"] }"),
            "94631b1089360f060f75b58347cb5f41e16c8565fce5e293a7911372ac45f201");

  const std::string hashed = R"({"qel.endpoint_name":["mylab"]})";
  const std::string sum = ChecksumOf(hashed);
  // White space anywhere, also inside a JSON text and beyond ASCII, is ignored.
  for (const std::string& raw : {std::string(R"({ "qel.endpoint_name": [ "my lab" ] })"),
                                 std::string("{\"qel.endpoint_name\":[\"my\u00a0lab\u3000\"]}")}) {
    auto layer = NewRemoteConfigOverrideFromJSON(CloudDoc(raw, sum));
    ASSERT_TRUE(layer) << raw << ": " << layer.error().Message();
    EXPECT_EQ(layer->OverridesRaw, raw);
  }
  struct Failure {
    std::string doc;
    std::string message;
  };
  const Failure failures[] = {
      {CloudDoc(R"({"qel.endpoint_name":["mylab2"]})", sum),
       "failed to validate checksum for config override: checksum does not match expected value"},
      {CloudDoc(hashed, sum, 1700000000001),
       "failed to validate checksum for config override: checksum does not match expected value"},
      {CloudDoc(hashed, sum, 1700000000000, 1700000000124),
       "failed to validate checksum for config override: checksum does not match expected value"},
      {CloudDoc(hashed, ""), "failed to validate checksum for config override: checksum is empty"},
      {CloudDoc("", sum),
       "failed to sync overrides for config override: invalid JSON in overrides: unexpected end "
       "of JSON input"},
      {"null", "failed to unmarshal config override: config override is null"},
      {"{", "failed to unmarshal config override: unexpected end of JSON input"},
  };
  for (const Failure& f : failures) {
    auto layer = NewRemoteConfigOverrideFromJSON(f.doc);
    ASSERT_FALSE(layer) << f.doc;
    EXPECT_EQ(layer.error().Message(), f.message);
  }

  auto null_overrides = NewRemoteConfigOverrideFromJSON(CloudDoc("null", ChecksumOf("null")));
  ASSERT_TRUE(null_overrides) << null_overrides.error().Message();
  EXPECT_TRUE(null_overrides->Overrides.AsMap().empty());
}

TEST(ConfigOverrideTest, LocalLayersAreLimitedToNineKeys) {
  auto ok = NewConfigOverride("", "device_local", R"({"qel.endpoint": ["192.0.2.1"]})",
                              qeltime::Time::Now());
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Checksum, "");
  EXPECT_EQ(ok->Overrides.AsMap(), (FlatOverrides{{"qel.endpoint", {"192.0.2.1"}}}));

  // Keys are checked as written: one that fits no section (a case away from a
  // known one, or of an unknown section) is reported, never kept in the raw
  // text only and silently dropped from the file.
  for (const char* key : {"other.x", "QEL.endpoint", "qel.endpoint.x"}) {
    auto dropped = NewConfigOverride(
        "", "device_local",
        R"({"qel.endpoint": ["192.0.2.1"], ")" + std::string(key) + R"(": ["v"]})",
        qeltime::Time::Now());
    ASSERT_FALSE(dropped) << key;
    EXPECT_EQ(dropped.error().Message(),
              std::string("failed to validate overrides: invalid keys in local override: ") + key);
  }

  auto bad =
      NewConfigOverride("", "device_local", R"({"qel.debug": ["true"], "qel.endpoint": ["h"]})",
                        qeltime::Time::Now());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "failed to validate overrides: invalid keys in local override: qel.debug");

  auto single = NewConfigOverride("", "device_local", R"({"qel.endpoint": "192.0.2.1"})",
                                  qeltime::Time::Now());
  ASSERT_FALSE(single);
  EXPECT_TRUE(single.error().Message().starts_with(
      "failed to sync overrides: invalid JSON in overrides: json: cannot unmarshal string"))
      << single.error().Message();

  // Other sources may hold any key, but only the local layer can be updated.
  auto remote =
      NewConfigOverride("", "device_remote", R"({"qel.debug": ["true"]})", qeltime::Time::Now());
  ASSERT_TRUE(remote);
  EXPECT_TRUE(remote->ValidateChecksum());
  EXPECT_EQ(remote->UpdateOverrides(Values({}), false).error().Message(),
            "update not supported for non-local config source");

  ConfigOverride local = *ok;
  ASSERT_TRUE(local.UpdateOverrides(Values({{"qel.endpoint_name", {"lab"}}}), false));
  EXPECT_EQ(local.OverridesRaw, R"({"qel.endpoint":["192.0.2.1"],"qel.endpoint_name":["lab"]})");
  ASSERT_TRUE(local.UpdateOverrides(Values({{"qel.endpoint_name", {"x"}}}), true));
  EXPECT_EQ(local.OverridesRaw, R"({"qel.endpoint_name":["x"]})");
}

TEST(ConfigOverrideTest, CacheFiles) {
  TempDir dir;
  auto local = NewConfigOverride(
      "", "device_local",
      R"({"qel.endpoint": ["192.0.2.1"], "collectors.bandwidth.content_interval": ["2h"]})",
      qeltime::Time::Now());
  ASSERT_TRUE(local);
  ASSERT_TRUE(local->Write(dir.path()));
  EXPECT_EQ(ReadFile(dir.File("localconfig.json")).value(),
            "{\n"
            "  \"collectors.bandwidth.content_interval\": [\n"
            "    \"2h\"\n"
            "  ],\n"
            "  \"qel.endpoint\": [\n"
            "    \"192.0.2.1\"\n"
            "  ]\n"
            "}");
  struct stat st {};
  ASSERT_EQ(stat(dir.File("localconfig.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto read_local = NewConfigOverrideFromFile(dir.path(), true);
  ASSERT_TRUE(read_local);
  EXPECT_TRUE(read_local->Overrides.Equals(local->Overrides));

  // The cloud layer keeps its own member order and its texts byte for byte,
  // so its checksum still holds when read back.
  const std::string raw = R"({"z.k": ["<a&b>"], "qel.endpoint_name": []})";
  auto cloud = NewRemoteConfigOverrideFromJSON(CloudDoc(raw, ChecksumOf(raw)));
  ASSERT_TRUE(cloud) << cloud.error().Message();
  ASSERT_TRUE(cloud->Write(dir.path()));
  EXPECT_EQ(ReadFile(dir.File("remoteconfig.json")).value(),
            "{\n"
            "  \"config_uuid\": \"u1\",\n"
            "  \"config_source\": \"cloud\",\n"
            "  \"overrides\": {\n"
            "    \"z.k\": [\n"
            "      \"<a&b>\"\n"
            "    ],\n"
            "    \"qel.endpoint_name\": []\n"
            "  },\n"
            "  \"last_updated\": 1700000000000,\n"
            "  \"last_refreshed\": 1700000000123,\n"
            "  \"checksum\": \"" +
                cloud->Checksum + "\"\n}");
  ASSERT_EQ(stat(dir.File("remoteconfig.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto read_cloud = NewConfigOverrideFromFile(dir.path(), false);
  ASSERT_TRUE(read_cloud) << read_cloud.error().Message();
  EXPECT_EQ(read_cloud->Checksum, cloud->Checksum);

  TempDir empty;
  auto missing = NewConfigOverrideFromFile(empty.path(), false);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));

  ASSERT_TRUE(SaveFileToDir(empty.path(), "localconfig.json", R"({"qel.debug": ["true"]})", 0600));
  auto invalid = NewConfigOverrideFromFile(empty.path(), true);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().Message(),
            "failed to create local config override from file " + empty.File("localconfig.json") +
                ": failed to validate overrides: invalid keys in local override: qel.debug");
}

}  // namespace
}  // namespace qel::config
