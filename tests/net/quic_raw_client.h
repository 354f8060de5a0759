// A bare QUIC client for tests and the fuzz target: an ngtcp2 client
// connection and its GnuTLS session with no socket and no loop, so a caller
// can make genuine Initials (a flood) or complete a handshake with a server
// engine in memory and then put any bytes on any stream. The server's
// certificate is not checked. One thread.
#pragma once

#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/quic/conn_core.h"
#include "net/quic/udp_loop.h"

namespace qel::quic::testing {

class RawClient {
 public:
  // A client at `local` for a server at `remote`.
  RawClient(const sockaddr_in& local, const sockaddr_in& remote) : local_(local), remote_(remote) {
    ref_.user_data = this;
    ref_.get_conn = [](ngtcp2_crypto_conn_ref* r) { return static_cast<RawClient*>(r->user_data)->conn_; };
    if (gnutls_certificate_allocate_credentials(&cred_) != 0 ||
        gnutls_init(&session_, GNUTLS_CLIENT) != 0 ||
        gnutls_priority_set_direct(session_, kQuicPriority, nullptr) != 0 ||
        ngtcp2_crypto_gnutls_configure_client_session(session_) != 0) {
      return;
    }
    gnutls_session_set_ptr(session_, &ref_);
    gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, cred_);
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("h3")), 2};
    gnutls_alpn_set_protocols(session_, &alpn, 1, GNUTLS_ALPN_MANDATORY);
    ngtcp2_callbacks cb{};
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = [](uint8_t* d, size_t l, const ngtcp2_rand_ctx*) { RandBytes(d, l); };
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len,
                                  void*) {
      RandBytes(cid->data, len);
      cid->datalen = len;
      RandBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
      return 0;
    };
    cb.handshake_completed = [](ngtcp2_conn*, void* user) {
      static_cast<RawClient*>(user)->established_ = true;
      return 0;
    };
    cb.recv_stream_data = [](ngtcp2_conn* conn, uint32_t, int64_t id, uint64_t, const uint8_t*,
                             size_t len, void*, void*) {
      ngtcp2_conn_extend_max_stream_offset(conn, id, len);
      ngtcp2_conn_extend_max_offset(conn, len);
      return 0;
    };
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = NowTs();
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_streams_uni = 16;
    params.initial_max_stream_data_bidi_local = 256 * 1024;
    params.initial_max_stream_data_uni = 256 * 1024;
    params.initial_max_data = 1024 * 1024;
    ngtcp2_cid dcid, scid;
    dcid.datalen = scid.datalen = 18;
    RandBytes(dcid.data, dcid.datalen);
    RandBytes(scid.data, scid.datalen);
    if (ngtcp2_conn_client_new(&conn_, &dcid, &scid, Path(), NGTCP2_PROTO_VER_V1, &cb, &settings,
                               &params, nullptr, this) != 0) {
      conn_ = nullptr;
      return;
    }
    ngtcp2_conn_set_tls_native_handle(conn_, session_);
  }
  ~RawClient() {
    if (conn_ != nullptr) ngtcp2_conn_del(conn_);
    if (session_ != nullptr) gnutls_deinit(session_);
    if (cred_ != nullptr) gnutls_certificate_free_credentials(cred_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool ok() const { return conn_ != nullptr; }
  bool established() const { return established_; }
  ngtcp2_conn* conn() const { return conn_; }

  // The datagrams due now; with `stream_id` >= 0, `data` (and a FIN) go on
  // that stream as far as flow control lets them.
  std::vector<std::string> Write(int64_t stream_id = -1, std::string_view data = {},
                                 bool fin = false) {
    std::vector<std::string> out;
    if (conn_ == nullptr) return out;
    ngtcp2_vec vec{reinterpret_cast<uint8_t*>(const_cast<char*>(data.data())), data.size()};
    bool streaming = stream_id >= 0;
    for (int guard = 0; guard < 4096; ++guard) {
      uint8_t buf[1500];
      ngtcp2_pkt_info pi;
      ngtcp2_ssize taken = -1;
      uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      if (streaming && fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      auto n = ngtcp2_conn_writev_stream(conn_, nullptr, &pi, buf, sizeof buf, &taken, flags,
                                         streaming ? stream_id : -1, streaming ? &vec : nullptr,
                                         streaming ? 1 : 0, NowTs());
      if (streaming && taken >= 0) {
        vec.base += taken;
        vec.len -= size_t(taken);
        if (vec.len == 0) streaming = false;  // all taken (with the FIN when asked)
      }
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (n < 0) {
        if (!streaming) break;
        streaming = false;  // blocked or gone: send what else is due
        continue;
      }
      if (n == 0) break;
      out.emplace_back(reinterpret_cast<char*>(buf), size_t(n));
    }
    return out;
  }

  // One datagram from the server; false once the connection is over.
  bool Read(const uint8_t* data, size_t len) {
    if (conn_ == nullptr || len == 0) return conn_ != nullptr;
    ngtcp2_pkt_info pi{};
    return ngtcp2_conn_read_pkt(conn_, Path(), &pi, data, len, NowTs()) == 0;
  }

 private:
  const ngtcp2_path* Path() {
    path_.local = {reinterpret_cast<ngtcp2_sockaddr*>(&local_), sizeof local_};
    path_.remote = {reinterpret_cast<ngtcp2_sockaddr*>(&remote_), sizeof remote_};
    return &path_;
  }

  sockaddr_in local_, remote_;
  ngtcp2_path path_{};
  ngtcp2_crypto_conn_ref ref_{};
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t session_ = nullptr;
  gnutls_certificate_credentials_t cred_ = nullptr;
  bool established_ = false;
};

}  // namespace qel::quic::testing
