// The cloud client fed by a real certificate manager: the certificates come
// from the fake certificate service, the fake cloud and the broker accept
// them as client certificates, and each renewal reaches the client through
// the manager's update listener.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/qelcloud/qel_cloud.h"
#include "foundation/log/log.h"
#include "foundation/runtime/manual_clock.h"
#include "platform/certificates/ca_pool.h"
#include "platform/certificates/cert_manager.h"
#include "platform/deployment/deployment.h"
#include "support/fake_broker.h"
#include "support/fake_cloud.h"
#include "support/fake_pki.h"
#include "support/test_ca.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace qel::qelcloud {
namespace {

using std::chrono::hours;
using testing::FakeCloud;

template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return ::qel::testing::Eventually(pred, limit, std::chrono::milliseconds(5));
}

class QelCloudRenewalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    certificates::ResetCACertPoolForTesting();
    unsetenv(deployment::kDeploymentTokenVariable);
    // TLS peers check validity on the real clock; the manager's clock starts
    // at the same moment.
    pki_.SetValidity(std::chrono::system_clock::now() - hours(1),
                     std::chrono::system_clock::now() + hours(24 * 90));
  }
  void TearDown() override {
    cloud_.reset();
    if (manager_) manager_->Stop();
    certificates::ResetCACertPoolForTesting();
  }

  void StartManager() {
    certificates::CertManagerOptions o;
    o.CustomCACertPEM = ca_.RootPem();
    o.Clock = clock_;
    o.ConfigDir = dir_;
    o.DeviceName = [] { return std::string("lab-mac"); };
    auto manager = certificates::NewCertManager(runtime::Background(), pki_.Host(), std::move(o));
    ASSERT_TRUE(manager) << manager.error().Message();
    manager_ = *manager;
  }

  void StartCloud(const std::string& host, const std::string& mqtt_host = "",
                  std::vector<int> mqtt_ports = {}) {
    QelCloudOptions options;
    options.host = host;
    options.mqtt_host = mqtt_host;
    options.mqtt_ports = std::move(mqtt_ports);
    options.cert_manager = manager_;
    options.roots = *tls::CaPool::FromPem(ca_.RootPem());
    auto cloud = QelCloud::New(std::move(options));
    ASSERT_TRUE(cloud) << cloud.error().Message();
    cloud_ = std::move(*cloud);
  }

  std::shared_ptr<log::CaptureHandler> logs_ = std::make_shared<log::CaptureHandler>();
  log::ScopedHandler scoped_{logs_};
  testing::TestCa ca_{"Renewal"};
  testing::FakePki pki_{ca_};
  runtime::ManualClock clock_{std::chrono::system_clock::now()};
  qel::testing::TempDir tmp_{"qel-cloud-renewal"};
  const std::string dir_ = tmp_.path();
  // Times the status callback saw "online"; kept here so that they outlive
  // the client whose callback writes them.
  bool wait_online(int n) {
    std::unique_lock lock(status_mu_);
    return status_cv_.wait_for(lock, std::chrono::seconds(20), [&] { return online_ >= n; });
  }
  std::mutex status_mu_;
  std::condition_variable status_cv_;
  int online_ = 0;

  std::shared_ptr<certificates::CertManager> manager_;
  std::unique_ptr<QelCloud> cloud_;
};

TEST_F(QelCloudRenewalTest, RenewalToANewNameChangesTheIdAndReconnectsUnderIt) {
  // The broker takes client certificates of the certificate service too.
  std::ofstream(ca_.RootPath(), std::ios::app) << pki_.IssuerPem();
  testing::FakeBroker broker(ca_);
  ASSERT_TRUE(broker.Start()) << broker.Log();
  testing::CloudClient cloud_side(ca_, broker.Ports()[0]);
  ASSERT_TRUE(cloud_side.Connect("+/summary"));
  FakeCloud fake(ca_, {.extra_client_roots_pem = pki_.IssuerPem()});
  fake.Route("POST", "/logs", {});

  // The first certificate is within two days of its end: the next check renews it.
  pki_.SetValidity(std::chrono::system_clock::now() - hours(1),
                   std::chrono::system_clock::now() + hours(47));
  StartManager();
  ASSERT_EQ(manager_->GetClientCert()->SubjectCommonName(), "sensor-1");

  StartCloud(fake.Host(), "127.0.0.1", broker.Ports());
  // Initialised at once from the manager's certificate...
  EXPECT_EQ(cloud_->GetClientQelID(), "sensor-1");
  cloud_->SetStatusChangeCallback([this](const QelCloudStatus& st) {
    std::lock_guard lock(status_mu_);
    if (st == "online") ++online_;
    status_cv_.notify_all();
  });
  // ...so the listener's first delivery of that same certificate does nothing.
  ASSERT_TRUE(WaitUntil([&] {
    return !logs_->Find("client certificate unchanged, skipping re-initialization").empty();
  }));
  ASSERT_TRUE(wait_online(1)) << broker.Log();
  ASSERT_TRUE(cloud_->SubmitSummary("s1").has_value());
  auto m = cloud_side.Next();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->topic, "sensor-1/summary");
  ASSERT_TRUE(cloud_->SubmitLogs("a").has_value());

  // The cloud hands out a new identity on renewal.
  pki_.SetValidity(std::chrono::system_clock::now() - hours(1),
                   std::chrono::system_clock::now() + hours(24 * 90));
  pki_.PushReply({.common_name = "sensor-7"});
  ASSERT_TRUE(manager_->RefreshClientCert());
  ASSERT_TRUE(WaitUntil([&] { return cloud_->GetClientQelID() == "sensor-7"; }));
  ASSERT_TRUE(wait_online(2)) << broker.Log();
  ASSERT_TRUE(cloud_->SubmitSummary("s7").has_value());
  m = cloud_side.Next();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->topic, "sensor-7/summary");
  EXPECT_EQ(m->payload, "s7");
  EXPECT_NE(broker.Log().find("as sensor-7"), std::string::npos) << broker.Log();
  ASSERT_TRUE(cloud_->SubmitLogs("b").has_value());
  auto seen = fake.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].peer_common_name, "sensor-1");
  EXPECT_EQ(seen[1].peer_common_name, "sensor-7");

  // A check that finds the certificate still good delivers nothing, and the
  // same certificate given again changes nothing: one identity per certificate.
  ASSERT_TRUE(manager_->RefreshClientCert());
  ASSERT_TRUE(cloud_->Initialize(manager_->GetClientCert()).has_value());
  EXPECT_EQ(pki_.Requests().size(), 2u);
  EXPECT_EQ(logs_->Find("Qel ID").size(), 2u);
  {
    std::lock_guard lock(status_mu_);
    EXPECT_EQ(online_, 2);
  }
  // Stopping publishes the muted state: while the broker is still there.
  cloud_.reset();
}

