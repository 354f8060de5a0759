/*
 * Keeps a certificate for the device's key current and publishes it. A check looks at the
 * credential in memory, else at the file on disk, and asks the cloud for a new one when what it
 * found is not valid; the result goes into one shared slot and into each subscriber's channel. One
 * mutex serialises checks, another publication. A failed first or periodic check hands over to a
 * back-off series in the manager's task group. Tasks share ownership of the state, while the
 * manager owns the group and must join it before destroying it.
 */
#include "platform/certificates/cert_manager.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "foundation/async/backoff.h"
#include "foundation/async/task_group.h"
#include "foundation/log/log.h"
#include "foundation/text/format.h"
#include "foundation/url/url_parse.h"
#include "foundation/version/version.h"
#include "platform/certificates/ca_pool.h"
#include "platform/certificates/device_key.h"
#include "platform/certificates/pki_exchange.h"
#include "platform/deployment/deployment.h"
#include "platform/hardware/hardware.h"
#include "shared/config/directories.h"
#include "shared/config/file_error.h"
#include "shared/config/instance.h"

namespace qel::certificates {

const Error kErrAlreadyInitialized("certificate manager has already been initialized");

namespace {

constexpr std::chrono::hours kCheckPeriod{24};

// The answers that no retry can change: the cloud refused the deployment
// token.
const std::vector<Error>& StopErrors() {
  // Built at the first call, so the deployment errors are not copied before they are initialised,
  // and never destroyed, so a late retry can still read it.
  static const auto* list = new std::vector<Error>{deployment::kDeploymentTokenInvalid,
                                                   deployment::kDeploymentTokenAlreadyLinked};
  return *list;
}

std::string DefaultDeviceName() {
  if (auto hw = hardware::New()) {
    if (auto info = hw->DeviceInfo(); info && !info->Name.empty()) return info->Name;
  }
  // Zeroed and with one byte held back, so the name is terminated even when gethostname cuts it at
  // 255 bytes.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') return host;
  return "";
}

}  // namespace

// The state behind a manager. Tasks and retry callbacks hold it by shared_ptr, unsubscribe
// operations only weakly. Lock order is `mu`, then `subscriber_mu`, because a check publishes
// while it holds `mu`.
struct CertManager::Impl : std::enable_shared_from_this<Impl> {
  struct Subscriber {
    runtime::Chan<Credential> ch{1};
    std::mutex mu;  // guards on_done and unsubscribed
    bool unsubscribed = false;
    // The watch on the subscriber's context, dropped at unsubscribe so that
    // a long-lived context does not collect them.
    runtime::CallbackRegistration on_done;
  };

  CertManagerOptions options;
  runtime::Context retry_ctx;  // the caller's context, also ended by Stop
  // The manager's group, where retries run; set once the manager exists,
  // which outlives every call that starts retries.
  async::TaskGroup* tasks = nullptr;
  runtime::CancelFunc cancel_retries;
  std::string cert_url;
  std::shared_ptr<http::Client> client;
  std::string dir;
  DeviceKey key;

  std::mutex mu;  // held for the whole of each check
  // Handed out by ClientCertSource, so this object stays the same for the manager's life and only
  // its content is swapped.
  std::shared_ptr<tls::CertificateSource> client_cert = std::make_shared<tls::CertificateSource>();
  std::atomic<bool> retry_in_progress{false};

  std::mutex subscriber_mu;  // guards subscribers
  std::vector<std::shared_ptr<Subscriber>> subscribers;

  std::string DeviceName() const {
    // A callback that returns "" falls through to the host name as well. Host "box" with instance
    // "blue" gives "box-blue"; with no name at all the result is "unknown-blue".
    std::string name = options.DeviceName ? options.DeviceName() : DefaultDeviceName();
    if (name.empty()) {
      char host[256] = {};
      name = gethostname(host, sizeof host - 1) == 0 && host[0] != '\0' ? host : "unknown";
    }
    if (std::string instance = config::GetInstanceName(); !instance.empty()) {
      name += "-" + instance;
    }
    return name;
  }

  // The credential for `pem` and the device key; kErrKeyMismatch when the
  // certificate is not this key's.
  Expected<Credential> CreateCertificate(const std::string& pem) const {
    // A false answer covers two cases, told apart here: text that does not parse keeps the
    // parser's error, and a readable certificate is reported as a mismatch.
    if (!CertificateMatchesKey(pem, key)) {
      if (!encode::BytesToCert(pem)) return Unexpected(encode::BytesToCert(pem).error());
      return Unexpected(kErrKeyMismatch);
    }
    return tls::Certificate::FromPem(pem, key.pem);
  }

