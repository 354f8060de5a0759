// The store facade over real datasets, the real manager and the real file
// store on a scratch folder, driven by a manual clock: construction, the
// measure intake with masking, every query kind, and a restart that must
// answer the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "records/privacy/mask.h"
#include "records/push_testing.h"
#include "store/convert/stream.h"
#include "store/qelstore/qel_store.h"
#include "store_testing.h"
#include "qel_store_testing.h"

namespace qel::qelstore {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ClockDriver;
using testing::Lines;
using testing::LogCapture;
using testing::ScratchDir;
using testing::WaitFor;

class QelStoreTest : public ::testing::Test {
 protected:
  ~QelStoreTest() override {
    for (auto& s : stores_) {
      if (s->IsStarted()) (void)s->Stop();
    }
  }

  QelStore& Open(const DataStoreType& type = std::string(DataStoreTypeFileStore), bool wifi = true,
                 bool nearby = true) {
    auto store = NewQelStore(dir_.path(), true, wifi, nearby, type, nullptr, QelStoreOptions{.clock = clock_});
    EXPECT_TRUE(store.has_value()) << store.error().Message();
    stores_.push_back(std::move(*store));
    return *stores_.back();
  }
  QelStore& OpenAndStart(const DataStoreType& type = std::string(DataStoreTypeFileStore),
                         bool wifi = true, bool nearby = true) {
    QelStore& s = Open(type, wifi, nearby);
    EXPECT_TRUE(s.Start(runtime::Background()).has_value());
    driver_.Settle();
    return s;
  }
  static std::size_t Count(const QelStore& s, const std::string& key) {
    auto records = s.RecordsSince(key, qeltime::Time());
    return records ? records->size() : 0;
  }

  ScratchDir dir_;
  runtime::ManualClock clock_;
  ClockDriver driver_{clock_};
  std::vector<std::unique_ptr<QelStore>> stores_;
};

// Every dataset of the table exists exactly when its capability allows it,
// with its buffer size and retention; a key without a dataset answers 300
// and "dataset not found".
TEST_F(QelStoreTest, DatasetTableFollowsTheCapabilities) {
  struct Row {
    std::string key;
    int capacity;      // 0: the dataset does not exist
    int64_t retention_h;
  };
  const std::vector<Row> always = {
      {"qelring_results", 25, 48},        {"responsiveness_1s", 300, 24},
      {"speed_results", 25, 48},          {"speed_progress_results", 25, 48},
      {"web_responsiveness_results", 25, 48}, {"reliability_1s", 300, 24},
      {"scores_1s", 300, 24},             {"digest_1s", 300, 24},
      {"scores_1m", 1440, 48},            {"scores_30m", 48, 48},
      {"digest_1m", 60, 48},              {"digest_30m", 48, 48},
      {"system_telemetry_1s", 300, 24},   {"qelring_1m", 60, 48},
      {"qelring_30m", 48, 48},            {"responsiveness_1m", 1440, 48},
      {"responsiveness_30m", 48, 48},     {"reliability_1m", 60, 48},
      {"reliability_30m", 48, 48},        {"system_telemetry_1m", 60, 48},
      {"system_telemetry_30m", 48, 48},   {"web_responsiveness_1m", 1440, 48},
      {"speed_1m", 48, 48},
  };
  const std::vector<Row> wifi = {
      {"wifi_link_1s", 300, 24}, {"wifi_link_1m", 1440, 48}, {"wifi_link_30m", 48, 48}};
  const std::vector<Row> nearby = {{"nearby_ap_results", 25, 48}};

  for (bool capable : {false, true}) {
    SCOPED_TRACE(capable ? "wifi and scans" : "neither");
    ScratchDir dir;
    auto store = NewQelStore(dir.path(), false, capable, capable, "filestore",
                             nullptr, QelStoreOptions{.clock = clock_});
    ASSERT_TRUE(store.has_value()) << store.error().Message();
    QelStore& s = **store;
    ASSERT_TRUE(s.Start(runtime::Background()).has_value());

    std::vector<Row> rows = always;
    for (const auto* extra : {&wifi, &nearby}) {
      for (Row r : *extra) {
        if (!capable) r.capacity = 0;
        rows.push_back(r);
      }
    }
    std::set<std::string> expected_keys;
    for (const Row& r : rows) {
      SCOPED_TRACE(r.key);
      if (r.capacity == 0) {
        EXPECT_EQ(s.BufferCapacity(r.key), 300);
        auto got = s.LastRecords(r.key, 1);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().Message(), "dataset not found: " + r.key);
        EXPECT_FALSE(s.StreamRecords(r.key, qeltime::Time(), qeltime::Now(), {}).has_value());
        continue;
      }
      expected_keys.insert(r.key);
      EXPECT_EQ(s.BufferCapacity(r.key), r.capacity);
      auto [entry, found] = s.Catalog().Dataset(r.key);
      EXPECT_TRUE(found);
      EXPECT_EQ(entry.RetentionMS, r.retention_h * 3600 * 1000);
    }
    std::set<std::string> keys;
    for (const auto& ds : s.DatasetManager().DatasetOrder()) keys.insert(ds->Key());
    EXPECT_EQ(keys, expected_keys);
    EXPECT_EQ(s.PusherSpoolPath(), "");
    ASSERT_TRUE(s.Stop().has_value());
  }
}

