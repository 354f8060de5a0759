/*
 * Runs the server side of HTTP/3 over QUIC: datagrams come in through OnDatagram and answers leave
 * through the send function. OnDatagram finds the connection by its connection ID, or admits a new
 * one after the limits and perhaps a stateless Retry, then lets it read, reset rejected streams
 * and flush. The connections share the engine's State, where conns lists them and by_cid maps
 * connection IDs to them. Tick must be called as time passes: it drives the timers and takes
 * closed connections out of both. A stop begins with BeginStop, which turns new connections away
 * while the present ones go on.
 */
#include "net/quic/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net/quic/server_conn.h"
#include "net/tls/chain_check.h"
namespace qel::quic {

std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return "";
}


// ngtcp2 calls this when it wants another ID to offer the peer. The ID is entered in by_cid so
// that packets sent to it reach this connection.
int ServerConn::GetNewConnectionID(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len,
                                   void* user) {
  auto* self = static_cast<ServerConn*>(user);
  RandBytes(cid->data, len);
  cid->datalen = len;
  RandBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  auto key = CidKey(cid->data, cid->datalen);
  // The callback has only a raw pointer, while by_cid needs the shared_ptr, so it is looked up in
  // conns.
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
  // The key stays in cids_; Tick copes with keys that are no longer in by_cid.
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
  // With no dynamic table and no blocked streams, a request's fields never wait for data from
  // another stream.
  settings.qpack_max_dtable_capacity = 0;
  settings.qpack_blocked_streams = 0;
  settings.max_field_section_size = kMaxFieldSectionSize;
  if (nghttp3_conn_server_new(&h3_, &cb, &settings, nullptr, this) != 0) {
    return Unexpected("h3 server");
  }
  // Matches initial_max_streams_bidi in Init; change the two together.
  nghttp3_conn_set_max_client_streams_bidi(h3_, 100);
  int64_t ctrl, enc, dec;
  // HTTP/3 needs a control stream and the two QPACK streams. Opening them fails if the client's
  // transport parameters allow fewer than three unidirectional streams.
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
    // nghttp3 is told to stop reading before QUIC shuts down both directions of the stream.
    if (h3_ != nullptr) nghttp3_conn_shutdown_stream_read(h3_, id);
    ngtcp2_conn_shutdown_stream(conn_, id, NGHTTP3_H3_EXCESSIVE_LOAD);
  }
  rejected_.clear();
}

// Compares the address without the port, so connections from ports 4000 and 5000 of one host count
// together towards the half-open limit in OnDatagram.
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

// Sets up the TLS session and the QUIC connection for a client's first Initial. odcid is non-null
// only when the client came back with a verified Retry token. The caller registers the connection
// only after Ok, under the key left in scid_key.
Status ServerConn::Init(const ngtcp2_pkt_hd& hd, const ngtcp2_cid* odcid, const sockaddr* local,
                        socklen_t local_len, const sockaddr* remote, socklen_t remote_len,
                        std::string* scid_key) {
  InitCommon(local, local_len, remote, remote_len, engine_->send, nullptr);
  if (engine_->config.trace) {
    trace_ = engine_->config.trace(runtime::Background(), false,
                                   CidKey(hd.dcid.data, hd.dcid.datalen));
  }
  // Over QUIC the end of early data is not signalled by a TLS message, so GnuTLS is told not to
  // expect one.
  int rv = gnutls_init(&session_, GNUTLS_SERVER | GNUTLS_ENABLE_EARLY_DATA |
                                      GNUTLS_NO_AUTO_SEND_TICKET | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv != 0) return Unexpected("tls init");
  if (gnutls_priority_set_direct(session_, kQuicPriority, nullptr) != 0 ||
      ngtcp2_crypto_gnutls_configure_server_session(session_) != 0) {
    return Unexpected("tls setup");
  }
  // The ngtcp2 crypto callbacks and VerifyClient get only the TLS session and find the connection
  // through this reference, which therefore must stay valid as long as the session.
  ref_.get_conn = GetConn;
  ref_.user_data = this;
  gnutls_session_set_ptr(session_, &ref_);
  gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, engine_->cred);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("h3")), 2};
  // Mandatory ALPN makes the handshake fail for a client that does not offer h3.
  gnutls_alpn_set_protocols(session_, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  if (engine_->config.client_auth != tls::ClientAuth::kNone) {
    gnutls_certificate_server_set_request(
        session_, engine_->config.client_auth == tls::ClientAuth::kRequire ? GNUTLS_CERT_REQUIRE
                                                                           : GNUTLS_CERT_REQUEST);
    gnutls_session_set_verify_function(session_, VerifyClient);
  }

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
  if (engine_->config.max_udp_payload > 0) {
    settings.max_tx_udp_payload_size = engine_->config.max_udp_payload;
  }
  // Acknowledge every ack-eliciting packet at once: clients measure their
  // round trip against this server, and a delayed ACK would be part of it.
  settings.ack_thresh = 1;
  settings.handshake_timeout = uint64_t(engine_->config.handshake_timeout.count());
  if (trace_) {
    settings.qlog.write = QlogWrite;
    // qlog names the connection by the ID the client chose first. After a Retry that is odcid, as
    // hd.dcid is then the ID from the Retry.
    settings.qlog.odcid = odcid != nullptr ? *odcid : hd.dcid;
  }
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_bidi = 100;
  // Enough for the client's control stream and its two QPACK streams.
  params.initial_max_streams_uni = 3;
  // The request body a handler has not read yet: the client waits beyond it.
  params.initial_max_stream_data_bidi_remote = std::max<size_t>(engine_->config.body_buffer, 1024);
  params.initial_max_stream_data_uni = 256 * 1024;
  params.initial_max_data = 1024 * 1024;
  // 30 seconds, in the nanoseconds ngtcp2 counts in.
  params.max_idle_timeout = 30ull * 1000 * 1000 * 1000;
  // The client compares these IDs with the ones it saw and drops the connection on a mismatch.
  // Without a Retry, hd.dcid is its first choice; after one, hd.dcid is the Retry's ID and the
  // first choice comes from the token.
  params.original_dcid = hd.dcid;
  if (odcid != nullptr) {
    params.original_dcid = *odcid;
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
  }

  ngtcp2_cid scid;
  // The length must be kScidLen because short packet headers do not carry it, and OnDatagram
  // decodes them with that constant.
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
  // The handshake needs the session, so it is attached before the first Read.
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  return Ok();
}

