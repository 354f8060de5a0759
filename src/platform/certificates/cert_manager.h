// The device's TLS identity: its P-256 key and its client certificate in the
// configuration directory, obtained from the cloud's PKI endpoint with a
// certificate request, checked every 24 hours, renewed in the background
// with back-off, and handed to every holder that subscribed.
//
// The sensor's identifier is the certificate's common name. One manager per
// process (InitializeCertManager); NewCertManager makes one that is not the
// process's, for tests and tools.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "foundation/errors/error.h"
#include "foundation/runtime/chan.h"
#include "foundation/runtime/clock.h"
#include "foundation/runtime/context.h"
#include "net/http/client.h"
#include "net/tls/certificate.h"

namespace qel::async {
class TaskGroup;
}

namespace qel::certificates {

// The TLS credential: the issued certificate with the device's key.
using Credential = std::shared_ptr<const tls::Certificate>;

struct CertManagerOptions {
  // Start the 24-hour check task.
  bool PeriodicCheck = false;
  // Fail initialisation when the first certificate cannot be had, instead
  // of retrying in the background.
  bool ErrOnInitialFailure = false;
  // The client for the certificate request; when null, a client speaking
  // HTTP/2 over TLS 1.3 only, trusting only the process CA pool and
  // presenting no certificate.
  std::shared_ptr<http::Client> HTTPClient;
  // PEM of custom CA certificates; when not empty it replaces the embedded
  // anchors in the process CA pool.
  std::string CustomCACertPEM;

  // The limit of one certificate request.
  std::chrono::milliseconds RequestTimeout{5000};
  // Times the checks, the retries and the certificate's validity.
  runtime::Clock Clock = runtime::RealClock();
  // Where "private.key" and "certificate.crt" live; the configuration
  // directory when empty.
  std::string ConfigDir;
  // The organisation of certificate requests, before the instance suffix;
  // when empty, the device's name from its facts, else the host name, else
  // "unknown".
  std::function<std::string()> DeviceName;
};

// "certificate manager has already been initialized".
extern const Error kErrAlreadyInitialized;

class CertManager {
 public:
  // Stops the manager's tasks (Stop).
  ~CertManager();
  CertManager(const CertManager&) = delete;
  CertManager& operator=(const CertManager&) = delete;

  // The current credential, or nullptr before the first one is installed.
  // Any thread; never blocks on a check.
  Credential GetClientCert() const;

  // The slot holding the current credential, for HTTP clients that present
  // it (http::ClientOptions::client_certificate): each new connection reads
  // the newest one.
  std::shared_ptr<tls::CertificateSource> ClientCertSource() const;

  // A channel that holds at most one credential, always the newest: the
  // current one at once when there is one, then each new one (a reader that
  // falls behind finds only the latest). The channel is closed by the
  // returned unsubscribe operation, which the end of `ctx` also runs; a
  // second unsubscribe does nothing. Any thread.
  std::pair<runtime::Chan<Credential>, std::function<void()>> SubscribeClientCertUpdates(
      const runtime::Context& ctx);

  // Calls `fn` with the current credential (when there is one) and then with
  // each new one, one call at a time on a task of the manager's, each
  // preceded by the debug log "received updated client certificate", until
  // unsubscribed, `ctx` ends or the manager stops. A listener that is slow
  // sees only the newest credential when it is next called.
  std::function<void()> RegisterCertUpdateListener(const runtime::Context& ctx,
                                                   std::function<void(Credential)> fn);

  // Runs one certificate check now (what the periodic check runs): installs
  // a valid certificate from disk, or requests a new one when there is none
  // or it expires within two days. Checks never overlap. Any thread.
  Status RefreshClientCert();

  // True while a background retry series runs.
  bool RetryInProgress() const;

  // Ends the background retries and the periodic check and joins the
  // manager's tasks (a request in flight finishes first, within its limit).
  // Idempotent. Not from a listener.
  void Stop();

  struct Impl;

 private:
  friend Expected<std::shared_ptr<CertManager>> NewCertManager(const runtime::Context&,
                                                               const std::string&,
                                                               CertManagerOptions);
  CertManager(std::shared_ptr<Impl> impl, std::unique_ptr<async::TaskGroup> tasks);
  std::shared_ptr<Impl> impl_;
  // Apart from Impl, which tasks hold, so that a task dropping the last
  // reference to Impl never destroys the group it runs in.
  std::unique_ptr<async::TaskGroup> tasks_;
};

// Builds a manager and runs its first check: the request address
// "https://<cloud_host>/api/v1/pki/csr" ("invalid cert URL: ..."), the
// process CA pool ("failed to initialize certificate pool: ..."), the key
// ("failed to get private key: ..."). When the first check fails with a
// deployment-token error, or with any error under ErrOnInitialFailure, the
// call fails with "could not fetch initial client certificate: <cause>" and
// no task is left running; any other failure starts the background retries
// (2 s, then ×1.5 up to 15 s, until a success, a deployment-token error or
// the end of `ctx`). With PeriodicCheck, a check runs every 24 hours from
// now until the manager stops.
Expected<std::shared_ptr<CertManager>> NewCertManager(const runtime::Context& ctx,
                                                      const std::string& cloud_host,
                                                      CertManagerOptions options);

// NewCertManager kept as the process's manager. Fails with
// kErrAlreadyInitialized when there is one already. Any thread.
Status InitializeCertManager(const runtime::Context& ctx, const std::string& cloud_host,
                             CertManagerOptions options);

// The process's manager, or nullptr before InitializeCertManager succeeded.
std::shared_ptr<CertManager> GetCertManager();

// Tests only: stops and forgets the process's manager.
void ResetCertManagerForTesting();

}  // namespace qel::certificates