// The legacy database goes with its siblings; a sibling alone stays.
TEST_F(QelStoreTest, LegacyDatabaseIsRemovedButAStraySiblingStays) {
  struct Case {
    std::vector<std::string> present;
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {{"qelstore.db", "qelstore.db-wal", "qelstore.db-shm"}, {}},
      {{"qelstore.db", "qelstore.db-shm"}, {}},
      {{"qelstore.db-wal"}, {"qelstore.db-wal"}},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    for (const auto& name : c.present) std::ofstream(fs::path(dir.path()) / name) << "old";
    auto capture = LogCapture::Install();
    auto store = NewQelStore(dir.path(), true, false, false, "filestore",
                             nullptr, QelStoreOptions{.clock = clock_});
    LogCapture::Uninstall(capture);
    ASSERT_TRUE(store.has_value());
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      if (e.path().filename().string().starts_with("qelstore.db")) {
        left.push_back(e.path().filename().string());
      }
    }
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(capture->With("removing old qelstore.db file").size(),
              c.left.empty() ? 1u : 0u);
    EXPECT_TRUE(fs::is_directory(fs::path(dir.path()) / "qelstore" / "filestore"));
    EXPECT_EQ((*store)->PusherSpoolPath(), (fs::path(dir.path()) / "spool").string());
  }
}

// A second file store on a folder whose lock is held fails construction
// with the file store's own error.
TEST_F(QelStoreTest, ALockedDataStoreFailsConstruction) {
  Open();
  auto second = NewQelStore(dir_.path(), true, false, false, "filestore",
                            nullptr, QelStoreOptions{.clock = clock_});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(), "qelstore is locked by another process");
}