ServerEngine::ServerEngine(std::unique_ptr<State> s) : s_(std::move(s)) {}
ServerEngine::~ServerEngine() = default;

// GnuTLS calls this during the handshake; a nonzero result ends it. A client that sends no
// certificate passes unless one is required, and then peer_verified_ is not set here.
int ServerConn::VerifyClient(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  if (ref == nullptr) return -1;
  auto* self = static_cast<ServerConn*>(ref->user_data);
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (certs == nullptr || n == 0) {
    // GnuTLS refuses a missing certificate itself when one is required.
    return self->engine_->config.client_auth == tls::ClientAuth::kRequire ? -1 : 0;
  }
  std::vector<std::string> chain;
  for (unsigned i = 0; i < n; ++i) {
    // Each certificate is copied as DER in the order the peer sent it, which in TLS starts with
    // the client's own.
    chain.emplace_back(reinterpret_cast<const char*>(certs[i].data), certs[i].size);
  }
  auto name = tls::VerifyClientChainDer(self->engine_->config.client_roots, chain);
  if (!name) return -1;
  self->peer_verified_ = true;
  self->peer_common_name_ = std::move(*name);
  return 0;
}

Expected<std::unique_ptr<ServerEngine>> ServerEngine::New(const ServerConfig& config,
                                                          SendFunc send, PostFunc post) {
  // Refused at start-up, as there would be no roots to check a client's chain against.
  if (config.client_auth != tls::ClientAuth::kNone && config.client_roots.Empty()) {
    return Unexpected("quic: client authentication without client roots");
  }
  auto s = std::make_unique<State>();
  s->config = config;
  s->send = std::move(send);
  s->post = std::move(post);
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  s->ctx = ctx;
  s->cancel = cancel;
  if (config.serve) {
    s->serve = std::make_shared<const http::Handler>(config.serve);
    // Without a post function no pool is made, even when a handler is set.
    if (s->post) {
      s->pool = std::make_unique<runtime::Executor>(runtime::Executor::Options{
          .threads = std::max<size_t>(config.workers, 1),
          .queue_capacity = std::max<size_t>(config.queue_limit, 1),
          .name = "quic-handler"});
    }
  }
  // Drawn anew for each engine, so a Retry token issued by one engine does not verify in another.
  RandBytes(s->retry_secret, sizeof s->retry_secret);
  if (gnutls_certificate_allocate_credentials(&s->cred) != 0) {
    return Unexpected("tls credentials");
  }
  // With a certificate source set, certificates are fetched per handshake through the callback,
  // and cert_pem and key_pem are not loaded.
  if (s->config.certificate) {
    gnutls_certificate_set_retrieve_function2(s->cred, ServerConn::RetrieveCertificate);
    return std::unique_ptr<ServerEngine>(new ServerEngine(std::move(s)));
  }
  // Points into the engine's own copy of the configuration, since the datum needs mutable data and
  // the parameter is const.
  gnutls_datum_t cert{reinterpret_cast<unsigned char*>(s->config.cert_pem.data()),
                      unsigned(s->config.cert_pem.size())};
  gnutls_datum_t key{reinterpret_cast<unsigned char*>(s->config.key_pem.data()),
                     unsigned(s->config.key_pem.size())};
  int rv = gnutls_certificate_set_x509_key_mem(s->cred, &cert, &key, GNUTLS_X509_FMT_PEM);
  if (rv < 0) return Unexpected(std::string("load certificate: ") + gnutls_strerror(rv));
  return std::unique_ptr<ServerEngine>(new ServerEngine(std::move(s)));
}

