// An HTTP/1.1 connection: one exchange at a time, requests read with
// Http1Reader, responses framed here (Content-Length when known, otherwise
// chunked).
#include <boost/asio/buffer.hpp>
#include <charconv>
#include <cstdio>
#include <optional>

#include "net/http/http1_reader.h"
#include "net/http/server_core.h"
#include "net/http/status_text.h"

namespace qel::http::detail {

namespace {

using Clock = std::chrono::steady_clock;

// Bytes asked of the socket per read: a head or a small body needs no more;
// a read that fills the buffer while a body streams in makes it grow to
// kH1BulkReadChunk, for as long as the connection lives.
constexpr size_t kH1ReadChunk = 16384;
constexpr size_t kH1BulkReadChunk = 256 * 1024;
constexpr size_t kH1WriteChunk = 256 * 1024;

class Http1Connection : public Connection {
 public:
  Http1Connection(ServerCore& core, std::unique_ptr<Transport> t, PeerInfo peer)
      : core_(core),
        t_(std::move(t)),
        peer_(std::move(peer)),
        reader_(core.options.max_header_bytes),
        timer_(core.io) {
  }
  ~Http1Connection() override {
    if (ex_) ex_->Abort();
  }

  void Start(std::string initial) override {
    in_ = std::move(initial);
    // The first request's head is due from the connection's start.
    head_started_ = true;
    head_deadline_ = Clock::now() + core_.options.head_timeout;
    idle_since_ = Clock::now();
    Process();
  }

  std::optional<Clock::time_point> IdleSince() const override {
    if (closed_ || refusing_ || ex_ || !in_.empty() || writing_) return std::nullopt;
    return idle_since_;
  }

  void Shutdown() override {
    shutting_down_ = true;
    if (!ex_) Close();
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    auto self = shared_from_this();  // the registry may hold the last reference
    core_.connections.erase(this);
    timer_.cancel();
    t_->Close();
    if (ex_) ex_->Abort();
    ex_.reset();
  }

 private:
  std::shared_ptr<Http1Connection> Self() {
    return std::static_pointer_cast<Http1Connection>(shared_from_this());
  }

  // Parses what has arrived, then reads or writes as the state asks.
  void Process() {
    if (closed_ || refusing_) return;
    if (ex_ && ex_->Failed()) {
      // The handler failed mid-response: closing is the only way HTTP/1.1
      // has to tell the client that what it got is not the whole.
      Close();
      return;
    }
    if (!ex_ && !ReadNextHead()) return;
    if (ex_ && !body_done_ && !FeedBody()) return;
    if (closed_) return;
    MaybeRead();
    MaybeWrite();
  }

  // False when the connection is done with (closed or refusing).
  bool ReadNextHead() {
    if (shutting_down_) {
      Close();
      return false;
    }
    RequestHead head;
    switch (reader_.ReadHead(in_, head)) {
      case Http1Reader::Outcome::kNeedMore:
        return true;
      case Http1Reader::Outcome::kBadRequest:
        Refuse(400);
        return false;
      case Http1Reader::Outcome::kHeaderTooLarge:
        Refuse(431);
        return false;
      case Http1Reader::Outcome::kHead:
        break;
    }
    BeginExchange(std::move(head));
    return !closed_;
  }

  void BeginExchange(RequestHead head) {
    ex_ = core_.NewExchange();
    ServerRequest& r = ex_->Request();
    r.method = std::move(head.method);
    r.target = std::move(head.target);
    r.authority = head.header.Get("Host");
    r.proto = head.version == 10 ? "HTTP/1.0" : "HTTP/1.1";
    r.remote_address = peer_.remote_address;
    r.peer_common_name = peer_.common_name;
    r.tls = peer_.tls;
    r.peer_certificate_verified = peer_.verified_peer;
    r.content_length = head.content_length;
    r.header = std::move(head.header);
    keep_alive_ = head.keep_alive;
    is_head_ = r.method == "HEAD";
    body_done_ = false;
    body_received_ = 0;
    body_waited_ = Clock::duration::zero();
    head_sent_ = false;
    eof_queued_ = false;
    declared_length_.reset();
    body_sent_ = 0;
    chunked_ = false;
    bodiless_ = false;
    if (head.expect_continue) pending_continue_ = true;
    if (reader_.BodyDone()) {  // a request without a body
      body_done_ = true;
      ex_->EndBody();
    }
    // A handler that never blocks answers here and now; Process then writes
    // the response.
    if (core_.AnswerInline(*ex_, body_done_)) return;
    ex_->SetWake(MakeWake(core_, weak_from_this(), [](Connection& c) {
      static_cast<Http1Connection&>(c).Process();
    }));
    if (!core_.Dispatch(ex_)) {
      // No worker free and the queue is full.
      keep_alive_ = false;
      pending_continue_ = false;
      ex_->RunHandler([](ServerRequest&, ResponseWriter& w) {
        w.header().Set("Content-Type", "text/plain; charset=utf-8");
        w.WriteHeader(503);
        (void)w.Write("503 Service Unavailable");
      });
    }
  }