// Measures reach their datasets and every query kind answers; a new store
// on the same folder preloads its buffers from disk and answers the same.
TEST_F(QelStoreTest, AnswersEveryQueryAndTheSameAfterARestart) {
  QelStore& s = OpenAndStart();
  const qeltime::Time started = qeltime::New(clock_.Now());

  ASSERT_TRUE(s.RecordInternetResponsiveness(testing::Responsiveness(20000)).has_value());
  ASSERT_TRUE(s.RecordFirstHopResponsiveness(testing::Responsiveness(2000)).has_value());
  ASSERT_TRUE(s.RecordWiFiMeasures(testing::WiFi(-55)).has_value());
  s.RecordSystemMeasures(testing::System(12.5));
  auto web = testing::Web("192.168.1.20");
  ASSERT_TRUE(s.RecordWebContent(web).has_value());
  ASSERT_TRUE(s.RecordContentBandwidth(testing::Bandwidth(90000, 20000)).has_value());
  ASSERT_TRUE(s.RecordQelringResponsiveness("printer", testing::Responsiveness(3000)).has_value());
  std::vector<types::NearbyAPMeasure> aps = {testing::AccessPoint("Home", "aa:bb:cc:dd:ee:ff")};
  ASSERT_TRUE(s.RecordNearbyAPs(aps).has_value());
  s.RecordBandwidthProgress(datasets::SpeedProgressMeasure{.TestUUID = "u", .TestType = "content"});

  const std::vector<std::string> persisted = {"responsiveness_1s", "wifi_link_1s",
                                              "web_responsiveness_results", "speed_results",
                                              "scores_1s", "digest_1s"};
  const std::vector<std::string> memory_only = {"system_telemetry_1s", "qelring_results",
                                                "nearby_ap_results", "speed_progress_results"};
  ASSERT_TRUE(driver_.StepUntil([&] {
    for (const auto* keys : {&persisted, &memory_only}) {
      for (const auto& k : *keys) {
        if (Count(s, k) == 0) return false;
      }
    }
    return true;
  })) << "not every dataset published";

  // The three buffer reads agree.
  for (const auto* keys : {&persisted, &memory_only}) {
    for (const auto& key : *keys) {
      SCOPED_TRACE(key);
      auto since = s.RecordsSince(key, started);
      auto created = s.RecordsCreatedAfter(key, qeltime::Time());
      ASSERT_TRUE(since && created);
      ASSERT_FALSE(since->empty());
      EXPECT_EQ(Lines(*created), Lines(*since));
      auto last = s.LastRecords(key, 1);
      ASSERT_TRUE(last.has_value());
      EXPECT_EQ(Lines(*last).back(), Lines(*since).back());
      // Nothing was created after the newest record's creation.
      auto later = s.RecordsCreatedAfter(key, since->back()->Metadata().CreationTS);
      ASSERT_TRUE(later.has_value());
      EXPECT_TRUE(later->empty());
    }
  }
  for (const std::string key : {"web_responsiveness_results", "speed_results", "qelring_results"}) {
    EXPECT_EQ(Count(s, key), 1u) << key;
  }
  auto after_now = s.RecordsSince("responsiveness_1s", qeltime::New(clock_.Now() + 1s));
  ASSERT_TRUE(after_now.has_value());
  EXPECT_TRUE(after_now->empty());

  // The push worker saves the persisted batches up to the newest, and only
  // those.
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& key : persisted) {
      auto records = s.RecordsSince(key, qeltime::Time());
      if (!records || records->empty() ||
          s.Catalog().Dataset(key).first.LastRecordMS !=
              records->back()->Metadata().Timestamp.UnixMilli()) {
        return false;
      }
    }
    return true;
  }));
  for (const auto& key : memory_only) {
    EXPECT_EQ(s.Catalog().Dataset(key).first.LastRecordMS, 0) << key;
  }

  // The stored range, as JSON lines, holds exactly the buffered records.
  std::map<std::string, std::vector<std::string>> before;
  std::map<std::string, std::string> streamed;
  const qeltime::Time end = qeltime::New(clock_.Now() + 1min);
  for (const auto& key : persisted) {
    before[key] = Lines(*s.RecordsSince(key, qeltime::Time()));
    auto stream = s.StreamRecords(key, started, end, convert::Format{});
    ASSERT_TRUE(stream.has_value()) << key;
    auto text = convert::ReadAll(**stream);
    ASSERT_TRUE(text.has_value());
    streamed[key] = *text;
    std::string want;
    for (const auto& line : before[key]) want += line + "\n";
    EXPECT_EQ(*text, want) << key;
  }
  auto unknown = s.StreamRecords("nonsense_1s", started, end, convert::Format{});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Message(), "dataset not found: nonsense_1s");

  ASSERT_TRUE(s.Stop().has_value());

  // A new store on the same folder: persisted buffers come back from disk.
  QelStore& again = OpenAndStart();
  for (const auto& key : persisted) {
    SCOPED_TRACE(key);
    auto records = again.RecordsSince(key, qeltime::Time());
    ASSERT_TRUE(records.has_value());
    EXPECT_EQ(Lines(*records), before[key]);
    auto stream = again.StreamRecords(key, started, end, convert::Format{});
    ASSERT_TRUE(stream.has_value());
    EXPECT_EQ(convert::ReadAll(**stream).value_or(""), streamed[key]);
  }
  for (const auto& key : memory_only) EXPECT_EQ(Count(again, key), 0u) << key;
}

// Starting twice runs one of everything; after Stop the buffers are gone.
TEST_F(QelStoreTest, SecondStartDoesNothingAndStopForgetsTheBuffers) {
  QelStore& s = OpenAndStart();
  const std::size_t timers = driver_.AtRest();
  ASSERT_TRUE(s.Start(runtime::Background()).has_value());
  driver_.Settle();
  EXPECT_EQ(driver_.AtRest(), timers);
  EXPECT_EQ(s.BufferCapacity("responsiveness_1m"), 1440);

  ASSERT_TRUE(s.Stop().has_value());
  EXPECT_FALSE(s.IsStarted());
  for (const std::string key : {"responsiveness_1s", "qelring_results", "digest_1m"}) {
    SCOPED_TRACE(key);
    auto since = s.RecordsSince(key, qeltime::Time());
    auto created = s.RecordsCreatedAfter(key, qeltime::Time());
    auto last = s.LastRecords(key, 5);
    for (const auto* r : {&since, &created, &last}) {
      ASSERT_FALSE(r->has_value());
      EXPECT_EQ(r->error().Message(), "dataset not found: " + key);
    }
    EXPECT_EQ(s.BufferCapacity(key), 300);
  }
}

