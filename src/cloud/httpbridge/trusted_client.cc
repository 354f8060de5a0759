/*
 * Builds and caches HTTP clients that present the device certificate, one per expected peer id.
 * New fills in the roots and the certificate and subscribes to updates; ClientFor builds from both
 * on demand. SetClientCert swaps the certificate and empties the cache under the lock that
 * ClientFor holds, so a cached client carries the current certificate.
 */
#include "cloud/httpbridge/trusted_client.h"

#include <openssl/x509.h>

#include "foundation/log/log.h"
#include "foundation/version/version.h"
#include "net/tls/x509_names.h"
#include "platform/certificates/ca_pool.h"
#include "platform/certificates/cert_manager.h"

namespace qel::httpbridge {

const Error kErrTrustedClientNoCert("client certificate not set on trusted client");
const Error kErrTrustedClientNoCA("certificate authority not set on trusted client");

namespace {

// The subject common name of a DER certificate; none when it does not parse.
std::optional<std::string> CommonNameOf(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_X509 advances the pointer it is given, hence the separate p. The null first argument makes
  // it allocate the certificate, which is freed below once the name is copied out.
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!cert) return std::nullopt;
  std::string cn = tls::SubjectEntry(cert, tls::SubjectField::kCommonName);
  X509_free(cert);
  return cn;
}

}  // namespace

TrustedClient::TrustedClient(TrustedClientOptions options) : options_(std::move(options)) {}

std::shared_ptr<TrustedClient> TrustedClient::New(TrustedClientOptions options) {
  std::shared_ptr<TrustedClient> client(new TrustedClient(std::move(options)));
  // Roots from the options win over the process pool. With neither, construction still succeeds
  // and ClientFor reports the lack.
  if (client->options_.roots) {
    client->roots_ = client->options_.roots;
  } else if (auto pool = certificates::GetCACertPool()) {
    client->roots_ = *pool;
  }
  auto manager = client->options_.cert_manager ? client->options_.cert_manager
                                               : certificates::GetCertManager();
  if (!manager) return client;
  if (auto cert = manager->GetClientCert()) client->SetClientCert(cert);
  // The listener holds a weak pointer: a shared one would keep the client alive, and the
  // destructor that unsubscribes would not run.
  std::weak_ptr<TrustedClient> weak = client;
  client->unsubscribe_ =
      manager->RegisterCertUpdateListener(runtime::Background(), [weak](certificates::Credential cert) {
        if (auto self = weak.lock()) self->SetClientCert(std::move(cert));
      });
  return client;
}

TrustedClient::~TrustedClient() {
  if (unsubscribe_) unsubscribe_();
}

void TrustedClient::SetClientCert(std::shared_ptr<const tls::Certificate> cert) {
  std::lock_guard lock(mu_);
  cert_ = std::move(cert);
  clients_.clear();
}

Expected<std::shared_ptr<http::Client>> TrustedClient::Client() { return ClientFor(""); }

Expected<std::shared_ptr<http::Client>> TrustedClient::ClientFor(std::string_view qel_id) {
  // Held through the whole build, so two callers asking for the same id at once share one client.
  std::lock_guard lock(mu_);
  if (!cert_) return Unexpected(kErrTrustedClientNoCert);
  if (!roots_) return Unexpected(kErrTrustedClientNoCA);
  if (auto it = clients_.find(qel_id); it != clients_.end()) return it->second;

  http::ClientOptions options;
  options.version = http::VersionPolicy::kHttp2Only;
  options.min_tls13 = true;
  options.roots = *roots_;
  options.use_system_roots = false;
  // Sensors' certificates name no host: the chain check below stands in for
  // the host name check.
  options.verify_host = false;
  options.client_certificate = std::make_shared<tls::CertificateSource>(cert_);
  options.follow_redirects = false;
  options.user_agent = version::GetHTTPUserAgent();
  // Roots and id are captured by value, since handshakes happen after this call returns and the
  // HTTP client may outlive this object.
  options.verify_peer_certificates = [roots = *roots_, expected = std::string(qel_id)](
                                         const std::vector<std::string>& raw) -> qel::Status {
    // The chain comes first: a common name proves nothing until the certificate is known to lead
    // to the roots.
    if (auto st = certificates::VerifyPeerCertificatesWith(roots, raw); !st) return st;
    if (expected.empty()) return Ok();
    auto cn = CommonNameOf(raw.front());
    // With "a" expected, a certificate for "b" gives: peer certificate is for "b", not "a". One
    // that does not parse is refused too, its name shown as empty.
    if (!cn || *cn != expected) {
      return Unexpected("peer certificate is for \"" + cn.value_or("") + "\", not \"" + expected +
                        "\"");
    }
    return Ok();
  };
  auto built = http::Client::New(std::move(options));
  if (!built) return Unexpected(built.error());
  std::shared_ptr<http::Client> shared = std::move(*built);
  // Reached only after a successful build, so a failure is not cached and the next call tries
  // again.
  clients_.emplace(std::string(qel_id), shared);
  return shared;
}

}  // namespace qel::httpbridge
