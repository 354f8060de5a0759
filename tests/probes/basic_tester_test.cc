// The basic speed test against real servers on loopback: the measurement
// server itself, and our own HTTPS server mounting the measurement server's
// handlers beside handlers that stall, cut bodies short or refuse.
#include "probes/bandwidth/basic_tester.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

#include "foundation/async/task_group.h"
#include "foundation/json/json.h"
#include "platform/certificates/ca_pool.h"
#include "probes/bandwidth/tester.h"
#include "probes/bandwidth/tester_client.h"
#include "probes/bandwidth_peer_testing.h"
#include "probes/measureserver/server.h"
#include "support/eventually.h"
#include "support/test_ca.h"

namespace qel::bandwidth {
namespace {

using namespace std::chrono_literals;
using qel::testing::Eventually;
using qel::testing::IssuedLeaf;
using qel::testing::TestCa;
using testing::SpeedPeer;

class BasicTesterTest : public ::testing::Test {
 protected:
  BasicTesterTest()
      : leaf_(ca_.IssueServer({"localhost", {"localhost"}, {"127.0.0.1"}}, "peer")),
        peer_(leaf_.chain_pem, leaf_.key_pem),
        roots_(std::make_shared<const tls::CaPool>(*tls::CaPool::FromPem(ca_.RootPem()))) {}

  // The prefix chooses the peer's handler. "/ok" gives a URL ending in "/ok/", and the download
  // test expects the target "/ok/__down?bytes=5000000", so the tester has to join the paths
  // without doubling the slash. The limits are small defaults that tests override.
  Config BaseConfig(const std::string& prefix) const {
    Config c;
    c.ServerURL = peer_.Url("localhost", prefix) + "/";
    c.TestIterations = 1;
    c.MaxBytesPerTest = 1'000'000;
    c.MaxTestDuration = 10s;
    c.AdditionalRootCAs = roots_;
    return c;
  }

  // Set every field of the config before calling this, because the HTTP client is set up from it
  // here, roots included. The check is an EXPECT since gtest's ASSERT macros return void and
  // cannot be used in a function that returns a value.
  std::unique_ptr<BasicTester> Tester(const Config& c) {
    auto client = SetupHttpClient(0, c);
    EXPECT_TRUE(client);
    return std::make_unique<BasicTester>(c, *client);
  }

