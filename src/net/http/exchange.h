// One request/response exchange between a connection (on the server's network
// thread) and its handler (on a worker thread).
//
// The two sides meet only here, under one mutex: the network side pushes the
// request body in and takes the response out; the handler reads the body and
// writes the response, blocking while the buffer of either direction is at
// its limit. Whenever the handler does something the network side must act on
// (response data, the end of the response, room freed in the request buffer)
// the exchange calls its wake function, which the connection points at its own
// thread. No I/O happens here, so the exchange is tested on its own, and the
// HTTP/3 server (net/quic) drives it the same way from its UDP loop: one
// request/response abstraction for all three protocols.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "foundation/errors/error.h"
#include "foundation/runtime/context.h"
#include "net/http/header.h"
#include "net/http/output_budget.h"
#include "net/http/server.h"

namespace qel::http::detail {

// "http: request ended": the client went away, reset the stream, or the
// server closed the connection.
extern const Error kErrExchangeAborted;

class Exchange final : public HandlerPort {
 public:
  // A response shorter than this that is complete when its handler returns
  // goes out with a Content-Length.
  static constexpr size_t kBufferBeforeChunking = 2048;

  // `buffer_limit` bounds each direction; `budget`, when given, bounds the
  // response bytes of every exchange sharing it. `parent` is the server's
  // context; the request's context is its child. `on_destroy` runs when the
  // exchange is freed (both sides have let go of it).
  Exchange(size_t buffer_limit, const runtime::Context& parent, std::function<void()> on_destroy,
           std::shared_ptr<OutputBudget> budget = nullptr);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  ServerRequest& Request() { return request_; }
  ResponseWriter& Writer() { return writer_; }

  // Worker side ---------------------------------------------------------
  // Runs `handler`, then finishes the response (500 and a logged error when
  // it throws before sending anything; an aborted response otherwise).
  // Does nothing for an exchange aborted before it starts.
  void RunHandler(const Handler& handler);
  // The same for a handler that never blocks, run on the network thread
  // once the whole request body is in (EndBody called): its writes never
  // wait (the response is buffered whole, past the per-request and the
  // server's bounds if need be) and no wake is sent, since the network side
  // takes the response as soon as this returns. A Read that finds no body
  // left reports its end; one before EndBody fails rather than wait.
  void RunInline(const Handler& handler);
  Expected<size_t> Read(std::span<char> out) override;
  Header& ResponseHeader() override { return response_header_; }
  void SetStatus(int code) override;
  Status Write(std::string_view data) override;
  void Flush() override;
  // Made on first use: most handlers never ask, and a child context costs a
  // registration with the server's.
  const runtime::Context& Context() const override;

  // Network side --------------------------------------------------------
  // Called on the worker's thread whenever the network side has something to
  // do; must only hand the work over (post to the network thread), and must
  // stay safe to call after the network side is gone (a wake racing Abort).
  // Set before the handler starts; not changed after.
  void SetWake(std::function<void()> wake);
  // Appends request body bytes (the network side keeps below the limit by
  // checking BodyRoom before reading more).
  void PushBody(std::string_view data);
  // The same without a copy in between: `fill` appends the bytes to the
  // buffer it is given (no more than BodyRoom), under the exchange's lock,
  // and returns what it returns.
  bool PushBodyWith(const std::function<bool(std::string&)>& fill);
  void EndBody();
  // Room left in the request body buffer.
  size_t BodyRoom() const;
  // Request body bytes the handler has read since the last call (HTTP/2 gives
  // them back to the peer's flow-control window).
  size_t TakeConsumed();
  // Drops the request body bytes the handler left unread (its response is
  // over); returns them plus those TakeConsumed has not returned yet: what
  // HTTP/2 gives back to the peer's window.
  size_t DropUnreadBody();
  // Ends the exchange from the network side: reads and writes fail, the
  // request's context is cancelled.
  void Abort();
  // True once the handler failed after part of its response went out: the
  // network side must end the response as broken (close the connection or
  // reset the stream) rather than finish it. Set before the wake that tells.
  bool Failed() const;

  // The status and header, once the handler has written or returned; nullopt
  // before. `finished` tells whether the response was complete by then; then
  // `buffered` is the body's whole length.
  struct Head {
    int status = 200;
    Header header;
    bool finished = false;
    size_t buffered = 0;
  };
  std::optional<Head> TakeHead();
  // Moves up to `max` response bytes into `out`; `*eof` is set once the
  // handler has finished and everything has been taken.
  size_t TakeOutput(std::string& out, size_t max, bool* eof);
  // The same, but when `out` is empty and everything pending fits in `max`,
  // the buffers trade places instead of copying: `out` gets the response
  // bytes, and the handler writes on into what was `out`'s storage.
  size_t TakeOutputSwap(std::string& out, size_t max, bool* eof);
  // The same into a raw buffer of `max` bytes.
  size_t TakeOutputTo(char* out, size_t max, bool* eof);
  bool HeadTaken() const;
  // True while response bytes wait for the network side to take them.
  bool OutputPending() const;

 private:
  void Wake();
  // Logs a handler's failure and turns it into a 500 when nothing went out
  // (true: the exchange finishes as usual), or into a broken response
  // (false: aborted, the network side woken to end it).
  bool HandlerFailed(std::string_view what);
  void Finish();
  // How much output is held back (never a full buffer, or Write would wait
  // for a network side that waits for more).
  size_t HoldBack() const { return std::min(kBufferBeforeChunking, limit_ / 2 + 1); }

  const size_t limit_;
  std::shared_ptr<OutputBudget> budget_;
  std::atomic<bool> aborted_flag_{false};  // aborted_, for the budget's waiters
  std::function<void()> on_destroy_;
  runtime::Context parent_;
  mutable std::optional<runtime::Context> ctx_;  // guarded by mu_
  mutable runtime::CancelFunc cancel_;           // guarded by mu_
  ServerRequest request_;
  ResponseWriter writer_;
  Header response_header_;  // the handler's; copied into the Head

  mutable std::mutex mu_;
  std::condition_variable body_cv_;    // the handler waits for body bytes
  std::condition_variable output_cv_;  // the handler waits for room to write
  // Set before the handler starts, then only read: a wake calls it outside
  // mu_ without a copy.
  std::function<void()> wake_;
  std::string body_;  // request body received, not yet read
  size_t body_pos_ = 0;
  bool body_done_ = false;
  size_t consumed_ = 0;
  int status_ = 200;
  bool head_ready_ = false;
  bool head_taken_ = false;
  std::string output_;  // response body written; taken up to output_pos_
  size_t output_pos_ = 0;
  bool finished_ = false;
  bool flushed_ = false;
  bool aborted_ = false;
  bool failed_ = false;  // see Failed()
  bool ended_ = false;  // the context, once made, is to be cancelled at once
  bool inline_ = false;  // run by RunInline: nothing may wait
};

}  // namespace qel::http::detail
