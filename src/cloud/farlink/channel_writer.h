// DataChannelWriter: a byte sink over one data channel with flow control.
// Bytes go out in messages of at most kChannelMessageBytes; before each
// message the writer waits while more than the threshold (1 MiB) is queued
// in the channel and not yet sent, so a slow path never piles a whole reply
// into the stack's buffers. It wakes on the channel's buffered-amount-low
// event, and looks again every `backoff` in case that event never comes.
//
// The channel's OnBufferedAmountLow and OnClose callbacks belong to whoever
// serves the channel; that owner forwards them to the ChannelSignals the
// writer waits on (the writer installs no callback itself).
//
// Threads: Write blocks and runs on one task at a time; the signals are
// raised from the stack's threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "cloud/farlink/channel_framing.h"
#include "cloud/farlink/peer_connection.h"
#include "foundation/errors/error.h"
#include "foundation/runtime/context.h"

namespace qel::farlink {

// What the stack tells about a channel: it drained below its low mark, or it
// closed. Raised from the stack's callbacks; waited on by the writer. Made
// with std::make_shared.
class ChannelSignals : public std::enable_shared_from_this<ChannelSignals> {
 public:
  void RaiseLow();
  void RaiseClosed();
  bool Closed() const;
  // Waits until a low event newer than `*seen` or the close, or `limit`
  // passes, or `ctx` ends; updates `*seen`.
  void Wait(const runtime::Context& ctx, uint64_t* seen, std::chrono::milliseconds limit);
  // Waits until the close, `limit` or the end of `ctx`; true on the close.
  bool WaitClosed(const runtime::Context& ctx, std::chrono::milliseconds limit);

 private:
  std::function<void()> Waker();
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t lows_ = 0;
  bool closed_ = false;
};

struct WriterOptions {
  uint64_t threshold = kChannelBufferThreshold;
  size_t message_bytes = kChannelMessageBytes;
  std::chrono::milliseconds backoff{100};
};

class DataChannelWriter {
 public:
  // Sets the channel's low mark to half the threshold.
  DataChannelWriter(DataChannel& dc, std::shared_ptr<ChannelSignals> signals,
                    runtime::Context ctx, WriterOptions options = {});

  // Sends all of `bytes`; returns the count. A failed send fails with
  // "failed to send chunk: <cause>" (the cause kept); a channel that closes
  // (or a context that ends) while the writer waits fails the same way with
  // "data channel closed" (or the context's error) as the cause, so the
  // writer never waits on a closed channel.
  Expected<size_t> Write(std::string_view bytes);

  // The largest buffered amount seen right after a send (tests, benchmarks).
  uint64_t PeakBuffered() const { return peak_; }

 private:
  DataChannel& dc_;
  std::shared_ptr<ChannelSignals> signals_;
  runtime::Context ctx_;
  WriterOptions options_;
  uint64_t seen_ = 0;
  uint64_t peak_ = 0;
};

}  // namespace qel::farlink
