// TLS contexts for our servers and for the HTTP client's connections.
//
// The settings are plain values; the OpenSSL contexts they produce are handed
// only to the network layer's own connection code (the HTTP servers, the
// libcurl glue), which is why the functions below take and return OpenSSL's
// structure types by their forward-declared names.
#pragma once

#include <functional>
#include <memory>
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

// What the HTTP client adds to the context of each of its new connections.
struct ClientSettings {
  // Roots trusted in addition to whatever the context already trusts.
  const CaPool* extra_roots = nullptr;
  // The client certificate, read when a server asks for one. A source that is
  // empty at that moment fails the handshake (see TakeMissingClientCertificate).
  // Must outlive every connection made with the context.
  CertificateSource* client_certificate = nullptr;
  // When set, replaces the context's verification of the server: a chain that
  // verifies against the context's roots for `host` is accepted; otherwise
  // one that verifies against these roots for server use is accepted whatever
  // names it carries (peers that present a device certificate naming no
  // host); otherwise the handshake fails and LastVerifyFailure tells why.
  // Must outlive every connection made with the context.
  const CaPool* additional_roots = nullptr;
  std::string host;
};

// Why the last handshake on the calling thread was refused by the
// additional-roots check ("failed to verify certificate against system or
// additional root CAs: x509: ..."); empty when none was. Clears it.
std::string TakeVerifyFailure();

// Applies `settings` to a client context (called by the HTTP client just
// before each new connection's handshake).
Status ConfigureClientContext(ssl_ctx_st* ctx, const ClientSettings& settings);

// True when, on the calling thread, a handshake failed because a server asked
// for a client certificate and the source held none; clears the mark.
bool TakeMissingClientCertificate();

}  // namespace qel::tls
