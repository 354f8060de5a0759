/*
 * Runs one HTTP exchange over a data channel made for it, as a blocking call. The calling task and
 * the channel's callbacks meet in one shared Exchange: the callbacks feed reply bytes to its
 * reader and set flags under its mutex, while the caller sleeps on its condition variable until a
 * flag, the context or a time limit ends the wait. Handlers go in before the wait for opening, and
 * the request is sent once the channel is open. Each return after the channel exists goes through
 * Release first.
 */
#include "cloud/farlink/channel_client.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "cloud/farlink/channel_framing.h"
#include "foundation/log/log.h"
#include "foundation/runtime/clock.h"

namespace qel::farlink {

const Error kErrChannelCreateTimeout("data channel creation timed out");
const Error kErrChannelReceiveTimeout("data channel receive timed out");

namespace {

Error Wrapped(std::string_view what, const Error& cause) {
  return Error(std::string(what) + ": " + cause.Message(), cause);
}

// What the stack's callbacks tell the calling task.
struct Exchange : std::enable_shared_from_this<Exchange> {
  Exchange(bool head_request, size_t max_body) : reader(head_request, max_body) {}

  std::mutex mu;
  std::condition_variable cv;
  bool opened = false;
  bool target_closed = false;
  bool done = false;  // the reply is complete, or cannot go on
  uint64_t messages = 0;
  std::optional<Error> failed;
  ResponseReader reader;