// The store is stopped for good: a second start would find the data store's
// lock released and its archive worker ended.
TEST_F(QelStoreTest, StartAfterStopIsRefused) {
  QelStore& s = OpenAndStart();
  ASSERT_TRUE(s.Stop().has_value());
  auto again = s.Start(runtime::Background());
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(Is(again.error(), ErrStoreStopped));
  EXPECT_FALSE(s.IsStarted());
}

// The minute starts of `key`'s stored records.
std::set<int64_t> StoredMinutes(const QelStore& s, const std::string& key) {
  std::set<int64_t> out;
  auto records = s.RecordsSince(key, qeltime::Time());
  if (records) {
    for (const auto& r : *records) out.insert(r->Metadata().Timestamp.UnixMilli() / 60000 * 60000);
  }
  return out;
}

// A run from 11:58 to 12:00 stopped before the 11:59 flush and restarted at
// 12:02:10: the 6-hour window of the minute aggregates ended meanwhile and
// was archived at open, and the catch-up's minutes 11:59 and 12:00 must
// still be stored, once, in every persisted minute aggregate.
TEST_F(QelStoreTest, ARestartAcrossAWindowBoundaryKeepsTheCatchUp) {
  clock_.Set(runtime::ManualClock::kDefaultStart + 11h + 58min);
  QelStore& s = OpenAndStart();
  const int64_t minute_1158 = qeltime::New(clock_.Now()).UnixMilli();
  for (int i = 0; i < 120; ++i) {
    ASSERT_TRUE(s.RecordInternetResponsiveness(testing::Responsiveness(20000 + i)).has_value());
    driver_.Step(1s);
    // The clock must not outrun the datasets' tasks: each second is saved
    // before the next.
    const int64_t now = qeltime::New(clock_.Now()).UnixMilli();
    ASSERT_TRUE(WaitFor([&] { return s.Catalog().Dataset("responsiveness_1s").first.LastRecordMS >= now - 1000; }));
    if (i == 65) {
      // The minute 11:58 is stored before the run goes on.
      ASSERT_TRUE(WaitFor([&] {
        for (const std::string key : {"responsiveness_1m", "scores_1m", "digest_1m"}) {
          if (s.Catalog().Dataset(key).first.LastRecordMS != minute_1158) return false;
        }
        return true;
      })) << s.Catalog().Dataset("responsiveness_1m").first.LastRecordMS << " "
          << s.Catalog().Dataset("scores_1m").first.LastRecordMS << " "
          << s.Catalog().Dataset("digest_1m").first.LastRecordMS << " want " << minute_1158;
    }
  }
  driver_.Step(500ms);  // 12:00:00.5, before the flush of 11:59
  ASSERT_TRUE(s.Stop().has_value());

  clock_.Set(runtime::ManualClock::kDefaultStart + 12h + 2min + 10s);
  QelStore& again = OpenAndStart();
  for (const std::string key : {"responsiveness", "scores", "digest"}) {
    SCOPED_TRACE(key);
    const std::set<int64_t> sources = StoredMinutes(again, key + "_1s");
    ASSERT_FALSE(sources.empty());
    auto minutes = again.RecordsSince(key + "_1m", qeltime::Time());
    ASSERT_TRUE(minutes.has_value());
    std::vector<int64_t> got;
    for (const auto& r : *minutes) got.push_back(r->Metadata().Timestamp.UnixMilli());
    EXPECT_EQ(got, std::vector<int64_t>(sources.begin(), sources.end()));
    EXPECT_EQ(again.Catalog().Dataset(key + "_1m").first.LastRecordMS, *sources.rbegin());
  }
}

