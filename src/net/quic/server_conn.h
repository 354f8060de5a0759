// Internal to the HTTP/3 server: the engine's state and one server
// connection (QUIC through ngtcp2, HTTP/3 through nghttp3), shared by the
// packet path (server.cc) and the request path (server_requests.cc). Loop
// thread only, unless a member says otherwise.
#pragma once

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "foundation/runtime/executor.h"
#include "net/http/exchange.h"
#include "net/quic/conn_core.h"
#include "net/quic/server.h"
#include "net/quic/udp_loop.h"
#include "net/tls/certificate.h"

namespace qel::quic {

namespace internal {

constexpr size_t kScidLen = 18;

// The most header-section bytes a request may carry, counted as HTTP/3 does
// (name + value + 32 per field): as much as the HTTP/2 server takes. A
// request past it has its stream reset, and what it sent so far is dropped.
constexpr uint64_t kMaxFieldSectionSize = 64 * 1024;

inline std::string CidKey(const uint8_t* data, size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

// A certificate of the chooser in GnuTLS's form, made once per certificate.
struct GnutlsCert {
  std::vector<gnutls_pcert_st> pcerts;
  gnutls_privkey_t key = nullptr;

  GnutlsCert() = default;
  GnutlsCert(const GnutlsCert&) = delete;
  GnutlsCert& operator=(const GnutlsCert&) = delete;
  ~GnutlsCert() {
    for (auto& p : pcerts) gnutls_pcert_deinit(&p);
    if (key != nullptr) gnutls_privkey_deinit(key);
  }

  static Expected<std::shared_ptr<GnutlsCert>> From(const tls::Certificate& cert) {
    auto out = std::make_shared<GnutlsCert>();
    std::string chain = cert.ChainPem();
    gnutls_datum_t chain_datum{reinterpret_cast<unsigned char*>(chain.data()),
                               unsigned(chain.size())};
    std::vector<gnutls_pcert_st> list(16);
    unsigned n = unsigned(list.size());
    int rv = gnutls_pcert_list_import_x509_raw(list.data(), &n, &chain_datum, GNUTLS_X509_FMT_PEM,
                                               0);
    if (rv < 0) return Unexpected(std::string("load certificate: ") + gnutls_strerror(rv));
    list.resize(n);
    out->pcerts = std::move(list);
    auto key_pem = tls::PrivateKeyPem(cert);
    if (!key_pem) return Unexpected(key_pem.error());
    gnutls_datum_t key_datum{reinterpret_cast<unsigned char*>(key_pem->data()),
                             unsigned(key_pem->size())};
    if (gnutls_privkey_init(&out->key) != 0) return Unexpected("load certificate: key");
    rv = gnutls_privkey_import_x509_raw(out->key, &key_datum, GNUTLS_X509_FMT_PEM, nullptr, 0);
    if (rv < 0) return Unexpected(std::string("load certificate: ") + gnutls_strerror(rv));
    return out;
  }
};

// Response bytes handed to nghttp3 per read, and the most a stream may have
// handed over and not yet acknowledged before its reader waits for acks.
constexpr size_t kResponseChunk = 64 * 1024;
constexpr uint64_t kMaxUnackedResponse = 1024 * 1024;

struct H3Stream {
  Request request;
  uint64_t field_section_size = 0;
  bool rejected = false;  // over kMaxFieldSectionSize: reset, never answered
  std::vector<std::string> header_store;
  // The exchange with the handler, from the end of the header section.
  std::shared_ptr<http::detail::Exchange> ex;
  bool head_request = false;
  bool run_inline = false;    // answered on the loop once the body is in
  bool discard_body = false;  // the handler is done: body bytes are credited and dropped
  bool head_sent = false;
  bool eof = false;  // the response body has ended (or there is none)
  // Response bytes handed to nghttp3, which sends from them until they are
  // acknowledged; the front one's first `out_front_acked` bytes already are.
  std::deque<std::string> out;
  size_t out_front_acked = 0;
  uint64_t out_unacked = 0;
};

// The exchanges not over yet, across the engine's connections: counted for a
// graceful stop, aborted from any thread for a hard one.
struct Inflight {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::set<http::detail::Exchange*> exchanges;
};

// Header fields HTTP/3 forbids (connection-specific), dropped from responses.
inline bool ConnectionSpecific(std::string_view name) {
  for (std::string_view f : {"connection", "keep-alive", "proxy-connection", "transfer-encoding",
                             "upgrade"}) {
    if (http::EqualFold(name, f)) return true;
  }
  return false;
}

inline std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace internal

using namespace internal;

class ServerConn;

struct ServerEngine::State {
  ServerConfig config;
  SendFunc send;
  // Keys the Retry tokens of this engine (random per engine: a restart
  // invalidates tokens in flight, which costs their clients one more Retry).
  uint8_t retry_secret[32];
  gnutls_certificate_credentials_t cred = nullptr;
  std::map<std::string, std::shared_ptr<ServerConn>> by_cid;
  std::vector<std::shared_ptr<ServerConn>> conns;
  // The chooser's certificates already converted, by identity; an entry
  // goes once the chooser no longer holds its certificate.
  std::map<const tls::Certificate*,
           std::pair<std::weak_ptr<const tls::Certificate>, std::shared_ptr<GnutlsCert>>>
      converted;
  // Handlers: `serve` on the pool (none without `post`), or the plain form.
  PostFunc post;
  std::shared_ptr<const http::Handler> serve;
  std::unique_ptr<runtime::Executor> pool;
  std::shared_ptr<Inflight> inflight = std::make_shared<Inflight>();
  // The parent of every request's context; cancelled when the engine stops.
  runtime::Context ctx;
  runtime::CancelFunc cancel;
  bool stopping = false;  // engine thread

  std::shared_ptr<GnutlsCert> Convert(const std::shared_ptr<const tls::Certificate>& cert) {
    std::erase_if(converted, [](const auto& e) { return e.second.first.expired(); });
    if (auto it = converted.find(cert.get()); it != converted.end()) return it->second.second;
    auto made = GnutlsCert::From(*cert);
    if (!made) return nullptr;
    converted[cert.get()] = {cert, *made};
    return *made;
  }

  void AbortRequests() {
    std::lock_guard lock(inflight->mu);
    for (auto* ex : inflight->exchanges) ex->Abort();
  }
  void StopWorkers() {
    AbortRequests();
    if (pool) pool->Shutdown();
    if (cancel) cancel();
  }

  ~State() {
    StopWorkers();
    by_cid.clear();
    conns.clear();
    if (cred != nullptr) gnutls_certificate_free_credentials(cred);
  }
};

class ServerConn final : public ConnCore, public std::enable_shared_from_this<ServerConn> {
 public:
  explicit ServerConn(ServerEngine::State* engine) : engine_(engine) {}
  ~ServerConn() override {
    AbortAll();
    if (h3_ != nullptr) nghttp3_conn_del(h3_);
  }
  // Ends every request of the connection (it is closing).
  void AbortAll() {
    for (auto& [id, s] : streams_) {
      if (s.ex) s.ex->Abort();
    }
  }
  // Tells the client to open no more requests (GOAWAY).
  void ShutdownNotice() {
    if (h3_ != nullptr && !closed()) nghttp3_conn_submit_shutdown_notice(h3_);
  }
  // A handler did something the loop must act on (loop thread).
  void OnWake(int64_t id) {
    if (closed()) return;
    Pump(id);
    Flush();
  }

  // `odcid`: the client's first Destination Connection ID when it came back
  // with a Retry token (the packet's own DCID is then the one the Retry chose).
  Status Init(const ngtcp2_pkt_hd& hd, const ngtcp2_cid* odcid, const sockaddr* local,
              socklen_t local_len, const sockaddr* remote, socklen_t remote_len,
              std::string* scid_key);
  bool HalfOpen() const { return !closed() && !ngtcp2_conn_get_handshake_completed(conn_); }
  // True when the peer's IP address (not its port) is `addr`'s.
  bool FromHost(const sockaddr* addr) const;
  // Resets the streams whose requests went over the header limit during the
  // last read; outside the libraries' callbacks.
  void ResetRejectedStreams();

  // GnuTLS asks for the certificate of a handshake: the chooser's, for the
  // client's server name. Held by the connection for as long as it lives.
  static int RetrieveCertificate(gnutls_session_t session, const gnutls_datum_t*, int,
                                 const gnutls_pk_algorithm_t*, int, gnutls_pcert_st** pcert,
                                 unsigned int* pcert_length, gnutls_privkey_t* privkey) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    if (ref == nullptr) return -1;
    auto* self = static_cast<ServerConn*>(ref->user_data);
    std::string server_name;
    char name[256];
    size_t len = sizeof name;
    unsigned type = 0;
    if (gnutls_server_name_get(session, name, &len, &type, 0) == 0 && type == GNUTLS_NAME_DNS) {
      server_name.assign(name, strnlen(name, sizeof name));
    }
    auto cert = self->engine_->config.certificate(server_name);
    if (cert == nullptr) return -1;
    self->cert_ = self->engine_->Convert(cert);
    if (self->cert_ == nullptr || self->cert_->pcerts.empty()) return -1;
    *pcert = self->cert_->pcerts.data();
    *pcert_length = unsigned(self->cert_->pcerts.size());
    *privkey = self->cert_->key;
    return 0;
  }

 protected:
  StreamChunk NextStreamData() override {
    StreamChunk c;
    if (h3_ == nullptr) return c;
    nghttp3_vec vec[16];
    int64_t sid = -1;
    int fin = 0;
    auto n = nghttp3_conn_writev_stream(h3_, &sid, &fin, vec, 16);
    if (n < 0) {
      CloseWithError(NGHTTP3_H3_INTERNAL_ERROR, "h3 write");
      return {};
    }
    c.stream_id = sid;
    c.fin = fin != 0;
    for (ssize_t i = 0; i < n; ++i) c.vecs.push_back(ngtcp2_vec{vec[i].base, vec[i].len});
    return c;
  }
  void StreamDataWritten(int64_t id, size_t n, bool) override {
    if (h3_ != nullptr && id >= 0) nghttp3_conn_add_write_offset(h3_, id, n);
  }
  void StreamBlocked(int64_t id) override {
    if (h3_ != nullptr && id >= 0) nghttp3_conn_block_stream(h3_, id);
  }

 private:
  friend class ServerEngine;
  Status SetupH3();
  Response Answer(const Request& r);

  static ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<ServerConn*>(ref->user_data)->conn_;
  }
  // GnuTLS has the client's certificate message (with or without one):
  // checks a presented chain against the client roots.
  static int VerifyClient(gnutls_session_t session);
  static int HandshakeCompleted(ngtcp2_conn*, void* user) {
    auto st = static_cast<ServerConn*>(user)->SetupH3();
    return st ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
  }
  static int RecvStreamData(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t,
                            const uint8_t* data, size_t len, void* user, void*) {
    auto* self = static_cast<ServerConn*>(user);
    if (self->h3_ == nullptr) return NGTCP2_ERR_CALLBACK_FAILURE;
    auto consumed = nghttp3_conn_read_stream(self->h3_, id, data, len,
                                             (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
    if (consumed < 0) {
      ngtcp2_connection_close_error_set_application_error(
          &self->app_close_, nghttp3_err_infer_quic_app_error_code(int(consumed)), nullptr, 0);
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    ngtcp2_conn_extend_max_stream_offset(conn, id, uint64_t(consumed));
    ngtcp2_conn_extend_max_offset(conn, uint64_t(consumed));
    return 0;
  }
  static int AckedStreamDataOffset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t len, void* user,
                                   void*) {
    auto* self = static_cast<ServerConn*>(user);
    if (self->h3_ != nullptr && nghttp3_conn_add_ack_offset(self->h3_, id, len) != 0) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    return 0;
  }
  static int StreamClose(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t code, void* user,
                         void*) {
    auto* self = static_cast<ServerConn*>(user);
    if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) code = NGHTTP3_H3_NO_ERROR;
    if (self->h3_ != nullptr) {
      int rv = nghttp3_conn_close_stream(self->h3_, id, code);
      if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    if (ngtcp2_is_bidi_stream(id)) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    if (auto it = self->streams_.find(id); it != self->streams_.end() && it->second.ex) {
      it->second.ex->Abort();
    }
    self->streams_.erase(id);
    return 0;
  }
  static int StreamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* user, void*) {
    auto* self = static_cast<ServerConn*>(user);
    if (self->h3_ != nullptr) nghttp3_conn_shutdown_stream_read(self->h3_, id);
    // The client gave up on the request: its handler's reads and writes fail.
    if (auto it = self->streams_.find(id); it != self->streams_.end() && it->second.ex) {
      it->second.ex->Abort();
    }
    return 0;
  }
  static int ExtendMaxStreamData(ngtcp2_conn*, int64_t id, uint64_t, void* user, void*) {
    auto* self = static_cast<ServerConn*>(user);
    if (self->h3_ != nullptr) nghttp3_conn_unblock_stream(self->h3_, id);
    return 0;
  }
  static int GetNewConnectionID(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len,
                                void* user);
  static int RemoveConnectionID(ngtcp2_conn*, const ngtcp2_cid* cid, void* user);

  // nghttp3.
  static int H3RecvHeader(nghttp3_conn*, int64_t id, int32_t, nghttp3_rcbuf* name,
                          nghttp3_rcbuf* value, uint8_t, void* user, void*) {
    auto* self = static_cast<ServerConn*>(user);
    auto n = nghttp3_rcbuf_get_buf(name);
    auto v = nghttp3_rcbuf_get_buf(value);
    auto& stream = self->streams_[id];
    if (stream.rejected) return 0;
    stream.field_section_size += n.len + v.len + 32;
    if (stream.field_section_size > kMaxFieldSectionSize) {
      stream.rejected = true;
      stream.request = Request{};
      self->rejected_.push_back(id);
      return 0;
    }
    std::string k(reinterpret_cast<const char*>(n.base), n.len);
    std::string val(reinterpret_cast<const char*>(v.base), v.len);
    auto& r = stream.request;
    r.stream_id = id;
    if (k == ":method") r.method = val;
    else if (k == ":scheme") r.scheme = val;
    else if (k == ":authority") r.authority = val;
    else if (k == ":path") r.path = val;
    else r.headers.emplace_back(std::move(k), std::move(val));
    return 0;
  }
  static int H3EndHeaders(nghttp3_conn*, int64_t id, int, void* user, void*) {
    auto* self = static_cast<ServerConn*>(user);
    auto it = self->streams_.find(id);
    if (it == self->streams_.end() || it->second.rejected || it->second.ex) return 0;
    self->StartRequest(id, it->second);
    return 0;
  }
  static int H3EndStream(nghttp3_conn*, int64_t id, void* user, void*) {
    auto* self = static_cast<ServerConn*>(user);
    auto it = self->streams_.find(id);
    if (it == self->streams_.end() || it->second.rejected || !it->second.ex) return 0;
    auto& s = it->second;
    s.ex->EndBody();
    if (s.run_inline) {
      s.run_inline = false;
      self->RunInline(id, s);
    }
    return 0;
  }
  static int H3AckedStreamData(nghttp3_conn*, int64_t id, uint64_t len, void* user, void*) {
    auto* self = static_cast<ServerConn*>(user);
    auto it = self->streams_.find(id);
    if (it == self->streams_.end()) return 0;
    auto& s = it->second;
    const bool was_full = s.out_unacked >= kMaxUnackedResponse;
    s.out_unacked -= std::min<uint64_t>(len, s.out_unacked);
    while (len > 0 && !s.out.empty()) {
      size_t left = s.out.front().size() - s.out_front_acked;
      if (len < left) {
        s.out_front_acked += size_t(len);
        break;
      }
      len -= left;
      s.out.pop_front();
      s.out_front_acked = 0;
    }
    if (was_full && s.out_unacked < kMaxUnackedResponse && !s.eof) {
      nghttp3_conn_resume_stream(self->h3_, id);
    }
    return 0;
  }
  static int H3StreamClose(nghttp3_conn*, int64_t, uint64_t, void*, void*) { return 0; }
  static int H3DeferredConsume(nghttp3_conn*, int64_t id, size_t consumed, void* user, void*) {
    auto* self = static_cast<ServerConn*>(user);
    ngtcp2_conn_extend_max_stream_offset(self->conn_, id, consumed);
    ngtcp2_conn_extend_max_offset(self->conn_, consumed);
    return 0;
  }
  // Request body bytes: handed to the exchange, whose reader gives them back
  // to the client's window as it consumes them (Pump); credited at once when
  // nobody will read them.
  static int H3RecvData(nghttp3_conn*, int64_t id, const uint8_t* data, size_t len, void* user,
                        void*) {
    auto* self = static_cast<ServerConn*>(user);
    auto it = self->streams_.find(id);
    if (it == self->streams_.end() || !it->second.ex || it->second.discard_body) {
      self->Credit(id, len);
      return 0;
    }
    auto& s = it->second;
    s.ex->PushBody(std::string_view(reinterpret_cast<const char*>(data), len));
    if (s.run_inline && s.ex->BodyRoom() == 0) {
      // More body than a handler on the loop may take whole: a worker reads
      // it as it comes, or, without workers, the request is refused.
      s.run_inline = false;
      if (self->engine_->pool) {
        self->Dispatch(id, s);
      } else {
        self->Refuse(id, s, 413, "request body too large");
      }
    }
    return 0;
  }
  static int H3StopSending(nghttp3_conn*, int64_t id, uint64_t code, void* user, void*) {
    auto* self = static_cast<ServerConn*>(user);
    ngtcp2_conn_shutdown_stream_read(self->conn_, id, code);
    return 0;
  }
  static int H3ResetStream(nghttp3_conn*, int64_t id, uint64_t code, void* user, void*) {
    auto* self = static_cast<ServerConn*>(user);
    ngtcp2_conn_shutdown_stream_write(self->conn_, id, code);
    return 0;
  }
  // nghttp3 asks for response body bytes: what the handler has written,
  // moved out of its exchange (which frees room for its next writes).
  static nghttp3_ssize ReadBody(nghttp3_conn*, int64_t id, nghttp3_vec* vec, size_t veccnt,
                                uint32_t* flags, void* user, void*) {
    auto* self = static_cast<ServerConn*>(user);
    auto it = self->streams_.find(id);
    if (it == self->streams_.end() || !it->second.ex || it->second.eof || veccnt == 0) {
      *flags |= NGHTTP3_DATA_FLAG_EOF;
      return 0;
    }
    auto& s = it->second;
    if (s.out_unacked >= kMaxUnackedResponse) return NGHTTP3_ERR_WOULDBLOCK;
    if (!s.ex->OutputPending()) {
      bool eof = false;
      char none;
      s.ex->TakeOutputTo(&none, 0, &eof);
      if (!eof) return NGHTTP3_ERR_WOULDBLOCK;  // resumed by the handler's next write
      *flags |= NGHTTP3_DATA_FLAG_EOF;
      self->ResponseOver(id, s);
      return 0;
    }
    std::string chunk(kResponseChunk, '\0');
    bool eof = false;
    size_t n = s.ex->TakeOutputTo(chunk.data(), chunk.size(), &eof);
    chunk.resize(n);
    if (eof) {
      *flags |= NGHTTP3_DATA_FLAG_EOF;
      self->ResponseOver(id, s);
    }
    if (n == 0) return 0;
    s.out.push_back(std::move(chunk));
    s.out_unacked += n;
    vec[0].base = reinterpret_cast<uint8_t*>(s.out.back().data());
    vec[0].len = n;
    return 1;
  }

  // Gives `n` bytes back to the client's stream and connection windows.
  void Credit(int64_t id, uint64_t n) {
    if (n == 0) return;
    ngtcp2_conn_extend_max_stream_offset(conn_, id, n);
    ngtcp2_conn_extend_max_offset(conn_, n);
  }
  void StartRequest(int64_t id, H3Stream& s);
  // Hands the request to a worker; 503 when the pool's queue is full.
  void Dispatch(int64_t id, H3Stream& s);
  // Runs the request's handler here on the loop (its body is in).
  void RunInline(int64_t id, H3Stream& s);
  // Answers `status` with `text` without a handler.
  void Refuse(int64_t id, H3Stream& s, int status, std::string_view text);
  // Moves what the handler has done toward the client: the response head
  // once ready, more body, window for the body it has read.
  void Pump(int64_t id);
  void SubmitHead(int64_t id, H3Stream& s, const http::detail::Exchange::Head& head);
  // The handler has returned and its response is out: unread body bytes go
  // back to the client's window, and later ones are dropped.
  void ResponseOver(int64_t id, H3Stream& s) {
    s.eof = true;
    if (s.discard_body) return;
    s.discard_body = true;
    Credit(id, s.ex->DropUnreadBody());
  }

  ServerEngine::State* engine_;
  nghttp3_conn* h3_ = nullptr;
  std::map<int64_t, H3Stream> streams_;
  std::vector<int64_t> rejected_;  // streams to reset after the current read
  ngtcp2_connection_close_error app_close_{};
  std::vector<std::string> cids_;
  std::shared_ptr<GnutlsCert> cert_;  // what this connection's handshake presented
  // The client's certificate, once it verified in the handshake.
  bool peer_verified_ = false;
  std::string peer_common_name_;
};

}  // namespace qel::quic
