/*
 * Opens QUIC connections as a client and carries byte streams over them, with ngtcp2 for the
 * protocol and GnuTLS for TLS. Dial resolves the address, connects a UDP socket and waits in Start
 * for the handshake. From the loop's start, the ngtcp2 state and the unsent bytes belong to the
 * loop thread, and callers reach them by running a function there. Received bytes go the other
 * way: an ngtcp2 callback stores them under a mutex, a reader on its own thread takes them, then
 * posts the flow-control credit back to the loop. The loop has to stop before the core it drives
 * is freed.
 */
#include "net/quic/client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <mutex>

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "foundation/runtime/chan.h"
#include "foundation/runtime/select.h"
#include "net/quic/conn_core.h"
#include "net/quic/udp_loop.h"

namespace qel::quic {

namespace {

// The sending half of one stream, used on the loop thread only. `next_chunk` and `next_offset`
// name the same position as `sent`: the sizes of the chunks before `next_chunk`, plus
// `next_offset`, add up to `sent`.
struct OutStream {
  // Every byte written, a chunk per write, kept until the stream closes:
  // ngtcp2 sends (and resends) straight from these bytes, so a chunk never
  // moves once written (one growing string would, and leave ngtcp2 reading
  // freed memory).
  std::deque<std::string> chunks;
  size_t size = 0;        // bytes in `chunks`
  size_t sent = 0;        // bytes handed to ngtcp2
  size_t next_chunk = 0;  // the chunk holding byte `sent`, and where in it
  size_t next_offset = 0;
  // Once this is set, Write and Send refuse more bytes, so `size` is final.
  bool fin = false;     // CloseWrite was called
  // Keeps NextStreamData from offering the FIN again and again once ngtcp2 has taken it.
  bool fin_sent = false;
  // The peer's window for this stream is full. NextStreamData passes the stream over, so that it
  // does not hold up the others, until ExtendMaxStreamData clears this.
  bool blocked = false;
  bool eager = false;   // Send was called: bytes go as soon as written

  void Append(std::string_view d) {
    // An empty chunk would carry nothing and still take one of the vectors NextStreamData can
    // offer at a time.
    if (d.empty()) return;
    chunks.emplace_back(d);
    size += d.size();
  }
  // Moves the send position `n` bytes on.
  void Advance(size_t n) {
    // With chunks of 5 and 10 bytes and nothing sent, Advance(7) uses up the first chunk, then
    // stops at `next_chunk` 1, `next_offset` 2.
    sent += n;
    while (n > 0 && next_chunk < chunks.size()) {
      size_t left = chunks[next_chunk].size() - next_offset;
      size_t k = std::min(n, left);
      next_offset += k;
      n -= k;
      // Moving on at the exact end of a chunk keeps the position off finished chunks, so the first
      // vector offered next is not an empty one.
      if (next_offset == chunks[next_chunk].size()) {
        ++next_chunk;
        next_offset = 0;
      }
    }
  }
};

// What the peer sent on one of our streams, until its reader takes it.
struct InStream {
  // Bytes before `pos` have been read already. They stay until the reader has taken everything,
  // which saves moving the rest down at each read.
  std::string data;
  size_t pos = 0;
  // The end of the stream has arrived; Read reports it only after the bytes still held.
  bool fin = false;
  bool reset = false;
  bool dropped = false;  // CancelRead: what arrives is dropped
};

// Credentials holding only the system's trust, shared by every connection
// that checks its server the standard way with no extra roots and presents
// no certificate: GnuTLS parses the whole system bundle into each
// credential (about 4 MB of heap on Debian), and credentials are read-only
// once set up, which lets sessions on any thread share them. Kept while a
// connection holds them; built again after the last one is gone. Any thread.
Expected<std::shared_ptr<gnutls_certificate_credentials_st>> SystemTrustCredentials() {
  // Held while the credentials are built too, so that two first connections at once do not both
  // parse the bundle.
  static std::mutex mu;
  static std::weak_ptr<gnutls_certificate_credentials_st> cached;
  std::lock_guard lock(mu);
  if (auto held = cached.lock()) return held;
  gnutls_certificate_credentials_t raw = nullptr;
  if (int rv = gnutls_certificate_allocate_credentials(&raw); rv != 0) {
    return Unexpected(std::string("tls credentials: ") + gnutls_strerror(rv));
  }
  // From here on the last holder frees the credentials, whichever connection that is.
  std::shared_ptr<gnutls_certificate_credentials_st> cred(raw, gnutls_certificate_free_credentials);
  gnutls_certificate_set_x509_system_trust(raw);  // none on the system is not an error
  cached = cred;
  return cred;
}

class ClientConnection;

// The client's part of the connection core: it offers stream bytes for outgoing packets and passes
// ngtcp2's events on to the ClientConnection. The static callbacks get the object back from the
// user pointer that Init registers.
class ClientCore final : public ConnCore {
 public:
  explicit ClientCore(ClientConnection* owner) : owner_(owner) {}

