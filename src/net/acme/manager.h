// The certificate manager for one host name: keeps a certificate from an ACME
// certificate authority (HTTP-01 challenges), cached on disk, and renews it
// before it expires, without interrupting the handshakes that use it.
//
// The cache folder (mode 0700) holds "account.key" (the account's key) and
// "<domain>.pem" (the certificate's private key followed by its chain), both
// mode 0600 and replaced whole. A cached certificate that is not yet due for
// renewal is served without contacting the CA.
//
// Lifecycle: New binds the challenge listener and loads the cache; Start runs
// the renewal task (first check at once, then at each renewal time) in the
// manager's own group, whose context is a child of the one given; the
// destructor stops the task and the listener. A failed renewal keeps the
// certificate in use and is retried after `retry_interval`.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/async/task_group.h"
#include "foundation/errors/error.h"
#include "foundation/fs/file_system.h"
#include "foundation/runtime/clock.h"
#include "foundation/runtime/context.h"
#include "net/acme/challenge_responder.h"
#include "net/acme/client.h"
#include "net/tls/certificate.h"

namespace qel::acme {

// The public certificate authority used when no other directory is given.
inline constexpr std::string_view kLetsEncryptDirectory =
    "https://acme-v02.api.letsencrypt.org/directory";
// The cache folder's name inside the configuration directory.
inline constexpr char kCacheFolder[] = "acme";
inline constexpr char kAccountKeyFile[] = "account.key";
// The account's contact when the operator names none.
inline constexpr char kDefaultContactEmail[] = "acme-contact@qel.dev";

struct ManagerOptions {
  // The one host name certificates are obtained and served for.
  std::string domain;
  // The cache folder (the "acme" folder of the configuration directory).
  std::string cache_dir;
  // The account's contact address; kDefaultContactEmail when empty.
  std::string email;
  // The CA's directory and how it is reached; the poll settings.
  ClientOptions client{.directory_url = std::string(kLetsEncryptDirectory)};
  // Where the HTTP-01 listener binds ("": every address).
  std::string challenge_address;
  uint16_t challenge_port = 80;
  // A certificate is renewed this long before it expires, or a third of its
  // lifetime before when that is shorter.
  std::chrono::hours renew_before{24 * 30};
  // The wait after a failed attempt.
  std::chrono::seconds retry_interval{3600};
  // Times renewals; certificate validity is read against it.
  const runtime::Clock* clock = &runtime::RealClock();
  fs::FileSystem* files = &fs::Real();
};

class Manager {
 public:
  // Binds the challenge listener (its error as ChallengeResponder::Start
  // gives it) and loads a cached certificate for the domain, if any (a
  // cache entry that does not parse is logged and ignored). No request to
  // the CA is made here.
  static Expected<std::unique_ptr<Manager>> New(ManagerOptions options);
  // Stops the renewal task (joining it) and the listener.
  ~Manager();

  // Starts the renewal task as a task of the manager's group and logs
  // "ACME configured" with the domain. Once.
  void Start(const runtime::Context& parent);

  // The certificate for a handshake naming `server_name`: the current one
  // when the name is the domain (ignoring case); fails with "acme: host %q
  // not configured" for another name, "acme: no certificate for %q yet"
  // before the first one arrives. Never blocks on the network; any thread.
  Expected<std::shared_ptr<const tls::Certificate>> GetCertificate(
      std::string_view server_name) const;

  // One renewal step: obtains a certificate when there is none or the
  // current one is due, and stores and serves it. Errors come back as they
  // happened (the CA's refusals as ProblemError); the current certificate is
  // then kept. Serialised with the renewal task; any thread.
  Status RenewIfDue(const runtime::Context& ctx);

  // The certificate in use (nullptr before the first) and when it expires.
  std::shared_ptr<const tls::Certificate> Current() const { return current_.Get(); }
  std::optional<runtime::WallTime> NotAfter() const;
  // When the current certificate becomes due (now when there is none).
  runtime::WallTime RenewalTime() const;
  // The challenge listener's port (tests bind port 0).
  uint16_t ChallengePort() const { return responder_->Port(); }

  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

 private:
  explicit Manager(ManagerOptions options);
  Status Obtain(const runtime::Context& ctx);
  Status Authorize(const runtime::Context& ctx, Client& client, const std::string& url);
  Expected<EcKey> AccountKey();
  void Install(std::shared_ptr<const tls::Certificate> cert, runtime::WallTime not_before,
               runtime::WallTime not_after);
  Status RenewalLoop(const runtime::Context& ctx);
  std::string CachePath() const;

  const ManagerOptions options_;
  std::unique_ptr<ChallengeResponder> responder_;
  tls::CertificateSource current_;
  mutable std::mutex mu_;  // guards the validity times
  std::optional<runtime::WallTime> not_before_, not_after_;
  std::mutex obtain_mu_;   // one renewal at a time
  std::unique_ptr<async::TaskGroup> group_;
};

// The validity of the leaf of `cert`.
struct Validity {
  runtime::WallTime not_before, not_after;
};
Expected<Validity> LeafValidity(const tls::Certificate& cert);
// True when the leaf names `domain` among its DNS names (ignoring case).
bool LeafNames(const tls::Certificate& cert, std::string_view domain);

}  // namespace qel::acme