// The wall clock stepped back 10 minutes and then forward a day while the
// store runs: every record published (and so saved by the push worker) is
// on disk after a restart.
TEST_F(QelStoreTest, WallClockStepsLoseNoSavedRecord) {
  auto logs = LogCapture::Install();
  QelStore& s = OpenAndStart();
  std::map<std::string, int64_t> published;  // line -> its time
  qeltime::Time cursor;
  auto run = [&](int seconds) {
    for (int i = 0; i < seconds; ++i) {
      ASSERT_TRUE(s.RecordInternetResponsiveness(testing::Responsiveness(20000 + i)).has_value());
      driver_.Step(1s);
      // Paced (bounded) to the dataset, so a loaded machine still publishes
      // through every phase.
      Expected<std::vector<datasets::RecordPtr>> created;
      for (int wait = 0; wait < 200; ++wait) {
        created = s.RecordsCreatedAfter("responsiveness_1s", cursor);
        if (!created.has_value() || !created->empty()) break;
        std::this_thread::sleep_for(1ms);
      }
      ASSERT_TRUE(created.has_value());
      for (const auto& r : *created) {
        published.emplace(*r->Encode(), r->Metadata().Timestamp.UnixMilli());
        cursor = std::max(cursor, r->Metadata().CreationTS);
      }
    }
  };
  run(20);
  clock_.Set(clock_.Now() - 10min);
  run(20);
  clock_.Set(clock_.Now() + 24h);
  run(20);
  // The published records not on disk (the push worker saves them a little
  // after they are published).
  auto missing = [&](QelStore& store) {
    auto stream = store.StreamRecords("responsiveness_1s", qeltime::Time::FromUnixMilli(1),
                                      qeltime::New(clock_.Now() + 1h), convert::Format{});
    if (!stream.has_value()) return published.size();
    const std::string text = convert::ReadAll(**stream).value_or("");
    size_t count = 0;
    for (const auto& [line, at] : published) count += text.find(line) == std::string::npos;
    return count;
  };
  // A batch the dataset could not put into the full push queue (a slow
  // disk) reached the buffer but was never saved: it may be missing.
  auto unsaved = [&] {
    size_t n = 0;
    for (const auto& line : logs->With("output channel full, dropping dataset records")) {
      n += line.find("key=responsiveness_1s") != std::string::npos;
    }
    return n;
  };
  EXPECT_TRUE(WaitFor([&] { return missing(s) <= unsaved(); })) << missing(s) << " records missing";
  ASSERT_TRUE(s.Stop().has_value());
  EXPECT_LE(missing(Open()), unsaved()) << "after a restart";
  EXPECT_GT(published.size(), 20u);
  EXPECT_TRUE(logs->With("dropping records").empty());
  LogCapture::Uninstall(logs);
}

// Web and access point measures are masked as they enter, in the caller's
// object too, with the level current at that moment.
TEST_F(QelStoreTest, MeasuresAreMaskedWithTheLevelOfTheirArrival) {
  QelStore& s = OpenAndStart();
  EXPECT_EQ(s.IdentifiableLevel().value(), "");

  struct Case {
    std::string level;
    bool resolvers_masked;
    bool bssid_masked;
    bool ssid_masked;
  };
  const Case cases[] = {
      {"", false, true, false},
      {"minimal", false, true, false},
      {"none", true, true, true},
      {"full", false, false, false},
  };
  std::size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("level " + c.level);
    if (!c.level.empty()) s.SetIdentifiableLevel(c.level);
    EXPECT_EQ(s.IdentifiableLevel().value(), c.level);

    auto web = testing::Web("192.168.1.20");
    ASSERT_TRUE(s.RecordWebContent(web).has_value());
    const std::string resolver = c.resolvers_masked ? privacy::AnonymizeIP("192.168.1.20")
                                                    : "192.168.1.20";
    const std::string failed = c.resolvers_masked ? privacy::AnonymizeIP("10.1.2.3") : "10.1.2.3";
    EXPECT_EQ(web.DNSResolver, resolver);
    EXPECT_EQ(web.DNSFailedResolvers, std::vector<std::string>{failed});

    std::vector<types::NearbyAPMeasure> aps = {testing::AccessPoint("Home Net", "aa:bb:cc:dd:ee:ff"),
                                               testing::AccessPoint("Cafe Net", "11:22:33:44:55:66")};
    ASSERT_TRUE(s.RecordNearbyAPs(aps).has_value());
    EXPECT_EQ(aps[0].BSSID != "aa:bb:cc:dd:ee:ff", c.bssid_masked);
    EXPECT_EQ(aps[1].BSSID != "11:22:33:44:55:66", c.bssid_masked);
    EXPECT_EQ(aps[1].SSID != "Cafe Net", c.ssid_masked);

    // The dataset received the masked measure.
    ++n;
    ASSERT_TRUE(WaitFor([&] { return Count(s, "web_responsiveness_results") == n; }));
    auto last = s.LastRecords("web_responsiveness_results", 1);
    ASSERT_TRUE(last.has_value() && last->size() == 1);
    const std::string line = Lines(*last).front();
    EXPECT_NE(line.find("\"" + resolver + "\""), std::string::npos) << line;
    if (c.resolvers_masked) {
      EXPECT_EQ(line.find("192.168.1.20"), std::string::npos) << line;
    }
  }
}

