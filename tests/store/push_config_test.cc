// The push configuration of the store: pusher settings, the checks of a
// temporary push, the local API's port, and the push client's trust against
// our own HTTPS server on loopback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "net/http/client.h"
#include "net/http/server.h"
#include "net/tls/certificate.h"
#include "net/tls/context.h"
#include "platform/certificates/ca_pool.h"
#include "store/qelstore/push_client.h"
#include "store/qelstore/push_config.h"
#include "store/qelstore/qel_store.h"
#include "store_testing.h"
#include "qel_store_testing.h"
#include "support/test_ca.h"

namespace qel::qelstore {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::ScratchDir;

config::DataPush Push(std::vector<std::string> datasets, std::string url = "https://push.test/in") {
  config::DataPush p;
  p.Datasets = std::move(datasets);
  p.URL = std::move(url);
  return p;
}

// Sets or clears an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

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
  auto with = [](config::DataPush p, auto change) {
    change(p);
    return p;
  };
  const std::vector<std::string> ds = {"scores_1m"};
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
  auto backfill = PusherSettingsFor("u", Push(ds), 1min, {{"scores_1m", 5min}}, "");
  EXPECT_EQ(backfill.backfill, (std::map<std::string, std::chrono::nanoseconds>{{"scores_1m", 5min}}));
}

TEST(TempPushTest, ChecksTtlDatasetsAndHistory) {
  struct Case {
    const char* name;
    config::DataPush push;
    std::chrono::nanoseconds ttl;
    std::string error;  // empty: accepted
  };
  auto history = [](std::map<std::string, int64_t> h) {
    auto p = Push({"scores_1m", "digest_1s"});
    p.HistoryMs = std::move(h);
    return p;
  };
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
  auto store = NewQelStore(dir.path(), true, false, false, "ephemeral", QelStoreOptions{.clock = clock});
  ASSERT_TRUE(store.has_value());
  QelStore& s = **store;
  std::vector<int64_t> ports;
  // Without a callback nothing is told and nothing fails.
  ASSERT_TRUE(s.ConfigureDatasets(config::Datasets{}).has_value());
  s.SetOnLocalAPIConfig([&](int64_t port) { ports.push_back(port); });

  struct Case {
    const char* name;
    bool enabled;
    int64_t port;
    std::optional<std::string> env;
    int64_t want;
    bool logs_error;
  };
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
    ScopedEnv env("QEL_LOCAL_API_PORT", c.env);
    config::Datasets cfg;
    cfg.API.Enabled = c.enabled;
    cfg.API.Port = c.port;
    ports.clear();
    auto capture = LogCapture::Install();
    ASSERT_TRUE(s.ConfigureDatasets(cfg).has_value());
    LogCapture::Uninstall(capture);
    EXPECT_EQ(ports, std::vector<int64_t>{c.want});
    auto errors = capture->With("invalid QEL_LOCAL_API_PORT");
    ASSERT_EQ(errors.size(), c.logs_error ? 1u : 0u);
    if (c.logs_error) {
      EXPECT_NE(errors[0].find("strconv.Atoi: parsing \"" + *c.env + "\": invalid syntax"),
                std::string::npos)
          << errors[0];
    }
  }

  config::Datasets cfg;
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
  auto store = NewQelStore(dir.path(), true, false, false, "ephemeral", QelStoreOptions{.clock = clock});
  ASSERT_TRUE(store.has_value());
  auto push = Push({"scores_1m"});
  push.HistoryMs = {{"digest_1s", 1000}};
  auto st = (*store)->AddTempDatasetPush(push, 10min);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), R"(history_ms dataset "digest_1s" is not in datasets)");
  EXPECT_EQ((*store)->DatasetManager().GetDataPusher(push.URL), nullptr);
}

// The push client trusts the system roots and, once the process CA pool
// exists, that pool too, always for the host name of the URL.
TEST(PushClientTest, TrustsTheProcessPoolForTheHostName) {
  qel::testing::TestCa ca("Push CA");
  qel::testing::TestCa other("Other CA");
  auto good = ca.IssueServer({.common_name = "localhost", .dns_names = {"localhost"}}, "good");
  auto wrong_host = ca.IssueServer({.common_name = "sensor-7", .dns_names = {"sensor-7.test"}},
                                   "wrong-host");
  auto foreign = other.IssueServer({.common_name = "localhost", .dns_names = {"localhost"}}, "foreign");

  struct Case {
    const char* name;
    const qel::testing::IssuedLeaf* leaf;
    const std::string* pool_pem;  // null: no process pool
    bool ok;
  };
  const Case cases[] = {
      {"no pool: system roots only", &good, nullptr, false},
      {"pool holds the server's CA", &good, &ca.RootPem(), true},
      {"pool's CA, another host name", &wrong_host, &ca.RootPem(), false},
      {"a CA in neither", &foreign, &ca.RootPem(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    certificates::ResetCACertPoolForTesting();
    if (c.pool_pem) {
      ASSERT_TRUE(certificates::InitializeCACertPool(*c.pool_pem).has_value());
    }

    auto cert = tls::Certificate::FromPem(c.leaf->chain_pem, c.leaf->key_pem);
    ASSERT_TRUE(cert.has_value());
    http::ServerOptions o;
    o.tls = tls::ServerSettings{
        .certificate = tls::FromSource(std::make_shared<tls::CertificateSource>(*cert))};
    std::atomic<int> posted{0};
    auto server = http::Server::Start(o, [&](http::ServerRequest& r, http::ResponseWriter& w) {
      ++posted;
      (void)r.ReadAll(1 << 20);
      w.WriteHeader(204);
    });
    ASSERT_TRUE(server.has_value()) << server.error().Message();

    auto client = NewPushHTTPClient();
    ASSERT_TRUE(client.has_value());
    http::Request req{.method = "POST",
                      .url = "https://localhost:" + std::to_string((*server)->Port()) + "/push",
                      .body = "x"};
    auto resp = (*client)->Do(runtime::Background(), req);
    if (c.ok) {
      ASSERT_TRUE(resp.has_value()) << resp.error().Message();
      EXPECT_EQ(resp->status_code, 204);
      EXPECT_EQ(posted.load(), 1);
    } else {
      ASSERT_FALSE(resp.has_value());
      EXPECT_NE(resp.error().Message().find("failed to verify certificate"), std::string::npos)
          << resp.error().Message();
      EXPECT_EQ(posted.load(), 0);
    }
  }
  certificates::ResetCACertPoolForTesting();
}

}  // namespace
}  // namespace qel::qelstore