  // Offers `cred` to `ch` so that it ends up holding the newest credential.
  static void OfferLatest(const runtime::Chan<Credential>& ch, const Credential& cred) {
    // If the channel still holds A when B arrives, A is taken out and B put in. If a reader takes
    // A first, TryReceive finds nothing and the second send still has room. Callers hold
    // `subscriber_mu`: with two senders at once, another could fill the place in between and this
    // credential would be lost.
    if (ch.TrySend(cred)) return;
    ch.TryReceive();
    ch.TrySend(cred);
  }

  void UpdateClientCert(const Credential& cred) {
    // Swapped under the subscribers' lock too, so that a new subscriber sees
    // either this credential in the slot or this publication, never both.
    std::lock_guard lock(subscriber_mu);
    client_cert->Set(cred);
    // These sends do not wait, so a stalled reader cannot hold up the check.
    for (const auto& sub : subscribers) OfferLatest(sub->ch, cred);
  }

  Status Refresh() {
    // Held through the network request too, so a second caller waits and then finds the new
    // certificate in memory if the first one succeeded.
    std::lock_guard lock(mu);
    log::Debug("checking client certificate");
    std::string pem;
    bool from_memory = false;
    bool first_provisioning = false;
    const std::string cert_path = config::JoinPath({dir, kCertificateFile});
    // While a credential is in memory the file is not read, so a change on disk goes unnoticed
    // until a new manager starts.
    if (Credential current = client_cert->Get()) {
      log::Debug("found existing client certificate in memory");
      pem = current->ChainPem();
      from_memory = true;
    } else if (auto contents = config::ReadFile(cert_path);
               contents || !config::IsNotExist(contents.error())) {
      log::Debug("loading client certificate from disk");
      if (contents) {
        pem = std::move(*contents);
      } else {
        log::Warn("error loading local cert from disk", {{"error", contents.error()}});
      }
    } else {
      first_provisioning = true;
    }

    if (!pem.empty()) {
      // A certificate of another key can never be installed; asking for one
      // for the key we hold is the way out (as if there were none).
      if (!from_memory && encode::BytesToCert(pem) && !CertificateMatchesKey(pem, key)) {
        log::Warn("client certificate on disk does not match the private key, requesting a new one");
        // Cleared so that the other key's certificate does not lend its common name to the
        // request.
        pem.clear();
        first_provisioning = true;
      } else {
        std::string_view status = CheckCertExpirationStatus(pem, options.Clock.Now());
        if (status == kCertStatusValid) {
          // Subscribers were given this credential when it was installed, so nothing is published
          // again.
          if (from_memory) return Ok();
          auto cred = CreateCertificate(pem);
          if (!cred) return Unexpected(cred.error());
          UpdateClientCert(*cred);
          return Ok();
        }
        // An expiring credential in memory stays in the slot until its successor is ready, so a
        // failed renewal does not take it away from clients.
        log::Warn("client certificate is invalid or expiring soon", {{"status", status}});
      }
    }

    log::Info("Refreshing client certificate from qel cloud");
    // The deployment token goes out only when there was no certificate file or it belonged to
    // another key. A renewal passes an empty token and carries over the current certificate's
    // common name.
    std::string token = first_provisioning ? deployment::DeploymentToken() : "";
    auto csr = GenerateCSR(key, DeviceName(), CommonNameFromCertPEM(pem));
    if (!csr) return Unexpected(csr.error());
    auto fetched = RequestCertificate(*client, cert_url, token, *csr, options.RequestTimeout);
    if (!fetched) return Unexpected(fetched.error());
    // Checked before it is saved, so that an unusable answer never replaces
    // a certificate that can still be renewed.
    auto cred = CreateCertificate(*fetched);
    if (!cred) return Unexpected(cred.error());
    // Saved before it is published: a failed write fails the check with slot and subscribers
    // unchanged, and the next check requests again.
    if (auto st = config::SaveFileToDir(dir, kCertificateFile, *fetched, 0600); !st) {
      return Unexpected(st.error());
    }
    UpdateClientCert(*cred);
    return Ok();
  }

