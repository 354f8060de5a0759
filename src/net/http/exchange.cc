#include "net/http/exchange.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "foundation/log/log.h"

namespace qel::http {

// The handler-facing classes forward to their exchange.

std::string_view ServerRequest::Path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

Expected<size_t> ServerRequest::Read(std::span<char> out) { return ex_->Read(out); }

Expected<std::string> ServerRequest::ReadAll(size_t limit) {
  std::string out;
  char buf[16384];
  while (true) {
    auto n = Read(buf);
    if (!n) return Unexpected(n.error());
    if (*n == 0) return out;
    if (out.size() + *n > limit) return Unexpected("http: request body too large");
    out.append(buf, *n);
  }
}

const runtime::Context& ServerRequest::Context() const { return ex_->Context(); }

Header& ResponseWriter::header() { return ex_->ResponseHeader(); }
void ResponseWriter::WriteHeader(int status_code) { ex_->SetStatus(status_code); }
Status ResponseWriter::Write(std::string_view data) { return ex_->Write(data); }
void ResponseWriter::Flush() { ex_->Flush(); }

namespace detail {

const Error kErrExchangeAborted("http: request ended");

Exchange::Exchange(size_t buffer_limit, const runtime::Context& parent,
                   std::function<void()> on_destroy, std::shared_ptr<OutputBudget> budget)
    : limit_(std::max<size_t>(buffer_limit, 1)),
      budget_(std::move(budget)),
      on_destroy_(std::move(on_destroy)),
      request_(this),
      writer_(this) {
  parent_ = parent;
}

const runtime::Context& Exchange::Context() const {
  runtime::CancelFunc cancel_now;
  const runtime::Context* out = nullptr;
  {
    std::lock_guard lock(mu_);
    if (!ctx_) {
      auto [ctx, cancel] = runtime::WithCancel(parent_);
      ctx_ = std::move(ctx);
      cancel_ = std::move(cancel);
      if (ended_) cancel_now = cancel_;
    }
    out = &*ctx_;
  }
  if (cancel_now) cancel_now();
  return *out;
}

Exchange::~Exchange() {
  if (budget_) budget_->Give(output_.size() - output_pos_);
  if (cancel_) cancel_();
  if (on_destroy_) on_destroy_();
}

void Exchange::RunHandler(const Handler& handler) {
  {
    // Reset or closed while it waited for a worker: nobody wants the
    // response, and running it would let a client that opens and resets
    // streams keep every worker busy for nothing.
    std::lock_guard lock(mu_);
    if (aborted_) return;
  }
  try {
    handler(request_, writer_);
  } catch (const std::exception& e) {
    if (!HandlerFailed(e.what())) return;
  } catch (...) {
    if (!HandlerFailed("unknown exception")) return;
  }
  Finish();
}

bool Exchange::HandlerFailed(std::string_view what) {
  log::Error("http: handler failed", {{"error", what}, {"path", request_.Path()}});
  std::unique_lock lock(mu_);
  if (!head_taken_) {
    // Nothing went out yet: the client gets a plain 500 instead.
    head_ready_ = false;
    status_ = 500;
    response_header_.Clear();
    size_t dropped = output_.size() - output_pos_;
    output_.clear();
    output_pos_ = 0;
    lock.unlock();
    if (budget_) budget_->Give(dropped);
    return true;
  }
  // Part of the response is out: the client must see it cut short, so the
  // network side is woken to close the connection or reset the stream
  // (Abort alone would leave it waiting for bytes that never come).
  failed_ = true;
  std::function<void()> wake = (inline_ || aborted_) ? nullptr : wake_;
  lock.unlock();
  Abort();
  if (wake) wake();
  return false;
}

bool Exchange::Failed() const {
  std::lock_guard lock(mu_);
  return failed_;
}

void Exchange::RunInline(const Handler& handler) {
  {
    std::lock_guard lock(mu_);
    inline_ = true;
  }
  request_.on_network_thread = true;
  RunHandler(handler);
}

// A handler that promised never to block asked for body bytes not yet there.
const Error kErrInlineWouldWait("http: a handler that never blocks waited for the request body");

Expected<size_t> Exchange::Read(std::span<char> out) {
  std::unique_lock lock(mu_);
  if (inline_ && !aborted_ && body_pos_ == body_.size() && !body_done_) {
    return Unexpected(kErrInlineWouldWait);
  }
  body_cv_.wait(lock, [&] { return aborted_ || body_pos_ < body_.size() || body_done_; });
  if (aborted_) return Unexpected(kErrExchangeAborted);
  size_t n = std::min(out.size(), body_.size() - body_pos_);
  if (n == 0) return 0;  // end of body
  std::memcpy(out.data(), body_.data() + body_pos_, n);
  body_pos_ += n;
  consumed_ += n;
  if (body_pos_ == body_.size()) {
    body_.clear();
    body_pos_ = 0;
  }
  // Room freed: let the network side read more (at half the buffer, so the
  // wake-ups stay few).
  bool wake = consumed_ >= limit_ / 2 || body_.empty();
  lock.unlock();
  if (wake) Wake();
  return n;
}

void Exchange::SetStatus(int code) {
  std::lock_guard lock(mu_);
  if (!head_ready_) status_ = code;
}

Status Exchange::Write(std::string_view data) {
  std::unique_lock lock(mu_);
  head_ready_ = true;
  if (inline_) {
    // Nothing to wait for: the network thread that gives room back is the
    // one running this handler.
    if (aborted_) return Unexpected(kErrExchangeAborted);
    if (budget_) budget_->Charge(data.size());
    output_.append(data);
    return Ok();
  }
  while (!data.empty()) {
    output_cv_.wait(lock, [&] { return aborted_ || output_.size() - output_pos_ < limit_; });
    if (aborted_) return Unexpected(kErrExchangeAborted);
    if (output_pos_ > 0) {  // drop what the network side has taken
      output_.erase(0, output_pos_);
      output_pos_ = 0;
    }
    size_t n = std::min(data.size(), limit_ - output_.size());
    if (budget_) {
      // Room in the server's budget, waited for outside the lock.
      lock.unlock();
      n = budget_->Take(n, [this] { return aborted_flag_.load(); });
      lock.lock();
      if (n == 0 || aborted_) {
        if (budget_) budget_->Give(n);
        return Unexpected(kErrExchangeAborted);
      }
    }
    output_.append(data.data(), n);
    data.remove_prefix(n);
    // A response still held back needs nothing from the network side yet.
    bool wake = head_taken_ || flushed_ || output_.size() >= HoldBack();
    if (wake) {
      lock.unlock();
      Wake();
      lock.lock();
    }
  }
  if (aborted_) return Unexpected(kErrExchangeAborted);
  return Ok();
}

void Exchange::Flush() {
  {
    std::lock_guard lock(mu_);
    head_ready_ = true;
    flushed_ = true;
  }
  Wake();
}

void Exchange::Finish() {
  {
    std::lock_guard lock(mu_);
    head_ready_ = true;
    finished_ = true;
  }
  Wake();
}

void Exchange::SetWake(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  wake_ = std::move(wake);
}

void Exchange::Wake() {
  {
    std::lock_guard lock(mu_);
    // The network side is the caller, or is done with the exchange.
    if (inline_ || aborted_ || !wake_) return;
  }
  wake_();
}

void Exchange::PushBody(std::string_view data) {
  {
    std::lock_guard lock(mu_);
    if (body_pos_ > 0 && body_pos_ >= body_.size() / 2) {  // drop what was read
      body_.erase(0, body_pos_);
      body_pos_ = 0;
    }
    body_.append(data);
  }
  body_cv_.notify_all();
}

bool Exchange::PushBodyWith(const std::function<bool(std::string&)>& fill) {
  bool result = false;
  bool grew = false;
  {
    std::lock_guard lock(mu_);
    if (body_pos_ > 0 && body_pos_ >= body_.size() / 2) {  // drop what was read
      body_.erase(0, body_pos_);
      body_pos_ = 0;
    }
    size_t before = body_.size();
    result = fill(body_);
    grew = body_.size() > before;
  }
  if (grew) body_cv_.notify_all();
  return result;
}

void Exchange::EndBody() {
  {
    std::lock_guard lock(mu_);
    body_done_ = true;
  }
  body_cv_.notify_all();
}

size_t Exchange::BodyRoom() const {
  std::lock_guard lock(mu_);
  size_t held = body_.size() - body_pos_;
  return held >= limit_ ? 0 : limit_ - held;
}

size_t Exchange::TakeConsumed() {
  std::lock_guard lock(mu_);
  return std::exchange(consumed_, 0);
}

size_t Exchange::DropUnreadBody() {
  std::lock_guard lock(mu_);
  size_t unread = body_.size() - body_pos_;
  body_.clear();
  body_pos_ = 0;
  return unread + std::exchange(consumed_, 0);
}

void Exchange::Abort() {
  {
    std::lock_guard lock(mu_);
    if (aborted_) return;
    aborted_ = true;
    aborted_flag_ = true;
  }
  body_cv_.notify_all();
  output_cv_.notify_all();
  if (budget_) budget_->Nudge();
  runtime::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    cancel = cancel_;
  }
  if (cancel) cancel();
}

std::optional<Exchange::Head> Exchange::TakeHead() {
  std::lock_guard lock(mu_);
  if (!head_ready_ || head_taken_) return std::nullopt;
  // Like Go, hold a small response back until the handler returns, so that
  // it goes out with its length rather than chunked.
  if (!finished_ && !flushed_ && output_.size() - output_pos_ < HoldBack()) {
    return std::nullopt;
  }
  head_taken_ = true;
  return Head{status_, response_header_, finished_, output_.size() - output_pos_};
}

bool Exchange::OutputPending() const {
  std::lock_guard lock(mu_);
  return output_.size() > output_pos_;
}

bool Exchange::HeadTaken() const {
  std::lock_guard lock(mu_);
  return head_taken_;
}

size_t Exchange::TakeOutput(std::string& out, size_t max, bool* eof) {
  size_t n = 0;
  {
    // Appended as it is: sizing `out` to `max` first would fill it with
    // zeros for every response, however short.
    std::lock_guard lock(mu_);
    n = std::min(max, output_.size() - output_pos_);
    out.append(output_, output_pos_, n);
    output_pos_ += n;
    if (output_pos_ == output_.size()) {
      output_.clear();
      output_pos_ = 0;
    }
    *eof = finished_ && output_.empty();
  }
  if (n > 0) {
    output_cv_.notify_all();
    if (budget_) budget_->Give(n);
  }
  return n;
}

size_t Exchange::TakeOutputSwap(std::string& out, size_t max, bool* eof) {
  size_t n = 0;
  {
    std::lock_guard lock(mu_);
    n = std::min(max, output_.size() - output_pos_);
    if (out.empty() && output_pos_ == 0 && n == output_.size()) {
      out.swap(output_);
      output_.clear();  // out's old bytes, already sent; its storage stays
    } else {
      out.append(output_, output_pos_, n);
      output_pos_ += n;
      if (output_pos_ == output_.size()) {
        output_.clear();
        output_pos_ = 0;
      }
    }
    *eof = finished_ && output_.empty();
  }
  if (n > 0) {
    output_cv_.notify_all();
    if (budget_) budget_->Give(n);
  }
  return n;
}

size_t Exchange::TakeOutputTo(char* out, size_t max, bool* eof) {
  size_t n = 0;
  {
    std::lock_guard lock(mu_);
    n = std::min(max, output_.size() - output_pos_);
    std::memcpy(out, output_.data() + output_pos_, n);
    output_pos_ += n;
    if (output_pos_ == output_.size()) {
      output_.clear();
      output_pos_ = 0;
    }
    *eof = finished_ && output_.empty();
  }
  if (n > 0) {
    output_cv_.notify_all();
    if (budget_) budget_->Give(n);
  }
  return n;
}

}  // namespace detail
}  // namespace qel::http
