// An HTTP/2 connection: moves bytes between the socket and an Http2Session,
// one read and one write in flight at a time.
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "net/http/http2_session.h"
#include "net/http/server_core.h"

namespace qel::http::detail {

namespace {

constexpr size_t kH2ReadChunk = 16384;
// Output gathered per write; nghttp2 hands out a frame at a time.
constexpr size_t kH2WriteBatch = 64 * 1024;

class Http2Connection : public Connection {
 public:
  Http2Connection(ServerCore& core, std::unique_ptr<Transport> t, PeerInfo peer)
      : core_(core),
        t_(std::move(t)),
        peer_(std::move(peer)),
        timer_(core.io),
        sweep_timer_(core.io),
        last_activity_(std::chrono::steady_clock::now()) {}

  std::optional<std::chrono::steady_clock::time_point> IdleSince() const override {
    if (closed_ || writing_ || !session_ || session_->Streams() > 0) return std::nullopt;
    return last_activity_;
  }

  void Start(std::string initial) override {
    Http2Limits limits{.max_concurrent_streams = core_.options.max_concurrent_streams,
                       .max_header_bytes = core_.options.max_header_bytes,
                       .body_buffer = core_.options.body_buffer,
                       .head_timeout = core_.options.head_timeout,
                       .io_timeout = core_.options.io_timeout,
                       .min_body_rate = core_.options.min_body_rate};
    session_ = std::make_unique<Http2Session>(
        limits,
        [this](int32_t id) {
          auto ex = core_.NewExchange();
          ex->Request().remote_address = peer_.remote_address;
          ex->Request().peer_common_name = peer_.common_name;
          ex->Request().tls = peer_.tls;
          ex->Request().peer_certificate_verified = peer_.verified_peer;
          return ex;
        },
        [this](int32_t id, const std::shared_ptr<Exchange>& ex, bool body_complete) {
          using Dispatched = Http2Session::Dispatched;
          if (core_.AnswerInline(*ex, body_complete)) return Dispatched::kAnswered;
          // Only a handler on a worker needs to wake this thread.
          ex->SetWake([&core = core_, weak = weak_from_this(), id,
                       pending = std::make_shared<std::atomic<bool>>(false)] {
            if (pending->exchange(true)) return;  // this stream's wake is queued already
            core.QueueWake(weak, id, pending);
          });
          return core_.Dispatch(ex) ? Dispatched::kQueued : Dispatched::kRefused;
        });
    if (!initial.empty() && !session_->Receive(initial)) {
      Flush();
      return;
    }
    Flush();
    Read();
  }

  void Shutdown() override {
    if (closed_) return;
    session_->Shutdown();
    Flush();
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    auto self = shared_from_this();  // the registry may hold the last reference
    core_.connections.erase(this);
    timer_.cancel();
    sweep_timer_.cancel();
    t_->Close();
    if (session_) session_->AbortAll();
  }

 private:
  std::shared_ptr<Http2Connection> Self() {
    return std::static_pointer_cast<Http2Connection>(shared_from_this());
  }

  // The streams whose handlers woke the server in one round are served
  // first, then their frames leave in one write per connection.
  void OnWake(int32_t id) override {
    if (!closed_) session_->Service(id);
  }
  void AfterWakes() override { Flush(); }

  void Read() {
    if (closed_ || reading_) return;
    reading_ = true;
    ArmTimer();
    t_->AsyncReadSome(asio::buffer(read_buf_), [self = Self()](const ErrorCode& ec, size_t n) {
      self->reading_ = false;
      if (self->closed_) return;
      if (ec) {
        self->Close();
        return;
      }
      self->last_activity_ = std::chrono::steady_clock::now();
      bool ok = self->session_->Receive(std::string_view(self->read_buf_, n));
      self->Flush();
      self->MaybeSweep();
      if (ok) self->Read();
    });
  }

  void Flush() {
    if (closed_ || writing_) return;
    out_.clear();
    if (!session_->TakeOutput(out_, kH2WriteBatch)) {
      Close();
      return;
    }
    if (out_.empty()) {
      if (!session_->Alive()) Close();
      else ArmTimer();
      return;
    }
    writing_ = true;
    ArmTimer();
    t_->AsyncWrite(asio::buffer(out_), [self = Self()](const ErrorCode& ec, size_t) {
      self->writing_ = false;
      if (self->closed_) return;
      if (ec) {
        self->Close();
        return;
      }
      self->last_activity_ = std::chrono::steady_clock::now();
      self->Flush();
    });
  }

  // While streams are open, looks every so often for those that broke the
  // time rules (a late head, a stalled body, a response the peer's window
  // holds back) and resets them.
  void MaybeSweep() {
    if (sweeping_ || closed_ || session_->Streams() == 0) return;
    sweeping_ = true;
    auto shortest = std::min(core_.options.io_timeout, core_.options.head_timeout);
    auto every = std::clamp<std::chrono::milliseconds>(shortest / 4, std::chrono::milliseconds(5),
                                                        std::chrono::milliseconds(1000));
    sweep_timer_.expires_after(every);
    sweep_timer_.async_wait([weak = weak_from_this()](const ErrorCode& ec) {
      if (ec) return;
      auto c = weak.lock();
      if (!c) return;
      auto& self = static_cast<Http2Connection&>(*c);
      self.sweeping_ = false;
      if (self.closed_) return;
      self.session_->Sweep(std::chrono::steady_clock::now());
      self.Flush();
      self.MaybeSweep();
    });
  }

  // A write that makes no progress, or a connection idle with no streams,
  // ends the connection.
  void ArmTimer() {
    std::chrono::milliseconds limit{0};
    if (writing_) {
      limit = core_.options.io_timeout;
    } else if (session_->Streams() == 0) {
      limit = core_.options.idle_timeout;
    } else {
      timer_.cancel();  // handlers are running; they may take their time
      return;
    }
    timer_.expires_after(limit);
    timer_.async_wait([weak = weak_from_this()](const ErrorCode& ec) {
      if (ec) return;
      if (auto c = weak.lock()) {
        auto& self = static_cast<Http2Connection&>(*c);
        if (self.writing_ || self.session_->Streams() == 0) self.Close();
      }
    });
  }

  ServerCore& core_;
  std::unique_ptr<Transport> t_;
  PeerInfo peer_;
  asio::steady_timer timer_;
  asio::steady_timer sweep_timer_;
  std::chrono::steady_clock::time_point last_activity_;
  bool sweeping_ = false;
  std::unique_ptr<Http2Session> session_;
  char read_buf_[kH2ReadChunk];
  std::string out_;
  bool reading_ = false;
  bool writing_ = false;
  bool closed_ = false;
};

}  // namespace

std::shared_ptr<Connection> NewHttp2Connection(ServerCore& core, std::unique_ptr<Transport> t,
                                               PeerInfo peer) {
  auto conn = std::make_shared<Http2Connection>(core, std::move(t), std::move(peer));
  core.connections.emplace(conn.get(), conn);
  return conn;
}

}  // namespace qel::http::detail
