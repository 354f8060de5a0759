// Internal: what the client and server connections share: the ngtcp2
// connection and its GnuTLS session, the packet write loop, timers, the
// per-packet trace and closing. Loop thread only.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/quic/trace.h"

namespace qel::quic {

class UdpLoop;

// One chunk of stream data ready to go.
struct StreamChunk {
  int64_t stream_id = -1;
  std::vector<ngtcp2_vec> vecs;
  bool fin = false;
};

class ConnCore {
 public:
  ConnCore() = default;
  virtual ~ConnCore();
  ConnCore(const ConnCore&) = delete;
  ConnCore& operator=(const ConnCore&) = delete;

  ngtcp2_conn* conn() const { return conn_; }

  // Feeds one datagram that arrived at `arrived_at` (the kernel's receive
  // stamp on the monotonic clock; none: now). Its packets' events carry that
  // moment, so an RTT sample ends where the answer reached the host, not
  // where the loop got to it; ngtcp2 itself is given the time of the call,
  // as its timers want. False when the connection is over (closed, draining
  // or failed); `closed_error` then tells why.
  bool Read(const uint8_t* data, size_t len, const sockaddr* from, socklen_t from_len,
            std::optional<std::chrono::steady_clock::time_point> arrived_at = std::nullopt);
  // Runs expired timers and sends what is due. False when the connection is
  // over.
  bool Tick();
  // Sends everything ngtcp2 and the streams have to send.
  bool Flush();
  // Sends one PING (ngtcp2 0.12 has no call for it: a keep-alive timeout of
  // 1 ns makes the next write carry one, and it is switched off at once).
  void SendPing();
  // Closes with an application error code and reason: sends CONNECTION_CLOSE
  // and ends the connection.
  void CloseWithError(uint64_t code, const std::string& reason);
  uint64_t Expiry() const;
  bool closed() const { return closed_; }
  const std::optional<Error>& closed_error() const { return closed_error_; }

 protected:
  // Set up by the side: conn_, session_, ref_, local/remote addresses.
  using SendFunc =
      std::function<void(const uint8_t* data, size_t len, const sockaddr* to, socklen_t to_len)>;
  void InitCommon(const sockaddr* local, socklen_t local_len, const sockaddr* remote,
                  socklen_t remote_len, SendFunc send, std::shared_ptr<Trace> trace);
  void SendPacket(const uint8_t* data, size_t len) {
    if (send_) send_(data, len, reinterpret_cast<const sockaddr*>(&remote_), remote_len_);
  }
  static void FillCommonCallbacks(ngtcp2_callbacks& cb);
  static void QlogWrite(void* user_data, uint32_t flags, const void* data, size_t len);
  // ngtcp2's debug log: the one place the library hands out the ACK Delay
  // field of a received ACK frame as a number (qlog prints it in whole
  // milliseconds). Takes the field from the log call's arguments, never from
  // formatted text, and ignores every other line.
  static void LogPrintf(void* user_data, const char* format, ...);
  void OnQlog(std::string_view record);
  // The side's next stream data (none: stream_id -1).
  virtual StreamChunk NextStreamData() { return {}; }
  // `n` bytes of the chunk were taken into a packet.
  virtual void StreamDataWritten(int64_t stream_id, size_t n, bool fin) {}
  virtual void StreamBlocked(int64_t stream_id) {}
  // The connection is over.
  virtual void OnClosed() {}
  // Why reading a packet failed with library error `rv`: "read packet: <rv>"
  // unless the side knows better (a TLS peer check that refused the peer).
  virtual Error ReadFailure(int rv) const;
  void MarkClosed(Error err, const std::string& initiator, std::optional<uint64_t> code,
                  const std::string& reason);
  void Deliver(const Event& e);

  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t session_ = nullptr;
  // The session's credentials: the connection's own (freed with it), or
  // shared with other connections and held through `shared_cred_`.
  gnutls_certificate_credentials_t cred_ = nullptr;
  std::shared_ptr<gnutls_certificate_credentials_st> shared_cred_;
  ngtcp2_crypto_conn_ref ref_{};
  sockaddr_storage local_{};
  socklen_t local_len_ = 0;
  sockaddr_storage remote_{};
  socklen_t remote_len_ = 0;
  SendFunc send_;
  std::shared_ptr<Trace> trace_;
  bool closed_ = false;
  std::optional<Error> closed_error_;
  // Hands the events of the last library call to the trace. qlog records
  // arrive inside ngtcp2's calls, before the packet leaves: they are kept raw
  // and read only after the datagrams are sent, so tracing adds nothing to
  // the measured round trip. Received-packet events go after the metrics
  // update their packet caused.
  void DrainEvents();
  // Gives every record not stamped yet the time `at`: the records of a
  // packet just sent or just read.
  void StampRecords(std::chrono::steady_clock::time_point at);
  struct PendingRecord {
    std::string text;
    std::optional<std::chrono::steady_clock::time_point> at;
  };
  std::vector<PendingRecord> pending_records_;
  // The ACK Delay fields of ACK frames received during the last library
  // call, in the order read; DrainEvents puts them, scaled by the peer's
  // ack_delay_exponent, into the frames of their packets.
  struct ReceivedAckDelay {
    std::string packet_type;  // as ngtcp2 logs it: "Initial", "Handshake", "0RTT", "1RTT"
    int64_t packet_number = -1;
    uint64_t field = 0;  // in units of 2^ack_delay_exponent microseconds
  };
  std::vector<ReceivedAckDelay> pending_ack_delays_;
  // The exact ACK delay of the next ACK frame of a received packet, taken
  // out of pending_ack_delays_; nullopt when none was logged for it.
  std::optional<std::chrono::nanoseconds> TakeAckDelay(const std::string& packet_type,
                                                       int64_t packet_number);
};

// The GnuTLS priorities for QUIC: TLS 1.3 with QUIC's AEADs only.
inline constexpr const char* kQuicPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-SECP256R1:+GROUP-X25519:+GROUP-SECP384R1:+GROUP-SECP521R1";

void RandBytes(uint8_t* dest, size_t len);

}  // namespace qel::quic
