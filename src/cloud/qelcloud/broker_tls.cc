#include "cloud/qelcloud/broker_tls.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <arpa/inet.h>

#include <string>

#include "net/tls/openssl_errors.h"

namespace qel::qelcloud {
namespace {

bool IsIpAddress(const std::string& host) {
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

Expected<std::shared_ptr<ssl_ctx_st>> NewBrokerContext(
    const tls::CaPool& roots, const std::shared_ptr<const tls::Certificate>& device_certificate,
    std::string_view host_view) {
  if (roots.Empty()) return Unexpected("mqtt tls: no trusted roots for the broker");
  if (!device_certificate) return Unexpected("mqtt tls: no device certificate");
  const std::string host(host_view);
  if (host.empty()) return Unexpected("mqtt tls: no broker host");

  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return Unexpected(tls::OpenSslError("mqtt tls: new context"));
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION) != 1) {
    return Unexpected(tls::OpenSslError("mqtt tls: minimum version"));
  }
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  for (X509* root : roots.Certificates()) {
    if (X509_STORE_add_cert(store, root) != 1) {
      return Unexpected(tls::OpenSslError("mqtt tls: trusted root"));
    }
  }
  if (SSL_CTX_use_certificate(ctx.get(), device_certificate->Leaf()) != 1) {
    return Unexpected(tls::OpenSslError("mqtt tls: device certificate"));
  }
  STACK_OF(X509)* chain = device_certificate->Intermediates();
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx.get(), sk_X509_value(chain, i)) != 1) {
      return Unexpected(tls::OpenSslError("mqtt tls: intermediate certificate"));
    }
  }
  if (SSL_CTX_use_PrivateKey(ctx.get(), device_certificate->Key()) != 1) {
    return Unexpected(tls::OpenSslError("mqtt tls: device key"));
  }

  // libmosquitto leaves verification to a context it did not make, so the
  // broker's chain and name are checked here.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const int ok = IsIpAddress(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                                   : X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  if (ok != 1) return Unexpected(tls::OpenSslError("mqtt tls: broker host name"));
  return ctx;
}

}  // namespace qel::qelcloud
