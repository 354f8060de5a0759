// The HTTP/2 server protocol for one connection, on nghttp2, without I/O:
// bytes from the peer go in through Receive, bytes for the peer come out of
// TakeOutput, and requests are handed to a dispatcher as exchanges. The
// connection (http2_connection.cc) moves the bytes; the fuzz target feeds
// arbitrary ones.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "net/http/exchange.h"

struct nghttp2_session;

namespace qel::http::detail {

struct Http2Limits {
  uint32_t max_concurrent_streams = 250;
  size_t max_header_bytes = 64 * 1024;
  size_t body_buffer = 256 * 1024;  // each stream's receive window
  // What Sweep enforces per stream: the request head due within
  // head_timeout of the stream's start; the body at min_body_rate after
  // io_timeout of grace (counting only time spent waiting for the peer); a
  // response that cannot move (the peer's window stays shut) for io_timeout.
  std::chrono::milliseconds head_timeout{10000};
  std::chrono::milliseconds io_timeout{20000};
  size_t min_body_rate = 1024;  // bytes per second
  // Streams the peer may reset beyond the number of responses it let
  // complete before the connection is told to go away (rapid reset).
  size_t reset_allowance = 100;
};

class Http2Session {
 public:
  // Makes an exchange for a new stream (its request is filled in here).
  using NewExchangeFunc = std::function<std::shared_ptr<Exchange>(int32_t stream_id)>;
  // What became of a request handed to a handler.
  enum class Dispatched {
    kQueued,    // a handler will answer it (Service once it wakes the server)
    kAnswered,  // its handler ran already: the response is complete
    kRefused,   // it cannot be taken (the session then answers 503)
  };
  // Hands the request of stream `stream_id`, whose head is complete, to a
  // handler; `body_complete` tells whether its whole body is in (EndBody
  // called).
  using DispatchFunc = std::function<Dispatched(
      int32_t stream_id, const std::shared_ptr<Exchange>&, bool body_complete)>;

  Http2Session(Http2Limits limits, NewExchangeFunc new_exchange, DispatchFunc dispatch);
  ~Http2Session();
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  // Feeds bytes from the peer. False on a protocol error that ends the
  // connection (what to tell the peer is in the output by then).
  bool Receive(std::string_view data);
  // Acts on what the handlers of `stream_id` did (response head and data,
  // body bytes read).
  void Service(int32_t stream_id);
  // Appends frames for the peer to `out` until it holds at least `max` bytes
  // or nothing is pending. False on a fatal error.
  bool TakeOutput(std::string& out, size_t max);
  // True while the session wants to read or write more; false once it is
  // over (after GOAWAY with no streams left, or a fatal error).
  bool Alive() const;
  // Announces GOAWAY: streams already open finish, no new ones are accepted.
  void Shutdown();
  // Aborts every exchange.
  void AbortAll();
  size_t Streams() const { return streams_.size(); }

  using Clock = std::chrono::steady_clock;
  // Resets the streams that broke the limits' time rules by `now` (their
  // handlers' reads and writes fail). Call every so often while streams are
  // open; time between calls in which a stream waited for its peer counts
  // against it.
  void Sweep(Clock::time_point now);

 private:
  struct Stream {
    std::shared_ptr<Exchange> ex;
    size_t header_bytes = 0;
    bool dispatched = false;
    bool head_submitted = false;
    bool deferred = false;
    bool body_done = false;
    // The response is over before the request body: what still comes is
    // dropped (up to kDiscardLimit), so that the client can finish.
    bool discarding = false;
    uint64_t discarded = 0;
    // For Sweep.
    Clock::time_point opened;
    uint64_t body_received = 0;
    Clock::duration body_waited{};
    uint64_t sent = 0;  // response body bytes taken
    uint64_t sent_at_last_sweep = 0;
    Clock::time_point last_progress;
  };
  friend struct Http2Callbacks;

  // Request body bytes a stream may still send, once its response is over,
  // to be dropped before the stream is reset: a short upload the handler
  // did not wait for then ends cleanly instead of with a reset that clients
  // may take for a failure.
  static constexpr uint64_t kDiscardLimit = 64 * 1024;

  Stream* Find(int32_t id);
  // Drops `n` more request body bytes of a stream whose response is over:
  // gives them back to the peer's window, or resets the stream past
  // kDiscardLimit.
  void Discard(nghttp2_session* session, int32_t id, Stream& st, size_t n);
  void SubmitHead(int32_t id, Stream& st);
  void ResetStream(int32_t id, Stream& st, uint32_t code);

  Http2Limits limits_;
  NewExchangeFunc new_exchange_;
  DispatchFunc dispatch_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<int32_t, Stream> streams_;
  bool failed_ = false;
  Clock::time_point last_sweep_ = Clock::now();
  size_t resets_received_ = 0;
  size_t responses_completed_ = 0;
};

}  // namespace qel::http::detail