  // False when the body was refused (the connection is answering 400 or
  // closed).
  bool FeedBody() {
    size_t room = ex_->BodyRoom();
    if (room > 0 && !in_.empty()) {
      // Decoded straight into the exchange's buffer.
      bool ok = ex_->PushBodyWith([&](std::string& body) {
        size_t before = body.size();
        bool read = reader_.ReadBody(in_, body, room);
        body_received_ += body.size() - before;
        return read;
      });
      if (!ok) {
        // A broken chunked encoding or an endless chunk line: the request
        // cannot be trusted further. Its handler sees the body fail.
        RefuseBody();
        return false;
      }
    }
    if (reader_.BodyDone()) {
      body_done_ = true;
      ex_->EndBody();
    }
    return true;
  }

  void RefuseBody() {
    bool can_answer = !head_sent_ && !writing_;
    ex_->Abort();
    ex_.reset();
    if (can_answer) {
      Refuse(400);
    } else {
      Close();
    }
  }

  bool WantRead() const {
    if (reading_ || closed_) return false;
    if (!ex_) return true;  // waiting for (the rest of) a request head
    // A chunk-size line or trailer split across reads needs more bytes even
    // when many are held already (the reader bounds them).
    return !body_done_ && ex_->BodyRoom() > 0 &&
           (in_.size() < read_buf_.size() || reader_.NeedsMoreInput());
  }

  void MaybeRead() {
    if (!WantRead()) return;
    reading_ = true;
    Clock::time_point now = Clock::now();
    read_started_ = now;
    if (!ex_) {
      // Waiting for a head: idle until its first byte, then the head's
      // deadline, which trickling bytes do not move.
      read_deadline_ = head_started_ ? head_deadline_ : idle_since_ + core_.options.idle_timeout;
    } else {
      read_deadline_ = now + std::min<Clock::duration>(core_.options.io_timeout, BodyTimeLeft());
    }
    ArmTimer();
    t_->AsyncReadSome(asio::buffer(read_buf_.data(), read_buf_.size()),
                      [self = Self()](const ErrorCode& ec, size_t n) {
      self->reading_ = false;
      if (self->closed_) return;
      if (ec) {
        self->Close();
        return;
      }
      Clock::time_point now = Clock::now();
      if (self->ex_ && !self->body_done_) self->body_waited_ += now - self->read_started_;
      if (!self->ex_ && !self->head_started_ && n > 0) {
        self->head_started_ = true;
        self->head_deadline_ = now + self->core_.options.head_timeout;
      }
      self->TakeRead(n);
      self->Process();
    });
  }

  // Moves the `n` bytes just read into in_: the buffers trade places when
  // in_ is empty (all parsed before), so a streaming body is not copied.
  void TakeRead(size_t n) {
    size_t size = read_buf_.size();
    if (n == size && ex_ && size < kH1BulkReadChunk) size = kH1BulkReadChunk;
    if (in_.empty()) {
      read_buf_.resize(n);
      in_.swap(read_buf_);
    } else {
      in_.append(read_buf_.data(), n);
    }
    // Sized without filling: every read overwrites what it uses.
    read_buf_.resize_and_overwrite(size, [](char*, size_t len) { return len; });
  }