// Without the capabilities the measures are still taken: Wi-Fi feeds the
// other datasets, access points are masked and dropped.
TEST_F(QelStoreTest, MeasuresWithoutTheirDatasetAreTakenAndDropped) {
  QelStore& s = OpenAndStart(std::string(DataStoreTypeFileStore), false, false);
  s.SetIdentifiableLevel("none");
  ASSERT_TRUE(s.RecordWiFiMeasures(testing::WiFi(-60)).has_value());
  std::vector<types::NearbyAPMeasure> aps = {testing::AccessPoint("Home", "aa:bb:cc:dd:ee:ff")};
  ASSERT_TRUE(s.RecordNearbyAPs(aps).has_value());
  EXPECT_NE(aps[0].SSID, "Home");
  EXPECT_FALSE(s.LastRecords("wifi_link_1s", 1).has_value());
  EXPECT_FALSE(s.LastRecords("nearby_ap_results", 1).has_value());
}

// The ephemeral store keeps nothing: a known key streams the empty form of
// the asked format, an unknown one fails; restarting preloads nothing.
TEST_F(QelStoreTest, EphemeralStoreStreamsNothing) {
  QelStore& s = OpenAndStart(std::string(DataStoreTypeEphemeral));
  EXPECT_FALSE(fs::exists(fs::path(dir_.path()) / "qelstore"));
  ASSERT_TRUE(s.RecordContentBandwidth(testing::Bandwidth(1000, 500)).has_value());
  ASSERT_TRUE(WaitFor([&] { return s.Catalog().Dataset("speed_results").first.LastRecordMS != 0; }));

  struct Case {
    convert::Format format;
    std::string text;
  };
  const Case cases[] = {
      {{convert::FormatType::JSONLines, false}, ""},
      {{convert::FormatType::JSONArray, false}, "[]"},
  };
  for (const Case& c : cases) {
    auto stream = s.StreamRecords("speed_results", qeltime::Time(), qeltime::New(clock_.Now()), c.format);
    ASSERT_TRUE(stream.has_value());
    auto text = convert::ReadAll(**stream);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.text);
  }
  auto unknown = s.StreamRecords("nope", qeltime::Time(), qeltime::Time(), convert::Format{});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Message(), "dataset not found: nope");
  ASSERT_TRUE(s.Stop().has_value());

  QelStore& again = OpenAndStart(std::string(DataStoreTypeEphemeral));
  EXPECT_EQ(Count(again, "speed_results"), 0u);
}

