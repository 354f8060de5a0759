// The certificate manager against a fake of the cloud's certificate service
// on loopback (our HTTP/2 server over TLS 1.3 with a test CA): provisioning
// with the deployment token, renewal, the service's refusals, back-off and
// the periodic check on a manual clock, damaged files, and subscribers.
#include "platform/certificates/cert_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log/log.h"
#include "foundation/runtime/manual_clock.h"
#include "foundation/url/url_escape.h"
#include "platform/certificates/ca_pool.h"
#include "platform/certificates/device_key.h"
#include "platform/certificates/pki_exchange.h"
#include "platform/deployment/deployment.h"
#include "platform/hardware/hardware.h"
#include "shared/config/instance.h"
#include "support/fake_pki.h"
#include "support/test_ca.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace qel::certificates {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::seconds;
using testing::PkiReply;

constexpr char kToken[] = "dt-7f3e secret/+&=";

// Polls `pred` every few milliseconds for up to `limit`.
template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return ::qel::testing::Eventually(pred, limit, std::chrono::milliseconds(5));
}

class CertManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetCACertPoolForTesting();
    unsetenv(deployment::kDeploymentTokenVariable);
    pki_.SetValidity(clock_.Now() - hours(1), clock_.Now() + hours(24 * 90));
  }
  void TearDown() override {
    ResetCertManagerForTesting();
    ResetCACertPoolForTesting();
    config::ResetInstanceForTesting();
    unsetenv(deployment::kDeploymentTokenVariable);
    // Nothing of the manager may stay running behind a test.
    for (const auto& e : capture_->Entries()) {
      std::string text = e.message;
      for (const auto& a : e.attrs) text += " " + log::AttrValueText(a.value);
      EXPECT_EQ(text.find("secret"), std::string::npos) << "the token reached the log: " << text;
    }
  }

  CertManagerOptions Options() {
    CertManagerOptions o;
    o.CustomCACertPEM = ca_.RootPem();
    o.Clock = clock_;
    o.ConfigDir = dir_;
    o.DeviceName = [] { return std::string("lab-mac"); };
    return o;
  }

  Expected<std::shared_ptr<CertManager>> Start(CertManagerOptions o) {
    return NewCertManager(runtime::Background(), pki_.Host(), std::move(o));
  }
  Expected<std::shared_ptr<CertManager>> Start() { return Start(Options()); }

  std::string File(const char* name) const { return dir_ + "/" + name; }
  std::string Read(const char* name) const {
    std::ifstream in(File(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void Write(const char* name, const std::string& data) const {
    std::ofstream(File(name), std::ios::binary) << data;
  }
  int Mode(const char* name) const {
    struct stat st {};
    return stat(File(name).c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
  }

  std::shared_ptr<log::CaptureHandler> capture_ = std::make_shared<log::CaptureHandler>();
  log::ScopedHandler scoped_{capture_};
  testing::TestCa ca_{"PKI Test"};
  testing::FakePki pki_{ca_};
  runtime::ManualClock clock_;
  qel::testing::TempDir tmp_{"qel-certmgr"};
  const std::string dir_ = tmp_.path();
};

TEST_F(CertManagerTest, FirstStartCreatesKeySendsTokenOnceAndWritesCertificate) {
  setenv(deployment::kDeploymentTokenVariable, kToken, 1);
  auto manager = Start();
  ASSERT_TRUE(manager) << manager.error().Message();

  EXPECT_EQ(Mode(kPrivateKeyFile), 0600);
  EXPECT_TRUE(Read(kPrivateKeyFile).starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_EQ(Mode(kCertificateFile), 0600);
  EXPECT_TRUE(Read(kCertificateFile).starts_with("-----BEGIN CERTIFICATE-----\n"));

  auto requests = pki_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/api/v1/pki/csr");
  EXPECT_EQ(r.proto, "HTTP/2.0");
  EXPECT_EQ(r.token, std::optional<std::string>(kToken));
  EXPECT_EQ(r.raw_query, "token=" + url::QueryEscape(kToken));
  EXPECT_EQ(r.accept, "application/x-gob");
  EXPECT_EQ(r.accept_encoding, "gzip");
  EXPECT_EQ(r.content_type, "");
  EXPECT_TRUE(r.csr_signature_ok);
  EXPECT_EQ(r.subject_organizations, std::vector<std::string>{"lab-mac"});
  EXPECT_EQ(r.subject_common_name, std::nullopt) << "an empty common name is left out";
  EXPECT_EQ(r.subject_entries, 1);
  EXPECT_EQ(r.csr_extensions, 0);

  Credential cred = (*manager)->GetClientCert();
  ASSERT_NE(cred, nullptr);
  EXPECT_EQ(cred->SubjectCommonName(), "sensor-1");
  EXPECT_EQ((*manager)->ClientCertSource()->Get(), cred);

  // A valid certificate in memory: the next check asks nothing.
  ASSERT_TRUE((*manager)->RefreshClientCert());
  EXPECT_EQ(pki_.Requests().size(), 1u);
  EXPECT_EQ((*manager)->GetClientCert(), cred);
}

TEST_F(CertManagerTest, RestartInstallsValidCertificateFromDiskWithoutRequest) {
  ASSERT_TRUE(Start());
  const std::string key = Read(kPrivateKeyFile);
  auto again = Start();
  ASSERT_TRUE(again);
  EXPECT_EQ(pki_.Requests().size(), 1u);
  ASSERT_NE((*again)->GetClientCert(), nullptr);
  EXPECT_EQ((*again)->GetClientCert()->SubjectCommonName(), "sensor-1");
  EXPECT_EQ(Read(kPrivateKeyFile), key);
}

TEST_F(CertManagerTest, RestartWithCertificateExpiringWithinTwoDaysRenewsWithOldNameAndNoToken) {
  setenv(deployment::kDeploymentTokenVariable, kToken, 1);
  pki_.SetValidity(clock_.Now() - hours(1), clock_.Now() + hours(47));
  ASSERT_TRUE(Start());
  const std::string key = Read(kPrivateKeyFile);
  const std::string old_cert = Read(kCertificateFile);

  pki_.SetValidity(clock_.Now() - hours(1), clock_.Now() + hours(24 * 90));
  auto again = Start();
  ASSERT_TRUE(again) << again.error().Message();
  auto requests = pki_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].token, std::nullopt) << "only a first provisioning sends the token";
  EXPECT_EQ(requests[1].raw_query, "");
  EXPECT_EQ(requests[1].subject_common_name, std::optional<std::string>("sensor-1"));
  EXPECT_EQ(requests[1].subject_organizations, std::vector<std::string>{"lab-mac"});
  EXPECT_NE(Read(kCertificateFile), old_cert);
  EXPECT_EQ(Read(kPrivateKeyFile), key) << "renewals reuse the key";
  EXPECT_EQ((*again)->GetClientCert()->SubjectCommonName(), "sensor-1");
}

TEST_F(CertManagerTest, InstanceNameJoinsTheOrganisation) {
  ASSERT_TRUE(config::SetInstance("lab2"));
  ASSERT_TRUE(Start());
  ASSERT_EQ(pki_.Requests().size(), 1u);
  EXPECT_EQ(pki_.Requests()[0].subject_organizations, std::vector<std::string>{"lab-mac-lab2"});
}

TEST_F(CertManagerTest, OrganisationDefaultsToTheDeviceName) {
  auto o = Options();
  o.DeviceName = nullptr;
  ASSERT_TRUE(Start(o));
  auto hw = hardware::New();
  ASSERT_TRUE(hw);
  auto info = hw->DeviceInfo();
  ASSERT_TRUE(info);
  const std::string want = info->Name.empty() ? "unknown" : info->Name;
  ASSERT_EQ(pki_.Requests().size(), 1u);
  EXPECT_EQ(pki_.Requests()[0].subject_organizations, std::vector<std::string>{want});
}

TEST_F(CertManagerTest, RefusalsGiveTheirErrors) {
  struct Case {
    const char* name;
    PkiReply reply;
    std::string want;
    const Error* is;
  };
  const Case cases[] = {
      {"404", {.status = 404}, "deployment token is invalid", &deployment::kDeploymentTokenInvalid},
      {"409",
       {.status = 409},
       "deployment token failed, device is already linked",
       &deployment::kDeploymentTokenAlreadyLinked},
      {"500", {.status = 500}, "failed to request cert: 500 Internal Server Error", nullptr},
      {"empty", {.body = PkiReply::Body::kEmptyCert}, "empty cert received", &kErrEmptyCert},
      {"not a stream", {.body = PkiReply::Body::kRaw, .raw = "junk"}, "", nullptr},
      {"another key's", {.body = PkiReply::Body::kForeignCert}, "", &kErrKeyMismatch},
      // A certificate is small: the rest of a huge answer is never read.
      {"far too large",
       {.body = PkiReply::Body::kRaw, .raw = std::string(3 << 20, 'x')},
       "",
       &http::kErrBodyTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pki_.PushReply(c.reply);
    auto o = Options();
    o.ErrOnInitialFailure = true;
    auto manager = Start(o);
    ASSERT_FALSE(manager);
    const std::string msg = manager.error().Message();
    EXPECT_TRUE(msg.starts_with("could not fetch initial client certificate: ")) << msg;
    if (!c.want.empty()) {
      EXPECT_EQ(msg, "could not fetch initial client certificate: " + c.want);
    }
    if (c.is) {
      EXPECT_TRUE(Is(manager.error(), *c.is));
    }
    EXPECT_FALSE(fs::exists(File(kCertificateFile))) << "nothing unusable is saved";
    EXPECT_EQ(clock_.PendingTimers(), 0u) << "no retry is scheduled";
  }
}

TEST_F(CertManagerTest, TokenRefusalEndsInitialisationWithoutRetries) {
  setenv(deployment::kDeploymentTokenVariable, kToken, 1);
  for (int status : {404, 409}) {
    pki_.PushReply({.status = status});
    auto manager = Start();  // without ErrOnInitialFailure
    ASSERT_FALSE(manager);
    EXPECT_TRUE(Is(manager.error(), status == 404 ? deployment::kDeploymentTokenInvalid
                                                  : deployment::kDeploymentTokenAlreadyLinked));
    EXPECT_EQ(clock_.PendingTimers(), 0u);
  }
  EXPECT_EQ(pki_.Requests().size(), 2u);
}

TEST_F(CertManagerTest, GzipAnswerIsDecompressed) {
  pki_.PushReply({.gzip = true});
  auto manager = Start();
  ASSERT_TRUE(manager) << manager.error().Message();
  ASSERT_NE((*manager)->GetClientCert(), nullptr);
  EXPECT_EQ((*manager)->GetClientCert()->SubjectCommonName(), "sensor-1");
}

TEST_F(CertManagerTest, BackgroundRetriesBackOffUntilSuccess) {
  for (int i = 0; i < 4; ++i) pki_.PushReply({.status = 500});
  auto manager = Start();
  ASSERT_TRUE(manager) << "a passing failure leaves the manager in place";
  EXPECT_EQ((*manager)->GetClientCert(), nullptr);
  EXPECT_TRUE((*manager)->RetryInProgress());
  // The first retry runs at once; the next ones after 2 s, 3 s, 4.5 s.
  ASSERT_TRUE(WaitUntil([&] { return clock_.PendingTimers() == 1; }));
  EXPECT_EQ(pki_.Requests().size(), 2u);
  EXPECT_EQ(clock_.NextTimerIn(), std::optional<std::chrono::nanoseconds>(seconds(2)));
  clock_.Advance(seconds(2));
  ASSERT_TRUE(WaitUntil([&] { return clock_.PendingTimers() == 1 && pki_.Requests().size() == 3; }));
  EXPECT_EQ(clock_.NextTimerIn(), std::optional<std::chrono::nanoseconds>(seconds(3)));
  clock_.Advance(seconds(3));
  ASSERT_TRUE(WaitUntil([&] { return clock_.PendingTimers() == 1 && pki_.Requests().size() == 4; }));
  EXPECT_EQ(clock_.NextTimerIn(), std::optional<std::chrono::nanoseconds>(std::chrono::milliseconds(4500)));
  clock_.Advance(std::chrono::milliseconds(4500));
  ASSERT_TRUE(WaitUntil([&] { return (*manager)->GetClientCert() != nullptr; }));
  EXPECT_TRUE(WaitUntil([&] { return !(*manager)->RetryInProgress(); }));
  EXPECT_EQ(pki_.Requests().size(), 5u);
  EXPECT_EQ(capture_->Find("error refreshing client certificate").size(), 3u);
}

TEST_F(CertManagerTest, PeriodicCheckRenewsAndStillRunsAfterATokenRefusal) {
  // The service is down at start, then refuses the token during the retries.
  pki_.PushReply({.status = 500});
  pki_.PushReply({.status = 404});
  auto o = Options();
  o.PeriodicCheck = true;
  auto manager = Start(o);
  ASSERT_TRUE(manager);
  ASSERT_TRUE(WaitUntil([&] { return !(*manager)->RetryInProgress(); }));
  EXPECT_EQ(pki_.Requests().size(), 2u);
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  EXPECT_EQ(clock_.PendingTimers(), 1u) << "only the daily check is left";

  // A day later the check runs again: down once more, so a new series
  // starts (the refusal did not leave one marked as running), and succeeds.
  // The certificate it gets ends an hour after day 4, so that the check of
  // day 2 finds it valid and renews nothing while the test reads it: the
  // day-3 renewal is then the only one, however fast the renewals run.
  pki_.PushReply({.status = 503});
  pki_.SetValidity(clock_.Now() - hours(1), clock_.Now() + hours(24 * 4 + 1));
  clock_.Advance(hours(24));
  ASSERT_TRUE(WaitUntil([&] { return (*manager)->GetClientCert() != nullptr; }));
  EXPECT_EQ(pki_.Requests().size(), 4u);
  EXPECT_EQ(capture_->Find("error renewing cert during periodic check, starting cert refresh retries")
                .size(),
            1u);

  // The certificate has 2 days left after one more day: still valid; after
  // the next it has 1, and the check renews it under its own name.
  clock_.Advance(hours(24));
  ASSERT_TRUE(WaitUntil([&] {
    return !capture_->Find("periodic check: refreshing client certificate").empty() &&
           capture_->Find("periodic check: refreshing client certificate").size() == 2;
  }));
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  Credential before = (*manager)->GetClientCert();
  clock_.Advance(hours(24));
  ASSERT_TRUE(WaitUntil([&] { return (*manager)->GetClientCert() != before; }));
  auto requests = pki_.Requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[4].subject_common_name, std::optional<std::string>("sensor-1"));
  EXPECT_EQ(requests[4].token, std::nullopt);
}

TEST_F(CertManagerTest, CertificateOfAnotherKeyIsTreatedAsAbsent) {
  setenv(deployment::kDeploymentTokenVariable, kToken, 1);
  auto key = GetPrivateKey(dir_);
  ASSERT_TRUE(key);
  testing::LeafSpec spec;
  spec.common_name = "sensor-old";
  spec.not_before = clock_.Now() - hours(1);
  spec.not_after = clock_.Now() + hours(24 * 30);
  Write(kCertificateFile, ca_.IssueClient(spec, "other").chain_pem);

  auto manager = Start();
  ASSERT_TRUE(manager) << manager.error().Message();
  auto requests = pki_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].subject_common_name, std::nullopt);
  EXPECT_EQ(requests[0].token, std::optional<std::string>(kToken));
  EXPECT_EQ(Read(kPrivateKeyFile), key->pem) << "the key is kept";
  EXPECT_TRUE(CertificateMatchesKey(Read(kCertificateFile), *key));
}

