// The dataset, discrete and event routes over a running sensor core: each
// client's cursor hands every record once (also while the sensor writes and
// several clients read at once), a client beyond the tenth evicts the one
// read longest ago, the local API serves only its listed datasets, masked;
// range streams are gzip-compressed on request and cacheable only when they
// end before the open window; event triggers carry only allowed parameters;
// the speed-test gate follows the configuration; diagnostics are real.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/gzip/gzip.h"
#include "foundation/json/parse.h"
#include "foundation/runtime/manual_clock.h"
#include "qel_testing.h"
#include "records/datasets/kinds/measures.h"
#include "records/types/measures.h"
#include "sensor/sensorapi/handlers.h"
#include "sensor/sensorapi/routes.h"
#include "sensorapi_testing.h"
#include "shared/config/config_override.h"
#include "support/eventually.h"

namespace qel::sensorapi {
namespace {

using ::qel::testing::Eventually;
using testing::Caller;
using testing::MakeRequest;
using testing::RecordedResponse;
using testing::StubAuth;

constexpr char kProgress[] = "speed_progress_results";

class SensorApiDatasetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness_ = std::make_unique<sensor::testing::CoreHarness>(sensor::testing::CoreSetup{});
    ASSERT_TRUE(harness_->qel);
    ASSERT_TRUE(harness_->Start().has_value());
  }

  // The handlers and a router for `caller`, with `deps` completed by the core.
  void Build(HandlerDeps deps = {}) {
    deps.qel = harness_->qel.get();
    handlers_ = std::make_shared<Handlers>(std::move(deps));
    auto table = RouteTable(handlers_);
    for (Caller c : {Caller::kNetwork, Caller::kMember, Caller::kAdmin, Caller::kLocal}) {
      ListenerChain chain;
      chain.auth = StubAuth(c);
      auto router = BuildRouter(table, chain);
      ASSERT_TRUE(router.has_value());
      routers_[static_cast<int>(c)] = *router;
    }
  }

  RecordedResponse Get(Caller caller, const std::string& target, bool local_api = false,
                       std::string accept_encoding = "") {
    Request r = MakeRequest(caller, "GET", target);
    r.local_api = local_api;
    if (!accept_encoding.empty()) r.header.Set("Accept-Encoding", accept_encoding);
    RecordedResponse w;
    routers_[static_cast<int>(caller)]->Serve(r, w);
    return w;
  }

  RecordedResponse Post(Caller caller, const std::string& target, std::string body = "") {
    Request r = MakeRequest(caller, "POST", target, std::move(body));
    RecordedResponse w;
    routers_[static_cast<int>(caller)]->Serve(r, w);
    return w;
  }

  // One speed-progress record whose bytes_transferred is `n`.
  void WriteProgress(int64_t n) {
    datasets::SpeedProgressMeasure m;
    m.TestUUID = "t";
    m.TestType = "content";
    m.Direction = "download";
    m.BytesTransferred = n;
    harness_->qel->Store()->RecordBandwidthProgress(m);
  }

  // Waits until the record buffer holds `n` records.
  bool BufferHolds(size_t n) {
    return Eventually([&] {
      auto records = harness_->qel->Store()->LastRecords(kProgress, 1000);
      return records && records->size() == n;
    });
  }

  std::unique_ptr<sensor::testing::CoreHarness> harness_;
  std::shared_ptr<Handlers> handlers_;
  std::shared_ptr<const Router> routers_[4];
};

// The bytes_transferred of each record of an incremental answer.
std::vector<int64_t> Sequence(const std::string& body, bool lines) {
  std::vector<int64_t> out;
  auto take = [&out](const Value& record) {
    const Value* n = record.Find("bytes_transferred");
    out.push_back(n != nullptr && n->IsInt() ? n->AsInt() : -1);
  };
  if (!lines) {
    auto v = json::Parse(body);
    if (!v || !v->IsArray()) return {-2};
    for (const Value& record : v->AsArray()) take(record);
    return out;
  }
  size_t start = 0;
  while (start < body.size()) {
    size_t end = body.find('\n', start);
    if (end == std::string::npos) return {-3};  // every line ends in "\n"
    auto v = json::Parse(std::string_view(body).substr(start, end - start));
    if (!v) return {-4};
    take(*v);
    start = end + 1;
  }
  return out;
}