  Status Init(const ClientConfig& config, const sockaddr* local, socklen_t local_len,
              const sockaddr* remote, socklen_t remote_len, SendFunc send,
              std::shared_ptr<Trace> trace);

  // Streams from their opening until ngtcp2 closes them. Map entries do not move, so the chunks
  // ngtcp2 points into stay put while other streams come and go.
  std::map<int64_t, OutStream> streams;
  // OpenStream calls waiting for an id, oldest first. Each gets its answer through its channel: an
  // id, the reason opening failed, or the connection's closing error.
  std::deque<runtime::Chan<Expected<int64_t>>> openers;

  void TryOpenStreams();

 protected:
  // Offers the bytes of the first stream, in id order, that is not blocked and has something to
  // send; an empty chunk means there is none. The send position stays where it is, because ngtcp2
  // may take less than it is offered: StreamDataWritten moves it by what was really taken.
  StreamChunk NextStreamData() override {
    for (auto& [id, s] : streams) {
      if (s.blocked) continue;
      // Bytes from Write alone do not qualify: they wait for CloseWrite or Send. The first
      // condition also holds with no bytes left, so that a FIN can go out by itself.
      if ((s.fin && !s.fin_sent) || (s.eager && s.sent < s.size)) {
        StreamChunk c;
        c.stream_id = id;
        constexpr size_t kMaxVecs = 16;
        size_t offset = s.next_offset;
        for (size_t i = s.next_chunk; i < s.chunks.size() && c.vecs.size() < kMaxVecs; ++i) {
          std::string& chunk = s.chunks[i];
          c.vecs.push_back(ngtcp2_vec{reinterpret_cast<uint8_t*>(chunk.data()) + offset,
                                      chunk.size() - offset});
          // Only the first chunk can be partly sent; the later ones go from their start.
          offset = 0;
        }
        // The FIN goes only with the last bytes.
        if (s.next_chunk + c.vecs.size() < s.chunks.size()) {
          // With 20 unsent chunks from `next_chunk` 0, the first call offers 16, and 0 + 16 < 20
          // holds the FIN back. Once those are sent, 16 + 4 reaches 20 and the FIN goes along.
          c.fin = false;
          return c;
        }
        c.fin = s.fin;
        return c;
      }
    }
    return {};
  }
  void StreamDataWritten(int64_t id, size_t n, bool fin) override {
    auto it = streams.find(id);
    if (it == streams.end()) return;
    it->second.Advance(n);
    // ngtcp2 can accept part of a chunk that was offered with a FIN. The FIN counts as sent only
    // when no byte is left behind it.
    if (fin && it->second.sent == it->second.size) it->second.fin_sent = true;
    if (n > 0) SentSome();
  }
  void SentSome();
  void StreamBlocked(int64_t id) override {
    if (auto it = streams.find(id); it != streams.end()) it->second.blocked = true;
  }
  void OnClosed() override;

 private:
  static int HandshakeCompleted(ngtcp2_conn*, void* user);
  static int RecvStreamData(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t,
                            const uint8_t* data, size_t len, void* user, void*) {
    // Bytes of one of our streams wait for its reader, who gives the window
    // back; anything else (the peer's own streams) is taken at once.
    if (!ngtcp2_is_bidi_stream(id) ||
        !static_cast<ClientCore*>(user)->Received(id, data, len,
                                                  (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0)) {
      // Bytes that no reader will take would otherwise use up the windows for good, and the
      // connection's window is shared by all its streams.
      ngtcp2_conn_extend_max_stream_offset(conn, id, len);
      ngtcp2_conn_extend_max_offset(conn, len);
    }
    return 0;
  }
  static int StreamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* user, void*) {
    static_cast<ClientCore*>(user)->ResetByPeer(id);
    return 0;
  }
  bool Received(int64_t id, const uint8_t* data, size_t len, bool fin);
  void ResetByPeer(int64_t id);
  // The peer allows more streams, so OpenStream calls left waiting in `openers` can go on.
  static int ExtendMaxStreams(ngtcp2_conn*, uint64_t, void* user) {
    static_cast<ClientCore*>(user)->TryOpenStreams();
    return 0;
  }
  static int ExtendMaxStreamData(ngtcp2_conn*, int64_t id, uint64_t, void* user, void*) {
    auto* self = static_cast<ClientCore*>(user);
    if (auto it = self->streams.find(id); it != self->streams.end()) it->second.blocked = false;
    return 0;
  }
  // Frees the sent chunks, which ngtcp2 may have needed for resending until now. What was received
  // stays in the owner's `in_`, so a reader can still take the rest.
  static int StreamClose(ngtcp2_conn*, uint32_t, int64_t id, uint64_t, void* user, void*) {
    static_cast<ClientCore*>(user)->streams.erase(id);
    return 0;
  }
  static int GetNewConnectionID(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len,
                                void*) {
    RandBytes(cid->data, len);
    cid->datalen = len;
    RandBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
  }
  // How ngtcp2's TLS helpers get from a GnuTLS session to its connection: the session's pointer is
  // `ref_`, whose user data is this object.
  static ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<ClientCore*>(ref->user_data)->conn_;
  }

