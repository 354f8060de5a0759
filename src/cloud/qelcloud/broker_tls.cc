#include "cloud/qelcloud/broker_tls.h"

#include <string>

#include "net/tls/context.h"

namespace qel::qelcloud {

Expected<std::shared_ptr<ssl_ctx_st>> NewBrokerContext(
    const tls::CaPool& roots, const std::shared_ptr<const tls::Certificate>& device_certificate,
    std::string_view host) {
  if (roots.Empty()) return Unexpected("mqtt tls: no trusted roots for the broker");
  if (!device_certificate) return Unexpected("mqtt tls: no device certificate");
  if (host.empty()) return Unexpected("mqtt tls: no broker host");

  // libmosquitto leaves verification to a context it did not make, so the
  // broker's chain and name are checked by the context itself.
  tls::ClientSettings settings;
  settings.min_version = tls::MinVersion::kTls13;
  settings.system_roots = false;
  settings.extra_roots = roots;
  settings.client_certificate = std::make_shared<tls::CertificateSource>(device_certificate);
  settings.host = std::string(host);
  auto ctx = tls::NewClientContext(settings);
  if (!ctx) return Unexpected(Error::Wrap("mqtt tls", ctx.error()));
  return *ctx;
}

}  // namespace qel::qelcloud