TEST_F(SensorApiDatasetsTest, EachClientGetsEveryRecordOnce) {
  Build();
  for (int64_t i = 1; i <= 3; ++i) WriteProgress(i);
  ASSERT_TRUE(BufferHolds(3));

  struct Read {
    std::string target;
    int status;
    std::vector<int64_t> records;  // JSON answers only
  };
  const std::vector<Read> reads = {
      {"/api/v2/datasets/speed_progress_results.json?id=a", 200, {1, 2, 3}},
      {"/api/v2/datasets/speed_progress_results.json?id=a", 200, {}},
      // Another id is another cursor; jsonl and ndjson are the same form.
      {"/api/v2/datasets/speed_progress_results.jsonl?id=b", 200, {1, 2, 3}},
      {"/api/v2/datasets/speed_progress_results.ndjson?id=b", 200, {}},
      // A refused extension still took the records.
      {"/api/v2/datasets/speed_progress_results.csv?id=c", 400, {}},
      {"/api/v2/datasets/speed_progress_results.json?id=c", 200, {}},
  };
  for (const Read& read : reads) {
    RecordedResponse w = Get(Caller::kNetwork, read.target);
    ASSERT_EQ(w.Code(), read.status) << read.target << " " << w.body;
    if (read.status != 200) continue;
    const bool lines = read.target.find(".json?") == std::string::npos;
    EXPECT_EQ(Sequence(w.body, lines), read.records) << read.target << " " << w.body;
    EXPECT_EQ(w.Header("Content-Type"), lines ? "application/x-ndjson" : "application/json");
  }
  // A later record reaches every client once.
  WriteProgress(4);
  ASSERT_TRUE(BufferHolds(4));
  for (const char* id : {"a", "b", "c"}) {
    RecordedResponse w = Get(Caller::kNetwork, std::string("/api/v2/datasets/speed_progress_results.json?id=") + id);
    EXPECT_EQ(Sequence(w.body, false), std::vector<int64_t>{4}) << id;
  }
}