  // GnuTLS calls this during the handshake, and a result other than 0 makes the handshake fail.
  // The callback can return only a number, so the reason is kept in `verify_error_` for
  // ReadFailure to report.
  static int VerifyPeer(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto* self = static_cast<ClientCore*>(ref->user_data);
    unsigned n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
    std::vector<std::string> chain;
    for (unsigned i = 0; i < n; ++i) {
      chain.emplace_back(reinterpret_cast<const char*>(certs[i].data), certs[i].size);
    }
    Status verified = self->verify_peer_(chain, self->server_name_);
    if (verified) return 0;
    self->verify_error_ = verified.error();
    return -1;
  }

  // A handshake that failed on the peer's certificate says why, instead of
  // the crypto layer's bare "ERR_CRYPTO".
  Error ReadFailure(int rv) const override {
    // Tried first, since the caller's own check gives the most exact reason.
    if (verify_error_) return Error::Wrap("tls handshake", *verify_error_);
    if (session_ != nullptr && rv == NGTCP2_ERR_CRYPTO) {
      // A set of flags saying what GnuTLS's own check found wrong. Zero means the failure was not
      // about the certificate, and the general message below is used.
      const unsigned status = gnutls_session_get_verify_cert_status(session_);
      if (status != 0) {
        gnutls_datum_t text{};
        std::string why = "certificate not trusted";
        if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) ==
            0) {
          // The text is allocated by GnuTLS, so it is copied here and then freed with gnutls_free.
          why.assign(reinterpret_cast<const char*>(text.data), text.size);
          gnutls_free(text.data);
        }
        return Error::Wrap("tls handshake", Error("tls: failed to verify certificate: " + why));
      }
    }
    return ConnCore::ReadFailure(rv);
  }

  // Not owned: the connection owns this core and so outlives it.
  ClientConnection* owner_;
  std::function<Status(const std::vector<std::string>&, std::string_view)> verify_peer_;
  std::string server_name_;
  std::optional<Error> verify_error_;  // what verify_peer_ said when it refused
};

class ClientStream;

