/*
 * Runs one ngtcp2 connection: datagrams enter through Read, timers through Tick, and packets leave
 * through Flush and the send function given to InitCommon. Read itself answers nothing on success,
 * so a Flush or Tick has to follow it. While the library works, its qlog and log callbacks only
 * store raw records; StampRecords then dates them, and DrainEvents parses them for the trace and
 * pairs them with the logged ACK delays. Endings go through MarkClosed, which sets closed_ and
 * makes later calls return at once.
 */
#include "net/quic/conn_core.h"

#include <gnutls/crypto.h>

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdarg>
#include <cstring>

#include "net/quic/qlog.h"
#include "net/quic/udp_loop.h"

namespace qel::quic {

namespace {

void RandCb(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { RandBytes(dest, len); }

std::string LibError(const char* what, int rv) {
  return std::string(what) + ": " + ngtcp2_strerror(rv);
}

}  // namespace

void RandBytes(uint8_t* dest, size_t len) { gnutls_rnd(GNUTLS_RND_RANDOM, dest, len); }

ConnCore::~ConnCore() {
  // The order matters: the session goes before the credentials it refers to. Shared credentials
  // are not freed here, since shared_cred_ releases its own reference.
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
  if (session_ != nullptr) gnutls_deinit(session_);
  if (cred_ != nullptr && shared_cred_ == nullptr) gnutls_certificate_free_credentials(cred_);
}

// Sets only callbacks that work for either role. Role-specific ones, such as client_initial, are
// not set here and are the side's to add.
void ConnCore::FillCommonCallbacks(ngtcp2_callbacks& cb) {
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = RandCb;
}

void ConnCore::InitCommon(const sockaddr* local, socklen_t local_len, const sockaddr* remote,
                          socklen_t remote_len, SendFunc send, std::shared_ptr<Trace> trace) {
  // The addresses are copied because the paths given to ngtcp2 and every SendPacket point at these
  // members. Each length must fit a sockaddr_storage.
  std::memcpy(&local_, local, local_len);
  local_len_ = local_len;
  std::memcpy(&remote_, remote, remote_len);
  remote_len_ = remote_len;
  send_ = std::move(send);
  trace_ = std::move(trace);
}

// `user_data` must have been registered as a ConnCore pointer: the cast from void* cannot adjust a
// pointer to some other base or derived type.
void ConnCore::QlogWrite(void* user_data, uint32_t, const void* data, size_t len) {
  static_cast<ConnCore*>(user_data)->OnQlog(
      std::string_view(static_cast<const char*>(data), len));
}

namespace {

// The format of ngtcp2 0.12's log line for an ACK frame (ngtcp2_log.c,
// log_fr_ack). Its arguments are read only when the format is exactly this
// one, so their types are known: the log timestamp, the connection ID in hex,
// the event name, the direction ("rx" or "tx"), the packet number, the
// packet type, the frame type, the largest acknowledged number, the ACK delay
// in whole milliseconds, the ACK Delay field, the number of ranges.
constexpr std::string_view kAckLogFormat =
    "I%08" PRIu64 " 0x%s %s %s %" PRId64 " %s ACK(0x%02x) largest_ack=%" PRId64
    " ack_delay=%" PRIu64 "(%" PRIu64 ") ack_range_count=%zu";

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, which a plain char can hold, hence the
           // unsigned casts.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

void ConnCore::LogPrintf(void* user_data, const char* format, ...) {
  std::string_view f(format);
  while (!f.empty() && f.back() == '\n') f.remove_suffix(1);
  if (f != kAckLogFormat) return;
  auto* self = static_cast<ConnCore*>(user_data);
  if (!self->trace_) return;
  // Variadic arguments can only be fetched in order and with their exact types, so the unwanted
  // ones are read and dropped to reach the later ones. Nothing after the ACK Delay field is
  // needed.
  va_list ap;
  va_start(ap, format);
  (void)va_arg(ap, uint64_t);                 // log timestamp
  (void)va_arg(ap, const char*);              // connection ID
  (void)va_arg(ap, const char*);              // event
  const char* dir = va_arg(ap, const char*);  // "rx" or "tx"
  const int64_t packet_number = va_arg(ap, int64_t);
  const char* packet_type = va_arg(ap, const char*);
  (void)va_arg(ap, int);      // frame type
  (void)va_arg(ap, int64_t);  // largest acknowledged
  (void)va_arg(ap, uint64_t);  // milliseconds
  const uint64_t field = va_arg(ap, uint64_t);
  va_end(ap);
  // ACKs this side sends are logged in the same format. Packet numbers run separately in each
  // direction, so keeping a "tx" entry could give a received packet the delay of one sent.
  if (dir == nullptr || std::string_view(dir) != "rx" || packet_type == nullptr) return;
  self->pending_ack_delays_.push_back({packet_type, packet_number, field});
}

std::optional<std::chrono::nanoseconds> ConnCore::TakeAckDelay(const std::string& packet_type,
                                                               int64_t packet_number) {
  // Type and number are compared together because Initial, Handshake and 1-RTT packets each count
  // from 0. The match is erased, so a second ACK frame in the same packet gets the next entry, in
  // the order logged.
  for (auto it = pending_ack_delays_.begin(); it != pending_ack_delays_.end(); ++it) {
    if (it->packet_number != packet_number || !EqualFold(it->packet_type, packet_type)) continue;
    const uint64_t field = it->field;
    pending_ack_delays_.erase(it);
    // The default applies until the peer's transport parameters are known.
    uint64_t exponent = NGTCP2_DEFAULT_ACK_DELAY_EXPONENT;
    if (conn_ != nullptr) {
      if (const ngtcp2_transport_params* p = ngtcp2_conn_get_remote_transport_params(conn_)) {
        exponent = p->ack_delay_exponent;
      }
    }
    // The field is in units of 2^exponent microseconds (exponent at most 20);
    // anything beyond an hour is nonsense from the peer, taken as no delay.
    if (exponent > 20 || field > (uint64_t{3600} * 1'000'000 >> exponent)) {
      return std::chrono::nanoseconds(0);
    }
    // With exponent 3, a field of 125 gives 125 << 3 = 1000 microseconds, or 1 ms. The limit above
    // was shifted down instead of the field up (3,600,000,000 >> 3 = 450,000,000), so this shift
    // cannot overflow.
    return std::chrono::microseconds(field << exponent);
  }
  return std::nullopt;
}

void ConnCore::OnQlog(std::string_view record) {
  // The text is copied because the view is only good during the callback.
  if (trace_) pending_records_.push_back({std::string(record), std::nullopt});
}

void ConnCore::StampRecords(std::chrono::steady_clock::time_point at) {
  // Records are appended and stamped in batches, so the unstamped ones are always at the tail;
  // walking back stops at the first that has a time.
  for (auto it = pending_records_.rbegin(); it != pending_records_.rend() && !it->at; ++it) {
    it->at = at;
  }
}

void ConnCore::DrainEvents() {
  if (pending_records_.empty()) {
    pending_ack_delays_.clear();
    return;
  }
  // The batch is taken out first, so a record added during delivery lands in a fresh list and does
  // not disturb the loop.
  auto records = std::move(pending_records_);
  pending_records_.clear();
  // Holds received packets back. The records received A, metrics, sent B are delivered as metrics,
  // A, B.
  std::vector<Event> received;
  for (const auto& r : records) {
    Event e = ParseQlogRecord(r.text);
    if (e.type == EventType::kOther) continue;
    if (e.type == EventType::kPacketSent || e.type == EventType::kPacketReceived) e.at = r.at;
    if (e.type == EventType::kMetricsUpdated && conn_ != nullptr) {
      // qlog's RTTs are whole milliseconds; the connection's own are exact.
      ngtcp2_conn_stat st;
      ngtcp2_conn_get_conn_stat(conn_, &st);
      e.latest_rtt = std::chrono::nanoseconds(st.latest_rtt);
    }
    if (e.type == EventType::kPacketReceived) {
      // The exact ACK delay replaces qlog's whole milliseconds.
      for (Frame& f : e.frames) {
        if (f.type != "ack") continue;
        if (auto d = TakeAckDelay(e.packet_type, e.packet_number)) f.ack_delay = *d;
      }
      received.push_back(std::move(e));
      continue;
    }
    if (!received.empty() && e.type == EventType::kPacketSent) {
      // A packet sent in answer comes after the packet that caused it.
      for (const auto& x : received) Deliver(x);
      received.clear();
    }
    Deliver(e);
  }
  // With no sent packet behind them, the held packets go out at the end of the batch.
  for (const auto& x : received) Deliver(x);
  pending_ack_delays_.clear();
}

void ConnCore::Deliver(const Event& e) {
  if (trace_) trace_->RecordEvent(e);
}

void ConnCore::MarkClosed(Error err, const std::string& initiator, std::optional<uint64_t> code,
                          const std::string& reason) {
  // The first cause wins; later calls change neither the error nor the trace.
  if (closed_) return;
  // Events still pending must reach the trace before the closing event, as the trace is closed
  // right after it.
  DrainEvents();
  closed_ = true;
  closed_error_ = std::move(err);
  Event e;
  e.type = EventType::kConnectionClosed;
  e.initiator = initiator;
  e.application_error_code = code;
  e.reason = reason;
  Deliver(e);
  if (trace_) {
    (void)trace_->Close();
  }
  // Comes last, so the side's hook finds closed_ and closed_error_ already set.
  OnClosed();
}

bool ConnCore::Read(const uint8_t* data, size_t len, const sockaddr* from, socklen_t from_len,
                    std::optional<std::chrono::steady_clock::time_point> arrived_at) {
  if (closed_) return false;
  if (len == 0) return true;  // nothing to read (ngtcp2 asserts on empty input)
  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local_);
  path.local.addrlen = local_len_;
  path.remote.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(from));
  path.remote.addrlen = from_len;
  ngtcp2_pkt_info pi{};
  // Taken before the library call, so that without a kernel stamp the processing time is not
  // counted into the arrival.
  const auto received_at = arrived_at.value_or(std::chrono::steady_clock::now());
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, NowTs());
  // Stamping has to precede draining, which empties the list. Both run before `rv` is looked at,
  // so events of a failing datagram are traced too.
  StampRecords(received_at);
  DrainEvents();
  if (rv == 0) return true;
  // The peer has sent CONNECTION_CLOSE, so no packet goes back. Only an application close yields a
  // code; for a transport close it stays empty and the reason text alone is kept.
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
    std::optional<uint64_t> code;
    if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) code = ccerr.error_code;
    std::string reason(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
    MarkClosed(Error("closed by peer: " + reason), "remote", code, reason);
    return false;
  }
  // These two end the connection silently, without a CONNECTION_CLOSE.
  if (rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_CLOSING) {
    MarkClosed(Error(LibError("read packet", rv)), "local", std::nullopt, "");
    return false;
  }
  // Any other failure ends the connection with a transport error.
  Error failure = ReadFailure(rv);
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
  uint8_t buf[1500];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info wpi;
  auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &wpi, buf, sizeof buf, &ccerr,
                                              NowTs());
  // When no close packet could be built, the connection still ends locally.
  if (n > 0) SendPacket(buf, size_t(n));
  MarkClosed(failure, "local", std::nullopt, ngtcp2_strerror(rv));
  return false;
}