size_t ServerEngine::Connections() const { return s_->conns.size(); }

// Connections already open get their notice at once through the flush and are still served;
// OnDatagram only refuses to create new ones.
void ServerEngine::BeginStop() {
  s_->stopping = true;
  for (auto& c : s_->conns) {
    c->ShutdownNotice();
    c->Flush();
  }
}

// Leaves the connections in conns, from where Tick removes them once they are closed. With notify
// false the requests are aborted but no close is issued here.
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

// Returns the number of requests still running, so 0 means idle and anything else means the
// timeout passed first. The lock is released during the wait, which lets requests finish and leave
// the set.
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
  // The client must address its next Initial to this new ID. The token covers that ID, the
  // client's address and its first destination ID, so nothing is stored here and OnDatagram can
  // recover the first ID from the token.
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
  // Known connections skip the admission checks below, so the limits and a stop affect newcomers
  // only.
  if (auto it = s_->by_cid.find(CidKey(vc.dcid, vc.dcidlen)); it != s_->by_cid.end()) {
    conn = it->second;
  } else {
    ngtcp2_pkt_hd hd;
    // Passes only a packet that can open a connection; a stray packet for an unknown ID is dropped
    // here.
    if (ngtcp2_accept(&hd, data, len) != 0) return;
    if (s_->stopping) return;
    if (s_->conns.size() >= s_->config.max_connections) return;
    // One pass gives two counts: those from this host can refuse the client, and the total can
    // call for a Retry.
    size_t half_open = 0, half_open_here = 0;
    for (const auto& c : s_->conns) {
      if (!c->HalfOpen()) continue;
      ++half_open;
      if (c->FromHost(from)) ++half_open_here;
    }
    // Comes before the token check, so a valid token does not lift a host above its limit.
    if (half_open_here >= s_->config.max_half_open_per_address) return;
    ngtcp2_cid odcid;
    bool retried = false;
    // The first byte tells Retry tokens from other kinds. A client with another kind is treated as
    // one without a token.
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
      // Under load the client must first show that it receives at its address. With a threshold of
      // 50, the newcomer that finds 49 half-open is admitted directly and the one that finds 50
      // gets a Retry.
      SendRetry(*s_, hd, from, from_len);
      return;
    }
    conn = std::make_shared<ServerConn>(s_.get());
    std::string scid_key;
    // Nothing has been registered yet, so on failure the connection is simply destroyed on return.
    if (!conn->Init(hd, retried ? &odcid : nullptr, local, local_len, from, from_len, &scid_key)) {
      return;
    }
    s_->conns.push_back(conn);
    s_->by_cid[scid_key] = conn;
    // The client goes on using the ID it chose until it has seen the server's, so both must lead
    // here. Both are also put in cids_ for Tick to erase.
    s_->by_cid[CidKey(hd.dcid.data, hd.dcid.datalen)] = conn;
    conn->cids_.push_back(scid_key);
    conn->cids_.push_back(CidKey(hd.dcid.data, hd.dcid.datalen));
  }
  // The local shared_ptr keeps the connection alive through all three calls. The flush comes last
  // so that it also sends what reading and the resets produced.
  conn->Read(data, len, from, from_len, arrived_at);
  conn->ResetRejectedStreams();
  conn->Flush();
}


// Returns the earliest expiry among the open connections, by which time it should run again, or
// UINT64_MAX when there are none. Expiries of 500 and 300 give 300.
uint64_t ServerEngine::Tick() {
  uint64_t next = UINT64_MAX;
  for (auto it = s_->conns.begin(); it != s_->conns.end();) {
    auto& c = *it;
    if (!c->closed()) c->Tick();
    // Asked again because the tick itself may have closed the connection.
    if (c->closed()) {
      c->AbortAll();
      for (const auto& k : c->cids_) {
        // The key may already be gone or may by now belong to another connection, so only an entry
        // that still points to this one is erased.
        if (auto f = s_->by_cid.find(k); f != s_->by_cid.end() && f->second == c) s_->by_cid.erase(f);
      }
      // c refers to the element being erased, so the by_cid cleanup has to come first and c must
      // not be used afterwards.
      it = s_->conns.erase(it);
      continue;
    }
    next = std::min(next, c->Expiry());
    ++it;
  }
  return next;
}

}  // namespace qel::quic