// One connection, shared by its caller and its streams. `mu_` guards the final error, `in_mu_` the
// received data; the two are taken one after the other, never nested. `core_` is the loop thread's
// alone while the loop runs.
class ClientConnection final : public Connection,
                               public std::enable_shared_from_this<ClientConnection> {
 public:
  ClientConnection() {
    auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  ~ClientConnection() override {
    // The loop's handlers call into `core_` through a raw pointer to this object, so the loop has
    // to end before either goes away.
    if (loop_) loop_->Stop();
    loop_.reset();  // the loop thread is gone: the core is ours alone
    core_.reset();
    cancel_();
  }

  const runtime::Context& Context() const override { return ctx_; }
  std::optional<Error> Err() const override {
    std::lock_guard lock(mu_);
    return err_;
  }
  void CloseWithError(uint64_t code, std::string_view reason) override {
    std::string r(reason);
    RunOnLoop([this, code, r] { core_->CloseWithError(code, r); });
  }
  std::string RemoteAddress() const override { return remote_text_; }

  // Received stream data, guarded by in_mu_: the loop thread appends, the
  // stream's reader takes. in_cv_ is told of arrivals, of sent bytes (for
  // Send's wait) and of the connection's end.
  std::mutex in_mu_;
  std::condition_variable in_cv_;
  std::map<int64_t, InStream> in_;
  bool over_ = false;  // the connection has ended (in_mu_)
  Expected<std::shared_ptr<Stream>> OpenStream(const runtime::Context& ctx) override;
  void SendPing() override {
    loop_->Post([this] { core_->SendPing(); });
  }

  // Runs `fn` on the loop and waits for it; false when the loop has stopped.
  bool RunOnLoop(std::function<void()> fn) {
    // Waiting for the loop on its own thread would never end, so the function runs right here.
    if (loop_->OnLoopThread()) {
      fn();
      return true;
    }
    auto done = std::make_shared<runtime::Chan<bool>>(1);
    if (!loop_->Post([fn = std::move(fn), done] {
          fn();
          done->TrySend(true);
        })) {
      return false;
    }
    // Callers pass functions that capture their locals by reference, which works because this call
    // does not return before `fn` has run.
    return done->Receive().has_value();
  }

  Status Start(const runtime::Context& ctx, int fd, const sockaddr_storage& remote,
               socklen_t remote_len, const ClientConfig& config);

  // Loop thread.
  void Established() {
    {
      std::lock_guard lock(mu_);
      established_ = true;
    }
    handshake_.TrySend(Ok());
  }
  void Closed(const Error& err) {
    {
      std::lock_guard lock(mu_);
      // The first error stays. A refused connection is recorded before the core is closed, and the
      // close that follows must not replace its message.
      if (!err_) err_ = err;
    }
    {
      std::lock_guard lock(in_mu_);
      // Set under `in_mu_`, so a reader holding the lock cannot find the connection alive and then
      // miss the wake-up below.
      over_ = true;
    }
    in_cv_.notify_all();
    // Ends Start's wait when the connection fails during the handshake. After a finished handshake
    // nobody takes this result.
    handshake_.TrySend(Unexpected(err));
    cancel_();
    loop_->StopSoon();
  }

  std::unique_ptr<UdpLoop> loop_;
  std::unique_ptr<ClientCore> core_;

 private:
  mutable std::mutex mu_;
  std::optional<Error> err_;
  bool established_ = false;
  // Room for one result, so the loop can leave it before Start begins to wait.
  runtime::Chan<Status> handshake_{1};
  runtime::Context ctx_;
  runtime::CancelFunc cancel_;
  // Set in Start before the loop runs and not changed after, so it is read without a lock.
  std::string remote_text_;
};

// The caller's handle on one stream. It holds the connection alive, sends by running functions on
// the loop, and reads from the connection's `in_` under `in_mu_`.
class ClientStream final : public Stream {
 public:
  ClientStream(std::shared_ptr<ClientConnection> conn, int64_t id)
      : conn_(std::move(conn)), id_(id) {
    // The entry has to exist before the first byte goes out: Received turns away data for an id it
    // does not find here, and the answer would be lost.
    std::lock_guard lock(conn_->in_mu_);
    conn_->in_.try_emplace(id_);
  }
  ~ClientStream() override {
    // Counts the bytes read but not yet credited and the bytes never read. With 3000 of the first
    // and 2000 of the second, 5000 go back.
    uint64_t unread = uncredited_;
    {
      std::lock_guard lock(conn_->in_mu_);
      if (auto it = conn_->in_.find(id_); it != conn_->in_.end()) {
        unread += it->second.data.size() - it->second.pos;
        conn_->in_.erase(it);
      }
    }
    // What nobody will read goes back to the connection's window (later
    // bytes of the stream are taken as they come).
    if (unread > 0) {
      // A raw pointer: the loop runs posted work only while the connection,
      // its owner, lives (a shared one could end the connection on its loop).
      conn_->loop_->Post([conn = conn_.get(), unread] {
        if (!conn->core_->closed()) ngtcp2_conn_extend_max_offset(conn->core_->conn(), unread);
      });
    }
  }
  int64_t ID() const override { return id_; }
  Status Send(const runtime::Context& ctx, std::string_view data) override {
    std::string d(data);
    // The answer unless the function below changes it, which covers a stopped loop, a closed core
    // and a stream that is gone.
    Status st = Unexpected(kConnectionClosed);
    conn_->RunOnLoop([&] {
      auto* core = conn_->core_.get();
      auto it = core->streams.find(id_);
      if (core->closed() || it == core->streams.end()) return;
      if (it->second.fin) {
        st = Unexpected("write on closed stream");
        return;
      }
      it->second.Append(d);
      // Stays set, so bytes that an earlier Write left waiting go out too, ahead of these.
      it->second.eager = true;
      core->Flush();
      st = Ok();
    });
    if (!st) return st;
    // Wait while the peer's window holds too much back.
    while (true) {
      size_t waiting = 0;
      // Stays true when the loop has stopped and the function does not run, so the wait ends then
      // as well.
      bool gone = true;
      conn_->RunOnLoop([&] {
        auto* core = conn_->core_.get();
        auto it = core->streams.find(id_);
        if (core->closed() || it == core->streams.end()) return;
        gone = false;
        waiting = it->second.size - it->second.sent;
      });
      if (gone) return Unexpected(conn_->Err().value_or(kConnectionClosed));
      if (waiting <= kSendBuffer) return Ok();
      // Only the waiting is given up: the data is already queued and may still be sent after this
      // error.
      if (auto err = ctx.Err()) return Unexpected(*err);
      std::unique_lock lock(conn_->in_mu_);
      // The time limit is needed because the end of `ctx` does not signal `in_cv_`. Progress made
      // on the loop between the check above and this wait would also go unnoticed without it.
      conn_->in_cv_.wait_for(lock, std::chrono::milliseconds(20));
    }
  }
  Expected<size_t> Read(const runtime::Context& ctx, std::span<char> out) override {
    size_t n = 0;
    {
      std::unique_lock lock(conn_->in_mu_);
      while (true) {
        auto& in = conn_->in_[id_];
        // Held bytes come before the end, a reset, a lost connection or an ended context, so data
        // that arrived ahead of a failure still reaches the reader.
        if (in.pos < in.data.size()) {
          n = std::min(out.size(), in.data.size() - in.pos);
          std::memcpy(out.data(), in.data.data() + in.pos, n);
          in.pos += n;
          if (in.pos == in.data.size()) {
            in.data.clear();
            in.pos = 0;
          }
          break;
        }
        if (in.fin) return 0;
        if (in.reset) return Unexpected("quic: stream reset by peer");
        if (conn_->over_) {
          // Err() takes `mu_`, and the two mutexes are not held together.
          lock.unlock();
          return Unexpected(conn_->Err().value_or(kConnectionClosed));
        }
        if (auto err = ctx.Err()) return Unexpected(*err);
        conn_->in_cv_.wait_for(lock, std::chrono::milliseconds(20));
      }
    }
    // The bytes read go back to the peer's windows.
    uncredited_ += n;
    // Credit is gathered to save a post to the loop per small read. Reads that fill a 4096-byte
    // buffer post at the fourth, with 16384 bytes. A read that does not fill its buffer has
    // emptied the stream, so its credit goes at once and the peer is not kept waiting.
    if (uncredited_ >= 16 * 1024 || n < out.size()) {
      const uint64_t credit = std::exchange(uncredited_, 0);
      conn_->loop_->Post([conn = conn_.get(), id = id_, credit] {
        auto* core = conn->core_.get();
        if (core->closed()) return;
        ngtcp2_conn_extend_max_stream_offset(core->conn(), id, credit);
        ngtcp2_conn_extend_max_offset(core->conn(), credit);
        // Sends the window updates now rather than with some later packet.
        core->Flush();
      });
    }
    return n;
  }
  // Only queues the bytes, and unlike Send it does not wait for the peer's window, however much is
  // queued.
  Status Write(std::string_view data) override {
    std::string d(data);
    Status st = Unexpected(kConnectionClosed);
    conn_->RunOnLoop([&] {
      auto* core = conn_->core_.get();
      auto it = core->streams.find(id_);
      if (core->closed() || it == core->streams.end()) return;
      if (it->second.fin) {
        st = Unexpected("write on closed stream");
        return;
      }
      // Sent with the FIN by CloseWrite: a request goes out as one frame.
      it->second.Append(d);
      st = Ok();
    });
    return st;
  }
  Status CloseWrite() override {
    Status st = Unexpected(kConnectionClosed);
    conn_->RunOnLoop([&] {
      auto* core = conn_->core_.get();
      auto it = core->streams.find(id_);
      if (core->closed() || it == core->streams.end()) return;
      // This makes everything Write queued ready to send. After a Write of 300 bytes, the flush
      // offers those 300 and the FIN together; with nothing queued, the FIN goes alone.
      it->second.fin = true;
      core->Flush();
      st = Ok();
    });
    return st;
  }
  Status CancelRead(uint64_t code) override {
    Status st = Unexpected(kConnectionClosed);
    conn_->RunOnLoop([&] {
      auto* core = conn_->core_.get();
      if (core->closed()) return;
      {
        std::lock_guard lock(conn_->in_mu_);
        auto& in = conn_->in_[id_];
        // From now on Received refuses this stream's bytes, and RecvStreamData gives their window
        // back as they come.
        in.dropped = true;
        // Nobody will read what was held: it goes back to the windows.
        const size_t held = in.data.size() - in.pos;
        in.data.clear();
        in.pos = 0;
        ngtcp2_conn_extend_max_offset(core->conn(), held);
      }
      int rv = ngtcp2_conn_shutdown_stream_read(core->conn(), id_, code);
      // A stream ngtcp2 no longer knows has ended already, so there is nothing left to cancel and
      // the call succeeds.
      if (rv != 0 && rv != NGTCP2_ERR_STREAM_NOT_FOUND) {
        st = Unexpected(std::string("cancel read: ") + ngtcp2_strerror(rv));
        return;
      }
      core->Flush();
      st = Ok();
    });
    return st;
  }

 private:
  std::shared_ptr<ClientConnection> conn_;
  int64_t id_;
  // No lock guards this, so only one thread may read a stream at a time.
  uint64_t uncredited_ = 0;  // bytes read, not yet given back to the peer
};

void ClientCore::SentSome() { owner_->in_cv_.notify_all(); }

bool ClientCore::Received(int64_t id, const uint8_t* data, size_t len, bool fin) {
  {
    std::lock_guard lock(owner_->in_mu_);
    auto it = owner_->in_.find(id);
    // False tells RecvStreamData that no reader will take these bytes and that it has to return
    // the credit itself.
    if (it == owner_->in_.end() || it->second.dropped) return false;
    it->second.data.append(reinterpret_cast<const char*>(data), len);
    // The FIN can come with no bytes, and once seen it stays.
    it->second.fin |= fin;
  }
  owner_->in_cv_.notify_all();
  return true;
}

void ClientCore::ResetByPeer(int64_t id) {
  {
    std::lock_guard lock(owner_->in_mu_);
    auto it = owner_->in_.find(id);
    if (it == owner_->in_.end()) return;
    // Bytes already held are kept; Read hands them out before it reports the reset.
    it->second.reset = true;
  }
  owner_->in_cv_.notify_all();
}

int ClientCore::HandshakeCompleted(ngtcp2_conn*, void* user) {
  auto* self = static_cast<ClientCore*>(user);
  self->owner_->Established();
  return 0;
}

void ClientCore::OnClosed() {
  // Without an answer, these OpenStream calls would wait until their own contexts end.
  for (auto& o : openers) o.TrySend(Unexpected(*closed_error()));
  openers.clear();
  owner_->Closed(*closed_error());
}

void ClientCore::TryOpenStreams() {
  while (!openers.empty()) {
    int64_t id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    // The peer's stream limit is reached. The caller stays at the front of the queue, and
    // ExtendMaxStreams tries again when the limit rises.
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return;
    auto chan = openers.front();
    openers.pop_front();
    if (rv != 0) {
      chan.TrySend(Unexpected(std::string("open stream: ") + ngtcp2_strerror(rv)));
      // Another error fails this caller alone; the next one still gets its try.
      continue;
    }
    // Write, Send and CloseWrite look the stream up here and report a closed connection when they
    // find no entry.
    streams[id] = OutStream{};
    chan.TrySend(id);
  }
}

// Sets up credentials, then the TLS session, then the ngtcp2 connection, each using the one
// before. It runs on the dialing thread and has to be done before the loop starts.
Status ClientCore::Init(const ClientConfig& config, const sockaddr* local, socklen_t local_len,
                        const sockaddr* remote, socklen_t remote_len, SendFunc send,
                        std::shared_ptr<Trace> trace) {
  InitCommon(local, local_len, remote, remote_len, std::move(send), std::move(trace));
  // The trust list serves only GnuTLS's own check of the server; a
  // verify_peer function replaces that check and needs none.
  const bool standard_check = !config.insecure_skip_verify && !config.verify_peer;
  const bool presents_certificate = !config.client_cert_pem.empty() || !config.client_key_pem.empty();
  int rv = 0;
  // The shared credentials serve only a connection that adds nothing to them. Extra roots or a
  // client certificate would change them for every other holder, so those connections get
  // credentials of their own.
  if (standard_check && config.extra_roots_pem.empty() && !presents_certificate) {
    auto shared = SystemTrustCredentials();
    if (!shared) return Unexpected(shared.error());
    shared_cred_ = std::move(*shared);
    cred_ = shared_cred_.get();
  } else if ((rv = gnutls_certificate_allocate_credentials(&cred_)) != 0) {
    return Unexpected(std::string("tls credentials: ") + gnutls_strerror(rv));
  }
  // A null `shared_cred_` means that `cred_` belongs to this connection and may be changed.
  if (standard_check && shared_cred_ == nullptr) {
    gnutls_certificate_set_x509_system_trust(cred_);  // none on the system is not an error
    if (!config.extra_roots_pem.empty()) {
      gnutls_datum_t d{reinterpret_cast<unsigned char*>(const_cast<char*>(config.extra_roots_pem.data())),
                       unsigned(config.extra_roots_pem.size())};
      // A negative result is an error; otherwise it is the number of certificates taken in.
      if (gnutls_certificate_set_x509_trust_mem(cred_, &d, GNUTLS_X509_FMT_PEM) < 0) {
        return Unexpected("tls: invalid extra roots");
      }
    }
  }
  // One of the two is enough to get here, so a certificate without its key, or a key alone, is
  // passed to GnuTLS rather than ignored.
  if (!config.client_cert_pem.empty() || !config.client_key_pem.empty()) {
    gnutls_datum_t cert{reinterpret_cast<unsigned char*>(const_cast<char*>(config.client_cert_pem.data())),
                        unsigned(config.client_cert_pem.size())};
    gnutls_datum_t key{reinterpret_cast<unsigned char*>(const_cast<char*>(config.client_key_pem.data())),
                       unsigned(config.client_key_pem.size())};
    rv = gnutls_certificate_set_x509_key_mem(cred_, &cert, &key, GNUTLS_X509_FMT_PEM);
    if (rv < 0) return Unexpected(std::string("tls: client certificate: ") + gnutls_strerror(rv));
  }
  // QUIC does without TLS's EndOfEarlyData message, hence the last flag.
  rv = gnutls_init(&session_, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv != 0) return Unexpected(std::string("tls init: ") + gnutls_strerror(rv));
  if ((rv = gnutls_priority_set_direct(session_, kQuicPriority, nullptr)) != 0 ||
      (rv = ngtcp2_crypto_gnutls_configure_client_session(session_)) != 0) {
    return Unexpected(std::string("tls setup: ") + gnutls_strerror(rv));
  }
  ref_.get_conn = GetConn;
  ref_.user_data = this;
  gnutls_session_set_ptr(session_, &ref_);
  gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, cred_);
  std::vector<gnutls_datum_t> alpn;
  for (const auto& p : config.alpn) {
    alpn.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())), unsigned(p.size())});
  }
  // Mandatory: the handshake fails when the server shares none of these protocols.
  gnutls_alpn_set_protocols(session_, alpn.data(), unsigned(alpn.size()), GNUTLS_ALPN_MANDATORY);
  in6_addr probe;
  // The TLS server name extension carries DNS names only, so an address is not sent. The parsed
  // value is not used; `probe` is just large enough for either family.
  const bool is_ip = inet_pton(AF_INET, config.server_name.c_str(), &probe) == 1 ||
                     inet_pton(AF_INET6, config.server_name.c_str(), &probe) == 1;
  if (!is_ip && !config.server_name.empty()) {
    gnutls_server_name_set(session_, GNUTLS_NAME_DNS, config.server_name.data(),
                           config.server_name.size());
  }
  // `insecure_skip_verify` wins over a verify function. When it is set, neither branch runs and
  // the server's certificate is not checked.
  if (config.verify_peer && !config.insecure_skip_verify) {
    verify_peer_ = config.verify_peer;
    server_name_ = config.server_name;
    gnutls_session_set_verify_function(session_, VerifyPeer);
  } else if (!config.insecure_skip_verify) {
    // GnuTLS keeps the pointer and does not copy the name, so `config` has to live until the
    // handshake is over.
    gnutls_session_set_verify_cert(session_, config.server_name.c_str(), 0);
  }

  ngtcp2_callbacks cb{};
  FillCommonCallbacks(cb);
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.handshake_completed = HandshakeCompleted;
  cb.recv_stream_data = RecvStreamData;
  cb.extend_max_local_streams_bidi = ExtendMaxStreams;
  cb.extend_max_stream_data = ExtendMaxStreamData;
  cb.stream_close = StreamClose;
  cb.stream_reset = StreamReset;
  cb.get_new_connection_id = GetNewConnectionID;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = NowTs();
  // ngtcp2 takes nanoseconds and the count is passed on unconverted, so the config's duration must
  // be in that unit. The same goes for the idle timeout below.
  settings.handshake_timeout = uint64_t(config.handshake_timeout.count());
  settings.no_pmtud = 1;
  if (trace_) {
    settings.qlog.write = QlogWrite;
    settings.log_printf = LogPrintf;  // for the exact ACK delay of ACK frames
  }

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  // The limit for bidirectional streams stays at its default of zero, so the server can open only
  // unidirectional ones. That is why RecvStreamData can tell our streams by their being
  // bidirectional.
  params.initial_max_streams_uni = 16;
  params.initial_max_stream_data_bidi_local = 256 * 1024;
  params.initial_max_stream_data_uni = 256 * 1024;
  // Four streams with a full 256 KiB unread each use up this 1 MiB, and then no other stream
  // receives anything until credit is given back.
  params.initial_max_data = 1024 * 1024;
  params.max_idle_timeout = uint64_t(config.idle_timeout.count());

  ngtcp2_cid dcid, scid;
  // The first destination id is the client's random choice, of at least the 8 bytes QUIC asks for;
  // the server replaces it with its own.
  dcid.datalen = 18;
  RandBytes(dcid.data, dcid.datalen);
  scid.datalen = 17;
  RandBytes(scid.data, scid.datalen);
  if (trace_) settings.qlog.odcid = dcid;
  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local_);
  path.local.addrlen = local_len_;
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote_);
  path.remote.addrlen = remote_len_;
  // ngtcp2 hands `this` to every callback, so the core must not move once it is set up.
  rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                              &params, nullptr, this);
  if (rv != 0) return Unexpected(std::string("quic client: ") + ngtcp2_strerror(rv));
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  return Ok();
}

