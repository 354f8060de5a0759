// The HTTP/2 server protocol for one connection, on nghttp2, without I/O:
// bytes from the peer go in through Receive, bytes for the peer come out of
// TakeOutput, and requests are handed to a dispatcher as exchanges. The
// connection (http2_connection.cc) moves the bytes; the fuzz target feeds
// arbitrary ones.
#pragma once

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
};

class Http2Session {
 public:
  // Makes an exchange for a new stream (its request is filled in here).
  using NewExchangeFunc = std::function<std::shared_ptr<Exchange>(int32_t stream_id)>;
  // Hands a request whose head is complete to a handler; false when it cannot
  // be taken (the session then answers 503).
  using DispatchFunc = std::function<bool(const std::shared_ptr<Exchange>&)>;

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

 private:
  struct Stream {
    std::shared_ptr<Exchange> ex;
    size_t header_bytes = 0;
    bool dispatched = false;
    bool head_submitted = false;
    bool deferred = false;
    bool body_done = false;
  };
  friend struct Http2Callbacks;

  Stream* Find(int32_t id);
  void SubmitHead(int32_t id, Stream& st);

  Http2Limits limits_;
  NewExchangeFunc new_exchange_;
  DispatchFunc dispatch_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<int32_t, Stream> streams_;
  bool failed_ = false;
};

}  // namespace qel::http::detail
