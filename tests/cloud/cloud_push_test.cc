// The cloud client as the target of the "cloud" pusher: a batch reaches the
// cloud's dataset route as the pusher made it, a refused one stays in the
// spool, and the no-op client takes every batch as delivered.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "cloud/qelcloud/noop_client.h"
#include "cloud/qelcloud/qel_cloud.h"
#include "foundation/log/log.h"
#include "foundation/runtime/manual_clock.h"
#include "net/tls/certificate.h"
#include "records/datasets/push/data_pusher.h"
#include "records/datasets/push/http_push_target.h"
#include "support/datasets/sample_record.h"
#include "support/eventually.h"
#include "support/fake_cloud.h"
#include "support/test_ca.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace qel::qelcloud {
namespace {

using qel::testing::ReadFile;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each call builds a new record, so no test shares one with another. The fields are set while the
// record is still mutable; after that it goes out inside a const batch.
datasets::BatchPtr OneRecordBatch() {
  auto r = std::make_shared<datasets::testing::SampleRecord>();
  r->Dims = datasets::testing::FullDimensions();
  r->LatencyCount = 7;
  r->Meta.IntervalMs = 1000;
  r->Meta.Dataset = "sample";
  r->Meta.DatasetKey = "sample_1s";
  return std::make_shared<const datasets::RecordBatch>(std::vector<datasets::RecordPtr>{r});
}

class CloudPushTest : public ::testing::Test {
 protected:

  // The two tests that use this pusher never call Start. They call flushWithCtx themselves, so the
  // test decides when a batch is sent and sees the result of that send directly.
  std::shared_ptr<datasets::DataPusher> Pusher(std::shared_ptr<datasets::PushTarget> target) {
    return datasets::NewDataPusher(std::move(target), {}, 4 << 20, 60s, true, -1ns, "jsonl",
                                   {datasets::WithDiskSpool(Spool())});
  }
  std::string Spool() const { return dir_ + "/cloud.spool"; }

  testing::TestCa ca_;
  qel::testing::TempDir tmp_{"qel-cloud-push"};
  // Members are initialised in the order they are declared, so this has to stay below tmp_, whose
  // path it copies.
  const std::string dir_ = tmp_.path();
};

TEST_F(CloudPushTest, BatchGoesToTheDatasetRouteAndARefusalIsKept) {
  testing::FakeCloud fake(ca_);
  QelCloudOptions options;
  options.host = fake.Host();
  options.roots = *tls::CaPool::FromPem(ca_.RootPem());
  // Shared because the same object plays two parts: the test initialises it as a client, and the
  // pusher holds it as its target.
  std::shared_ptr<QelCloud> cloud = std::move(*QelCloud::New(std::move(options)));
  testing::LeafSpec spec;
  spec.common_name = "sensor-1";
  auto leaf = ca_.IssueClient(spec, "sensor-1");
  // The client certificate comes from the same test CA that the fake is built on and whose root
  // went into the options. It has to be in place before the first flush.
  ASSERT_TRUE(cloud->Initialize(*tls::Certificate::FromPem(leaf.chain_pem, leaf.key_pem)));

  auto pusher = Pusher(cloud);
  ASSERT_TRUE(pusher->Push(OneRecordBatch()));
  fake.Route("POST", "/api/v1/reporting/datasets", {.status = 500});
  auto st = pusher->flushWithCtx(runtime::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "failed to submit datasets: 500 Internal Server Error");
  ASSERT_TRUE(fs::exists(Spool()));
  // Read now, because the successful flush below removes the file. These bytes are later searched
  // for in the second request.
  const std::string kept = ReadFile(Spool());

  // Nothing is pushed between the two flushes, so the second request can only carry the batch that
  // was refused.
  fake.Route("POST", "/api/v1/reporting/datasets", {.status = 200});
  ASSERT_TRUE(pusher->flushWithCtx(runtime::Background()));
  EXPECT_FALSE(fs::exists(Spool()));
  auto seen = fake.Requests();
  // One request for each flush: the refused one is not repeated within its own flush. It is an
  // ASSERT because seen[1] is read next.
  ASSERT_EQ(seen.size(), 2u);
  // The payload (a chain of gzip members) goes out as the pusher made it,
  // the kept batch among its members.
  EXPECT_NE(seen[1].body.find(kept), std::string::npos);
  // The two bytes that open every gzip member.
  EXPECT_EQ(seen[1].body.substr(0, 2), "\x1f\x8b");
  EXPECT_EQ(seen[1].Header("content-type"), "application/x-ndjson");
  EXPECT_EQ(seen[1].Header("content-encoding"), "gzip");
}

// A push URL may carry a password and a token; the pusher's failure log
// shows neither.
TEST_F(CloudPushTest, PushFailureLogShowsNoSecretOfTheUrl) {
  auto logs = std::make_shared<log::CaptureHandler>();
  log::ScopedHandler scoped(logs);
  // A bound socket that does not listen: connections to it are refused.
  int closed = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, so bind picks a free one and getsockname reads it
  // back. The socket stays open until the pusher has stopped, so nobody else can take the port
  // meanwhile.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(closed, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string host = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  runtime::ManualClock clock;
  auto target = datasets::NewHTTPPushTarget("http://user:s3cr3t@" + host + "/ingest?token=abc",
                                            nullptr);
  ASSERT_TRUE(target.has_value());
  auto pusher = datasets::NewDataPusher(*target, {}, 4 << 20, 2s, true, -1ns, "json",
                                        {datasets::WithClock(clock)});
  ASSERT_TRUE(pusher->Push(OneRecordBatch()));
  pusher->Start(runtime::Background());
  // The pusher's timer has to be registered before the clock moves; an earlier Advance would pass
  // with nothing to fire.
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  // Advances by what the timer really waits for, so the test does not depend on how the pusher
  // works out its delay from the 2s.
  clock.Advance(*clock.NextTimerIn());
  EXPECT_TRUE(testing::Eventually([&] { return !logs->Find("failed to push data").empty(); }));
  pusher->Stop();
  ::close(closed);
  auto failed = logs->Find("failed to push data");
  ASSERT_FALSE(failed.empty());
  const std::string text = failed[0].AttrText("error");
  EXPECT_TRUE(text.starts_with("Post \"http://" + host + "/ingest\": ")) << text;
  // Looks through every captured entry and attribute, not just the failure's "error", since the
  // URL could also slip out through another field.
  for (const auto& entry : logs->Entries()) {
    for (const auto& attr : entry.attrs) {
      const std::string value = entry.AttrText(attr.key);
      EXPECT_EQ(value.find("s3cr3t"), std::string::npos) << entry.message << ": " << value;
      EXPECT_EQ(value.find("token=abc"), std::string::npos) << entry.message << ": " << value;
    }
  }
}

// The two checks complement each other: no spool file means nothing was kept as refused, and an
// empty queue means the batch is not still waiting.
TEST_F(CloudPushTest, NoOpTargetCountsEveryBatchAsDelivered) {
  auto pusher = Pusher(std::make_shared<NoOpClient>());
  ASSERT_TRUE(pusher->Push(OneRecordBatch()));
  ASSERT_TRUE(pusher->flushWithCtx(runtime::Background()));
  EXPECT_FALSE(fs::exists(Spool()));
  EXPECT_EQ(pusher->Queue().CompressedSize(), 0);
}

}  // namespace
}  // namespace qel::qelcloud
