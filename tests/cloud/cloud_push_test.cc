// The cloud client as the target of the "cloud" pusher: a batch reaches the
// cloud's dataset route as the pusher made it, a refused one stays in the
// spool, and the no-op client takes every batch as delivered.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "cloud/qelcloud/noop_client.h"
#include "cloud/qelcloud/qel_cloud.h"
#include "net/tls/certificate.h"
#include "records/datasets/push/data_pusher.h"
#include "support/datasets/sample_record.h"
#include "support/fake_cloud.h"
#include "support/test_ca.h"

namespace qel::qelcloud {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

datasets::BatchPtr OneRecordBatch() {
  auto r = std::make_shared<datasets::testing::SampleRecord>();
  r->Dims = datasets::testing::FullDimensions();
  r->LatencyCount = 7;
  r->Meta.IntervalMs = 1000;
  r->Meta.Dataset = "sample";
  r->Meta.DatasetKey = "sample_1s";
  return std::make_shared<const datasets::RecordBatch>(std::vector<datasets::RecordPtr>{r});
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class CloudPushTest : public ::testing::Test {
 protected:
  CloudPushTest() {
    char tmpl[] = "/tmp/qel-cloud-push-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  ~CloudPushTest() override { fs::remove_all(dir_); }

  std::shared_ptr<datasets::DataPusher> Pusher(std::shared_ptr<datasets::PushTarget> target) {
    return datasets::NewDataPusher(std::move(target), {}, 4 << 20, 60s, true, -1ns, "jsonl",
                                   {datasets::WithDiskSpool(Spool())});
  }
  std::string Spool() const { return dir_ + "/cloud.spool"; }

  testing::TestCa ca_;
  std::string dir_;
};

TEST_F(CloudPushTest, BatchGoesToTheDatasetRouteAndARefusalIsKept) {
  testing::FakeCloud fake(ca_);
  QelCloudOptions options;
  options.host = fake.Host();
  options.roots = *tls::CaPool::FromPem(ca_.RootPem());
  std::shared_ptr<QelCloud> cloud = std::move(*QelCloud::New(std::move(options)));
  testing::LeafSpec spec;
  spec.common_name = "sensor-1";
  auto leaf = ca_.IssueClient(spec, "sensor-1");
  ASSERT_TRUE(cloud->Initialize(*tls::Certificate::FromPem(leaf.chain_pem, leaf.key_pem)));

  auto pusher = Pusher(cloud);
  ASSERT_TRUE(pusher->Push(OneRecordBatch()));
  fake.Route("POST", "/api/v1/reporting/datasets", {.status = 500});
  auto st = pusher->flushWithCtx(runtime::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "failed to submit datasets: 500 Internal Server Error");
  ASSERT_TRUE(fs::exists(Spool()));
  const std::string kept = ReadFile(Spool());

  fake.Route("POST", "/api/v1/reporting/datasets", {.status = 200});
  ASSERT_TRUE(pusher->flushWithCtx(runtime::Background()));
  EXPECT_FALSE(fs::exists(Spool()));
  auto seen = fake.Requests();
  ASSERT_EQ(seen.size(), 2u);
  // The payload (a chain of gzip members) goes out as the pusher made it,
  // the kept batch among its members.
  EXPECT_NE(seen[1].body.find(kept), std::string::npos);
  EXPECT_EQ(seen[1].body.substr(0, 2), "\x1f\x8b");
  EXPECT_EQ(seen[1].Header("content-type"), "application/x-ndjson");
  EXPECT_EQ(seen[1].Header("content-encoding"), "gzip");
}

TEST_F(CloudPushTest, NoOpTargetCountsEveryBatchAsDelivered) {
  auto pusher = Pusher(std::make_shared<NoOpClient>());
  ASSERT_TRUE(pusher->Push(OneRecordBatch()));
  ASSERT_TRUE(pusher->flushWithCtx(runtime::Background()));
  EXPECT_FALSE(fs::exists(Spool()));
  EXPECT_EQ(pusher->Queue().CompressedSize(), 0);
}

}  // namespace
}  // namespace qel::qelcloud