TEST_F(CertManagerTest, DamagedCertificateFilesAreRenewedKeepingTheKey) {
  setenv(deployment::kDeploymentTokenVariable, kToken, 1);
  auto key = GetPrivateKey(dir_);
  ASSERT_TRUE(key);
  testing::LeafSpec spec;
  const std::string foreign = ca_.IssueClient(spec, "x").chain_pem;
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"truncated", foreign.substr(0, 200)},  // inside the leaf block
      {"a key", key->pem},
      {"garbage", "garbage\n"},
  };
  size_t seen = 0;
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    Write(kCertificateFile, content);
    auto manager = Start();
    ASSERT_TRUE(manager) << manager.error().Message();
    ASSERT_NE((*manager)->GetClientCert(), nullptr);
    auto requests = pki_.Requests();
    ASSERT_EQ(requests.size(), ++seen);
    EXPECT_EQ(requests.back().token, std::nullopt) << "a file existed: not a first provisioning";
    EXPECT_EQ(requests.back().subject_common_name, std::nullopt);
    EXPECT_EQ(Read(kPrivateKeyFile), key->pem);
    EXPECT_TRUE(CertificateMatchesKey(Read(kCertificateFile), *key));
  }
}

TEST_F(CertManagerTest, DamagedKeyFileFailsWithoutRequestOrLoss) {
  Write(kPrivateKeyFile, "-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMG\n");
  auto manager = Start();
  ASSERT_FALSE(manager);
  EXPECT_EQ(manager.error().Message(),
            "failed to get private key: failed to decode PEM block containing private key");
  EXPECT_EQ(Read(kPrivateKeyFile), "-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMG\n");
  EXPECT_TRUE(pki_.Requests().empty());
}

