/*
 * Sends a byte string over a data channel in bounded messages and holds back while too much is
 * queued. Write reads the buffered amount before each message; above the threshold it blocks in
 * ChannelSignals::Wait until the stack's callbacks raise a low or closed signal, the context ends
 * or the backoff passes. One mutex guards the signal state, and after a wake-up Write looks at the
 * channel again.
 */
#include "cloud/farlink/channel_writer.h"

#include <algorithm>

#include "foundation/log/log.h"

namespace qel::farlink {

void ChannelSignals::RaiseLow() {
  {
    std::lock_guard lock(mu_);
    ++lows_;
  }
  cv_.notify_all();
}

void ChannelSignals::RaiseClosed() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool ChannelSignals::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// Wakes the waiters; holds the signals only weakly, since a done-callback
// may still run after its registration is removed.
std::function<void()> ChannelSignals::Waker() {
  return [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      { std::lock_guard lock(self->mu_); }
      // The empty lock above puts this notify either before a waiter checks its condition or after
      // it has gone to sleep, so a context that ends in between still wakes it.
      self->cv_.notify_all();
    }
  };
}

void ChannelSignals::Wait(const runtime::Context& ctx, uint64_t* seen,
                          std::chrono::milliseconds limit) {
  // The context's end wakes the waiter through the same variable.
  auto registration = ctx.OnDone(Waker());
  std::unique_lock lock(mu_);
  // Low events are counted, so one raised before the wait starts is not lost: with *seen at 3 and
  // lows_ at 4 this returns at once.
  cv_.wait_for(lock, limit, [&] { return closed_ || lows_ != *seen || ctx.IsDone(); });
  *seen = lows_;
  lock.unlock();
  registration.Remove();
}

bool ChannelSignals::WaitClosed(const runtime::Context& ctx, std::chrono::milliseconds limit) {
  auto registration = ctx.OnDone(Waker());
  std::unique_lock lock(mu_);
  bool closed = cv_.wait_for(lock, limit, [&] { return closed_ || ctx.IsDone(); }) && closed_;
  lock.unlock();
  registration.Remove();
  return closed;
}

DataChannelWriter::DataChannelWriter(DataChannel& dc, std::shared_ptr<ChannelSignals> signals,
                                     runtime::Context ctx, WriterOptions options)
    : dc_(dc), signals_(std::move(signals)), ctx_(std::move(ctx)), options_(options) {
  dc_.SetBufferedAmountLowThreshold(options_.threshold / 2);
}

Expected<size_t> DataChannelWriter::Write(std::string_view bytes) {
  size_t sent = 0;
  auto fail = [&](const Error& cause) -> Expected<size_t> {
    return Unexpected(Error("failed to send chunk: " + cause.Message(), cause));
  };
  while (sent < bytes.size()) {
    uint64_t buffered = dc_.BufferedAmount();
    // The check comes before the send, so one message can still carry the queue past the
    // threshold.
    if (buffered > options_.threshold) {
      log::Debug("Data channel buffer full, waiting...",
                 {log::Attr("buffered", buffered), log::Attr("threshold", options_.threshold)});
      signals_->Wait(ctx_, &seen_, options_.backoff);
      if (auto err = ctx_.Err()) return fail(*err);
      if (signals_->Closed()) return fail(Error("data channel closed"));
      continue;
    }
    // With 32 KiB messages, 70000 bytes go out as 32768, 32768 and 4464.
    size_t n = std::min(bytes.size() - sent, options_.message_bytes);
    auto chunk = bytes.substr(sent, n);
    auto status = dc_.SendBinary({reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()});
    if (!status) return fail(status.error());
    sent += n;
    peak_ = std::max(peak_, dc_.BufferedAmount());
  }
  return sent;
}

}  // namespace qel::farlink