Error ConnCore::ReadFailure(int rv) const { return Error(LibError("read packet", rv)); }

bool ConnCore::Flush() {
  if (closed_) return false;
  uint8_t buf[1500];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  const uint64_t ts = NowTs();
  // Bounds the work of one call. Rounds that only add a chunk or skip a blocked stream count as
  // well as finished packets.
  for (int guard = 0; guard < 1024; ++guard) {
    StreamChunk chunk = NextStreamData();
    ngtcp2_pkt_info pi;
    ngtcp2_ssize taken = -1;
    // Lets ngtcp2 leave a packet open for more stream data instead of finishing it after one
    // chunk.
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (chunk.fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    auto n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf, sizeof buf, &taken, flags,
                                       chunk.stream_id, chunk.vecs.data(), chunk.vecs.size(), ts);
    if (n < 0) {
      // Not a failure: the chunk went into `buf`, but the packet is unfinished. The next round
      // must continue with the same buffer, and nothing may be sent yet.
      if (n == NGTCP2_ERR_WRITE_MORE) {
        StreamDataWritten(chunk.stream_id, size_t(taken), chunk.fin);
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
          n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // The side must stop offering this stream for now; otherwise NextStreamData would return
        // it again and the loop would spin until the guard runs out.
        StreamBlocked(chunk.stream_id);
        continue;
      }
      MarkClosed(Error(LibError("write packet", int(n))), "local", std::nullopt,
                 ngtcp2_strerror(int(n)));
      return false;
    }
    // -1 means no stream data went in. Zero counts, because a bare FIN carries no bytes.
    if (taken >= 0) StreamDataWritten(chunk.stream_id, size_t(taken), chunk.fin);
    // Nothing more can go out now, either because nothing is left or because congestion control
    // holds it back.
    if (n == 0) break;
    // The packet's events are stamped with the moment it goes to the kernel.
    StampRecords(std::chrono::steady_clock::now());
    SendPacket(buf, size_t(n));
  }
  DrainEvents();
  return true;
}

