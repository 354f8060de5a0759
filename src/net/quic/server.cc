#include "net/quic/server.h"

#include <arpa/inet.h>
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include "foundation/runtime/executor.h"
#include "foundation/text/format.h"
#include "net/http/exchange.h"
#include "net/quic/conn_core.h"
#include "net/quic/udp_loop.h"
#include "net/tls/certificate.h"

namespace qel::quic {

std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return "";
}

namespace {

constexpr size_t kScidLen = 18;

// The most header-section bytes a request may carry, counted as HTTP/3 does
// (name + value + 32 per field): as much as the HTTP/2 server takes. A
// request past it has its stream reset, and what it sent so far is dropped.
constexpr uint64_t kMaxFieldSectionSize = 64 * 1024;

std::string CidKey(const uint8_t* data, size_t len) {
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
bool ConnectionSpecific(std::string_view name) {
  for (std::string_view f : {"connection", "keep-alive", "proxy-connection", "transfer-encoding",
                             "upgrade"}) {
    if (http::EqualFold(name, f)) return true;
  }
  return false;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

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
};

int ServerConn::GetNewConnectionID(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len,
                                   void* user) {
  auto* self = static_cast<ServerConn*>(user);
  RandBytes(cid->data, len);
  cid->datalen = len;
  RandBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  auto key = CidKey(cid->data, cid->datalen);
  for (auto& c : self->engine_->conns) {
    if (c.get() == self) {
      self->engine_->by_cid[key] = c;
      break;
    }
  }
  self->cids_.push_back(key);
  return 0;
}

int ServerConn::RemoveConnectionID(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  auto* self = static_cast<ServerConn*>(user);
  self->engine_->by_cid.erase(CidKey(cid->data, cid->datalen));
  return 0;
}

Status ServerConn::SetupH3() {
  nghttp3_callbacks cb{};
  cb.acked_stream_data = H3AckedStreamData;
  cb.stream_close = H3StreamClose;
  cb.recv_data = H3RecvData;
  cb.deferred_consume = H3DeferredConsume;
  cb.recv_header = H3RecvHeader;
  cb.stop_sending = H3StopSending;
  cb.end_headers = H3EndHeaders;
  cb.end_stream = H3EndStream;
  cb.reset_stream = H3ResetStream;
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  settings.qpack_max_dtable_capacity = 0;
  settings.qpack_blocked_streams = 0;
  settings.max_field_section_size = kMaxFieldSectionSize;
  if (nghttp3_conn_server_new(&h3_, &cb, &settings, nullptr, this) != 0) {
    return Unexpected("h3 server");
  }
  nghttp3_conn_set_max_client_streams_bidi(h3_, 100);
  int64_t ctrl, enc, dec;
  if (ngtcp2_conn_open_uni_stream(conn_, &ctrl, nullptr) != 0 ||
      nghttp3_conn_bind_control_stream(h3_, ctrl) != 0 ||
      ngtcp2_conn_open_uni_stream(conn_, &enc, nullptr) != 0 ||
      ngtcp2_conn_open_uni_stream(conn_, &dec, nullptr) != 0 ||
      nghttp3_conn_bind_qpack_streams(h3_, enc, dec) != 0) {
    return Unexpected("h3 streams");
  }
  return Ok();
}

void ServerConn::ResetRejectedStreams() {
  if (rejected_.empty() || closed()) return;
  for (int64_t id : rejected_) {
    if (h3_ != nullptr) nghttp3_conn_shutdown_stream_read(h3_, id);
    ngtcp2_conn_shutdown_stream(conn_, id, NGHTTP3_H3_EXCESSIVE_LOAD);
  }
  rejected_.clear();
}

void ServerConn::StartRequest(int64_t id, H3Stream& s) {
  auto& st = *engine_;
  s.request.stream_id = id;
  s.head_request = s.request.method == "HEAD";
  auto inflight = st.inflight;
  auto slot = std::make_shared<http::detail::Exchange*>(nullptr);
  s.ex = std::make_shared<http::detail::Exchange>(st.config.body_buffer, st.ctx, [inflight, slot] {
    std::lock_guard lock(inflight->mu);
    inflight->exchanges.erase(*slot);
    inflight->cv.notify_all();
  });
  *slot = s.ex.get();
  {
    std::lock_guard lock(inflight->mu);
    inflight->exchanges.insert(s.ex.get());
  }
  auto& req = s.ex->Request();
  req.method = s.request.method;
  req.target = s.request.path;
  req.authority = s.request.authority;
  req.proto = "HTTP/3.0";
  req.remote_address = FormatAddr(remote_);
  for (const auto& [k, v] : s.request.headers) {
    req.header.Add(k, v);
    if (k == "content-length") {
      uint64_t n = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (ec == std::errc() && end == v.data() + v.size()) req.content_length = n;
    }
  }
  if (st.post) {
    s.ex->SetWake([post = st.post, weak = weak_from_this(), id] {
      post([weak, id] {
        if (auto conn = weak.lock()) conn->OnWake(id);
      });
    });
  }
  if (!st.serve) {
    // The plain handler never sees the body.
    s.run_inline = true;
    s.discard_body = true;
    return;
  }
  if (st.stopping) {
    Refuse(id, s, 503, "server stopping");
    return;
  }
  if (!st.pool || (st.config.never_blocks && st.config.never_blocks(req))) {
    s.run_inline = true;
    return;
  }
  Dispatch(id, s);
}

void ServerConn::Dispatch(int64_t id, H3Stream& s) {
  auto& st = *engine_;
  if (!st.pool->TrySubmit([ex = s.ex, serve = st.serve] { ex->RunHandler(*serve); })) {
    Refuse(id, s, 503, "server busy");
  }
}

void ServerConn::RunInline(int64_t id, H3Stream& s) {
  auto& st = *engine_;
  if (st.serve) {
    s.ex->RunInline(*st.serve);
  } else {
    s.ex->RunInline([&](http::ServerRequest&, http::ResponseWriter& w) {
      Response resp;
      if (st.config.handler) {
        resp = st.config.handler(s.request);
      } else {
        resp.body = "OK";
      }
      w.WriteHeader(resp.status);
      for (auto& [k, v] : resp.headers) w.header().Add(k, v);
      if (!s.head_request && !resp.body.empty()) (void)w.Write(resp.body);
    });
  }
  Pump(id);
}

void ServerConn::Refuse(int64_t id, H3Stream& s, int status, std::string_view text) {
  s.run_inline = false;
  std::string body(text);
  s.ex->RunInline([status, &body](http::ServerRequest&, http::ResponseWriter& w) {
    w.WriteHeader(status);
    w.header().Set("content-type", "text/plain; charset=utf-8");
    (void)w.Write(body);
  });
  Pump(id);
}

void ServerConn::Pump(int64_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end() || !it->second.ex || h3_ == nullptr) return;
  auto& s = it->second;
  if (!s.head_sent) {
    if (auto head = s.ex->TakeHead()) SubmitHead(id, s, *head);
  } else if (!s.eof) {
    nghttp3_conn_resume_stream(h3_, id);
  }
  if (!s.discard_body) Credit(id, s.ex->TakeConsumed());
}

void ServerConn::SubmitHead(int64_t id, H3Stream& s, const http::detail::Exchange::Head& head) {
  s.head_sent = true;
  s.header_store.clear();
  s.header_store.push_back(":status");
  s.header_store.push_back(std::to_string(head.status));
  for (const auto& [k, v] : head.header.Fields()) {
    if (ConnectionSpecific(k)) continue;
    s.header_store.push_back(Lower(k));
    s.header_store.push_back(v);
  }
  if (!s.head_request && head.finished && !head.header.Has("content-length")) {
    s.header_store.push_back("content-length");
    s.header_store.push_back(std::to_string(head.buffered));
  }
  std::vector<nghttp3_nv> nva;
  for (size_t i = 0; i + 1 < s.header_store.size(); i += 2) {
    nva.push_back(nghttp3_nv{reinterpret_cast<uint8_t*>(s.header_store[i].data()),
                             reinterpret_cast<uint8_t*>(s.header_store[i + 1].data()),
                             s.header_store[i].size(), s.header_store[i + 1].size(),
                             NGHTTP3_NV_FLAG_NONE});
  }
  const bool has_body = !s.head_request && !(head.finished && head.buffered == 0);
  nghttp3_data_reader dr{ReadBody};
  if (nghttp3_conn_submit_response(h3_, id, nva.data(), nva.size(), has_body ? &dr : nullptr) !=
      0) {
    s.ex->Abort();
    ngtcp2_conn_shutdown_stream(conn_, id, NGHTTP3_H3_INTERNAL_ERROR);
    return;
  }
  if (!has_body) {
    if (head.finished) {
      ResponseOver(id, s);
    } else {
      // A HEAD whose handler is still running: its writes go nowhere.
      s.eof = true;
    }
  }
}

bool ServerConn::FromHost(const sockaddr* addr) const {
  if (addr->sa_family != remote_.ss_family) return false;
  if (addr->sa_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in*>(addr)->sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in*>(&remote_)->sin_addr.s_addr;
  }
  if (addr->sa_family == AF_INET6) {
    return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr,
                       &reinterpret_cast<const sockaddr_in6*>(&remote_)->sin6_addr,
                       sizeof(in6_addr)) == 0;
  }
  return false;
}