TEST_F(SensorApiDatasetsTest, EleventhClientEvictsTheOneReadLongestAgo) {
  runtime::ManualClock clock;
  HandlerDeps deps;
  deps.clock = clock;
  Build(std::move(deps));
  for (int64_t i = 1; i <= 2; ++i) WriteProgress(i);
  ASSERT_TRUE(BufferHolds(2));
  auto read = [&](int client) {
    clock.Advance(std::chrono::seconds(1));
    return Sequence(Get(Caller::kNetwork, "/api/v2/datasets/speed_progress_results.json?id=c" +
                                              std::to_string(client)).body,
                    false);
  };
  for (int c = 0; c < 10; ++c) ASSERT_EQ(read(c), (std::vector<int64_t>{1, 2})) << c;
  // Client 0 reads again (nothing new), so client 1 is now the one read
  // longest ago.
  EXPECT_EQ(read(0), std::vector<int64_t>{});
  EXPECT_EQ(handlers_->DatasetState().Clients(kProgress), 10u);
  EXPECT_EQ(read(10), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(handlers_->DatasetState().Clients(kProgress), 10u);
  EXPECT_EQ(read(0), std::vector<int64_t>{});
  // Client 1 starts again from the start of the buffer (evicting client 2).
  EXPECT_EQ(read(1), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(read(3), std::vector<int64_t>{});
}

// While the sensor writes, readers each polling with their own id see every
// record exactly once and in order.
TEST_F(SensorApiDatasetsTest, ConcurrentReadersNeverSkipOrRepeat) {
  Build();
  constexpr int kReaders = 3;
  // The buffer keeps 25 records; the writer stays at most 10 ahead of the
  // slowest reader, so nothing leaves the buffer unread.
  constexpr int64_t kMaxAhead = 10;
  std::atomic<int64_t> seen[kReaders];
  for (auto& s : seen) s = 0;
  std::atomic<int64_t> written{0};
  std::atomic<bool> writer_done{false};
  std::vector<std::string> failures[kReaders];

  auto slowest = [&] {
    int64_t m = seen[0];
    for (int i = 1; i < kReaders; ++i) m = std::min<int64_t>(m, seen[i]);
    return m;
  };
  std::thread writer([&] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < end) {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (written - slowest() >= kMaxAhead && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      // One record in the buffer's small intake queue at a time: a dataset
      // drops what a full queue cannot take, which would be no fault of the
      // cursors.
      const int64_t n = written + 1;
      WriteProgress(n);
      written = n;
      const std::string mark = "\"bytes_transferred\":" + std::to_string(n) + ",";
      while (std::chrono::steady_clock::now() < give_up) {
        auto last = harness_->qel->Store()->LastRecords(kProgress, 1);
        if (last && !last->empty() && last->back()->Encode().value_or("").find(mark) != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    }
    writer_done = true;
  });
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] {
      const std::string target = std::string("/api/v2/datasets/speed_progress_results.") +
                                 (i % 2 ? "jsonl" : "json") + "?id=reader" + std::to_string(i);
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (std::chrono::steady_clock::now() < give_up) {
        if (writer_done && seen[i] == written) return;
        RecordedResponse w = Get(Caller::kNetwork, target);
        if (w.Code() != 200) {
          failures[i].push_back("status " + std::to_string(w.Code()) + ": " + w.body);
          return;
        }
        for (int64_t n : Sequence(w.body, i % 2 == 1)) {
          if (n != seen[i] + 1) {
            failures[i].push_back("after " + std::to_string(seen[i]) + " came " + std::to_string(n));
            return;
          }
          seen[i] = n;
        }
      }
      failures[i].push_back("gave up at " + std::to_string(seen[i]));
    });
  }
  writer.join();
  for (auto& r : readers) r.join();
  RecordProperty("records", std::to_string(written.load()));
  EXPECT_GT(written.load(), 100);  // several seconds of writing
  for (int i = 0; i < kReaders; ++i) {
    EXPECT_TRUE(failures[i].empty()) << "reader " << i << ": " << failures[i].front();
    EXPECT_EQ(seen[i].load(), written.load()) << "reader " << i;
  }
}

TEST_F(SensorApiDatasetsTest, LocalApiServesOnlyItsDatasetsMasked) {
  auto layer = config::NewConfigOverride("c1", "cloud", R"({"datasets.api":["speed_progress_results"]})",
                                         qeltime::Time::FromUnixMilli(1700000000000));
  ASSERT_TRUE(layer.has_value()) << layer.error().Message();
  ASSERT_TRUE(harness_->config->UpdateRemoteOverrides(*layer).has_value());
  Build();
  WriteProgress(1);
  ASSERT_TRUE(BufferHolds(1));

  RecordedResponse listed = Get(Caller::kNetwork, "/api/v2/datasets/speed_progress_results.json?id=a", true);
  EXPECT_EQ(listed.Code(), 200) << listed.body;
  EXPECT_EQ(Sequence(listed.body, false), std::vector<int64_t>{1});
  // Present in the store, absent from the list.
  RecordedResponse unlisted = Get(Caller::kNetwork, "/api/v2/datasets/scores_1m.json?id=a", true);
  EXPECT_EQ(unlisted.Code(), 404);
  EXPECT_EQ(unlisted.body, "{\"message\":\"dataset not found: scores_1m\"}\n");
  // Through any other listener the list does not apply.
  EXPECT_EQ(Get(Caller::kNetwork, "/api/v2/datasets/scores_1m.json?id=a").Code(), 200);
}