Status ClientConnection::Start(const runtime::Context& ctx, int fd, const sockaddr_storage& remote,
                               socklen_t remote_len, const ClientConfig& config) {
  remote_text_ = FormatAddr(remote);
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  // The socket is connected, so the kernel has chosen the local address that ngtcp2 needs for its
  // path.
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len);
  core_ = std::make_unique<ClientCore>(this);
  UdpLoop::Handlers h;
  h.on_datagram = [this](const uint8_t* d, size_t n, const sockaddr_storage& from, socklen_t fl,
                         std::chrono::steady_clock::time_point arrived_at) {
    core_->Read(d, n, reinterpret_cast<const sockaddr*>(&from), fl, arrived_at);
  };
  h.on_tick = [this] {
    core_->Tick();
    // Tells the loop when the next tick is due.
    return core_->Expiry();
  };
  h.on_socket_error = [this](int err) {
    // Other socket errors do not end the connection; that is left to QUIC's own timers.
    if (err == ECONNREFUSED) {
      Closed(Error("connection refused"));
      core_->CloseWithError(0, "");  // nothing reaches the peer; ends the connection
    }
  };
  loop_ = std::make_unique<UdpLoop>("quic-client", fd, std::move(h));
  std::shared_ptr<Trace> trace;
  if (config.trace) {
    std::string cid;
    trace = config.trace(ctx_, true, cid);
  }
  if (auto st = core_->Init(config, reinterpret_cast<sockaddr*>(&local), local_len,
                            reinterpret_cast<const sockaddr*>(&remote), remote_len,
                            [loop = loop_.get()](const uint8_t* d, size_t n, const sockaddr*,
                                                 socklen_t) { loop->Send(d, n, nullptr, 0); },
                            trace);
      !st) {
    return st;
  }
  // The core has to be complete by now: once the loop runs, only its thread may touch it.
  if (auto st = loop_->Start(); !st) return st;
  // Three outcomes are told apart below: the context ended first, the channel gave no value, or
  // the handshake's own result arrived.
  auto got = handshake_.Receive(ctx);
  if (!got) {
    RunOnLoop([this] { core_->CloseWithError(0, "dial canceled"); });
    return Unexpected(got.error());
  }
  if (!got->has_value()) return Unexpected(kConnectionClosed);
  return **got;
}

