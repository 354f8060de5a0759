// The HTTP/1.1 client of the engines' measurement transfers: a GET whose
// body is counted as it arrives, or a POST of a streamed body, over
// TransferConn (large TLS reads and writes) instead of libcurl, which paid
// several system calls for every 16 KiB TLS record of a bulk transfer.
// Everything else a tester sends (basic tests, priming) stays on libcurl.
//
// Its rules are those of a tester's libcurl client (tester_client.h): one
// connection per request in flight, reused afterwards when the exchange
// ended cleanly, at most kMaxIdlePerHost idle ones per server, each closed
// after kIdleConnectionTimeout; every socket bound to the configured
// interface; no compressed bodies asked for; TLS sessions resumed on later
// connections to the same server; sockets hold at most a few milliseconds'
// worth of unsent bytes (DialOptions::not_sent_low_water with
// kNotSentLowWater as its least). Trust is the same: SkipVerification
// accepts any certificate, AdditionalRootCAs make the server chain pass
// against the system roots for the host name or else against those roots
// alone (tls::ServerChainCheck, through tls::NewClientContext), and
// otherwise the system roots and the host name decide. Redirects are not
// followed and no cookies are kept: a 3xx is an answer like any other.
//
// Any number of threads may call Do at once; each call runs on its thread
// and ends as soon as its context does.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/errors/error.h"
#include "foundation/runtime/context.h"
#include "net/http/header.h"
#include "probes/bandwidth/progress_reader.h"
#include "probes/bandwidth/types.h"

namespace qel::bandwidth {

inline constexpr size_t kMaxIdlePerHost = 4;

struct TransferRequest {
  std::string method = "GET";
  std::string url;
  http::Header header;
  // A POST's body, read in pieces of up to kTransferChunk; with
  // `body_length` declared as its Content-Length (it must deliver exactly
  // that many bytes), otherwise sent chunked.
  ByteReader body;
  // Or the body as views of memory that stays unchanged until Do returns,
  // each of at most the size asked (an empty view ends the body): TLS
  // records are made from there, with no copy in between. Used in place of
  // `body` when set; `body_length` as for `body`.
  std::function<Expected<std::string_view>(size_t max)> body_view;
  std::optional<int64_t> body_length;
  // Called once the final answer's status and header are in; an error stops
  // the exchange and is its cause.
  std::function<Status(int status_code, const http::Header& header)> on_head;
  // Each piece of the answer's body; an error stops the exchange and is its
  // cause. Absent: the body is read into nothing.
  std::function<Status(std::string_view chunk)> on_body;
};

struct TransferResponse {
  int status_code = 0;
  http::Header header;
  bool reused_connection = false;
  bool resumed_session = false;
  // The connection's TLS cipher suite; empty over plain TCP.
  std::string cipher;
};

class TransferClient {
 public:
  // Takes the trust and interface settings of `config`; TLS contexts are
  // made per server on first use (a setting OpenSSL refuses fails that
  // server's requests).
  explicit TransferClient(const Config& config);
  ~TransferClient();
  TransferClient(const TransferClient&) = delete;
  TransferClient& operator=(const TransferClient&) = delete;

  // Runs one exchange. Fails in Go's client form, `Get "URL": cause` (the
  // URL as url::RedactURL shows it), with the dial or TLS error, the
  // context's error when it ended the exchange, the body source's or a
  // callback's error, "unexpected EOF" (marked http::kErrUnexpectedEOF) for
  // an answer cut short, or a socket error (resets marked
  // http::kErrConnectionReset). A failure after the answer's header arrived
  // is marked: http::BodyReadError gives its cause alone.
  Expected<TransferResponse> Do(const runtime::Context& ctx, TransferRequest request);

  // Idle connections now kept (for tests).
  size_t IdleConnections() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qel::bandwidth