// Until the manager holds a certificate nothing reaches the cloud; the
// certificate the manager's retry then gets is taken through the listener.
TEST_F(QelCloudRenewalTest, WithoutCertificateNothingIsSentUntilTheManagerHasOne) {
  FakeCloud fake(ca_, {.extra_client_roots_pem = pki_.IssuerPem()});
  fake.Route("POST", "/logs", {});
  // The first request and the retry that follows at once fail; the next
  // retry waits 2 s on the manual clock.
  pki_.PushReply({.status = 500});
  pki_.PushReply({.status = 500});
  StartManager();
  ASSERT_TRUE(
      WaitUntil([&] { return clock_.PendingTimers() == 1 && pki_.Requests().size() == 2; }));
  ASSERT_EQ(manager_->GetClientCert(), nullptr);
  StartCloud(fake.Host());
  EXPECT_EQ(cloud_->GetClientQelID(), "");
  EXPECT_FALSE(cloud_->HasValidClientCert());
  auto st = cloud_->SubmitLogs("x");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().SameAs(kErrNoClientCert));
  EXPECT_EQ(st.error().Message(), "no client certificate found, cannot communicate with qel cloud");
  EXPECT_TRUE(fake.Requests().empty());

  // The manager's retry after 2 s gets a certificate.
  clock_.Advance(std::chrono::seconds(2));
  ASSERT_TRUE(WaitUntil([&] { return cloud_->GetClientQelID() == "sensor-1"; }));
  ASSERT_TRUE(cloud_->SubmitLogs("y").has_value());
  auto seen = fake.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].peer_common_name, "sensor-1");
}

// A stopped client takes no more certificates.
TEST_F(QelCloudRenewalTest, AfterStopRenewalsAreNotTaken) {
  pki_.SetValidity(std::chrono::system_clock::now() - hours(1),
                   std::chrono::system_clock::now() + hours(47));
  StartManager();
  StartCloud("127.0.0.1:1");
  ASSERT_EQ(cloud_->GetClientQelID(), "sensor-1");
  cloud_->Stop();

  std::mutex mu;
  std::condition_variable cv;
  std::string seen;
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  auto unsubscribe = manager_->RegisterCertUpdateListener(ctx, [&](certificates::Credential c) {
    std::lock_guard lock(mu);
    seen = c->SubjectCommonName();
    cv.notify_all();
  });
  pki_.PushReply({.common_name = "sensor-9"});
  ASSERT_TRUE(manager_->RefreshClientCert());
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen == "sensor-9"; }));
  }
  // The manager has delivered to its listeners; a listener of the client
  // left behind would have run by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(cloud_->GetClientQelID(), "sensor-1");
  unsubscribe();
  cancel();
}

TEST_F(QelCloudRenewalTest, CloudSpeakingOnlyHttp1IsRefused) {
  FakeCloud fake(ca_, {.http1 = true, .http2 = false, .extra_client_roots_pem = pki_.IssuerPem()});
  fake.Route("POST", "/logs", {});
  StartManager();
  StartCloud(fake.Host());
  ASSERT_EQ(cloud_->GetClientQelID(), "sensor-1");
  auto st = cloud_->SubmitLogs("x");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), http::kErrNotHttp2)) << st.error().Message();
  EXPECT_TRUE(fake.Requests().empty());
}

}  // namespace
}  // namespace qel::qelcloud