  // The empty lock closes a gap: a waiter that has just found the context not done holds mu until
  // it sleeps, so the notify cannot fall between its check and its sleep. Without it the wake-up
  // could be lost and the caller would sleep on to its limit.
  void Wake() {
    { std::lock_guard lock(mu); }
    cv.notify_all();
  }
  // Waits for `until` (under mu), the end of `ctx` or `limit`; which one.
  enum class Woke { kCondition, kContext, kTimeout };
  template <class Pred>
  Woke Wait(const runtime::Context& ctx, std::chrono::milliseconds limit, Pred until) {
    auto registration = ctx.OnDone([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->Wake();
    });
    std::unique_lock lock(mu);
    bool met = cv.wait_for(lock, limit, [&] { return until() || ctx.IsDone(); });
    // The condition is tested first, so a reply that arrives together with the context's end or
    // the limit still counts as kCondition.
    Woke woke = until() ? Woke::kCondition : ctx.IsDone() ? Woke::kContext : Woke::kTimeout;
    (void)met;
    // Wake takes mu, so holding it here could deadlock if Remove waits for a running callback.
    lock.unlock();
    registration.Remove();
    return woke;
  }
};

// Closes the channel unless the target did, and drops the callbacks.
void Release(DataChannel& channel, Exchange& ex) {
  // Copied out under the lock so that Close runs without it; the OnClose handler takes the same
  // mutex.
  bool target_closed;
  {
    std::lock_guard lock(ex.mu);
    target_closed = ex.target_closed;
  }
  if (!target_closed) channel.Close();
  channel.OnMessage(nullptr);
  channel.OnClose(nullptr);
  channel.OnOpen(nullptr);
}

}  // namespace

Expected<http::Response> RoundTrip(PeerConnection& pc, const runtime::Context& parent,
                                   http::Request request, ChannelLimits limits) {
  runtime::Context ctx = parent;
  runtime::CancelFunc cancel;
  if (request.timeout.count() > 0) std::tie(ctx, cancel) = runtime::WithTimeout(parent, request.timeout, runtime::RealClock());
  struct CancelAtExit {
    runtime::CancelFunc& f;
    ~CancelAtExit() {
      if (f) f();
    }
  } cancel_at_exit{cancel};

  // Serialized before a channel exists, so a bad request returns with nothing to release.
  auto message = FormatChannelRequest(request);
  if (!message) return Unexpected(Wrapped("failed to serialize HTTP request", message.error()));

  size_t max_body = limits.max_response_bytes;
  // Zero means no limit on either side, so the smaller value counts only when both are set: 0 and
  // 1000 give 1000, 500 and 1000 give 500.
  if (request.max_body_bytes != 0) {
    max_body = max_body == 0 ? request.max_body_bytes : std::min(max_body, request.max_body_bytes);
  }
  auto ex = std::make_shared<Exchange>(request.method == "HEAD", max_body);

  auto made = pc.CreateDataChannel(NewRequestChannelLabel());
  if (!made) return Unexpected(Wrapped("failed to create data channel", made.error()));
  std::shared_ptr<DataChannel> channel = *made;
  // Handlers before anything that can cause them; they hold the exchange
  // only, never the channel.
  channel->OnMessage([ex](std::string payload, bool) {
    {
      std::lock_guard lock(ex->mu);
      if (ex->done) return;
      ++ex->messages;
      if (auto fed = ex->reader.Feed(payload); !fed) {
        ex->failed = fed.error();
        ex->done = true;
      } else if (ex->reader.Complete()) {
        ex->done = true;
      }
    }
    ex->cv.notify_all();
  });
  channel->OnClose([ex] {
    {
      std::lock_guard lock(ex->mu);
      ex->target_closed = true;
      // A close ends the reply but is not marked as a failure: Finish decides whether the bytes so
      // far make a whole response.
      ex->done = true;
    }
    ex->cv.notify_all();
  });
  channel->OnOpen([ex] {
    {
      std::lock_guard lock(ex->mu);
      ex->opened = true;
    }
    ex->cv.notify_all();
  });

  auto opened = ex->Wait(ctx, limits.open_timeout, [&] { return ex->opened || ex->target_closed; });
  if (opened != Exchange::Woke::kCondition || !ex->opened) {
    Release(*channel, *ex);
    if (opened == Exchange::Woke::kContext) return Unexpected(*ctx.Err());
    if (opened == Exchange::Woke::kTimeout) return Unexpected(kErrChannelCreateTimeout);
    return Unexpected(Wrapped("failed to create data channel", Error("data channel closed")));
  }

  auto sent = channel->SendBinary(
      {reinterpret_cast<const uint8_t*>(message->data()), message->size()});
  if (!sent) {
    Release(*channel, *ex);
    return Unexpected(Wrapped("failed to send data over connection", sent.error()));
  }

  // The limit runs from the request, and again from each message received,
  // so that a large reply on a slow path is not cut off while it flows.
  auto replied = Exchange::Woke::kTimeout;
  // With a 15 s limit, messages at 10 s and 20 s are both in time, as the second wait runs to 25
  // s. Messages that arrive between two waits are taken as one step, since seen jumps to the
  // latest count.
  for (uint64_t seen = 0;;) {
    replied = ex->Wait(ctx, limits.receive_timeout, [&] { return ex->done || ex->messages != seen; });
    std::lock_guard lock(ex->mu);
    if (replied != Exchange::Woke::kCondition || ex->done) break;
    seen = ex->messages;
  }
  Release(*channel, *ex);
  if (replied == Exchange::Woke::kContext) return Unexpected(*ctx.Err());
  if (replied == Exchange::Woke::kTimeout) return Unexpected(kErrChannelReceiveTimeout);

  Expected<http::Response> response = [&]() -> Expected<http::Response> {
    std::lock_guard lock(ex->mu);
    if (ex->failed) return Unexpected(*ex->failed);
    return ex->reader.Finish();
  }();
  if (!response) return Unexpected(Wrapped("failed to deserialize HTTP response", response.error()));
  response->effective_url = request.url;
  if (request.on_response_head) {
    if (auto ok = request.on_response_head(response->status_code, response->header); !ok) {
      return Unexpected(ok.error());
    }
  }
  if (request.body_sink) {
    if (auto ok = request.body_sink(response->body); !ok) return Unexpected(ok.error());
    response->body.clear();
  }
  return response;
}

}  // namespace qel::farlink