// Discrete values live from Start on, are masked with the store's level
// and survive Stop; the summary is built from the digest buffers and sent
// every 30 s, not while paused, and one period after resuming.
TEST_F(QelStoreTest, DiscreteValuesAndTheSummarySubmission) {
  auto cloud = std::make_shared<testing::RecordingCloud>();
  auto opened = NewQelStore(dir_.path(), false, false, false, "filestore", cloud,
                            QelStoreOptions{.clock = clock_});
  ASSERT_TRUE(opened.has_value());
  QelStore& s = **opened;
  stores_.push_back(std::move(*opened));

  auto early = s.SetDiscreteString("qelcloud_status", "online");
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().Message(), "discrete key not found: qelcloud_status");
  const std::vector<std::string> geoip = {"geoip"};
  ASSERT_FALSE(s.Discrete(geoip).has_value());

  ASSERT_TRUE(s.Start(runtime::Background()).has_value());
  driver_.Settle();
  s.SetIdentifiableLevel("none");
  ASSERT_TRUE(s.SetDiscreteMap("network_interface",
                               qel::Value::Object{{"type", qel::Value("wifi")},
                                                  {"name", qel::Value("HomeNetwork")},
                                                  {"local_ip", qel::Value("192.168.1.5")}})
                  .has_value());
  const std::vector<std::string> nic_key = {"network_interface"};
  auto nic = s.Discrete(nic_key);
  ASSERT_TRUE(nic.has_value() && nic->size() == 1);
  const std::string nic_json = nic->front().Value->Encode().value_or("");
  EXPECT_EQ(nic_json.find("HomeNetwork"), std::string::npos) << nic_json;
  EXPECT_EQ(nic_json.find("192.168.1.5"), std::string::npos) << nic_json;
  EXPECT_TRUE(s.IsNetworkInterfaceConnected());

  ASSERT_TRUE(s.RecordContentBandwidth(testing::Bandwidth(90000, 20000)).has_value());
  ASSERT_TRUE(driver_.StepUntil([&] {
    (void)s.RecordInternetResponsiveness(testing::Responsiveness(20000));
    return Count(s, "digest_1s") >= 2;
  }));
  auto summary = s.GetQelSummary();
  ASSERT_TRUE(summary.has_value()) << summary.error().Message();
  ASSERT_FALSE(summary->QelScores.empty());
  EXPECT_EQ(summary->QelScores.front().DurationMs, 60000);
  EXPECT_EQ(summary->Tags.count("network_interface"), 1u);

  // The first submission comes one period after the start.
  ASSERT_TRUE(driver_.StepUntil([&] { return !cloud->Summaries().empty(); }, 40));
  const std::string sent = datasets::testing::SystemGunzip(cloud->Summaries().front());
  EXPECT_TRUE(sent.starts_with(R"({"version":"2.0.0")")) << sent;

  s.PauseNetworkDependencies();
  driver_.Settle();  // one ticker fewer
  const std::size_t before_pause = cloud->Summaries().size();
  for (int i = 0; i < 35; ++i) driver_.Step(1s);
  std::this_thread::sleep_for(20ms);  // an upload would be on its own task
  EXPECT_EQ(cloud->Summaries().size(), before_pause);

  s.ResumeNetworkDependencies();
  driver_.Settle();
  for (int i = 0; i < 29; ++i) driver_.Step(1s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(cloud->Summaries().size(), before_pause) << "not at once on resuming";
  // The upload runs on a task of its own: give it real time on a busy machine.
  ASSERT_TRUE(driver_.StepUntil([&] { return cloud->Summaries().size() > before_pause; }, 3, 5s));

  ASSERT_TRUE(s.Stop().has_value());
  auto kept = s.Discrete(nic_key);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->size(), 1u) << "values survive Stop";
  s.ClearDiscrete();
  EXPECT_FALSE(s.IsNetworkInterfaceConnected());
}

// Collectors and API readers use the store at once, with no lock of the
// store between them.
TEST_F(QelStoreTest, ConcurrentIntakeAndQueries) {
  QelStore& s = OpenAndStart();
  // Bursts fill the buffers' intake queues; keep the drop warnings quiet.
  auto capture = LogCapture::Install();
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < 200; ++n) {
        (void)s.RecordInternetResponsiveness(testing::Responsiveness(10000 + n));
        auto web = testing::Web("10.0.0." + std::to_string(i));
        (void)s.RecordWebContent(web);
        if (n % 50 == 0) s.SetIdentifiableLevel(n % 100 == 0 ? "none" : "full");
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop) {
      (void)s.RecordsSince("web_responsiveness_results", qeltime::Time());
      (void)s.LastRecords("responsiveness_1s", 3);
      (void)s.BufferCapacity("responsiveness_1m");
      (void)s.IdentifiableLevel();
    }
  });
  for (int i = 0; i < 3; ++i) threads[i].join();
  // The intake drains on the store's own threads; on a loaded machine that
  // takes longer than a step's default wait.
  const bool aggregated =
      driver_.StepUntil([&] { return Count(s, "responsiveness_1s") > 0; }, 10, 500ms);
  stop = true;
  threads.back().join();
  ASSERT_TRUE(aggregated);
  // The bursts overflow the intake queues, so how many records reach the
  // buffer depends on the machine's load; the buffer holds some, and never
  // more than its 25.
  EXPECT_TRUE(WaitFor([&] { return Count(s, "web_responsiveness_results") > 0; }));
  EXPECT_LE(Count(s, "web_responsiveness_results"), 25u);
  LogCapture::Uninstall(capture);
}

}  // namespace
}  // namespace qel::qelstore