  void MaybeWrite() {
    if (writing_ || closed_) return;
    if (!ex_) return;
    if (pending_continue_ && !ex_->HeadTaken()) {
      out_ = "HTTP/1.1 100 Continue\r\n\r\n";
    }
    pending_continue_ = false;
    if (!head_sent_) {
      std::optional<Exchange::Head> head = ex_->TakeHead();
      if (head) {
        out_ += FormatHead(*head);
        head_sent_ = true;
      }
    }
    if (head_sent_ && !eof_queued_) {
      bool eof = false;
      if (!chunked_ && !is_head_ && !bodiless_) {
        // The body as it is: taken without a copy when nothing precedes it.
        body_sent_ += ex_->TakeOutputSwap(out_, kH1WriteChunk, &eof);
      } else {
        std::string chunk;
        ex_->TakeOutput(chunk, kH1WriteChunk, &eof);
        if (is_head_ || bodiless_) chunk.clear();  // no body may follow this head
        if (chunked_ && !chunk.empty()) {
          char size[20];
          std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
          out_ += size;
          out_ += chunk;
          out_ += "\r\n";
        }
      }
      if (eof) {
        if (chunked_) out_ += "0\r\n\r\n";
        eof_queued_ = true;
        // A body shorter than the length its head declared can only be
        // told to the client by closing: it would otherwise wait for the
        // rest, or take the next response for it.
        if (declared_length_ && body_sent_ < *declared_length_ && !is_head_ && !bodiless_) {
          keep_alive_ = false;
        }
      }
    }
    if (out_.empty()) {
      // The handler ended after its last bytes had gone out: nothing is left
      // to write, so the response is complete now (else the connection would
      // wait for a write that never comes and never read the next request).
      if (eof_queued_) ResponseDone();
      return;
    }
    writing_ = true;
    write_deadline_ = Clock::now() + core_.options.io_timeout;
    ArmTimer();
    t_->AsyncWrite(asio::buffer(out_), [self = Self()](const ErrorCode& ec, size_t) {
      self->writing_ = false;
      self->out_.clear();
      if (self->closed_) return;
      if (ec) {
        self->Close();
        return;
      }
      if (self->eof_queued_) {
        self->ResponseDone();
        return;
      }
      self->Process();
    });
  }

  std::string FormatHead(const Exchange::Head& head) {
    std::string out = "HTTP/1.1 " + StatusLine(head.status) + "\r\n";
    bool has_length = head.header.Has("Content-Length");
    if (has_length) {
      uint64_t declared = 0;
      const std::string value = head.header.Get("Content-Length");
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), declared);
      if (ec == std::errc() && end == value.data() + value.size()) declared_length_ = declared;
    }
    for (const auto& [name, value] : head.header.Fields()) {
      if (EqualFold(name, "Transfer-Encoding") || EqualFold(name, "Connection")) continue;
      out += name + ": " + value + "\r\n";
    }
    if (!head.header.Has("Date")) out += "Date: " + HttpDate() + "\r\n";
    bool bodiless = head.status == 204 || head.status == 304 || head.status < 200;
    bodiless_ = bodiless;
    if (!has_length && !bodiless) {
      if (head.finished) {
        out += "Content-Length: " + std::to_string(head.buffered) + "\r\n";
      } else if (!is_head_) {
        chunked_ = true;
        out += "Transfer-Encoding: chunked\r\n";
      }
    }
    // A handler that asks to close (a refused upload whose body it did not
    // read) is obeyed.
    if (EqualFold(head.header.Get("Connection"), "close")) keep_alive_ = false;
    if (!keep_alive_ || shutting_down_ || core_.stopping) {
      keep_alive_ = false;
      out += "Connection: close\r\n";
    }
    out += "\r\n";
    return out;
  }

  void ResponseDone() {
    ex_.reset();
    // An unread request body would be taken for the next request: close.
    if (!keep_alive_ || !body_done_ || shutting_down_) {
      Close();
      return;
    }
    reader_.Reset();
    ReleaseBuffers();
    idle_since_ = Clock::now();
    // A pipelined request has begun already; otherwise the connection idles.
    head_started_ = !in_.empty();
    head_deadline_ = idle_since_ + core_.options.head_timeout;
    Process();
  }

