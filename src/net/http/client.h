// The HTTP client: HTTP/1.1 and HTTP/2 over TLS or plain TCP.
//
// One Client holds a pool of connections that its requests share; it is
// configured once (trust, client certificate, protocol policy) and then used
// by any number of threads at once. Each request runs on the calling thread
// and blocks until the response has been read, the request's context ends or
// the request's own time limit passes.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors/error.h"
#include "foundation/runtime/context.h"
#include "net/http/header.h"
#include "net/tls/certificate.h"

namespace qel::http {

// Bytes read from a connection at a time by default: libcurl's own size,
// enough for a TLS record. Each request allocates its read buffer for its
// whole life, so a large default would be paid by every small exchange.
inline constexpr size_t kDefaultReadBufferSize = 16 * 1024;
// For clients that move bulk bodies (fewer reads from the socket on plain
// connections): what the bandwidth testers read with.
inline constexpr size_t kBulkReadBufferSize = 512 * 1024;

enum class VersionPolicy {
  kAny,         // HTTP/2 when the server offers it over TLS, else HTTP/1.1
  kHttp11Only,  // never HTTP/2
  kHttp2Only,   // HTTP/2 over TLS; a server that does not choose h2 is refused
};

struct ClientOptions {
  VersionPolicy version = VersionPolicy::kAny;
  // TLS 1.3 as the lowest version (otherwise 1.2).
  bool min_tls13 = false;
  // Roots trusted for servers, in memory. With `use_system_roots` the system's
  // roots are trusted as well; without it these are the only ones. Every
  // member is an anchor (an intermediate trusts what it issued).
  std::optional<tls::CaPool> roots;
  bool use_system_roots = true;
  // Verify the server's certificate chain / that it names the host. Turning
  // off `verify_host` alone accepts any certificate that chains to a trusted
  // root, whatever names it carries.
  bool verify_peer = true;
  bool verify_host = true;
  // With verification on, replaces it: a server chain that verifies against
  // the trusted roots above for the host name is accepted; otherwise one that
  // chains to these roots (each an anchor) is accepted whatever names it
  // carries (peers that present a device certificate naming no host). A
  // chain that does neither
  // fails with "failed to verify certificate against system or additional
  // root CAs: x509: ...".
  std::optional<tls::CaPool> additional_roots;
  // Presented when a server asks for a client certificate; read at each new
  // connection's handshake, so a replacement is used from the next new
  // connection on. A server that asks while the source is empty fails the
  // request with "no client certificate available".
  std::shared_ptr<tls::CertificateSource> client_certificate;
  // Bind every connection to this network interface ("" for none).
  std::string interface_name;
  // Connections idle longer than this are closed rather than reused.
  std::chrono::seconds idle_timeout{90};
  bool follow_redirects = true;  // up to 10, like Go's client
  std::string user_agent;        // "" sends none
  // With verification on, an additional check of the server's chain, run at
  // each new connection's handshake before the ordinary verification (which
  // still follows when it passes). It receives the server's certificates in
  // DER as presented, leaf first. Its error fails the handshake and is the
  // request's cause, unchanged. Runs on the requesting thread; must not block.
  // Not combined with `additional_roots` (New fails when both are set).
  std::function<Status(const std::vector<std::string>& raw_certs)> verify_peer_certificates;
  // Bytes read from / handed to a connection at a time (0: the defaults,
  // kDefaultReadBufferSize for reading and libcurl's 64 KiB for writing).
  // libcurl bounds them (reads 1 KiB to 10 MiB, writes 16 KiB to 2 MiB). A
  // body sink is handed at most the read size, and at most 16 KiB, at a
  // call; bodies of any length arrive whole.
  size_t read_buffer_size = 0;
  size_t write_buffer_size = 0;
  // The most bytes a connection's socket holds that have not yet been sent
  // (TCP_NOTSENT_LOWAT; 0: the system's setting). With a bound, an upload's
  // body source is read about as fast as the bytes leave the host, rather
  // than megabytes ahead of them into the socket's buffer: for callers that
  // count a body's bytes as they hand them over.
  size_t not_sent_low_water = 0;
  // A cookie jar for the client's life: cookies the servers set are sent back
  // on later requests (libcurl's rules for domains and paths, no public-suffix
  // list). The jar lives with the connection pool, so CloseIdleConnections
  // empties it. Off: no cookies are kept or sent.
  bool cookie_jar = false;
  // Response compression is never requested (no Accept-Encoding is sent), so
  // bodies arrive as the server sends them.
};

// Where a request body comes from when it is not a buffer: fills `out` and
// returns the number of bytes written, 0 at the end of the body, or an error
// that fails the request. Runs on the requesting thread.
using BodySource = std::function<Expected<size_t>(std::span<char> out)>;

// Where a streamed response body goes, chunk by chunk; an error stops the
// transfer and fails the request. Blocking in the sink slows the transfer
// down (back-pressure). Runs on the requesting thread.
using BodySink = std::function<Status(std::string_view chunk)>;

struct Request {
  std::string method = "GET";
  std::string url;
  Header header;
  // The body: `body` unless `body_source` is set (then `body_length`, when
  // known, is sent as the Content-Length; otherwise HTTP/1.1 uses chunked).
  std::string body;
  BodySource body_source;
  std::optional<size_t> body_length;
  // When set, the response body goes here and Response::body stays empty.
  BodySink body_sink;
  // The most response-body bytes the caller takes (0: no limit). The limit is
  // checked as the body arrives: one byte more fails the request with
  // kErrBodyTooLarge and the rest is never read.
  size_t max_body_bytes = 0;
  // A limit on the whole exchange, measured in real time (zero: none). The
  // context's deadline and cancellation apply as well.
  std::chrono::milliseconds timeout{0};
  // Called once the final response's status and header are in, before the
  // first byte of its body reaches the sink (not for the 1xx responses, nor
  // for redirects that are followed). An error stops the transfer and is the
  // request's cause, unchanged and not marked as a body read. Runs on the
  // requesting thread.
  std::function<Status(int status_code, const Header& header)> on_response_head;
  // Addresses resolved beforehand: entries "host:port:address" (an IPv6
  // address in brackets) used instead of a name lookup when the request, or
  // a redirect it follows, connects to that host and port. Other hosts are
  // looked up as usual.
  std::vector<std::string> resolved;
};

// Times from the start of the request, of the last exchange when redirects
// were followed. Zero when the step did not happen (a reused connection has
// no connect or TLS time).
struct Timings {
  std::chrono::microseconds name_lookup{0};
  std::chrono::microseconds connect{0};
  std::chrono::microseconds tls_handshake{0};  // end of the TLS handshake
  std::chrono::microseconds headers_written{0};  // the request's header handed to the socket
  std::chrono::microseconds request_written{0};
  std::chrono::microseconds first_byte{0};
  std::chrono::microseconds total{0};
};

struct Response {
  int status_code = 0;
  std::string status;  // "404 Not Found"
  int http_version = 0;  // 11 or 20
  Header header;
  std::string body;
  std::string effective_url;  // after redirects
  bool reused_connection = false;
  Timings timings;
};

// A server asked for a client certificate while the client's source held none.
extern const Error kErrNoClientCertificate;
// The policy is HTTP/2 only and the server chose another protocol.
extern const Error kErrNotHttp2;
// The response body passed the request's max_body_bytes.
extern const Error kErrBodyTooLarge;
// Wrapped by a failure that came of the peer resetting the connection
// (ECONNRESET): "connection reset by peer".
extern const Error kErrConnectionReset;
// Wrapped by a failure where the connection closed before the body's
// announced end: "unexpected EOF".
extern const Error kErrUnexpectedEOF;

// When `err` (from Client::Do) happened after the response's headers had
// arrived, while its body was read: the read error itself, without the
// `Get "URL": ` prefix (for callers that report body-read failures in their
// own words). Otherwise nullopt.
std::optional<Error> BodyReadError(const Error& err);
// `cause` marked as a failure while a body was read (BodyReadError gives it
// back); for other clients that report their failures the same way.
Error MarkBodyRead(Error cause);

class Client {
 public:
  // Fails when the options cannot be applied (libcurl could not start).
  // Trusting the system's roots, it loads them here (once per process, or
  // once per client joined by `roots`), on the calling thread: parsing the
  // bundle can take seconds on a slow or busy machine, which the first
  // request would otherwise spend with its connection open and the server
  // waiting for the handshake, beyond the request's own deadline (the
  // parse cannot be interrupted).
  static Expected<std::unique_ptr<Client>> New(ClientOptions options);
  ~Client();

  // Performs `request`. Fails with Go's form `Get "URL": cause`, where the
  // URL is shown as url::RedactURL shows it (no user information, query or
  // fragment: they may carry secrets) and cause is the context's error when
  // it ended the request; "context deadline exceeded (Client.Timeout
  // exceeded while awaiting headers)" (wrapping runtime::kDeadlineExceeded)
  // for the request's own limit, or "... (Client.Timeout or context
  // cancellation while reading body)" once the headers were in;
  // kErrNoClientCertificate; kErrNotHttp2; kErrBodyTooLarge; the error of a
  // body source or sink; the error of verify_peer_certificates; "tls: failed
  // to verify certificate: ..." or "tls: handshake failed: ..." for TLS; or
  // libcurl's description of another failure. Failures after the headers are
  // marked (BodyReadError). A response with any status code is a success.
  // Any thread.
  Expected<Response> Do(const runtime::Context& ctx, Request request);

  // Closes every connection that no request is using; requests in flight keep
  // theirs, which close once they end. Any thread.
  void CloseIdleConnections();

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Go's operation name for a method in client errors: "Get", "Post", ...
std::string MethodOp(std::string_view method);

}  // namespace qel::http