Status ServerConn::Init(const ngtcp2_pkt_hd& hd, const ngtcp2_cid* odcid, const sockaddr* local,
                        socklen_t local_len, const sockaddr* remote, socklen_t remote_len,
                        std::string* scid_key) {
  InitCommon(local, local_len, remote, remote_len, engine_->send, nullptr);
  if (engine_->config.trace) {
    trace_ = engine_->config.trace(runtime::Background(), false,
                                   CidKey(hd.dcid.data, hd.dcid.datalen));
  }
  int rv = gnutls_init(&session_, GNUTLS_SERVER | GNUTLS_ENABLE_EARLY_DATA |
                                      GNUTLS_NO_AUTO_SEND_TICKET | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv != 0) return Unexpected("tls init");
  if (gnutls_priority_set_direct(session_, kQuicPriority, nullptr) != 0 ||
      ngtcp2_crypto_gnutls_configure_server_session(session_) != 0) {
    return Unexpected("tls setup");
  }
  ref_.get_conn = GetConn;
  ref_.user_data = this;
  gnutls_session_set_ptr(session_, &ref_);
  gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, engine_->cred);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("h3")), 2};
  gnutls_alpn_set_protocols(session_, &alpn, 1, GNUTLS_ALPN_MANDATORY);

  ngtcp2_callbacks cb{};
  FillCommonCallbacks(cb);
  cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  cb.handshake_completed = HandshakeCompleted;
  cb.recv_stream_data = RecvStreamData;
  cb.acked_stream_data_offset = AckedStreamDataOffset;
  cb.stream_close = StreamClose;
  cb.stream_reset = StreamReset;
  cb.extend_max_stream_data = ExtendMaxStreamData;
  cb.get_new_connection_id = GetNewConnectionID;
  cb.remove_connection_id = RemoveConnectionID;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = NowTs();
  settings.no_pmtud = 1;
  // Acknowledge every ack-eliciting packet at once: clients measure their
  // round trip against this server, and a delayed ACK would be part of it.
  settings.ack_thresh = 1;
  settings.handshake_timeout = uint64_t(engine_->config.handshake_timeout.count());
  if (trace_) {
    settings.qlog.write = QlogWrite;
    settings.qlog.odcid = odcid != nullptr ? *odcid : hd.dcid;
  }
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_bidi = 100;
  params.initial_max_streams_uni = 3;
  // The request body a handler has not read yet: the client waits beyond it.
  params.initial_max_stream_data_bidi_remote = std::max<size_t>(engine_->config.body_buffer, 1024);
  params.initial_max_stream_data_uni = 256 * 1024;
  params.initial_max_data = 1024 * 1024;
  params.max_idle_timeout = 30ull * 1000 * 1000 * 1000;
  params.original_dcid = hd.dcid;
  if (odcid != nullptr) {
    params.original_dcid = *odcid;
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
  }

  ngtcp2_cid scid;
  scid.datalen = kScidLen;
  RandBytes(scid.data, scid.datalen);
  *scid_key = CidKey(scid.data, scid.datalen);
  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local_);
  path.local.addrlen = local_len_;
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote_);
  path.remote.addrlen = remote_len_;
  rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params,
                              nullptr, this);
  if (rv != 0) return Unexpected(std::string("quic server: ") + ngtcp2_strerror(rv));
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  return Ok();
}