bool ConnCore::Tick() {
  if (closed_) return false;
  const uint64_t now = NowTs();
  if (ngtcp2_conn_get_expiry(conn_) <= now) {
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(conn_, &st);
    // Read before the expiry is handled, since that call rearms or clears the timer and the answer
    // would be lost.
    const bool loss_timer_due = st.loss_detection_timer <= now;
    int rv = ngtcp2_conn_handle_expiry(conn_, now);
    if (rv != 0) {
      const bool idle = rv == NGTCP2_ERR_IDLE_CLOSE;
      MarkClosed(Error(idle ? "timeout: no recent network activity" : LibError("expiry", rv)),
                 "local", std::nullopt, idle ? "idle timeout" : ngtcp2_strerror(rv));
      return false;
    }
    // Records caused by the expiry are delivered ahead of the timer event below.
    DrainEvents();
    if (loss_timer_due) {
      Event e;
      e.type = EventType::kLossTimerUpdated;
      e.timer_type = "expired";
      Deliver(e);
    }
  }
  if (ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) {
    MarkClosed(Error("connection closed"), "local", std::nullopt, "");
    return false;
  }
  // Runs even when no timer was due, so a Tick also sends newly queued stream data.
  return Flush();
}

void ConnCore::SendPing() {
  if (closed_) return;
  ngtcp2_conn_set_keep_alive_timeout(conn_, 1);
  const uint64_t now = NowTs();
  // Makes ngtcp2 notice that the 1 ns timeout has passed, so the Flush below writes the PING.
  // Resetting the timeout to 0 afterwards turns keep-alive off, or PINGs would go on.
  ngtcp2_conn_handle_expiry(conn_, now);
  Flush();
  ngtcp2_conn_set_keep_alive_timeout(conn_, 0);
}

void ConnCore::CloseWithError(uint64_t code, const std::string& reason) {
  if (closed_) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, code, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
  uint8_t buf[1500];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi;
  auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf, sizeof buf, &ccerr,
                                              NowTs());
  if (n > 0) SendPacket(buf, size_t(n));
  // The connection ends here at once, without waiting for the peer, and whether or not a close
  // packet was sent.
  MarkClosed(Error(kConnectionClosed), "local", code, reason);
}

uint64_t ConnCore::Expiry() const {
  // The largest value stands for no deadline, so a caller taking the minimum of several expiries
  // needs no special case.
  if (closed_ || conn_ == nullptr) return UINT64_MAX;
  return ngtcp2_conn_get_expiry(conn_);
}

}  // namespace qel::quic