  // A connection between requests keeps small buffers only: those a
  // streamed body made large go back.
  void ReleaseBuffers() {
    if (out_.capacity() > kH1ReadChunk) std::string().swap(out_);
    if (in_.empty() && in_.capacity() > kH1ReadChunk) std::string().swap(in_);
    if (read_buf_.size() > kH1ReadChunk && !reading_) {
      std::string(kH1ReadChunk, '\0').swap(read_buf_);
    }
    if (!reading_ && !writing_) t_->ReleaseBuffers();
  }

  // Answers a request refused before any handler, then closes.
  void Refuse(int status) {
    refusing_ = true;
    out_ = CannedHttp1Response(status);
    writing_ = true;
    write_deadline_ = Clock::now() + core_.options.io_timeout;
    ArmTimer();
    t_->AsyncWrite(asio::buffer(out_), [self = Self()](const ErrorCode&, size_t) {
      self->writing_ = false;
      self->Close();
    });
  }

  // The waiting the body has left: io_timeout of grace, plus what the bytes
  // received so far earn at the minimum rate, less the time already waited.
  Clock::duration BodyTimeLeft() const {
    double rate = static_cast<double>(std::max<size_t>(core_.options.min_body_rate, 1));
    auto earned = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(body_received_) / rate));
    Clock::duration left = core_.options.io_timeout + earned - body_waited_;
    return std::max(left, Clock::duration::zero());
  }

  // One timer for the pending read and write, each with its own deadline:
  // a write must progress within io_timeout; a read waits for the head (idle,
  // then the head deadline) or the body (io_timeout, and the body's rate).
  void ArmTimer() {
    if (!reading_ && !writing_) {
      timer_.cancel();
      return;
    }
    Clock::time_point at = Clock::time_point::max();
    if (reading_) at = std::min(at, read_deadline_);
    if (writing_) at = std::min(at, write_deadline_);
    timer_.expires_at(at);
    timer_.async_wait([weak = weak_from_this()](const ErrorCode& ec) {
      if (ec) return;
      if (auto c = weak.lock()) static_cast<Http1Connection&>(*c).OnTimer();
    });
  }

  void OnTimer() {
    if (closed_) return;
    Clock::time_point now = Clock::now();
    bool read_late = reading_ && now >= read_deadline_;
    bool write_late = writing_ && now >= write_deadline_;
    if (!read_late && !write_late) {
      ArmTimer();
      return;
    }
    // A request whose body or response stalled ends: its context is done and
    // its handler's reads and writes fail.
    Close();
  }

  ServerCore& core_;
  std::unique_ptr<Transport> t_;
  PeerInfo peer_;
  Http1Reader reader_;
  asio::steady_timer timer_;
  std::string read_buf_ = std::string(kH1ReadChunk, '\0');
  std::string in_;   // read, not parsed yet
  std::string out_;  // being written
  std::shared_ptr<Exchange> ex_;
  bool reading_ = false;
  bool writing_ = false;
  bool closed_ = false;
  bool shutting_down_ = false;
  bool keep_alive_ = true;
  bool is_head_ = false;
  bool body_done_ = false;
  bool head_sent_ = false;
  bool eof_queued_ = false;
  // The response's declared Content-Length, and the body bytes sent so far.
  std::optional<uint64_t> declared_length_;
  uint64_t body_sent_ = 0;
  bool chunked_ = false;
  bool bodiless_ = false;
  bool pending_continue_ = false;
  bool refusing_ = false;
  // Deadlines of the pending read and write.
  Clock::time_point read_deadline_;
  Clock::time_point write_deadline_;
  Clock::time_point read_started_;
  // The request head being waited for: whether its first byte has come (or
  // the connection is new), and by when the rest is due.
  bool head_started_ = false;
  Clock::time_point head_deadline_;
  Clock::time_point idle_since_;
  // The body's rate: bytes received and time spent waiting for them.
  uint64_t body_received_ = 0;
  Clock::duration body_waited_{};
};

}  // namespace

std::shared_ptr<Connection> NewHttp1Connection(ServerCore& core, std::unique_ptr<Transport> t,
                                               PeerInfo peer) {
  auto conn = std::make_shared<Http1Connection>(core, std::move(t), std::move(peer));
  core.connections.emplace(conn.get(), conn);
  return conn;
}

}  // namespace qel::http::detail
