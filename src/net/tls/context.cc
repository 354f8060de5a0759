#include "net/tls/context.h"

#include <openssl/err.h>
#include <utility>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "net/tls/openssl_errors.h"

namespace qel::tls {

namespace {

// What the callbacks of a server context need; owned by the context's deleter.
struct ServerState {
  ServerSettings settings;
  std::string alpn_wire;  // the ALPN list in wire form
};

int ChooseCertificate(SSL* ssl, void* arg) {
  auto* state = static_cast<ServerState*>(arg);
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  std::shared_ptr<const Certificate> cert = state->settings.certificate(name ? name : "");
  if (cert == nullptr) return 0;
  if (SSL_use_certificate(ssl, cert->Leaf()) != 1 || SSL_use_PrivateKey(ssl, cert->Key()) != 1 ||
      SSL_set1_chain(ssl, cert->Intermediates()) != 1) {
    return 0;
  }
  return 1;
}

int SelectProtocol(SSL* ssl, const unsigned char** out, unsigned char* out_len,
                   const unsigned char* in, unsigned int in_len, void* arg) {
  auto* state = static_cast<ServerState*>(arg);
  unsigned char* chosen = nullptr;
  // Server preference: the first of our protocols that the client offers.
  if (SSL_select_next_proto(&chosen, out_len,
                            reinterpret_cast<const unsigned char*>(state->alpn_wire.data()),
                            static_cast<unsigned>(state->alpn_wire.size()), in,
                            in_len) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// The state lives as long as the OpenSSL context, which others (Asio, open
// connections) may hold after our handle is dropped: it is the context's
// extra data, freed with it.
void FreeState(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<ServerState*>(ptr);
}

int StateIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeState);
  return index;
}

thread_local bool missing_client_certificate = false;
thread_local std::string verify_failure;

// Verifies the chain in `ctx` (leaf and untrusted intermediates) against
// `roots` for server use, optionally for `host`. Returns X509_V_OK or the
// verification error.
int VerifyAgainst(X509_STORE_CTX* ctx, X509_STORE* roots, const std::string* host) {
  X509_STORE_CTX* check = X509_STORE_CTX_new();
  if (check == nullptr) return X509_V_ERR_OUT_OF_MEM;
  int result = X509_V_ERR_UNSPECIFIED;
  if (X509_STORE_CTX_init(check, roots, X509_STORE_CTX_get0_cert(ctx),
                          X509_STORE_CTX_get0_untrusted(ctx)) == 1) {
    X509_STORE_CTX_set_purpose(check, X509_PURPOSE_SSL_SERVER);
    if (host != nullptr) {
      X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(check), host->c_str(), host->size());
    }
    result = X509_verify_cert(check) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(check);
  }
  X509_STORE_CTX_free(check);
  return result;
}

struct AdditionalRootsCheck {
  const CaPool* pool;
  std::string host;
  X509_STORE* pool_store;
};

void FreeCheck(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  auto* check = static_cast<AdditionalRootsCheck*>(ptr);
  if (check == nullptr) return;
  X509_STORE_free(check->pool_store);
  delete check;
}

int CheckIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeCheck);
  return index;
}

int VerifyWithAdditionalRoots(X509_STORE_CTX* ctx, void* arg) {
  auto* check = static_cast<AdditionalRootsCheck*>(arg);
  // The context's own roots (the system's) with the host name...
  int first = VerifyAgainst(ctx, X509_STORE_CTX_get0_store(ctx), &check->host);
  if (first != X509_V_OK) {
    // ...or the additional roots, with any name.
    int second = VerifyAgainst(ctx, check->pool_store, nullptr);
    if (second != X509_V_OK) {
      verify_failure = std::string("failed to verify certificate against system or additional "
                                   "root CAs: x509: ") +
                       X509_verify_cert_error_string(second);
      X509_STORE_CTX_set_error(ctx, second);
      return 0;
    }
  }
  X509_STORE_CTX_set_error(ctx, X509_V_OK);
  return 1;
}

int PresentClientCertificate(SSL* ssl, void* arg) {
  auto* source = static_cast<CertificateSource*>(arg);
  std::shared_ptr<const Certificate> cert = source->Get();
  if (cert == nullptr) {
    missing_client_certificate = true;
    return 0;
  }
  if (SSL_use_certificate(ssl, cert->Leaf()) != 1 || SSL_use_PrivateKey(ssl, cert->Key()) != 1 ||
      SSL_set1_chain(ssl, cert->Intermediates()) != 1) {
    return 0;
  }
  return 1;
}