ServerEngine::ServerEngine(std::unique_ptr<State> s) : s_(std::move(s)) {}
ServerEngine::~ServerEngine() = default;

Expected<std::unique_ptr<ServerEngine>> ServerEngine::New(const ServerConfig& config,
                                                          SendFunc send, PostFunc post) {
  auto s = std::make_unique<State>();
  s->config = config;
  s->send = std::move(send);
  s->post = std::move(post);
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  s->ctx = ctx;
  s->cancel = cancel;
  if (config.serve) {
    s->serve = std::make_shared<const http::Handler>(config.serve);
    if (s->post) {
      s->pool = std::make_unique<runtime::Executor>(runtime::Executor::Options{
          .threads = std::max<size_t>(config.workers, 1),
          .queue_capacity = std::max<size_t>(config.queue_limit, 1),
          .name = "quic-handler"});
    }
  }
  RandBytes(s->retry_secret, sizeof s->retry_secret);
  if (gnutls_certificate_allocate_credentials(&s->cred) != 0) {
    return Unexpected("tls credentials");
  }
  if (s->config.certificate) {
    gnutls_certificate_set_retrieve_function2(s->cred, ServerConn::RetrieveCertificate);
    return std::unique_ptr<ServerEngine>(new ServerEngine(std::move(s)));
  }
  gnutls_datum_t cert{reinterpret_cast<unsigned char*>(s->config.cert_pem.data()),
                      unsigned(s->config.cert_pem.size())};
  gnutls_datum_t key{reinterpret_cast<unsigned char*>(s->config.key_pem.data()),
                     unsigned(s->config.key_pem.size())};
  int rv = gnutls_certificate_set_x509_key_mem(s->cred, &cert, &key, GNUTLS_X509_FMT_PEM);
  if (rv < 0) return Unexpected(std::string("load certificate: ") + gnutls_strerror(rv));
  return std::unique_ptr<ServerEngine>(new ServerEngine(std::move(s)));
}

