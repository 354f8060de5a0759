// TrustedClient: the HTTP client for talking to another sensor's API
// directly (the command line's summary, logs and diagnostics, the dashboard
// in local mode). It speaks HTTP/2 over TLS 1.3 with the device certificate
// and accepts only a peer whose certificate chains to the process CA pool.
// Sensors' certificates name no host, so host names are never compared;
// instead, when the caller knows which sensor it means to reach, the peer
// certificate's common name must be that sensor's id.
//
// Threads: every operation may be called from any thread at once; the HTTP
// clients handed out may be used by many threads at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/errors/error.h"
#include "net/http/client.h"
#include "net/tls/certificate.h"

namespace qel::certificates {
class CertManager;
}

namespace qel::httpbridge {

// "client certificate not set on trusted client".
extern const Error kErrTrustedClientNoCert;
// "certificate authority not set on trusted client".
extern const Error kErrTrustedClientNoCA;

struct TrustedClientOptions {
  // The peers' only trust anchors; the process CA pool when none.
  std::optional<tls::CaPool> roots;
  // Where the device certificate comes from; the process's manager when
  // null. Without one, Client fails until SetClientCert is called.
  std::shared_ptr<certificates::CertManager> cert_manager;
};

// The limit of each request through a trusted client: callers set it as the
// request's timeout.
inline constexpr std::chrono::seconds kTrustedRequestTimeout{10};

class TrustedClient : public std::enable_shared_from_this<TrustedClient> {
 public:
  // Takes the pool and the manager's current certificate, and follows the
  // manager's certificate updates for as long as the client lives.
  static std::shared_ptr<TrustedClient> New(TrustedClientOptions options = {});
  ~TrustedClient();
  TrustedClient(const TrustedClient&) = delete;
  TrustedClient& operator=(const TrustedClient&) = delete;

  // The HTTP client, built on first use after each certificate change (so
  // every caller between two changes gets the same one). A peer is accepted
  // when its chain verifies against the roots for server authentication,
  // whatever host it names. Fails with kErrTrustedClientNoCert before any
  // certificate and kErrTrustedClientNoCA without roots.
  Expected<std::shared_ptr<http::Client>> Client();

  // The same, for reaching the sensor `qel_id` only: a peer whose
  // certificate's common name is another id fails the handshake with
  // "peer certificate is for \"<cn>\", not \"<qel_id>\"". An empty id is
  // Client().
  Expected<std::shared_ptr<http::Client>> ClientFor(std::string_view qel_id);

  // Replaces the certificate presented to peers; clients built so far keep
  // the one they were built with, the next Client call builds anew.
  void SetClientCert(std::shared_ptr<const tls::Certificate> cert);

 private:
  explicit TrustedClient(TrustedClientOptions options);
  TrustedClientOptions options_;
  std::mutex mu_;
  std::shared_ptr<const tls::Certificate> cert_;
  std::optional<tls::CaPool> roots_;
  // Built clients by expected peer id ("" for any sensor of the pool).
  std::map<std::string, std::shared_ptr<http::Client>, std::less<>> clients_;
  std::function<void()> unsubscribe_;
};

}  // namespace qel::httpbridge