std::string ToDer(X509* cert) {
  int n = i2d_X509(cert, nullptr);
  if (n <= 0) return "";
  std::string out(size_t(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  i2d_X509(cert, &p);
  return out;
}

// The usual verification of a client's chain, then the server's own check
// of what the client presented.
int VerifyClientChain(X509_STORE_CTX* ctx, void* arg) {
  auto* state = static_cast<ServerState*>(arg);
  if (X509_verify_cert(ctx) != 1) return 0;
  X509* leaf = X509_STORE_CTX_get0_cert(ctx);
  std::vector<std::string> der{ToDer(leaf)};
  if (STACK_OF(X509)* presented = X509_STORE_CTX_get0_untrusted(ctx)) {
    for (int i = 0; i < sk_X509_num(presented); ++i) {
      X509* cert = sk_X509_value(presented, i);
      if (X509_cmp(cert, leaf) != 0) der.push_back(ToDer(cert));
    }
  }
  if (!state->settings.peer_check(der)) {
    X509_STORE_CTX_set_error(ctx, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

Status AddRoots(SSL_CTX* ctx, const CaPool& roots) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (X509* cert : roots.Certificates()) {
    if (X509_STORE_add_cert(store, cert) != 1) {
      // The same root twice is harmless.
      unsigned long err = ERR_peek_last_error();
      if (ERR_GET_REASON(err) == X509_R_CERT_ALREADY_IN_HASH_TABLE) {
        ERR_clear_error();
        continue;
      }
      return Unexpected(OpenSslError("tls: adding a root"));
    }
  }
  return Ok();
}

}  // namespace

CertificateChooser FromSource(std::shared_ptr<CertificateSource> source) {
  return [source = std::move(source)](std::string_view) { return source->Get(); };
}

Expected<std::shared_ptr<ssl_ctx_st>> NewServerContext(ServerSettings settings) {
  if (!settings.certificate) return Unexpected("tls: server settings without a certificate");
  if (settings.client_auth != ClientAuth::kNone && settings.client_roots.Empty()) {
    return Unexpected("tls: client authentication without client roots");
  }
  SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
  if (raw == nullptr) return Unexpected(OpenSslError("tls: new server context"));
  auto* state = new ServerState{std::move(settings), {}};
  std::shared_ptr<SSL_CTX> ctx(raw, SSL_CTX_free);
  SSL_CTX_set_ex_data(raw, StateIndex(), state);
  const ServerSettings& s = state->settings;
  SSL_CTX_set_min_proto_version(raw, s.min_version == MinVersion::kTls13 ? TLS1_3_VERSION
                                                                         : TLS1_2_VERSION);
  SSL_CTX_set_options(raw, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_mode(raw, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_cert_cb(raw, ChooseCertificate, state);
  if (s.client_auth != ClientAuth::kNone) {
    if (auto st = AddRoots(raw, s.client_roots); !st) return Unexpected(st.error());
    int mode = SSL_VERIFY_PEER;
    if (s.client_auth == ClientAuth::kRequire) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    SSL_CTX_set_verify(raw, mode, nullptr);
    if (s.peer_check) SSL_CTX_set_cert_verify_callback(raw, VerifyClientChain, state);
    // Session resumption would carry an earlier identity past a certificate
    // change; client-authenticated servers always see a full handshake.
    SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(raw, 0);
    SSL_CTX_set_options(raw, SSL_OP_NO_TICKET);
  }
  for (const std::string& p : s.alpn) {
    if (p.empty() || p.size() > 255) return Unexpected("tls: bad application protocol name");
    state->alpn_wire.push_back(static_cast<char>(p.size()));
    state->alpn_wire += p;
  }
  if (!state->alpn_wire.empty()) SSL_CTX_set_alpn_select_cb(raw, SelectProtocol, state);
  return ctx;
}

std::string NegotiatedProtocol(const ssl_st* ssl) {
  const unsigned char* data = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl, &data, &len);
  return data ? std::string(reinterpret_cast<const char*>(data), len) : std::string();
}

std::string PeerCommonName(const ssl_st* ssl) {
  X509* peer = SSL_get0_peer_certificate(ssl);
  if (peer == nullptr || SSL_get_verify_result(ssl) != X509_V_OK) return "";
  X509_NAME* name = X509_get_subject_name(peer);
  int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (index < 0) return "";
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
  if (n < 0) return "";
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

Status ConfigureClientContext(ssl_ctx_st* ctx, const ClientSettings& settings) {
  if (settings.extra_roots != nullptr) {
    if (auto st = AddRoots(ctx, *settings.extra_roots); !st) return st;
  }
  if (settings.client_certificate != nullptr) {
    SSL_CTX_set_cert_cb(ctx, PresentClientCertificate, settings.client_certificate);
  }
  if (settings.additional_roots != nullptr) {
    auto* check = new AdditionalRootsCheck{settings.additional_roots, settings.host,
                                           X509_STORE_new()};
    SSL_CTX_set_ex_data(ctx, CheckIndex(), check);  // freed with the context
    for (X509* cert : settings.additional_roots->Certificates()) {
      X509_STORE_add_cert(check->pool_store, cert);
    }
    ERR_clear_error();
    SSL_CTX_set_cert_verify_callback(ctx, VerifyWithAdditionalRoots, check);
  }
  return Ok();
}

std::string TakeVerifyFailure() { return std::exchange(verify_failure, std::string()); }

bool TakeMissingClientCertificate() {
  bool was = missing_client_certificate;
  missing_client_certificate = false;
  return was;
}

}  // namespace qel::tls