size_t ServerEngine::Connections() const { return s_->conns.size(); }

void ServerEngine::BeginStop() {
  s_->stopping = true;
  for (auto& c : s_->conns) {
    c->ShutdownNotice();
    c->Flush();
  }
}

void ServerEngine::CloseAll(bool notify) {
  for (auto& c : s_->conns) {
    c->AbortAll();
    if (notify && !c->closed()) c->CloseWithError(NGHTTP3_H3_NO_ERROR, "server stopping");
  }
}

size_t ServerEngine::ActiveRequests() const {
  std::lock_guard lock(s_->inflight->mu);
  return s_->inflight->exchanges.size();
}

size_t ServerEngine::WaitIdle(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(s_->inflight->mu);
  s_->inflight->cv.wait_for(lock, timeout, [&] { return s_->inflight->exchanges.empty(); });
  return s_->inflight->exchanges.size();
}

void ServerEngine::AbortRequests() { s_->AbortRequests(); }

void ServerEngine::StopWorkers() { s_->StopWorkers(); }

size_t ServerEngine::HalfOpenConnections() const {
  size_t n = 0;
  for (const auto& c : s_->conns) n += c->HalfOpen() ? 1 : 0;
  return n;
}

namespace {

// The lifetime of a Retry token: the client returns it within a round trip.
constexpr uint64_t kRetryTokenTimeout = 10ull * 1000 * 1000 * 1000;

// Answers the Initial `hd` with a stateless Retry.
void SendRetry(ServerEngine::State& st, const ngtcp2_pkt_hd& hd, const sockaddr* to,
               socklen_t to_len) {
  ngtcp2_cid scid;
  scid.datalen = kScidLen;
  RandBytes(scid.data, scid.datalen);
  uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
  auto token_len = ngtcp2_crypto_generate_retry_token(
      token, st.retry_secret, sizeof st.retry_secret, hd.version,
      reinterpret_cast<const ngtcp2_sockaddr*>(to), to_len, &scid, &hd.dcid, NowTs());
  if (token_len < 0) return;
  uint8_t buf[256];  // far smaller than the Initial it answers: no amplification
  auto n = ngtcp2_crypto_write_retry(buf, sizeof buf, hd.version, &hd.scid, &scid, &hd.dcid,
                                     token, size_t(token_len));
  if (n > 0 && st.send) st.send(buf, size_t(n), to, to_len);
}

}  // namespace

