// The push configuration of the store: pusher settings, the checks of a
// temporary push, the local API's port, and real pushers sending to the
// cloud client and to our own HTTP server on loopback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "records/datasets/push/data_pusher.h"
#include "records/push_testing.h"
#include "store/qelstore/push_config.h"
#include "store/qelstore/qel_store.h"
#include "store_testing.h"
#include "qel_store_testing.h"

namespace qel::qelstore {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::ScratchDir;

// Builds a push with just datasets and a URL; the other fields keep their defaults, so a case
// shows only what it changes.
config::DataPush Push(std::vector<std::string> datasets, std::string url = "https://push.test/in") {
  config::DataPush p;
  p.Datasets = std::move(datasets);
  p.URL = std::move(url);
  return p;
}

// Sets or clears an environment variable for one scope.
class ScopedEnv {
 public:
  // The old value is copied at once, because the pointer from getenv may become invalid when the
  // variable is changed. An empty optional removes the variable, which differs from setting it to
  // an empty string. The environment belongs to the whole process, so no other thread should read
  // or change it meanwhile.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that did not exist before is removed again and not left empty, so the next scope
  // starts from the same state.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // The name is not copied and is needed again in the destructor, so it must outlive the object; a
  // string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

// A pusher's settings come from its key, the configured push, a lifetime and the spool folder.
// Whole structs are compared, so a field that a case does not name must have its default value,
// and a new field is checked in every case without further work.
TEST(PusherSettingsTest, DefaultsFormatAndSpool) {
  const std::string spool = "/data/spool";
  struct Case {
    const char* name;
    std::string key;
    config::DataPush push;
    std::chrono::nanoseconds ttl;
    std::string spool_dir;
    PusherSettings want;
  };
  // Takes the push by value, changes the copy and returns it, so that a single expression in the
  // table can describe a variation.
  auto with = [](config::DataPush p, auto change) {
    change(p);
    return p;
  };
  const std::vector<std::string> ds = {"scores_1m"};
  // The format counts only when it is exactly "json"; other spellings such as "JSON" or "ndjson"
  // leave the default in place. The spool path is the folder plus the key, so "cloud" under
  // /data/spool gives /data/spool/cloud.spool. It stays empty when no folder is given or when the
  // push has a limited lifetime, even if there is a folder.
  const Case cases[] = {
      {"defaults", "cloud", Push(ds, ""), kNeverExpires, spool,
       {.key = "cloud", .datasets = ds, .spool_path = "/data/spool/cloud.spool"}},
      {"json exactly", "remote", with(Push(ds), [](auto& p) { p.Format = "json"; }), kNeverExpires,
       "",
       {.key = "remote", .url = "https://push.test/in", .datasets = ds, .format = "json"}},
      {"JSON is not json", "remote", with(Push(ds), [](auto& p) { p.Format = "JSON"; }),
       kNeverExpires, "", {.key = "remote", .url = "https://push.test/in", .datasets = ds}},
      {"ndjson", "remote", with(Push(ds), [](auto& p) { p.Format = "ndjson"; }), kNeverExpires, "",
       {.key = "remote", .url = "https://push.test/in", .datasets = ds}},
      {"sizes given", "remote",
       with(Push(ds),
            [](auto& p) {
              // The buffer is given in units of 1024 bytes, so 8 becomes 8192, and the interval in
              // milliseconds, so 1500 becomes 1.5 seconds.
              p.BufferKb = 8;
              p.IntervalMs = 1500;
              p.Identifiable = true;
            }),
       kNeverExpires, spool,
       {.key = "remote", .url = "https://push.test/in", .datasets = ds, .max_size_bytes = 8192,
        .interval = 1500ms, .identifiable = true, .spool_path = "/data/spool/remote.spool"}},
      {"negative buffer", "remote",
       with(Push(ds),
            [](auto& p) {
              // Negative sizes are not passed on and not reported; the defaults stay, just as if
              // nothing had been given.
              p.BufferKb = -3;
              p.IntervalMs = -1;
            }),
       kNeverExpires, "", {.key = "remote", .url = "https://push.test/in", .datasets = ds}},
      {"temporary push: no spool", "https://push.test/in", Push(ds), 10min, spool,
       {.key = "https://push.test/in", .url = "https://push.test/in", .datasets = ds,
        .ttl = 10min}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PusherSettingsFor(c.key, c.push, c.ttl, {}, c.spool_dir), c.want);
  }
  // The backfill map is handed through unchanged. It is the already converted form of the history,
  // with durations in place of millisecond counts.
  auto backfill = PusherSettingsFor("u", Push(ds), 1min, {{"scores_1m", 5min}}, "");
  EXPECT_EQ(backfill.backfill, (std::map<std::string, std::chrono::nanoseconds>{{"scores_1m", 5min}}));
}

// TempPushHistory checks the lifetime, the datasets and the history, and returns the history as
// durations. Callers get either a full map or one message, not a partial result.
TEST(TempPushTest, ChecksTtlDatasetsAndHistory) {
  struct Case {
    const char* name;
    config::DataPush push;
    std::chrono::nanoseconds ttl;
    // The message is compared as a whole, so a change of wording in the checks has to be made here
    // too.
    std::string error;  // empty: accepted
  };
  auto history = [](std::map<std::string, int64_t> h) {
    auto p = Push({"scores_1m", "digest_1s"});
    p.HistoryMs = std::move(h);
    return p;
  };
  // Two faults in one entry show the order of the checks: speed_results with 0 is both out of
  // range and not in the list, and the range error wins. With 1000 the same name gets past that
  // check and is refused as not listed.
  const Case cases[] = {
      {"zero ttl", Push({"scores_1m"}), 0ns, "temp datasets push TTL must be > 0"},
      {"negative ttl", Push({"scores_1m"}), -1s, "temp datasets push TTL must be > 0"},
      {"no datasets", Push({}), 1min, "temp datasets push must include a dataset"},
      {"zero history", history({{"scores_1m", 0}}), 1min, R"(history_ms for "scores_1m" must be > 0)"},
      {"negative history", history({{"digest_1s", -5}}), 1min,
       R"(history_ms for "digest_1s" must be > 0)"},
      {"history of another dataset", history({{"speed_results", 1000}}), 1min,
       R"(history_ms dataset "speed_results" is not in datasets)"},
      {"bad value checked first", history({{"speed_results", 0}}), 1min,
       R"(history_ms for "speed_results" must be > 0)"},
      {"fine", history({{"scores_1m", 60000}, {"digest_1s", 1}}), 1min, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = TempPushHistory(c.push, c.ttl);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      // The accepted case turns 60000 into 60 seconds and 1 into 1 ms; one millisecond is the
      // smallest history allowed.
      EXPECT_EQ(*got, (std::map<std::string, std::chrono::nanoseconds>{{"scores_1m", 60s},
                                                                        {"digest_1s", 1ms}}));
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

// The store's part: the port goes to the callback on every configuration,
// a bad variable is logged and ignored, and history on a configured push is
// warned about.
TEST(ConfigureDatasetsTest, LocalAPIPortAndHistoryWarnings) {
  ScratchDir dir;
  runtime::ManualClock clock;
  // The ephemeral store and a null cloud client keep the case to configuration alone, with no
  // record files and nothing sent to the cloud.
  auto store = NewQelStore(dir.path(), true, false, false, "ephemeral", nullptr, QelStoreOptions{.clock = clock});
  ASSERT_TRUE(store.has_value());
  QelStore& s = **store;
  std::vector<int64_t> ports;
  // Without a callback nothing is told and nothing fails.
  ASSERT_TRUE(s.ConfigureDatasets(config::Datasets{}).has_value());
  // The callback is set after a first configuration has gone through without one, so setting it
  // late is allowed. It is then called on each later configuration.
  s.SetOnLocalAPIConfig([&](int64_t port, const std::string&) { ports.push_back(port); });

  struct Case {
    const char* name;
    bool enabled;
    int64_t port;
    std::optional<std::string> env;
    int64_t want;
    bool logs_error;
  };
  // A valid variable beats both the port and the enabled flag, so 9000 applies even while the API
  // is disabled. A plus sign is accepted, and an empty variable counts as not set. A bad value
  // falls back to what the configuration says: 8080 when enabled, 0 when disabled.
  const Case cases[] = {
      {"enabled", true, 8080, std::nullopt, 8080, false},
      {"disabled", false, 8080, std::nullopt, 0, false},
      {"variable wins while disabled", false, 8080, "9000", 9000, false},
      {"variable wins while enabled", true, 8080, "+9001", 9001, false},
      {"empty variable", true, 8080, "", 8080, false},
      {"not a number, enabled", true, 8080, "abc", 8080, true},
      {"not a number, disabled", false, 8080, "80x", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The variable has to be in place before ConfigureDatasets runs and is restored at the end of
    // each round, so no case sees the value of the one before.
    ScopedEnv env("QEL_LOCAL_API_PORT", c.env);
    config::Datasets cfg;
    cfg.API.Enabled = c.enabled;
    cfg.API.Port = c.port;
    // Clearing the list lets the comparison below prove that the callback ran exactly once in this
    // round, and not just that the right port was among the calls.
    ports.clear();
    auto capture = LogCapture::Install();
    // A bad variable is not a failure of the configuration: the call must succeed in the cases
    // that log an error as well.
    ASSERT_TRUE(s.ConfigureDatasets(cfg).has_value());
    LogCapture::Uninstall(capture);
    EXPECT_EQ(ports, std::vector<int64_t>{c.want});
    auto errors = capture->With("invalid QEL_LOCAL_API_PORT");
    ASSERT_EQ(errors.size(), c.logs_error ? 1u : 0u);
    if (c.logs_error) {
      // The text follows the error format of Go's strconv.Atoi, with the offending value in
      // quotes. Reading the optional is valid here because the cases that log an error all set the
      // variable.
      EXPECT_NE(errors[0].find("strconv.Atoi: parsing \"" + *c.env + "\": invalid syntax"),
                std::string::npos)
          << errors[0];
    }
  }

  config::Datasets cfg;
  // Neither push lists a dataset here, and still each must give its own warning, cloud first and
  // remote second. The history is ignored and the configuration as a whole succeeds.
  cfg.CloudPush.HistoryMs = {{"scores_1m", 1000}};
  cfg.Push.HistoryMs = {{"scores_1m", 1000}};
  auto capture = LogCapture::Install();
  ASSERT_TRUE(s.ConfigureDatasets(cfg).has_value());
  LogCapture::Uninstall(capture);
  auto warnings = capture->With("history_ms is only supported for temp pushes, ignoring");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "history_ms is only supported for temp pushes, ignoring pusher=cloud");
  EXPECT_EQ(warnings[1], "history_ms is only supported for temp pushes, ignoring pusher=remote");
}

// A temporary push that fails its checks changes nothing.
TEST(ConfigureDatasetsTest, RejectedTempPushAddsNoPusher) {
  ScratchDir dir;
  runtime::ManualClock clock;
  auto store = NewQelStore(dir.path(), true, false, false, "ephemeral", nullptr, QelStoreOptions{.clock = clock});
  ASSERT_TRUE(store.has_value());
  auto push = Push({"scores_1m"});
  // The history names a dataset that the push does not send, which is one of the faults
  // TempPushHistory refuses.
  push.HistoryMs = {{"digest_1s", 1000}};
  auto st = (*store)->AddTempDatasetPush(push, 10min);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), R"(history_ms dataset "digest_1s" is not in datasets)");
  // Temporary pushers are filed under their URL, so a null result for that key shows that the
  // checks ran before anything was registered.
  EXPECT_EQ((*store)->DatasetManager().GetDataPusher(push.URL), nullptr);
}

class PushersTest : public ::testing::Test {
 protected:
  // Builds the store on the fixture's clock and cloud client and returns it by reference; the
  // fixture keeps the ownership. EXPECT is used because gtest's ASSERT macros need a function that
  // returns void. With start set to false the store is left unstarted, which is enough for tests
  // that only inspect the configuration.
  QelStore& Open(bool spool, bool start = true) {
    auto store = NewQelStore(dir_.path(), spool, false, false, "ephemeral", cloud_,
                             QelStoreOptions{.clock = clock_});
    EXPECT_TRUE(store.has_value());
    store_ = std::move(*store);
    if (start) {
      EXPECT_TRUE(store_->Start(runtime::Background()).has_value());
      // Lets the background work reach its waits on the clock before the test moves it; a step
      // taken earlier could be missed.
      driver_.Settle();
    }
    return *store_;
  }
  // Gives null for an unknown key, since casting a null pointer yields null. Tests use this to
  // check that a pusher was removed.
  std::shared_ptr<datasets::DataPusher> Pusher(const std::string& key) {
    return std::dynamic_pointer_cast<datasets::DataPusher>(store_->DatasetManager().GetDataPusher(key));
  }

  ScratchDir dir_;
  runtime::ManualClock clock_;
  testing::ClockDriver driver_{clock_};
  std::shared_ptr<testing::RecordingCloud> cloud_ = std::make_shared<testing::RecordingCloud>();
  datasets::testing::Receiver receiver_;
  // Declared last and so destroyed first: the store and its pushers go away while the clock, the
  // cloud client, the receiver and the folder they use still exist.
  std::unique_ptr<QelStore> store_;
};

// "cloud" goes to the cloud client and "remote" to its URL, each with its
// own settings and spool; an empty list removes a pusher, a new one updates
// the pusher in place.
TEST_F(PushersTest, ConfiguredPushersSendAndFollowTheConfiguration) {
  QelStore& s = Open(true);
  config::Datasets cfg;
  cfg.CloudPush = Push({"web_responsiveness_results"}, "");
  cfg.CloudPush.IntervalMs = 1000;
  // A history on a configured push is set on purpose, to check below that it does not turn into a
  // backfill.
  cfg.CloudPush.HistoryMs = {{"web_responsiveness_results", 60000}};
  cfg.Push = Push({"web_responsiveness_results"}, receiver_.URL());
  cfg.Push.Format = "json";
  cfg.Push.IntervalMs = 1000;
  ASSERT_TRUE(s.ConfigureDatasets(cfg).has_value());
  driver_.Settle();  // with the pushers' timers

  // The pointer is kept so that it can be compared after the second configuration, which tells an
  // update in place from a replacement.
  auto cloud = Pusher("cloud");
  auto remote = Pusher("remote");
  ASSERT_TRUE(cloud && remote);
  EXPECT_TRUE(cloud->Backfill().empty()) << "history is for temporary pushes only";
  EXPECT_EQ(cloud->SpoolPath(), s.PusherSpoolPath() + "/cloud.spool");
  EXPECT_EQ(remote->SpoolPath(), s.PusherSpoolPath() + "/remote.spool");
  // The cloud push gives no format and gets the default of one JSON object per line, while the
  // remote one asked for "json", which sends an array.
  EXPECT_EQ(cloud->Queue().GetFormat(), "jsonl");
  EXPECT_EQ(remote->Queue().GetFormat(), "json");

  auto web = testing::Web("192.168.1.20");
  ASSERT_TRUE(s.RecordWebContent(web).has_value());
  // Pushers send from their own threads once their interval has passed on the manual clock, so the
  // clock is stepped until both targets have received something. Waiting for just one of them
  // could leave the other empty when front() is called.
  ASSERT_TRUE(driver_.StepUntil(
      [&] { return receiver_.Count() > 0 && !cloud_->Payloads().empty(); }, 20, 500ms));
  auto got = receiver_.Requests().front();
  EXPECT_EQ(got.content_type, "application/json");
  const std::string remote_body = datasets::testing::SystemGunzip(got.body);
  // An array of objects is the visible sign of the "json" format. The records carry the name
  // "web_responsiveness", without the "_results" of the dataset they were pushed from.
  EXPECT_TRUE(remote_body.starts_with("[{")) << remote_body;
  EXPECT_NE(remote_body.find("\"dataset\":\"web_responsiveness\""), std::string::npos) << remote_body;
  EXPECT_NE(datasets::testing::SystemGunzip(cloud_->Payloads().front()).find("\"dataset\":\"web_responsiveness\""), std::string::npos);

  // Both changes arrive in one configuration: the emptied list takes the remote pusher away, while
  // the cloud pusher stays the same object and gets a new format.
  cfg.Push.Datasets.clear();
  cfg.CloudPush.Format = "json";
  ASSERT_TRUE(s.ConfigureDatasets(cfg).has_value());
  EXPECT_EQ(Pusher("remote"), nullptr);
  EXPECT_EQ(Pusher("cloud"), cloud) << "updated in place, not replaced";
  EXPECT_EQ(cloud->Queue().GetFormat(), "json");
}

TEST_F(PushersTest, WithoutSpoolingNoPusherHasASpool) {
  // The first false turns spooling off and the second leaves the store unstarted, since the paths
  // are fixed by configuration alone.
  QelStore& s = Open(false, false);
  config::Datasets cfg;
  cfg.CloudPush = Push({"scores_1m"}, "");
  cfg.Push = Push({"scores_1m"}, receiver_.URL());
  ASSERT_TRUE(s.ConfigureDatasets(cfg).has_value());
  ASSERT_TRUE(Pusher("cloud") && Pusher("remote"));
  EXPECT_EQ(Pusher("cloud")->SpoolPath(), "");
  EXPECT_EQ(Pusher("remote")->SpoolPath(), "");
}

// A second temporary push for the same URL updates the first: its history
// is ignored, and a new TTL restarts the pusher with the limit counted from
// then.
TEST_F(PushersTest, TempPushUpdateRestartsWithTheNewTTL) {
  QelStore& s = Open(true);
  auto push = Push({"web_responsiveness_results"}, receiver_.URL());
  ASSERT_TRUE(s.AddTempDatasetPush(push, 2min).has_value());
  // Held across the update, so that the later comparison can prove that no second pusher was made
  // for the URL.
  auto pusher = Pusher(push.URL);
  ASSERT_NE(pusher, nullptr);
  EXPECT_EQ(pusher->SpoolPath(), "") << "temporary pushes never spool";

  driver_.Step(1min);
  // The second request differs in its history and in its lifetime. The history is logged and
  // dropped without failing the call, while the lifetime takes effect.
  push.HistoryMs = {{"web_responsiveness_results", 1000}};
  auto capture = LogCapture::Install();
  ASSERT_TRUE(s.AddTempDatasetPush(push, 3min).has_value());
  LogCapture::Uninstall(capture);
  EXPECT_EQ(capture->With("pusher already exists, ignoring history_ms").size(), 1u);
  EXPECT_EQ(Pusher(push.URL), pusher);

  // Time since the first push is now 2 min 30 s. The old limit of 2 minutes has passed, so a
  // pusher that kept it would already be expired.
  driver_.Step(90s);  // past the first limit, before the new one
  EXPECT_FALSE(pusher->IsExpired());
  // Now 4 min 10 s have passed. The new limit is 1 + 3 = 4 minutes, so the pusher has to end; this
  // is polled because it may take a moment of real time.
  driver_.Step(100s);  // past one minute + 3 min
  EXPECT_TRUE(testing::WaitFor([&] { return pusher->IsExpired(); }));
}

// A new temporary push with history sends the buffered records of those
// datasets first, then what arrives later.
TEST_F(PushersTest, TempPushSendsItsHistory) {
  QelStore& s = Open(true);
  auto before = testing::Web("10.0.0.1");
  before.URL = "https://before.example.test/";
  ASSERT_TRUE(s.RecordWebContent(before).has_value());
  // The record may not be readable the moment RecordWebContent returns, so the test polls until it
  // is buffered. Adding the push too early could make the record arrive live and hide a broken
  // backfill.
  ASSERT_TRUE(testing::WaitFor([&] {
    auto r = s.RecordsSince("web_responsiveness_results", qeltime::Time());
    return r && r->size() == 1;
  }));

  auto push = Push({"web_responsiveness_results"}, receiver_.URL());
  push.IntervalMs = 1000;
  push.Identifiable = true;
  // 3600000 ms is one hour, far more than the second that passes below, so the earlier record is
  // well inside the history.
  push.HistoryMs = {{"web_responsiveness_results", 3600000}};
  // Later than the buffered record: what the history sent is told apart
  // from live records by creation time.
  driver_.Step(1s);
  ASSERT_TRUE(s.AddTempDatasetPush(push, 1h).has_value());
  // Recorded only once the push exists, so it stands for the live records that have to follow the
  // history.
  auto after = testing::Web("10.0.0.1");
  after.URL = "https://after.example.test/";
  ASSERT_TRUE(s.RecordWebContent(after).has_value());

  // Each request is unpacked once, as it arrives: unpacking every request at
  // each look would spend the wait starting gzip.
  std::string sent;
  size_t unpacked = 0;
  ASSERT_TRUE(driver_.StepUntil([&] {
    const auto requests = receiver_.Requests();
    for (; unpacked < requests.size(); ++unpacked) {
      sent += datasets::testing::SystemGunzip(requests[unpacked].body);
    }
    return sent.find("after.example.test") != std::string::npos;
  }, 20, 500ms)) << receiver_.Count() << " requests: " << sent;
  const auto first = sent.find("before.example.test");
  ASSERT_NE(first, std::string::npos) << sent;
  EXPECT_LT(first, sent.find("after.example.test"));
  // The search goes on just behind the first match, so a record that came both from the history
  // and as a live one would be found here.
  EXPECT_EQ(sent.find("before.example.test", first + 1), std::string::npos) << "sent once";
}

// Five pushers at most, temporary ones included.
TEST_F(PushersTest, AtMostFivePushers) {
  QelStore& s = Open(false, false);
  config::Datasets cfg;
  cfg.CloudPush = Push({"scores_1m"}, "");
  cfg.Push = Push({"scores_1m"}, receiver_.URL());
  ASSERT_TRUE(s.ConfigureDatasets(cfg).has_value());
  // Cloud and remote take two of the five places and these three the rest. Each needs its own
  // path, because a repeated URL would update the existing pusher and not add one.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(s.AddTempDatasetPush(Push({"scores_1m"}, receiver_.URL("/t" + std::to_string(i))), 1h)
                    .has_value());
  }
  // The sixth push is refused with an error, and the five before it are not dropped to make room.
  auto st = s.AddTempDatasetPush(Push({"scores_1m"}, receiver_.URL("/t3")), 1h);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "cannot configure more than 5 data pushers");
}

// Without a cloud client the cloud push is skipped and the remote one still
// configured.
TEST(PushersWithoutCloudTest, RemoteIsConfiguredWithoutACloudClient) {
  ScratchDir dir;
  runtime::ManualClock clock;
  // The null pointer stands in the place of the cloud client. Its absence must not fail
  // ConfigureDatasets, or the remote push would be lost along with the cloud one.
  auto store = NewQelStore(dir.path(), false, false, false, "ephemeral", nullptr,
                           QelStoreOptions{.clock = clock});
  ASSERT_TRUE(store.has_value());
  config::Datasets cfg;
  cfg.CloudPush = Push({"scores_1m"}, "");
  cfg.Push = Push({"scores_1m"}, "http://127.0.0.1:9/push");
  ASSERT_TRUE((*store)->ConfigureDatasets(cfg).has_value());
  EXPECT_EQ((*store)->DatasetManager().GetDataPusher("cloud"), nullptr);
  EXPECT_NE((*store)->DatasetManager().GetDataPusher("remote"), nullptr);
}

}  // namespace
}  // namespace qel::qelstore
