/*
 * Builds and configures OpenSSL contexts whose callbacks do the work of each handshake: choosing a
 * certificate, agreeing on a protocol, judging the peer's chain. NewServerContext and
 * ConfigureClientContext put what their callbacks need into a heap-allocated state, attach it to
 * the context as extra data and pass the same pointer as the callbacks' argument. NewClientContext
 * sets versions, protocols and roots, then leaves the rest to ConfigureClientContext. The client
 * callbacks leave details of a refusal in thread-local variables, so the Take functions must be
 * called on the thread that ran the handshake.
 */
#include "net/tls/context.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <utility>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "net/tls/chain_check.h"
#include "net/tls/openssl_errors.h"
#include "net/tls/system_roots.h"
#include "net/tls/x509_names.h"

namespace qel::tls {

namespace {

// What the callbacks of a server context need; owned by the context's deleter.
struct ServerState {
  ServerSettings settings;
  std::string alpn_wire;  // the ALPN list in wire form
};

// Runs in each handshake, so a replaced certificate serves the next connection without a new
// context. OpenSSL takes its own references, so cert may go at return. The certificate is set
// before the key so that OpenSSL can refuse a key that does not match it.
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

// OpenSSL calls this only when the client offers protocols. With "h2", "http/1.1" here and
// "http/1.1", "h2" offered, the result is "h2". The chosen pointer leads into alpn_wire, which
// therefore must not change once the context is in use.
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
  // OpenSSL also calls this for contexts that never set this slot, such as client ones; ptr is
  // then null and the delete does nothing.
  delete static_cast<ServerState*>(ptr);
}

// Every registration yields a new slot, so the static keeps it to one per process, also when
// threads race here. Client state has a slot of its own because each free function casts to its
// own type.
int StateIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeState);
  return index;
}

// Set inside the handshake and cleared only by the Take functions below. A later successful
// handshake does not reset them, so an old value stays until it is taken.
thread_local bool missing_client_certificate = false;
thread_local std::string verify_failure;

// What a client context's callbacks need; owned by the context (its extra
// data), freed with it.
struct ClientState {
  std::shared_ptr<CertificateSource> client_certificate;
  // Set only when verification is on and additional roots are given. VerifyWithAdditionalRoots is
  // installed only then, which is why it uses the check without testing it.
  std::optional<ServerChainCheck> check;
  std::string host;
};

void FreeClientState(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<ClientState*>(ptr);
}

int ClientStateIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeClientState);
  return index;
}