void ServerEngine::OnDatagram(const uint8_t* data, size_t len, const sockaddr* local,
                              socklen_t local_len, const sockaddr* from, socklen_t from_len,
                              std::optional<std::chrono::steady_clock::time_point> arrived_at) {
  // ngtcp2 asserts on an empty datagram (ngtcp2_pkt_decode_version_cid
  // requires at least one byte): a zero-length UDP packet would abort us.
  if (len == 0) return;
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kScidLen);
  if (rv != 0) return;  // version negotiation is not offered; anything unreadable is dropped
  std::shared_ptr<ServerConn> conn;
  if (auto it = s_->by_cid.find(CidKey(vc.dcid, vc.dcidlen)); it != s_->by_cid.end()) {
    conn = it->second;
  } else {
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, len) != 0) return;
    if (s_->stopping) return;
    if (s_->conns.size() >= s_->config.max_connections) return;
    size_t half_open = 0, half_open_here = 0;
    for (const auto& c : s_->conns) {
      if (!c->HalfOpen()) continue;
      ++half_open;
      if (c->FromHost(from)) ++half_open_here;
    }
    if (half_open_here >= s_->config.max_half_open_per_address) return;
    ngtcp2_cid odcid;
    bool retried = false;
    if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
      // A forged or stale token is dropped: a genuine client that lost its
      // way starts again after its handshake timeout.
      if (ngtcp2_crypto_verify_retry_token(
              &odcid, hd.token.base, hd.token.len, s_->retry_secret, sizeof s_->retry_secret,
              hd.version, reinterpret_cast<const ngtcp2_sockaddr*>(from), from_len, &hd.dcid,
              kRetryTokenTimeout, NowTs()) != 0) {
        return;
      }
      retried = true;
    } else if (half_open >= s_->config.retry_above_half_open) {
      SendRetry(*s_, hd, from, from_len);
      return;
    }
    conn = std::make_shared<ServerConn>(s_.get());
    std::string scid_key;
    if (!conn->Init(hd, retried ? &odcid : nullptr, local, local_len, from, from_len, &scid_key)) {
      return;
    }
    s_->conns.push_back(conn);
    s_->by_cid[scid_key] = conn;
    s_->by_cid[CidKey(hd.dcid.data, hd.dcid.datalen)] = conn;
    conn->cids_.push_back(scid_key);
    conn->cids_.push_back(CidKey(hd.dcid.data, hd.dcid.datalen));
  }
  conn->Read(data, len, from, from_len, arrived_at);
  conn->ResetRejectedStreams();
  conn->Flush();
}


uint64_t ServerEngine::Tick() {
  uint64_t next = UINT64_MAX;
  for (auto it = s_->conns.begin(); it != s_->conns.end();) {
    auto& c = *it;
    if (!c->closed()) c->Tick();
    if (c->closed()) {
      c->AbortAll();
      for (const auto& k : c->cids_) {
        if (auto f = s_->by_cid.find(k); f != s_->by_cid.end() && f->second == c) s_->by_cid.erase(f);
      }
      it = s_->conns.erase(it);
      continue;
    }
    next = std::min(next, c->Expiry());
    ++it;
  }
  return next;
}

struct Server::State {
  std::unique_ptr<ServerEngine> engine;
  std::unique_ptr<UdpLoop> loop;
  sockaddr_storage local{};
  socklen_t local_len = 0;
  std::atomic<bool> silent{false};
  std::mutex stop_mu;
  bool stopped = false;  // guarded by stop_mu
};