TEST_F(CertManagerTest, CustomCaWithoutCertificateFails) {
  auto o = Options();
  o.CustomCACertPEM = "-----BEGIN NOTHING-----\nAAAA\n-----END NOTHING-----\n";
  auto manager = Start(o);
  ASSERT_FALSE(manager);
  EXPECT_EQ(manager.error().Message(), "failed to initialize certificate pool: failed to append certs");
  EXPECT_FALSE(fs::exists(File(kPrivateKeyFile)));
}

TEST_F(CertManagerTest, ServerOutsideThePoolIsRefused) {
  auto o = Options();
  o.CustomCACertPEM = testing::TestCa("Stranger").RootPem();
  o.ErrOnInitialFailure = true;
  auto manager = Start(o);
  ASSERT_FALSE(manager);
  EXPECT_NE(manager.error().Message().find("tls:"), std::string::npos)
      << manager.error().Message();
  EXPECT_TRUE(pki_.Requests().empty());
}

TEST_F(CertManagerTest, TokenNeverInErrorsOrLogs) {
  setenv(deployment::kDeploymentTokenVariable, kToken, 1);
  auto o = Options();
  o.ErrOnInitialFailure = true;
  // Nothing listens on port 1.
  auto manager = NewCertManager(runtime::Background(), "127.0.0.1:1", o);
  ASSERT_FALSE(manager);
  const std::string msg = manager.error().Message();
  EXPECT_EQ(msg.find("secret"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("token="), std::string::npos) << msg;
  EXPECT_NE(msg.find("\"https://127.0.0.1:1/api/v1/pki/csr\""), std::string::npos) << msg;
  EXPECT_FALSE(capture_->Find("failed to request new cert from qel cloud").empty());
  // TearDown checks every log line.
}

TEST_F(CertManagerTest, RequestIsLimitedInTime) {
  setenv(deployment::kDeploymentTokenVariable, kToken, 1);
  pki_.PushReply({.hang = true});
  auto o = Options();
  o.ErrOnInitialFailure = true;
  o.RequestTimeout = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  auto manager = Start(o);
  ASSERT_FALSE(manager);
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
  EXPECT_TRUE(Is(manager.error(), runtime::kDeadlineExceeded)) << manager.error().Message();
  EXPECT_EQ(manager.error().Message().find("secret"), std::string::npos);
}

TEST_F(CertManagerTest, SubscribersSeeOnlyTheNewestCredential) {
  // Every certificate expires within the day, so each check renews it.
  pki_.SetValidity(clock_.Now() - hours(1), clock_.Now() + hours(20));
  auto started = Start();
  ASSERT_TRUE(started);
  std::shared_ptr<CertManager> manager = *started;
  Credential first = manager->GetClientCert();
  ASSERT_NE(first, nullptr);

  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  auto [ch, unsubscribe] = manager->SubscribeClientCertUpdates(ctx);
  EXPECT_EQ(ch.Len(), 1u) << "the current credential at once";

  std::mutex mu;
  std::vector<Credential> heard;
  auto stop_listening = manager->RegisterCertUpdateListener(
      runtime::Background(), [&](Credential c) {
        std::lock_guard lock(mu);
        heard.push_back(std::move(c));
      });

  ASSERT_TRUE(manager->RefreshClientCert());
  ASSERT_TRUE(manager->RefreshClientCert());
  Credential newest = manager->GetClientCert();
  EXPECT_NE(newest, first);
  EXPECT_EQ(ch.Len(), 1u);
  EXPECT_EQ(ch.TryReceive(), std::optional<Credential>(newest)) << "the slow reader finds the newest";
  EXPECT_EQ(ch.TryReceive(), std::nullopt);

  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    return !heard.empty() && heard.back() == newest;
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(heard.front(), first) << "the listener starts with the current credential";
  }

  // The context's end unsubscribes: the channel is closed; again is a no-op.
  cancel();
  EXPECT_EQ(ch.Receive(), std::nullopt);
  unsubscribe();
  stop_listening();
  manager->Stop();
}

TEST_F(CertManagerTest, ProcessManagerIsInitialisedOnce) {
  EXPECT_EQ(GetCertManager(), nullptr);
  ASSERT_TRUE(InitializeCertManager(runtime::Background(), pki_.Host(), Options()));
  ASSERT_NE(GetCertManager(), nullptr);
  auto again = InitializeCertManager(runtime::Background(), pki_.Host(), Options());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "certificate manager has already been initialized");
  EXPECT_EQ(pki_.Requests().size(), 1u);
}

TEST_F(CertManagerTest, InvalidHostIsRefused) {
  auto manager = NewCertManager(runtime::Background(), "bad host", Options());
  ASSERT_FALSE(manager);
  EXPECT_TRUE(manager.error().Message().starts_with("invalid cert URL: ")) << manager.error().Message();
}

}  // namespace
}  // namespace qel::certificates