int VerifyWithAdditionalRoots(X509_STORE_CTX* ctx, void* arg) {
  auto* state = static_cast<ClientState*>(arg);
  // The context's own roots (the system's, and any extra ones) with the host
  // name, else the additional roots with any name.
  Status st = state->check->Verify(X509_STORE_CTX_get0_cert(ctx), X509_STORE_CTX_get0_untrusted(ctx),
                                   state->host, X509_STORE_CTX_get0_store(ctx));
  if (!st) {
    // OpenSSL carries only the numeric code set below, so the text with the actual reason travels
    // through the thread-local.
    verify_failure = st.error().Message();
    X509_STORE_CTX_set_error(ctx, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  // The code left in ctx becomes the connection's verify result, which PeerVerified and
  // PeerCommonName read later.
  X509_STORE_CTX_set_error(ctx, X509_V_OK);
  return 1;
}

bool IsIPLiteral(const std::string& name) {
  in_addr a4{};
  in6_addr a6{};
  return inet_pton(AF_INET, name.c_str(), &a4) == 1 || inet_pton(AF_INET6, name.c_str(), &a6) == 1;
}

int PresentClientCertificate(SSL* ssl, void* arg) {
  auto* state = static_cast<ClientState*>(arg);
  std::shared_ptr<const Certificate> cert = state->client_certificate->Get();
  // Returning 0 fails the handshake here instead of going on without a certificate; the mark lets
  // the caller tell this from other failures.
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
  // The first call only measures. The second writes and advances the pointer it is given, hence
  // the separate p.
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
  // The server's own check must see only chains that already lead to a client root, so it comes
  // after this.
  if (X509_verify_cert(ctx) != 1) return 0;
  X509* leaf = X509_STORE_CTX_get0_cert(ctx);
  std::vector<std::string> der{ToDer(leaf)};
  if (STACK_OF(X509)* presented = X509_STORE_CTX_get0_untrusted(ctx)) {
    for (int i = 0; i < sk_X509_num(presented); ++i) {
      X509* cert = sk_X509_value(presented, i);
      // The presented list can hold the leaf too; skipping it keeps the leaf in first place and
      // listed once.
      if (X509_cmp(cert, leaf) != 0) der.push_back(ToDer(cert));
    }
  }
  if (!state->settings.peer_check(der)) {
    X509_STORE_CTX_set_error(ctx, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

// The store takes its own reference to each certificate, so the pool may go afterwards. On a
// failure, the roots added before it stay in the store.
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

// Extra roots of a client: every member is an anchor, as in CaPool::Store.
Status AddClientRoots(SSL_CTX* ctx, const CaPool& roots) {
  if (auto st = AddRoots(ctx, roots); !st) return st;
  // Without this flag OpenSSL would not accept an intermediate in the store as the end of a chain;
  // it would look further for a self-signed root.
  X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx), X509_V_FLAG_PARTIAL_CHAIN);
  return Ok();
}

Status AlpnWire(const std::vector<std::string>& protocols, std::string& wire) {
  for (const std::string& p : protocols) {
    // The wire form puts one length byte before each name, which sets the limit of 255. "h2" and
    // "http/1.1" become 3 + 9 = 12 bytes.
    if (p.empty() || p.size() > 255) return Unexpected("tls: bad application protocol name");
    wire.push_back(static_cast<char>(p.size()));
    wire += p;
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
  // From here the context owns the state, so the error returns below free both through ctx.
  SSL_CTX_set_ex_data(raw, StateIndex(), state);
  const ServerSettings& s = state->settings;
  SSL_CTX_set_min_proto_version(raw, s.min_version == MinVersion::kTls13 ? TLS1_3_VERSION
                                                                         : TLS1_2_VERSION);
  SSL_CTX_set_options(raw, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_mode(raw, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_cert_cb(raw, ChooseCertificate, state);
  if (s.client_auth != ClientAuth::kNone) {
    if (auto st = AddRoots(raw, s.client_roots); !st) return Unexpected(st.error());
    // On its own this asks for a certificate but admits a client that sends none, which is
    // kRequest; the extra flag makes it kRequire.
    int mode = SSL_VERIFY_PEER;
    if (s.client_auth == ClientAuth::kRequire) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    SSL_CTX_set_verify(raw, mode, nullptr);
    if (s.peer_check) SSL_CTX_set_cert_verify_callback(raw, VerifyClientChain, state);
    // Session resumption would carry an earlier identity past a certificate
    // change; client-authenticated servers always see a full handshake.
    SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_OFF);
    // Both settings are needed: the ticket count governs TLS 1.3 only, and SSL_OP_NO_TICKET alone
    // would still let TLS 1.3 send tickets for stateful resumption.
    SSL_CTX_set_num_tickets(raw, 0);
    SSL_CTX_set_options(raw, SSL_OP_NO_TICKET);
  }
  if (auto st = AlpnWire(s.alpn, state->alpn_wire); !st) return Unexpected(st.error());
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
  // OpenSSL also reports X509_V_OK when the peer sent no certificate, so the result means
  // something only together with a non-null peer. The pointer is borrowed and not freed.
  if (peer == nullptr || SSL_get_verify_result(ssl) != X509_V_OK) return "";
  return SubjectEntry(peer, SubjectField::kCommonName);
}

bool PeerVerified(const ssl_st* ssl) {
  return SSL_get0_peer_certificate(ssl) != nullptr && SSL_get_verify_result(ssl) == X509_V_OK;
}

// Call this before the SSL object is made: SSL_new copies the host check and the certificate
// callback from the context.
Status ConfigureClientContext(ssl_ctx_st* ctx, const ClientSettings& settings) {
  if (settings.extra_roots) {
    if (auto st = AddClientRoots(ctx, *settings.extra_roots); !st) return st;
  }
  auto state = std::make_unique<ClientState>();
  state->client_certificate = settings.client_certificate;
  state->host = settings.host;
  // Here the host goes only to the check's first attempt. Setting it on the context is left to the
  // other branch, where OpenSSL's own verification applies it.
  if (settings.verify && settings.additional_roots) {
    state->check.emplace(*settings.additional_roots);
  } else if (settings.verify && !settings.host.empty()) {
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const int ok = IsIPLiteral(settings.host)
                       ? X509_VERIFY_PARAM_set1_ip_asc(param, settings.host.c_str())
                       : X509_VERIFY_PARAM_set1_host(param, settings.host.c_str(), settings.host.size());
    if (ok != 1) return Unexpected(OpenSslError("tls: server host name"));
  }
  // Held by the unique_ptr until now so that a refused host name frees it; after this the context
  // owns it.
  ClientState* raw = state.release();
  SSL_CTX_set_ex_data(ctx, ClientStateIndex(), raw);  // freed with the context
  if (raw->client_certificate != nullptr) SSL_CTX_set_cert_cb(ctx, PresentClientCertificate, raw);
  if (raw->check) SSL_CTX_set_cert_verify_callback(ctx, VerifyWithAdditionalRoots, raw);
  return Ok();
}

Expected<std::shared_ptr<ssl_ctx_st>> NewClientContext(const ClientSettings& settings) {
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (raw == nullptr) return Unexpected(OpenSslError("tls: new client context"));
  std::shared_ptr<SSL_CTX> ctx(raw, SSL_CTX_free);
  if (SSL_CTX_set_min_proto_version(raw, settings.min_version == MinVersion::kTls13
                                             ? TLS1_3_VERSION
                                             : TLS1_2_VERSION) != 1) {
    return Unexpected(OpenSslError("tls: minimum version"));
  }
  std::string alpn;
  if (auto st = AlpnWire(settings.alpn, alpn); !st) return Unexpected(st.error());
  // Unlike most OpenSSL setters, this one returns 0 on success.
  if (!alpn.empty() && SSL_CTX_set_alpn_protos(raw, reinterpret_cast<const unsigned char*>(alpn.data()),
                                               static_cast<unsigned>(alpn.size())) != 0) {
    return Unexpected(OpenSslError("tls: application protocols"));
  }
  if (!settings.verify) {
    SSL_CTX_set_verify(raw, SSL_VERIFY_NONE, nullptr);
  } else {
    // A context with extra roots must not get the shared store: ConfigureClientContext adds them
    // to whatever store the context has, and the other contexts using it would then trust them
    // too. With system_roots off, the context keeps its own empty store.
    if (settings.system_roots && !settings.extra_roots) {
      // The shared store: loading the system bundle costs more than a handshake.
      SSL_CTX_set1_cert_store(raw, SystemRoots());
    } else if (settings.system_roots) {
      // Extra roots join the system's in a store of this context's own.
      AddSystemRoots(SSL_CTX_get_cert_store(raw));
    }
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  }
  if (auto st = ConfigureClientContext(raw, settings); !st) return Unexpected(st.error());
  return ctx;
}

Status SetServerName(ssl_st* ssl, std::string_view name) {
  const std::string n(name);
  // This affects only what is sent; the name the certificate must carry comes from
  // ClientSettings::host.
  if (n.empty() || IsIPLiteral(n)) return Ok();
  if (SSL_set_tlsext_host_name(ssl, n.c_str()) != 1) return Unexpected(OpenSslError("tls: server name"));
  return Ok();
}

std::string TakeVerifyFailure() { return std::exchange(verify_failure, std::string()); }

bool TakeMissingClientCertificate() {
  bool was = missing_client_certificate;
  missing_client_certificate = false;
  return was;
}

}  // namespace qel::tls