Expected<std::unique_ptr<Server>> Server::Listen(std::string_view address, ServerConfig config) {
  std::string addr(address);
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return Unexpected("address " + addr + ": missing port in address");
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  int port = std::atoi(addr.c_str() + colon + 1);
  auto s = std::make_unique<State>();
  int family = host.find(':') != std::string::npos ? AF_INET6 : AF_INET;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&s->local);
    a->sin_family = AF_INET;
    a->sin_port = htons(uint16_t(port));
    if (inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) return Unexpected("bad address " + addr);
    s->local_len = sizeof(sockaddr_in);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&s->local);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(uint16_t(port));
    if (inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) return Unexpected("bad address " + addr);
    s->local_len = sizeof(sockaddr_in6);
  }
  int fd = socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Unexpected(std::string("socket: ") + std::strerror(errno));
  if (bind(fd, reinterpret_cast<sockaddr*>(&s->local), s->local_len) != 0) {
    Error err(std::string("listen udp ") + addr + ": " + std::strerror(errno));
    close(fd);
    return Unexpected(err);
  }
  getsockname(fd, reinterpret_cast<sockaddr*>(&s->local), &s->local_len);
  State* st = s.get();
  // The loop outlives the workers (they are joined first), so a worker may
  // post to it through `st`.
  auto engine = ServerEngine::New(
      config,
      [st](const uint8_t* d, size_t n, const sockaddr* to, socklen_t tl) {
        if (!st->silent) st->loop->Send(d, n, to, tl);
      },
      [st](std::function<void()> fn) { return st->loop->Post(std::move(fn)); });
  if (!engine) {
    close(fd);
    return Unexpected(engine.error());
  }
  s->engine = std::move(*engine);
  UdpLoop::Handlers h;
  h.on_datagram = [st](const uint8_t* d, size_t n, const sockaddr_storage& from, socklen_t fl,
                       std::chrono::steady_clock::time_point arrived_at) {
    if (st->silent) return;
    st->engine->OnDatagram(d, n, reinterpret_cast<sockaddr*>(&st->local), st->local_len,
                           reinterpret_cast<const sockaddr*>(&from), fl, arrived_at);
  };
  h.on_tick = [st] { return st->engine->Tick(); };
  s->loop = std::make_unique<UdpLoop>("quic-server", fd, std::move(h));
  if (auto r = s->loop->Start(); !r) return Unexpected(r.error());
  std::unique_ptr<Server> server(new Server());
  server->port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&s->local)->sin_port
                                          : reinterpret_cast<sockaddr_in6*>(&s->local)->sin6_port);
  server->s_ = std::move(s);
  return server;
}

Server::~Server() { Close(); }

void Server::SetSilent(bool silent) { s_->silent = silent; }

void Server::Close() {
  if (!s_) return;
  std::lock_guard lock(s_->stop_mu);
  if (s_->stopped || !s_->loop) return;
  s_->stopped = true;
  // Handlers stop waiting, the workers go, and only then the loop they post to.
  s_->engine->StopWorkers();
  s_->loop->Stop();
  s_->loop.reset();
}

Status Server::Stop(std::chrono::nanoseconds deadline) {
  std::lock_guard lock(s_->stop_mu);
  if (s_->stopped || !s_->loop) return Ok();
  s_->stopped = true;
  State* st = s_.get();
  st->loop->Post([st] { st->engine->BeginStop(); });
  const size_t unfinished = st->engine->WaitIdle(deadline);
  // The rest is cut: aborted, and every client told with CONNECTION_CLOSE.
  std::promise<void> closed;
  if (st->loop->Post([st, &closed] {
        st->engine->CloseAll(true);
        closed.set_value();
      })) {
    closed.get_future().wait();
  }
  st->engine->StopWorkers();
  st->loop->Stop();
  st->loop.reset();
  if (unfinished > 0) {
    return Unexpected(text::Errorf("quic: server stopped with %d requests unfinished: %w",
                                   unfinished, runtime::kDeadlineExceeded));
  }
  return Ok();
}

size_t Server::ActiveRequests() const { return s_->engine->ActiveRequests(); }

}  // namespace qel::quic
