#include "net/quic/conn_core.h"

#include <gnutls/crypto.h>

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
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
  if (session_ != nullptr) gnutls_deinit(session_);
  if (cred_ != nullptr) gnutls_certificate_free_credentials(cred_);
}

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
  std::memcpy(&local_, local, local_len);
  local_len_ = local_len;
  std::memcpy(&remote_, remote, remote_len);
  remote_len_ = remote_len;
  send_ = std::move(send);
  trace_ = std::move(trace);
}

void ConnCore::QlogWrite(void* user_data, uint32_t, const void* data, size_t len) {
  static_cast<ConnCore*>(user_data)->OnQlog(
      std::string_view(static_cast<const char*>(data), len));
}

void ConnCore::OnQlog(std::string_view record) {
  if (trace_) pending_records_.emplace_back(record);
}

void ConnCore::DrainEvents() {
  if (pending_records_.empty()) return;
  auto records = std::move(pending_records_);
  pending_records_.clear();
  std::vector<Event> received;
  for (const auto& r : records) {
    Event e = ParseQlogRecord(r);
    if (e.type == EventType::kOther) continue;
    if (e.type == EventType::kMetricsUpdated && conn_ != nullptr) {
      // qlog's RTTs are whole milliseconds; the connection's own are exact.
      ngtcp2_conn_stat st;
      ngtcp2_conn_get_conn_stat(conn_, &st);
      e.latest_rtt = std::chrono::nanoseconds(st.latest_rtt);
    }
    if (e.type == EventType::kPacketReceived) {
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
  for (const auto& x : received) Deliver(x);
}

void ConnCore::Deliver(const Event& e) {
  if (trace_) trace_->RecordEvent(e);
}

void ConnCore::MarkClosed(Error err, const std::string& initiator, std::optional<uint64_t> code,
                          const std::string& reason) {
  if (closed_) return;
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
  OnClosed();
}

bool ConnCore::Read(const uint8_t* data, size_t len, const sockaddr* from, socklen_t from_len) {
  if (closed_) return false;
  if (len == 0) return true;  // nothing to read (ngtcp2 asserts on empty input)
  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local_);
  path.local.addrlen = local_len_;
  path.remote.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(from));
  path.remote.addrlen = from_len;
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, NowTs());
  DrainEvents();
  if (rv == 0) return true;
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
    std::optional<uint64_t> code;
    if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) code = ccerr.error_code;
    std::string reason(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
    MarkClosed(Error("closed by peer: " + reason), "remote", code, reason);
    return false;
  }
  if (rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_CLOSING) {
    MarkClosed(Error(LibError("read packet", rv)), "local", std::nullopt, "");
    return false;
  }
  // Any other failure ends the connection with a transport error.
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
  uint8_t buf[1500];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info wpi;
  auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &wpi, buf, sizeof buf, &ccerr,
                                              NowTs());
  if (n > 0) SendPacket(buf, size_t(n));
  MarkClosed(Error(LibError("read packet", rv)), "local", std::nullopt, ngtcp2_strerror(rv));
  return false;
}

bool ConnCore::Flush() {
  if (closed_) return false;
  uint8_t buf[1500];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  const uint64_t ts = NowTs();
  for (int guard = 0; guard < 1024; ++guard) {
    StreamChunk chunk = NextStreamData();
    ngtcp2_pkt_info pi;
    ngtcp2_ssize taken = -1;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (chunk.fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    auto n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf, sizeof buf, &taken, flags,
                                       chunk.stream_id, chunk.vecs.data(), chunk.vecs.size(), ts);
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) {
        StreamDataWritten(chunk.stream_id, size_t(taken), chunk.fin);
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
          n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        StreamBlocked(chunk.stream_id);
        continue;
      }
      MarkClosed(Error(LibError("write packet", int(n))), "local", std::nullopt,
                 ngtcp2_strerror(int(n)));
      return false;
    }
    if (taken >= 0) StreamDataWritten(chunk.stream_id, size_t(taken), chunk.fin);
    if (n == 0) break;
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
    const bool loss_timer_due = st.loss_detection_timer <= now;
    int rv = ngtcp2_conn_handle_expiry(conn_, now);
    if (rv != 0) {
      const bool idle = rv == NGTCP2_ERR_IDLE_CLOSE;
      MarkClosed(Error(idle ? "timeout: no recent network activity" : LibError("expiry", rv)),
                 "local", std::nullopt, idle ? "idle timeout" : ngtcp2_strerror(rv));
      return false;
    }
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
  return Flush();
}

void ConnCore::SendPing() {
  if (closed_) return;
  ngtcp2_conn_set_keep_alive_timeout(conn_, 1);
  const uint64_t now = NowTs();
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
  MarkClosed(Error(kConnectionClosed), "local", code, reason);
}

uint64_t ConnCore::Expiry() const {
  if (closed_ || conn_ == nullptr) return UINT64_MAX;
  return ngtcp2_conn_get_expiry(conn_);
}

}  // namespace qel::quic
