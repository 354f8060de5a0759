// TLS contexts for our servers and for the HTTP client's connections.
//
// The settings are plain values; the OpenSSL contexts they produce are handed
// only to the network layer's own connection code (the HTTP servers, the
// libcurl glue), which is why the functions below take and return OpenSSL's
// structure types by their forward-declared names.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors/error.h"
#include "net/tls/certificate.h"

struct ssl_ctx_st;  // SSL_CTX
struct ssl_st;      // SSL

namespace qel::tls {

enum class MinVersion { kTls12, kTls13 };

// Whether a server asks its clients for a certificate.
enum class ClientAuth {
  kNone,     // never asks
  kRequest,  // asks; a client without one is admitted, a given one must verify
  kRequire,  // a verified certificate is required
};

// Picks the server's certificate for one handshake from the name the client
// asked for (SNI; empty when it sent none). nullptr fails the handshake. Runs
// on the server's network thread, so it must be quick and must not block.
using CertificateChooser =
    std::function<std::shared_ptr<const Certificate>(std::string_view server_name)>;

struct ServerSettings {
  // Required: the certificate for each handshake. See FromSource below for the
  // usual case of one replaceable certificate.
  CertificateChooser certificate;
  MinVersion min_version = MinVersion::kTls13;
  ClientAuth client_auth = ClientAuth::kNone;
  // The roots client certificates must chain to (used unless kNone).
  CaPool client_roots;
  // With client authentication: a further check of a client's chain once it
  // has verified against client_roots, given the certificates in DER as the
  // client presented them (the leaf first). A failure refuses the handshake.
  // Runs on the server's network thread.
  std::function<Status(const std::vector<std::string>& der_chain)> peer_check;
  // Application protocols in the server's order of preference ("h2",
  // "http/1.1"). A client that offers protocols, none of them on this list,
  // is refused with the no_application_protocol alert; a client that offers
  // none is admitted (the server then speaks its last protocol).
  std::vector<std::string> alpn;
};

// A chooser that always returns the source's current certificate.
CertificateChooser FromSource(std::shared_ptr<CertificateSource> source);

// A server context with `settings` applied. Fails when no chooser is set, or
// client authentication is asked for with an empty root pool.
Expected<std::shared_ptr<ssl_ctx_st>> NewServerContext(ServerSettings settings);

// The application protocol the handshake of `ssl` chose; empty for none.
std::string NegotiatedProtocol(const ssl_st* ssl);

// The subject common name of the peer's verified certificate; empty when the
// peer presented none (or it names no common name).
std::string PeerCommonName(const ssl_st* ssl);

// True when the peer presented a certificate and its chain verified.
bool PeerVerified(const ssl_st* ssl);

// The client side's TLS settings: what NewClientContext builds a context
// from, and what ConfigureClientContext adds to a context libcurl made.
// Everything a context needs later is copied into it, so the settings need
// not outlive it.
struct ClientSettings {
  // NewClientContext only (libcurl sets these itself): the lowest version,
  // and the application protocols offered, in order ("http/1.1").
  MinVersion min_version = MinVersion::kTls12;
  std::vector<std::string> alpn;
  // NewClientContext only. False: the server's certificate is not checked at
  // all (a peer's documented option to skip verification).
  bool verify = true;
  // NewClientContext only. Whether the system's roots are trusted; without
  // them only `extra_roots` are.
  bool system_roots = true;
  // Roots trusted in addition to the context's own. Every member is an
  // anchor: a pool holding an intermediate trusts what it issued.
  std::optional<CaPool> extra_roots;
  // The client certificate, read when a server asks for one. A source that is
  // empty at that moment fails the handshake (see TakeMissingClientCertificate).
  std::shared_ptr<CertificateSource> client_certificate;
  // When set (and `verify`), replaces the context's verification of the
  // server with ServerChainCheck (chain_check.h): the context's roots for
  // `host`, else these roots with any name; a refusal is told by
  // TakeVerifyFailure.
  std::optional<CaPool> additional_roots;
  // The name the server's certificate must carry: a DNS name (no partial
  // wildcards) or an IP literal. With `additional_roots`, the name of the
  // first leg; without, when not empty, checked by the context itself.
  std::string host;
};

// Why the last handshake on the calling thread was refused by the
// additional-roots check ("failed to verify certificate against system or
// additional root CAs: x509: ..."); empty when none was. Clears it.
std::string TakeVerifyFailure();

// A new client context with `settings` applied: the one builder of client
// contexts for connections we make ourselves (the MQTT link, the HTTPS
// pinger). The system's roots are loaded once per process and shared. Fails
// with "tls: ..." when OpenSSL refuses a setting, an application protocol
// name is empty or longer than 255 bytes, or `host` is not a usable name.
// Any thread.
Expected<std::shared_ptr<ssl_ctx_st>> NewClientContext(const ClientSettings& settings);

// Applies `settings` to a client context made elsewhere (the HTTP client
// calls it from libcurl's context callback, just before each new
// connection's handshake): extra roots, client certificate, host check and
// additional-roots check. Any thread.
Status ConfigureClientContext(ssl_ctx_st* ctx, const ClientSettings& settings);

// Sets the name sent in the handshake (SNI) of one connection: not sent for
// an IP literal or an empty name. Fails with "tls: server name" when
// OpenSSL refuses it.
Status SetServerName(ssl_st* ssl, std::string_view name);

// True when, on the calling thread, a handshake failed because a server asked
// for a client certificate and the source held none; clears the mark.
bool TakeMissingClientCertificate();

}  // namespace qel::tls