  // Declaration order is construction order: ca_ issues leaf_, peer_ serves the chain and key of
  // leaf_, and roots_ is parsed from ca_. Moving ca_ or leaf_ down would make the initializers
  // read members that do not exist yet.
  TestCa ca_;
  IssuedLeaf leaf_;
  SpeedPeer peer_;
  std::shared_ptr<const tls::CaPool> roots_;
};

// Results passed to a progress callback, from whichever thread.
struct Collected {
  std::mutex mu;
  std::vector<Result> results;
  // The callback captures this, so the object must stay in place for as long as a measurement may
  // report. Tests read results without the lock, which is fine only after the measuring call has
  // returned.
  ResultCallback Callback() {
    return [this](const Result& r) {
      std::lock_guard lock(mu);
      results.push_back(r);
    };
  }
};

// JSON has no number for infinity or NaN, so a rate computed over zero time must not reach a
// summary. Marshalling covers the summary as a whole, and the loop names the per-result rate
// directly.
void ExpectFinite(const Summary& s) {
  auto json = json::Marshal(s);
  EXPECT_TRUE(json) << (json ? "" : json.error().Message());
  for (const Result& r : s.Results) EXPECT_TRUE(std::isfinite(r.Bandwidth));
}

TEST_F(BasicTesterTest, DownloadReportsEachResultAndTheServersPoP) {
  ASSERT_TRUE(peer_.ok());
  Config c = BaseConfig("/ok");
  c.TestIterations = 3;
  c.MaxBytesPerTest = 5'000'000;
  auto t = Tester(c);
  Collected progress;
  t->SetProgressCallback(progress.Callback());
  auto s = t->MeasureBasicDownload(runtime::Background());
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_EQ(s->Results.size(), 3u);
  for (const Result& r : s->Results) {
    EXPECT_EQ(r.Direction, "download");
    EXPECT_EQ(r.Connections, 1);
    EXPECT_EQ(r.BytesAttempted, 5'000'000);
    EXPECT_EQ(r.BytesTransferred, 5'000'000);
    EXPECT_EQ(r.BytesIgnoredInSlowStart, 0);
    EXPECT_GT(r.TestDuration, 0ns);
    // The rate is recomputed from the result's own bytes and time. With zero bytes ignored in slow
    // start, the full 5,000,000 count.
    EXPECT_DOUBLE_EQ(r.Bandwidth, RateBitsPerSecond(r.BytesTransferred, r.TestDuration));
  }
  // The callback must deliver the same results in the same order as the summary, one for each
  // iteration.
  EXPECT_EQ(progress.results, s->Results);
  EXPECT_EQ(s->TotalBytes, 15'000'000);
  EXPECT_EQ(s->TestCount, 3);
  // The reported download figure is the best iteration, not a mean of the three.
  EXPECT_DOUBLE_EQ(s->ReportedBandwidth, s->MaxBandwidth);
  EXPECT_EQ(s->ServerPoP, "tst1");
  EXPECT_FALSE(s->StartTime.time.IsZero());
  EXPECT_LE(s->StartTime.time, s->EndTime.time);
  ExpectFinite(*s);

  // One HTTP/1.1 GET per iteration with the standard headers, asking for no
  // compression.
  auto seen = peer_.Seen();
  // Three iterations give exactly three requests: a download has no pre-test, and priming is off
  // unless PrimeCache is set.
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/ok/__down?bytes=5000000");
    EXPECT_EQ(r.proto, "HTTP/1.1");
    EXPECT_EQ(r.header.Get("Content-Type"), "application/octet-stream");
    EXPECT_TRUE(r.header.Get("User-Agent").starts_with("Qel")) << r.header.Get("User-Agent");
    // A compressed body would make the bytes on the wire differ from the bytes asked for, and the
    // rate with them.
    EXPECT_FALSE(r.header.Has("Accept-Encoding"));
  }
}

TEST_F(BasicTesterTest, UploadPreTestsThenSendsASizedUpload) {
  ASSERT_TRUE(peer_.ok());
  Config c = BaseConfig("/ok");
  c.TestIterations = 2;
  c.MaxBytesPerTest = 20'000'000;
  // Room for both pre-test tries on a loaded machine; the sized upload is
  // bounded by the byte limit.
  c.MaxTestDuration = 30s;
  auto t = Tester(c);
  Collected progress;
  t->SetProgressCallback(progress.Callback());
  auto s = t->MeasureBasicUpload(runtime::Background());
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_EQ(s->Results.size(), 2u);
  EXPECT_EQ(progress.results, s->Results);
  for (const Result& r : s->Results) {
    EXPECT_EQ(r.Direction, "upload");
    EXPECT_EQ(r.Connections, 1);
    EXPECT_GT(r.TestDuration, 0ns);
    // The floor is the larger pre-test size and the next line's ceiling is the configured limit.
    // The size in between follows from the speed measured, so no exact value can be expected.
    EXPECT_GE(r.BytesTransferred, 100'000);
    EXPECT_LE(r.BytesAttempted, 20'000'000);
    EXPECT_GE(r.Bandwidth, kMinValidBandwidth);
  }
  EXPECT_EQ(s->ServerPoP, "tst1");
  ExpectFinite(*s);
  // Every upload is a POST that declares its length in full; each
  // measurement opens with a pre-test size (100,000 bytes, or 10,000 when
  // the first try ran out of time on a loaded machine).
  auto seen = peer_.Seen();
  // This is a lower bound because a pre-test retry or a sized upload adds requests beyond one per
  // iteration.
  ASSERT_GE(seen.size(), 2u);
  int pretests = 0;
  for (const auto& r : seen) {
    EXPECT_EQ(r.method, "POST");
    ASSERT_TRUE(r.target.starts_with("/ok/__up?bytes=")) << r.target;
    // The text after the first '=' is the size: "/ok/__up?bytes=100000" gives "100000". A chunked
    // upload would carry no Content-Length and fail here.
    EXPECT_EQ(r.header.Get("Content-Length"), r.target.substr(r.target.find('=') + 1));
    // The '=' anchors the whole number. A sized upload of 1100000 bytes also ends in 100000 but
    // must not count as a pre-test.
    if (r.target.ends_with("=100000") || r.target.ends_with("=10000")) ++pretests;
  }
  EXPECT_GE(pretests, 2);
}

TEST_F(BasicTesterTest, AgainstTheMeasurementServer) {
  IssuedLeaf device = ca_.IssueDevice({"sensor-1", {}, {}}, "device");
  measureserver::ServerConfig sc;
  sc.ListenAddress = "127.0.0.1";
  sc.ServerPoP = "ams1";
  measureserver::Server server(sc);
  server.SetPKICert(*tls::Certificate::FromPem(device.chain_pem, device.key_pem));
  async::TaskGroup group("bw-measureserver");
  group.Run("serve", [&]() -> Status { return server.Start(group.Context(), 0); });
  // Start is given port 0, so the system picks a free port. Port() reads 0 until that has
  // happened, and the URL below needs the real number.
  ASSERT_TRUE(Eventually([&] { return server.Port() != 0; }));

  // A device certificate names no host: it passes on the additional roots.
  Config c;
  c.ServerURL = "https://127.0.0.1:" + std::to_string(server.Port());
  c.TestIterations = 1;
  c.MaxBytesPerTest = 2'000'000;
  c.MaxTestDuration = 10s;
  c.AdditionalRootCAs = roots_;
  auto tester = NewBandwidthTester(kEngineQel, c);
  ASSERT_TRUE(tester);
  auto down = (*tester)->MeasureBasicDownload(runtime::Background());
  ASSERT_TRUE(down) << down.error().Message();
  EXPECT_EQ(down->Results.at(0).BytesTransferred, 2'000'000);
  EXPECT_EQ(down->ServerPoP, "ams1");
  auto up = (*tester)->MeasureBasicUpload(runtime::Background());
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_EQ(up->ServerPoP, "ams1");
  EXPECT_GE(up->Results.at(0).BytesTransferred, 100'000);

  // Stopping the server first lets the serve task return by itself, so that the group has only to
  // collect it within its own 5s.
  server.Stop(5s);
  auto report = group.Stop(5s);
  EXPECT_TRUE(report.Ok());
}

TEST_F(BasicTesterTest, FailuresAndTimeOuts) {
  ASSERT_TRUE(peer_.ok());
  // The want_error text is matched as a prefix, and an empty one marks a row that must succeed.
  // The upload flag selects which measurement runs.
  struct Case {
    std::string name, prefix;
    bool upload = false;
    std::chrono::nanoseconds max_duration = 10s;
    std::string want_error;  // empty: success
    const Error* want_cause = nullptr;
  } cases[] = {
      {"download: status", "/status", false, 10s,
       "error reading response body: download failed with HTTP status 503"},
      {"download: fewer bytes than asked", "/halfsize", false, 10s,
       "error reading response body: EOF"},
      {"download: stalls before any byte", "/stallhead", false, 1s, "download result is invalid"},
      // The limit covers the handshake too, which takes a while under load.
      {"download: stalls after half keeps what it read", "/stall", false, 5s, ""},
      {"download: no time limit to measure in", "/ok", false, 0s, "download result is invalid"},
      {"download: negative time limit", "/ok", false, -1s, "download result is invalid"},
      {"upload: status", "/status", true, 10s,
       "upload pretest failed: upload failed with HTTP status 503"},
      {"upload: no time limit to measure in", "/ok", true, 0s, "upload result is invalid"},
      {"upload: negative time limit", "/ok", true, -1s, "upload result is invalid"},
  };
  for (const Case& c : cases) {
    // A failed ASSERT in this loop ends the whole test, not just the row, so the trace is what
    // tells which row it was.
    SCOPED_TRACE(c.name);
    Config cfg = BaseConfig(c.prefix);
    // Zero does not mean unlimited here: the 0s and -1s rows must end as an invalid result in both
    // directions.
    cfg.MaxTestDuration = c.max_duration;
    auto t = Tester(cfg);
    auto s = c.upload ? t->MeasureBasicUpload(runtime::Background())
                      : t->MeasureBasicDownload(runtime::Background());
    if (c.want_error.empty()) {
      ASSERT_TRUE(s) << s.error().Message();
      ASSERT_EQ(s->Results.size(), 1u);
      // BaseConfig asks for 1,000,000 bytes and the handler stalls after half, so a time-out keeps
      // the 500,000 already read instead of failing the test.
      EXPECT_EQ(s->Results[0].BytesTransferred, 500'000);
      // From the head's arrival to the time limit (the request's start is left out).
      EXPECT_GT(s->Results[0].TestDuration, 0ns);
      // The 5s on top of the limit is slack for a loaded machine: the stall row passes with any
      // time below 10s.
      EXPECT_LT(s->Results[0].TestDuration, c.max_duration + 5s);
      ExpectFinite(*s);
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Message().starts_with(c.want_error)) << s.error().Message();
    if (c.want_cause != nullptr) {
      EXPECT_TRUE(Is(s.error(), *c.want_cause)) << s.error().Message();
    }
  }
}

TEST_F(BasicTesterTest, ABodyCutShortFailsTheDownload) {
  testing::CuttingPeer peer(1'000'000, 400'000);
  ASSERT_NE(peer.port(), 0);
  Config c = BaseConfig("/");
  // This replaces the fixture's HTTPS URL with plain HTTP to the cutting peer, so only the limits
  // of BaseConfig matter and certificates play no part.
  c.ServerURL = "http://127.0.0.1:" + std::to_string(peer.port());
  auto s = Tester(c)->MeasureBasicDownload(runtime::Background());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with("error reading response body: "))
      << s.error().Message();
  // The cause separates a broken transfer from the "/halfsize" row above, where the response is
  // merely smaller than asked and the message ends in a plain EOF.
  EXPECT_TRUE(Is(s.error(), http::kErrUnexpectedEOF)) << s.error().Message();
}

TEST_F(BasicTesterTest, AResetDuringEveryPreTestTryFailsTheUpload) {
  testing::CuttingPeer peer(0, 0, /*reset=*/true);
  ASSERT_NE(peer.port(), 0);
  Config c = BaseConfig("/");
  c.ServerURL = "http://127.0.0.1:" + std::to_string(peer.port());
  c.MaxBytesPerTest = 1'000'000;
  auto s = Tester(c)->MeasureBasicUpload(runtime::Background());
  ASSERT_FALSE(s);
  // The full message is compared, not a prefix. The next check makes sure that the wrapping
  // "upload pretest failed" text still leaves the reset error findable as its cause.
  EXPECT_EQ(s.error().Message(),
            "upload pretest failed: connection reset by peer, possibly due to a too-slow upload");
  EXPECT_TRUE(Is(s.error(), kErrUploadConnectionReset));
  EXPECT_EQ(peer.connections(), 2);  // both pre-test sizes were tried
}

TEST_F(BasicTesterTest, NoIterationsGiveAnEmptySummaryWithTimes) {
  Config c = BaseConfig("/ok");
  c.TestIterations = 0;
  auto t = Tester(c);
  auto s = t->MeasureBasicDownload(runtime::Background());
  // Having nothing to measure is a success, unlike a measurement with no valid result. The maximum
  // stays 0, both times are still set, and no request reaches the peer.
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Results.empty());
  EXPECT_EQ(s->MaxBandwidth, 0);
  EXPECT_FALSE(s->StartTime.time.IsZero());
  EXPECT_FALSE(s->EndTime.time.IsZero());
  EXPECT_TRUE(peer_.Seen().empty());
}

TEST_F(BasicTesterTest, CancellationMidTransferEndsTheTestAndItsRequest) {
  ASSERT_TRUE(peer_.ok());
  Config c = BaseConfig("/trickle");
  c.MaxBytesPerTest = 4'000'000;
  // The limit is far above the waits in this test, so cancellation and not a time-out is what ends
  // the transfer.
  c.MaxTestDuration = 60s;
  auto t = Tester(c);
  async::TaskGroup group("bw-cancel");
  std::optional<Expected<Summary>> got;
  std::mutex mu;
  // The measurement uses the group's context, which is how group.Stop reaches it. The task returns
  // Ok even when the measurement fails, so the report below speaks of the task and the error is
  // checked through got.
  group.Run("measure", [&]() -> Status {
    auto s = t->MeasureBasicDownload(group.Context());
    std::lock_guard lock(mu);
    got = std::move(s);
    return Ok();
  });
  // Cancelling before the handler has stalled could hit the connection or the request instead of
  // the body, and the error text would differ.
  ASSERT_TRUE(Eventually([&] { return peer_.stalled() == 1; }));
  auto report = group.Stop(10s);
  EXPECT_TRUE(report.Ok());
  std::lock_guard lock(mu);
  ASSERT_TRUE(got.has_value());
  // There are two layers: has_value says that the task stored an outcome, and the inner Expected
  // says whether the measurement succeeded.
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().Message(), "error reading response body: context canceled");
  EXPECT_TRUE(Is(got->error(), runtime::kCanceled));
  // The server sees the client go: its handler ends.
  EXPECT_TRUE(Eventually([&] { return peer_.ActiveRequests() == 0; }));
}

TEST_F(BasicTesterTest, CookiesSetByTheServerComeBack) {
  ASSERT_TRUE(peer_.ok());
  Config c = BaseConfig("/cookie");
  c.TestIterations = 3;
  c.MaxBytesPerTest = 100'000;
  auto t = Tester(c);
  auto s = t->MeasureBasicDownload(runtime::Background());
  ASSERT_TRUE(s) << s.error().Message();
  // The first of the three requests has no cookie to send, and the second and third return it,
  // which gives 2. This needs one cookie store kept across iterations.
  EXPECT_EQ(peer_.cookies_returned(), 2);
}

TEST_F(BasicTesterTest, PrimingSendsAHeadRequestFirst) {
  ASSERT_TRUE(peer_.ok());
  Config c = BaseConfig("/ok");
  c.PrimeCache = true;
  auto t = Tester(c);
  auto s = t->MeasureBasicDownload(runtime::Background());
  ASSERT_TRUE(s) << s.error().Message();
  auto seen = peer_.Seen();
  // One iteration plus the priming request makes two. The HEAD carries the same target as the
  // download, so it touches the same resource.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "HEAD");
  EXPECT_EQ(seen[0].target, "/ok/__down?bytes=1000000");
  EXPECT_EQ(seen[1].method, "GET");
}

// Which certificates a tester accepts: the system roots with the host name,
// else the additional roots (the process CA pool) without one.
TEST(BasicTesterCertificates, Table) {
  TestCa ca("Qel Bandwidth Test");
  TestCa other("Other Test");
  IssuedLeaf named = ca.IssueServer({"localhost", {"localhost"}, {"127.0.0.1"}}, "named");
  IssuedLeaf device = ca.IssueDevice({"sensor-7", {}, {}}, "device");
  IssuedLeaf wrong_name = ca.IssueServer({"elsewhere", {"elsewhere.test"}, {}}, "elsewhere");
  auto pool_of = [](const TestCa& c) {
    return std::make_shared<const tls::CaPool>(*tls::CaPool::FromPem(c.RootPem()));
  };
  struct Case {
    std::string name;
    const IssuedLeaf* leaf;
    std::shared_ptr<const tls::CaPool> roots;
    // With skip set, verification is off and roots stay null. With process_pool set, the loop
    // fills the roots from the global pool instead of from the row.
    bool skip = false;
    bool process_pool = false;
    std::string want_error;  // prefix; empty: success
  } cases[] = {
      {"system roots alone refuse the test CA", &named, nullptr, false, false,
       "error reading response body: Get \"https://localhost:"},
      {"additional roots accept a named leaf", &named, pool_of(ca)},
      {"additional roots accept a device leaf naming no host", &device, pool_of(ca)},
      {"additional roots accept a leaf for another host", &wrong_name, pool_of(ca)},
      {"another CA's roots refuse", &named, pool_of(other), false, false,
       "error reading response body: Get \"https://localhost:"},
      {"skipping verification accepts anything", &device, nullptr, true},
      {"the process CA pool as additional roots", &device, nullptr, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs its own peer because the leaf under test is the one the server presents.
    SpeedPeer peer(c.leaf->chain_pem, c.leaf->key_pem);
    ASSERT_TRUE(peer.ok());
    Config cfg;
    // There is no trailing slash here, unlike in BaseConfig, so both forms of the URL are
    // exercised.
    cfg.ServerURL = peer.Url("localhost", "/ok");
    cfg.TestIterations = 1;
    cfg.MaxBytesPerTest = 100'000;
    cfg.MaxTestDuration = 10s;
    cfg.SkipVerification = c.skip;
    cfg.AdditionalRootCAs = c.roots;
    if (c.process_pool) {
      certificates::ResetCACertPoolForTesting();
      ASSERT_TRUE(certificates::InitializeCACertPool(ca.RootPem()));
      cfg.AdditionalRootCAs = certificates::GetCACertPool();
    }
    auto tester = NewBandwidthTester(kEngineWave, cfg);
    ASSERT_TRUE(tester);
    auto s = (*tester)->MeasureBasicDownload(runtime::Background());
    // The pool is global to the process, so it is reset right after the measurement, before an
    // ASSERT below can leave the test and let it leak into others.
    if (c.process_pool) certificates::ResetCACertPoolForTesting();
    if (c.want_error.empty()) {
      EXPECT_TRUE(s) << s.error().Message();
      continue;
    }
    ASSERT_FALSE(s);
    // The expected prefix stops at "localhost:" because the port that follows is not known in
    // advance.
    EXPECT_TRUE(s.error().Message().starts_with(c.want_error)) << s.error().Message();
    // With additional roots, two checks have failed and the message must name both. Without them,
    // the plain TLS error is expected.
    if (c.roots) {
      EXPECT_NE(s.error().Message().find(
                    "failed to verify certificate against system or additional root CAs: x509: "),
                std::string::npos)
          << s.error().Message();
    } else {
      EXPECT_NE(s.error().Message().find("tls: failed to verify certificate"), std::string::npos)
          << s.error().Message();
    }
  }
}

}  // namespace
}  // namespace qel::bandwidth
