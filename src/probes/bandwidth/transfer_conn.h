// One connection of the engines' measurement transfers: a TCP socket of our
// own, with TLS (OpenSSL, a context from tls::NewClientContext) or without,
// read and written in large pieces. Bulk transfers through libcurl paid a
// poll and two receive calls for every 16 KiB TLS record; here one receive
// call takes up to 256 KiB into a buffer that OpenSSL reads its records
// from, a read takes every record already in, and the socket is waited on
// only when nothing is left to take. Writes are gathered
// by a BIO of our own and handed to the kernel in one call per piece.
//
// Every blocking step but the name lookup waits on the socket and on the
// request's Waker, so a transfer ends as soon as its context does. OpenSSL
// stays in the .cc file.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "foundation/errors/error.h"
#include "foundation/netbind/netbind.h"
#include "foundation/runtime/context.h"
#include "foundation/runtime/context_waker.h"

struct ssl_ctx_st;      // SSL_CTX
struct ssl_session_st;  // SSL_SESSION

namespace qel::bandwidth {

// Bytes taken from / handed to OpenSSL and the kernel at a time.
inline constexpr size_t kTransferChunk = 256 * 1024;

// The unsent bytes a connection's socket may hold, in time at its own send
// rate, and their upper bound (see DialOptions::not_sent_low_water).
inline constexpr std::chrono::milliseconds kNotSentTime{20};
inline constexpr size_t kMaxNotSentLowWater = 4 * 1024 * 1024;

// The unsent-bytes mark for a connection that handed `sent` bytes to its
// socket over `elapsed`: what it sends in kNotSentTime at that rate, at
// least `floor` and at most kMaxNotSentLowWater (`floor` when no time
// passed).
size_t NotSentMark(size_t sent, std::chrono::nanoseconds elapsed, size_t floor);

// What every wait of one request watches beside its socket.
using Waker = runtime::ContextWaker;

// "<op>: <strerror>" marked as a connection reset (http::kErrConnectionReset)
// for ECONNRESET and EPIPE.
Error SocketError(std::string_view op, int err);

struct DialOptions {
  // TLS with this context (nullptr: plain TCP). The context checks the
  // server's certificate; `server_name` is sent (not for IP literals).
  std::shared_ptr<ssl_ctx_st> tls;
  std::string server_name;
  // A TLS session of an earlier connection to the same server to resume
  // (nullptr: a full handshake).
  std::shared_ptr<ssl_session_st> session;
  // Called on each new socket before it connects (binds it to an interface).
  netbind::ControlFunc control;
  // TCP_NOTSENT_LOWAT (0: the system's setting): what the socket holds of
  // unsent bytes, so that body bytes counted as they are handed over are
  // bytes on their way. A connection that sends faster raises its mark to
  // what it sends in kNotSentTime (at most kMaxNotSentLowWater, never below
  // this value), so the unsent bytes stay a few milliseconds' worth at any
  // rate while a fast upload is not woken for every 64 KiB.
  size_t not_sent_low_water = 0;
};

// One connection; one user at a time.
class TransferConn {
 public:
  ~TransferConn();
  TransferConn(const TransferConn&) = delete;
  TransferConn& operator=(const TransferConn&) = delete;

  // Connects to host:port (a name is looked up; its addresses are tried in
  // the system's order until one connects) and completes the TLS handshake. Fails with "dial tcp <addr>: ..." (the
  // system's reason), "tls: failed to verify certificate: x509: ...", the
  // additional-roots refusal of tls::ServerChainCheck, "tls: handshake
  // failed: ...", or the context's error once it ends.
  static Expected<std::unique_ptr<TransferConn>> Dial(const Waker& waker, const std::string& host,
                                                      const std::string& port,
                                                      const DialOptions& options);

  // Writes all of `data`. With `watch_reads`, application data that the
  // peer sends meanwhile (an early answer to an upload) stops the writing:
  // the call then returns kErrPeerAnswered and the bytes stay for Read.
  // With `more`, the caller writes more at once: the kernel may hold a last
  // part-filled segment back to fill it with the next write's bytes (a
  // bulk body then goes out in full segments, not one small packet per
  // write). The last write of a message is made without it, which sends
  // everything held.
  Status Write(const Waker& waker, std::string_view data, bool watch_reads = false,
               bool more = false);

  // Reads at least one byte (waiting for it) and then whatever else is in
  // without waiting, up to out.size(). 0: the peer closed the connection
  // cleanly. Fails with the context's error, "unexpected EOF"-free socket
  // errors (a reset is marked, see SocketError) or TLS errors.
  Expected<size_t> Read(const Waker& waker, std::span<char> out);

  // The least number of bytes worth waking a Read for (SO_RCVLOWAT, at most
  // kTransferChunk; 1 for any): a reader that knows more is on its way
  // sleeps until a good part of it is in, rather than waking for every
  // packet. A Read waits for the mark no longer than 10 ms, then takes what
  // is in (the mark drops to 1 until raised again), so bytes that arrived
  // are never held back for long. Meant for the rest of a body of known
  // length, less a TLS record that OpenSSL may hold.
  void SetReadLowWater(size_t bytes);

  // Without waiting: whether an idle connection can carry another request
  // (not closed, nothing unasked for arrived; TLS tickets are taken in).
  bool ReusableWhenIdle();

  // The TLS session to resume later connections with (nullptr: none yet, or
  // plain TCP).
  std::shared_ptr<ssl_session_st> Session() const;
  // Whether the handshake resumed an earlier session.
  bool Resumed() const;
  // The socket's unsent-bytes mark now (0: none set) and whether it holds
  // part-filled segments back (TCP_CORK) (for tests).
  size_t NotSentLowWater() const;
  bool Corked() const;
  // The TLS cipher suite in use ("TLS_AES_128_GCM_SHA256"); empty without
  // TLS.
  std::string Cipher() const;

  struct State;

 private:
  TransferConn();
  std::unique_ptr<State> s_;
};

// Write's "the peer answered while we were still sending".
extern const Error kErrPeerAnswered;

}  // namespace qel::bandwidth