Expected<std::shared_ptr<Stream>> ClientConnection::OpenStream(const runtime::Context& ctx) {
  // One slot, so the loop can leave its answer without waiting for this thread.
  runtime::Chan<Expected<int64_t>> chan(1);
  bool posted = RunOnLoop([&] {
    if (core_->closed()) {
      chan.TrySend(Unexpected(*core_->closed_error()));
      return;
    }
    // Joining the end of the queue first keeps the order: callers already waiting for the stream
    // limit get their ids before this one.
    core_->openers.push_back(chan);
    core_->TryOpenStreams();
  });
  if (!posted) return Unexpected(err_.value_or(kConnectionClosed));
  auto got = chan.Receive(ctx);
  if (!got) return Unexpected(got.error());
  if (!got->has_value()) return Unexpected(kConnectionClosed);
  auto id = **got;
  if (!id) return Unexpected(id.error());
  // The stream shares ownership, so the connection lives on while a stream is held, even if the
  // caller drops it.
  return std::make_shared<ClientStream>(shared_from_this(), *id);
}

}  // namespace

Expected<std::shared_ptr<Connection>> Dial(const runtime::Context& ctx, std::string_view address,
                                           const ClientConfig& config) {
  std::string addr(address);
  std::string host, port;
  // A bracketed IPv6 address: "[::1]:443" has its bracket at 4, which gives host "::1" and port
  // "443". A bracket that is missing, last, or not followed by a colon is refused.
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return Unexpected("address " + addr + ": missing port in address");
    }
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string::npos) return Unexpected("address " + addr + ": missing port in address");
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return Unexpected("resolve " + host + ": " + gai_strerror(rc));
  // The first IPv4 address wins; without one, the first result of another family is used. Only
  // this one address is tried.
  const addrinfo* pick = nullptr;
  for (auto* a = res; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
  }
  if (pick == nullptr) pick = res;
  sockaddr_storage remote{};
  // Copied out because freeaddrinfo below releases the list `pick` points into.
  std::memcpy(&remote, pick->ai_addr, pick->ai_addrlen);
  socklen_t remote_len = pick->ai_addrlen;
  const int family = pick->ai_family;
  freeaddrinfo(res);

  int fd = socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Unexpected(std::string("socket: ") + std::strerror(errno));
  // The caller's hook gets the socket before it is connected, and an error from it abandons the
  // dial.
  if (config.control) {
    if (auto st = config.control(family == AF_INET ? "udp4" : "udp6", addr, fd); !st) {
      close(fd);
      return Unexpected(st.error());
    }
  }
  // A connected socket hears the ICMP errors of its peer (port unreachable).
  if (connect(fd, reinterpret_cast<sockaddr*>(&remote), remote_len) != 0) {
    Error err(std::string("connect: ") + std::strerror(errno));
    close(fd);
    return Unexpected(err);
  }
  // Has to be a shared object, because OpenStream calls shared_from_this. Start hands `fd` on to
  // the connection's loop.
  auto conn = std::make_shared<ClientConnection>();
  if (auto st = conn->Start(ctx, fd, remote, remote_len, config); !st) {
    return Unexpected(st.error());
  }
  return conn;
}

}  // namespace qel::quic
