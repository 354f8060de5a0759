// The TLS client context of the link to the MQTT broker. Internal to the
// link: only mqtt_client.cc hands it to libmosquitto.
#pragma once

#include <memory>
#include <string_view>

#include "foundation/errors/error.h"
#include "net/tls/certificate.h"

struct ssl_ctx_st;  // SSL_CTX

namespace qel::qelcloud {

// A context (made by tls::NewClientContext) that speaks TLS 1.3 or later,
// trusts only `roots` (each an anchor), presents `device_certificate` (with
// its intermediates) as the client certificate, and accepts a broker only
// when its certificate chains to `roots` and names `host` (a DNS name, or an
// IP address matched against the IP entries). Fails when `roots` is empty,
// no certificate is given, or OpenSSL refuses a setting ("mqtt tls: ...").
Expected<std::shared_ptr<ssl_ctx_st>> NewBrokerContext(
    const tls::CaPool& roots, const std::shared_ptr<const tls::Certificate>& device_certificate,
    std::string_view host);

}  // namespace qel::qelcloud