  void RefreshInBackground() {
    // exchange returns the old value, so of two callers at the same moment exactly one sees false
    // and starts a series.
    if (retry_in_progress.exchange(true)) {
      log::Info("cert refresh retry already in progress, skipping new retry");
      return;
    }
    // The callbacks below hold this reference, which keeps the state alive for as long as the
    // series does.
    auto self = shared_from_this();
    // The nominal waits are 2, 3, 4.5, 6.75 and 10.125 seconds, then 15, since 15.1875 is over the
    // limit.
    async::RunWithBackoff(
        *tasks, retry_ctx,
        [self]() -> Status {
          auto st = self->Refresh();
          if (st) self->retry_in_progress = false;
          return st;
        },
        [self](const Error& err) {
          log::Error("error refreshing client certificate", {{"error", err}});
          // The series ends here; a later check may start another.
          if (async::IsErrorInSlice(err, StopErrors())) self->retry_in_progress = false;
        },
        -1,
        async::BackoffOptions(std::chrono::seconds(2), std::chrono::seconds(15), 1.5, StopErrors()),
        options.Clock);
  }
};

CertManager::CertManager(std::shared_ptr<Impl> impl, std::unique_ptr<async::TaskGroup> tasks)
    : impl_(std::move(impl)), tasks_(std::move(tasks)) {}

CertManager::~CertManager() { Stop(); }

void CertManager::Stop() {
  // Cancelled first, so that the series does not go on while the group is being joined. A listener
  // calling Stop would wait for its own task.
  impl_->cancel_retries();
  // With the default request limit of 5 s this waits up to 6 s, enough for a request in flight to
  // time out.
  async::StopReport report = tasks_->Stop(impl_->options.RequestTimeout + std::chrono::seconds(1));
  if (!report.Ok()) {
    log::Warn("certificate manager tasks did not stop in time",
              {{"tasks", static_cast<int64_t>(report.unfinished.size())}});
    // The tasks use the manager's state: wait for them rather than free it.
    while (!tasks_->Wait(std::chrono::seconds(1))) {
    }
  }
}

Credential CertManager::GetClientCert() const { return impl_->client_cert->Get(); }

std::shared_ptr<tls::CertificateSource> CertManager::ClientCertSource() const {
  return impl_->client_cert;
}

bool CertManager::RetryInProgress() const { return impl_->retry_in_progress.load(); }

// Runs on the caller's thread, and a failure is only returned: no background retries are started.
Status CertManager::RefreshClientCert() { return impl_->Refresh(); }

std::pair<runtime::Chan<Credential>, std::function<void()>> CertManager::SubscribeClientCertUpdates(
    const runtime::Context& ctx) {
  auto sub = std::make_shared<Impl::Subscriber>();
  {
    std::lock_guard lock(impl_->subscriber_mu);
    impl_->subscribers.push_back(sub);
    if (Credential current = impl_->client_cert->Get()) Impl::OfferLatest(sub->ch, current);
  }
  // Weak, because a long-lived context may hold the operation after the manager is gone and must
  // not keep the key and credential alive.
  std::weak_ptr<Impl> weak = impl_;
  std::function<void()> unsubscribe = [weak, sub] {
    {
      // Released before `subscriber_mu` is taken, so the two locks are not held together here.
      std::lock_guard lock(sub->mu);
      sub->unsubscribed = true;
      std::exchange(sub->on_done, {}).Remove();
    }
    auto impl = weak.lock();
    if (!impl) {
      sub->ch.Close();
      return;
    }
    std::lock_guard lock(impl->subscriber_mu);
    auto& subs = impl->subscribers;
    auto it = std::find(subs.begin(), subs.end(), sub);
    // A repeated call finds the entry gone and stops before closing the channel again.
    if (it == subs.end()) return;
    // Removed before the close, under the lock publishers hold, so no credential is offered to a
    // closed channel.
    subs.erase(it);
    sub->ch.Close();
  };
  // Called with no lock held: a context that is already done may run `unsubscribe` at once, and
  // that takes both mutexes.
  runtime::CallbackRegistration reg = ctx.OnDone(unsubscribe);
  {
    std::lock_guard lock(sub->mu);
    // An unsubscribe that ran already (the context was done) needs none.
    if (!sub->unsubscribed) sub->on_done = reg;
  }
  return {sub->ch, unsubscribe};
}

std::function<void()> CertManager::RegisterCertUpdateListener(const runtime::Context& ctx,
                                                              std::function<void(Credential)> fn) {
  auto [ch, unsubscribe] = SubscribeClientCertUpdates(ctx);
  // The group's context rather than `ctx`, so that Stop ends the wait even while `ctx` lives on.
  runtime::Context stop = tasks_->Context();
  tasks_->Run("cert-listener", [ch = ch, fn = std::move(fn), stop]() -> Status {
    for (;;) {
      auto next = ch.Receive(stop);
      // The result has two layers, and the task ends when either is empty; stopping the manager
      // and unsubscribing both arrive here.
      if (!next || !*next) return Ok();
      log::Debug("received updated client certificate");
      fn(std::move(**next));
    }
  });
  return unsubscribe;
}

Expected<std::shared_ptr<CertManager>> NewCertManager(const runtime::Context& ctx,
                                                      const std::string& cloud_host,
                                                      CertManagerOptions options) {
  std::string cert_url = text::Sprintf("https://%s/api/v1/pki/csr", cloud_host);
  if (auto parsed = url::ParseURL(cert_url); !parsed) {
    return Unexpected(text::Errorf("invalid cert URL: %w", parsed.error()));
  }
  // A pool that exists already is kept, so a later manager's CustomCACertPEM has no effect.
  if (auto st = InitializeCACertPool(options.CustomCACertPEM); !st) {
    return Unexpected(text::Errorf("failed to initialize certificate pool: %w", st.error()));
  }
  std::shared_ptr<http::Client> client = options.HTTPClient;
  if (!client) {
    http::ClientOptions o;
    o.version = http::VersionPolicy::kHttp2Only;
    o.min_tls13 = true;
    // Not null, as the pool was initialised above; the default client therefore has to be made
    // after it.
    o.roots = *GetCACertPool();
    o.use_system_roots = false;
    o.user_agent = version::GetHTTPUserAgent();
    auto made = http::Client::New(std::move(o));
    if (!made) return Unexpected(made.error());
    client = std::move(*made);
  }
  std::string dir = options.ConfigDir;
  if (dir.empty()) {
    auto resolved = config::GetConfigDir();
    if (!resolved) return Unexpected(text::Errorf("failed to get private key: %w", resolved.error()));
    dir = *resolved;
  }
  auto key = GetPrivateKey(dir);
  if (!key) return Unexpected(text::Errorf("failed to get private key: %w", key.error()));

  auto impl = std::make_shared<CertManager::Impl>();
  auto [retry_ctx, cancel] = runtime::WithCancel(ctx);
  impl->retry_ctx = retry_ctx;
  impl->cancel_retries = cancel;
  impl->cert_url = std::move(cert_url);
  impl->client = std::move(client);
  impl->dir = std::move(dir);
  impl->key = std::move(*key);
  // Copied out because `options` is moved into `impl` below.
  const bool periodic = options.PeriodicCheck;
  const bool fail_at_once = options.ErrOnInitialFailure;
  impl->options = std::move(options);
  std::shared_ptr<CertManager> manager(
      new CertManager(impl, std::make_unique<async::TaskGroup>("certificates")));
  // Set before the first check, since its failure may start retries in this group.
  impl->tasks = manager->tasks_.get();

  if (auto st = impl->Refresh(); !st) {
    // Returning here drops the only reference to the manager, whose destructor stops and joins its
    // tasks.
    if (fail_at_once || async::IsErrorInSlice(st.error(), StopErrors())) {
      return Unexpected(text::Errorf("could not fetch initial client certificate: %w", st.error()));
    }
    // The manager is returned without waiting for a credential; subscribers receive it once a
    // retry succeeds.
    impl->RefreshInBackground();
  }
  if (periodic) {
    async::TaskGroup* group = manager->tasks_.get();
    runtime::Context stop = group->Context();
    // The check runs for the manager's life, whatever becomes of `ctx`.
    group->Run("cert-periodic-check", [impl, stop]() -> Status {
      runtime::Ticker ticker = impl->options.Clock.NewTicker(kCheckPeriod);
      for (;;) {
        if (!ticker.C().Receive(stop)) return Ok();
        log::Debug("periodic check: refreshing client certificate");
        // Retries run in a series of their own, so this loop goes straight back to waiting for the
        // next tick; if a series is running already, no second one starts.
        if (auto st = impl->Refresh(); !st) {
          log::Error("error renewing cert during periodic check, starting cert refresh retries",
                     {{"error", st.error()}});
          impl->RefreshInBackground();
        }
      }
    });
  }
  return manager;
}

namespace {

// Two mutexes, so that GetCertManager does not wait for an initialisation, which can last a whole
// request. `init_mu` is taken before `mu`.
struct ProcessManager {
  std::mutex init_mu;  // held for a whole initialisation
  std::mutex mu;       // guards manager; held only to read or set it
  std::shared_ptr<CertManager> manager;
};

ProcessManager& Process() {
  static auto* p = new ProcessManager;
  return *p;
}

}  // namespace

Status InitializeCertManager(const runtime::Context& ctx, const std::string& cloud_host,
                             CertManagerOptions options) {
  ProcessManager& p = Process();
  std::lock_guard init(p.init_mu);
  // Tested under `init_mu`, so of two racing callers the second waits and fails here if the first
  // succeeded; after a failure it makes its own attempt.
  if (GetCertManager()) return Unexpected(kErrAlreadyInitialized);
  auto manager = NewCertManager(ctx, cloud_host, std::move(options));
  if (!manager) return Unexpected(manager.error());
  std::lock_guard lock(p.mu);
  p.manager = std::move(*manager);
  return Ok();
}

std::shared_ptr<CertManager> GetCertManager() {
  ProcessManager& p = Process();
  std::lock_guard lock(p.mu);
  return p.manager;
}

void ResetCertManagerForTesting() {
  ProcessManager& p = Process();
  std::shared_ptr<CertManager> old;
  {
    std::lock_guard lock(p.mu);
    old = std::move(p.manager);
  }
  // Stopped outside `mu`, because Stop may wait for a request; meanwhile GetCertManager already
  // returns null.
  if (old) old->Stop();
}

}  // namespace qel::certificates
