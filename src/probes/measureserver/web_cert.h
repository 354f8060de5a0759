// The operator's own web certificate for the measurement server: a
// certificate file and a key file for the server's public host name,
// loaded and checked at start, served to handshakes that ask for that name,
// and reloaded when the files change (checked every 300 seconds).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/async/task_group.h"
#include "foundation/errors/error.h"
#include "foundation/runtime/clock.h"
#include "net/tls/certificate.h"
#include "probes/measureserver/server.h"

namespace qel::measureserver {

inline constexpr std::chrono::seconds kWebCertReloadInterval{300};

struct CustomWebCert {
  // The current certificate for a hello naming its domain (ignoring case);
  // otherwise "no custom web cert for server name %q".
  WebCertGetter get;
  // The certificate's domain: its first DNS name, else its common name.
  std::string domain;
};

// Loads the pair and starts the reload task in `group`, which runs until
// `group`'s context ends (the last pair then stays in use). Fails with
// "loading custom web cert: %w", "determining custom web cert domain: %w" or
// "wildcard certificate %q is not supported; use a cert for this server's
// hostname". Logs "custom web cert configured".
Expected<CustomWebCert> StartCustomCert(async::TaskGroup& group, const std::string& cert_file,
                                        const std::string& key_file,
                                        const runtime::Clock& clock = runtime::RealClock());

// True when `domain` equals `server_domain` ignoring case, or ends (in lower
// case) with "." and `server_domain` in lower case.
bool DomainMatchesServer(std::string_view domain, std::string_view server_domain);

// The first DNS name of the leaf, else its subject common name; fails with
// "certificate has no DNS SAN or common name".
Expected<std::string> CertDomain(const tls::Certificate& cert);

// The pair in the two files with the SHA-256 digest of the certificate
// file's bytes followed by the key file's. Read and parse errors as they come.
struct LoadedPair {
  std::shared_ptr<const tls::Certificate> cert;
  std::array<uint8_t, 32> digest{};
};
Expected<LoadedPair> LoadKeyPairWithHash(const std::string& cert_file, const std::string& key_file);

// One reload step (what the task runs every kWebCertReloadInterval): keeps
// the current pair unless the files now hold a different pair for the same
// domain. Exposed for tests; the task is its only caller otherwise.
class WebCertReloader {
 public:
  WebCertReloader(std::string cert_file, std::string key_file, std::string domain,
                  LoadedPair first);
  void ReloadIfChanged();
  std::shared_ptr<const tls::Certificate> Current() const { return current_.Get(); }
  const std::string& Domain() const { return domain_; }
  // How many times a changed pair was parsed (tests: an unchanged pair is not).
  int Parses() const { return parses_; }

 private:
  const std::string cert_file_, key_file_, domain_;
  tls::CertificateSource current_;
  std::array<uint8_t, 32> digest_;  // reload task only
  int parses_ = 0;
};

}  // namespace qel::measureserver