TEST_F(SensorApiDatasetsTest, RangeStreamsCompressedAndCachedOnlyWhenClosed) {
  Build();
  // Web fetches are stored (speed progress is memory only).
  types::WebContentMeasures fetch;
  fetch.TTFB = 7;
  fetch.URL = "https://example.test/";
  ASSERT_TRUE(harness_->qel->Store()->RecordWebContent(fetch).has_value());
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  // The open window reaches the file store through the push worker.
  const std::string open_range = "/api/v3/datasets/web_responsiveness_results.jsonl/range?start=" +
                                 std::to_string(now_ms - 60000) + "&end=" + std::to_string(now_ms + 60000);
  ASSERT_TRUE(Eventually([&] {
    return Get(Caller::kNetwork, open_range).body.find("\"ttfb_us\":7") != std::string::npos;
  }));

  RecordedResponse open = Get(Caller::kNetwork, open_range, false, "deflate, gzip;q=0.5");
  EXPECT_EQ(open.Code(), 200);
  EXPECT_EQ(open.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(open.Header("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(open.Header("Cache-Control"), "");  // the open window still grows
  auto plain = gzip::Decompress(open.body, 1 << 20);
  ASSERT_TRUE(plain.has_value()) << plain.error().Message();
  EXPECT_NE(plain->find("\"ttfb_us\":7"), std::string::npos) << *plain;
  EXPECT_EQ(plain->back(), '\n');

  // Two days back: closed windows, the same answer for good.
  const int64_t day = 24 * 3600 * 1000;
  RecordedResponse closed = Get(Caller::kNetwork,
                                "/api/v3/datasets/web_responsiveness_results.json/range?start=" +
                                    std::to_string(now_ms - 3 * day) + "&end=" + std::to_string(now_ms - 2 * day));
  EXPECT_EQ(closed.Code(), 200);
  EXPECT_EQ(closed.Header("Content-Encoding"), "");
  EXPECT_EQ(closed.Header("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(closed.body, "[]");

  // An error answer is never compressed.
  RecordedResponse refused = Get(Caller::kNetwork, "/api/v3/datasets/web_responsiveness_results.json/range?start=x",
                                 false, "gzip");
  EXPECT_EQ(refused.Code(), 400);
  EXPECT_EQ(refused.Header("Content-Encoding"), "");
}

// Whether a range may be cached is decided on the handler's clock against
// the windows the store serves: those that start before the end, or before
// start plus one window when there is no end.
TEST_F(SensorApiDatasetsTest, CacheableOnlyBeforeTheOpenWindow) {
  runtime::ManualClock clock;
  HandlerDeps deps;
  deps.clock = clock;
  Build(std::move(deps));
  types::WebContentMeasures fetch;
  fetch.TTFB = 1;
  ASSERT_TRUE(harness_->qel->Store()->RecordWebContent(fetch).has_value());
  const std::string key = "web_responsiveness_results";
  int64_t window = 0;
  ASSERT_TRUE(Eventually([&] {
    window = harness_->qel->Store()->Catalog().Dataset(key).first.BatchSizeMS;
    return window > 0;
  }));
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             clock.Now().time_since_epoch())
                             .count();
  const int64_t open = now_ms / window * window;
  struct Case {
    std::string query;
    bool cacheable;
  };
  auto at = [](int64_t ms) { return std::to_string(ms); };
  for (const Case& c : std::vector<Case>{
           {"start=" + at(open - window), true},
           // One window's length from an unaligned start reaches the open one.
           {"start=" + at(open - window + 1), false},
           {"start=" + at(open - 2 * window) + "&end=" + at(open), true},
           {"start=" + at(open - 2 * window) + "&end=" + at(open + 1), false},
           {"start=" + at(open), false},
       }) {
    RecordedResponse w = Get(Caller::kNetwork, "/api/v3/datasets/" + key + ".json/range?" + c.query);
    EXPECT_EQ(w.Code(), 200) << c.query << " " << w.body;
    EXPECT_EQ(w.Header("Cache-Control"), c.cacheable ? "public, max-age=31536000, immutable" : "")
        << c.query;
  }
}

TEST_F(SensorApiDatasetsTest, EventTriggerCarriesOnlyAllowedParameters) {
  Build();
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  auto events = harness_->qel->Bus()->Subscribe(ctx);
  struct Case {
    std::string target;
    std::string key;
    std::string data;  // the event's data as JSON
  };
  for (const Case& c : std::vector<Case>{
           {"/api/v1/events/nearby_ap.scan/trigger?duration=30s&x=1&duration=9s", "nearby_ap.scan",
            R"({"duration":"30s"})"},
           {"/api/v1/events/bandwidth.content.refresh/trigger?duration=30s", "bandwidth.content.refresh",
            "null"},
       }) {
    RecordedResponse w = Post(Caller::kNetwork, c.target);
    ASSERT_EQ(w.Code(), 200) << w.body;
    auto answer = json::Parse(w.body);
    ASSERT_TRUE(answer && answer->IsObject());
    auto event = sensor::testing::NextEvent(events, c.key);
    ASSERT_TRUE(event.has_value()) << c.target;
    EXPECT_EQ(json::Marshal(event->Data).value_or(""), c.data) << c.target;
    EXPECT_EQ(answer->Find("eventID")->AsString(), event->ID.String()) << c.target;
    EXPECT_EQ(answer->Find("status")->AsString(), "ok");
  }
  cancel();
}

TEST_F(SensorApiDatasetsTest, SpeedTestGateFollowsTheConfiguration) {
  std::atomic<int> served{0};
  HandlerDeps deps;
  deps.speed_download = [&](Request&, Response& w) {
    ++served;
    w.WriteHeader(200);
    (void)w.Write("0123456789");
  };
  Build(std::move(deps));
  // Open by default, for a caller without a certificate or token.
  RecordedResponse open = Get(Caller::kNetwork, "/__down?bytes=10");
  EXPECT_EQ(open.Code(), 200);
  EXPECT_EQ(served.load(), 1);

  RecordedResponse posted = Post(Caller::kAdmin, "/api/v2/config",
                                 R"({"sensor_api.measure_server_enabled":["false"]})");
  ASSERT_EQ(posted.Code(), 200) << posted.body;
  RecordedResponse closed = Get(Caller::kNetwork, "/__down?bytes=10");
  EXPECT_EQ(closed.Code(), 404);
  EXPECT_EQ(closed.body, "404 page not found\n");
  EXPECT_EQ(served.load(), 1);
}

TEST_F(SensorApiDatasetsTest, DiagnosticsAreTheProcesssOwn) {
  Build();
  RecordedResponse w = Get(Caller::kNetwork, "/api/v2/diagnostics");
  ASSERT_EQ(w.Code(), 200);
  auto v = json::Parse(w.body);
  ASSERT_TRUE(v && v->IsObject()) << w.body;
  const Value* rss = v->Find("memory") ? v->Find("memory")->Find("rss_kb") : nullptr;
  ASSERT_NE(rss, nullptr) << w.body;
  EXPECT_GT(rss->AsInt(), 0) << w.body;
  ASSERT_NE(v->Find("databases"), nullptr);
  EXPECT_NE(v->Find("databases")->Find("main"), nullptr) << w.body;
  // The text a diagnostics reader takes back.
  diagnostics::DiagnosticsSummary back;
  EXPECT_TRUE(json::Unmarshal(w.body, back).has_value()) << w.body;
}

}  // namespace
}  // namespace qel::sensorapi
