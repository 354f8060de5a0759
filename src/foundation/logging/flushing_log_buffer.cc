#include "foundation/logging/flushing_log_buffer.h"

#include <algorithm>

#include "foundation/log/log.h"

namespace qel::logging {

FlushingLogBuffer::FlushingLogBuffer(FlushFunc on_flush, const runtime::Clock& clock)
    : on_flush_(std::move(on_flush)), clock_(clock) {}

FlushingLogBuffer::~FlushingLogBuffer() {
  uploads_.Close();
  // The uploader holds only the queue and the callback, never the buffer: it
  // may go on with queued uploads after this, and its group joins it then.
  [[maybe_unused]] const async::StopReport report = tasks_.Stop(kCloseDeadline);
}

void FlushingLogBuffer::StartTasks() {
  // The uploader holds only the queue and the callback, never the buffer, so
  // it can finish queued uploads after the buffer is gone.
  tasks_.Run("upload", [uploads = uploads_, fn = on_flush_]() -> Status {
    while (std::optional<std::string> text = uploads.Receive()) {
      if (fn) fn(std::move(*text));
    }
    return Ok();
  });
  // The ticker is made here, before the buffer is handed out, so a test clock
  // sees it at once. The task holds the buffer weakly: dropping the last
  // handle on the buffer ends the task as Close does.
  auto ticker = std::make_shared<runtime::Ticker>(clock_.NewTicker(kFlushInterval));
  std::weak_ptr<FlushingLogBuffer> weak = weak_from_this();
  runtime::Context ctx = tasks_.Context();
  tasks_.Run("flush", [weak, ticker, ctx]() -> Status {
    for (;;) {
      auto tick = ticker->C().Receive(ctx);
      if (!tick.has_value() || !tick->has_value()) break;
      std::shared_ptr<FlushingLogBuffer> self = weak.lock();
      if (!self) break;
      self->OnTick();
    }
    ticker->Stop();
    return Ok();
  });
}

void FlushingLogBuffer::OnTick() {
  Flush();
  ReportDropped();
}

Expected<size_t> FlushingLogBuffer::Write(std::string_view data) {
  std::string text;
  {
    std::lock_guard lock(mu_);
    buf_.append(data);
    if (buf_.size() - head_ > kMaxBufferBytes) {
      if (paused_) {
        TrimLocked();
      } else {
        text = TakeLocked();
      }
    }
  }
  if (!text.empty()) Deliver(std::move(text));
  return data.size();
}

void FlushingLogBuffer::Flush() {
  std::string text;
  {
    std::lock_guard lock(mu_);
    if (paused_ || buf_.size() == head_) return;
    text = TakeLocked();
  }
  Deliver(std::move(text));
}

void FlushingLogBuffer::PauseFlush() {
  std::lock_guard lock(mu_);
  paused_ = true;
}

void FlushingLogBuffer::ResumeFlush() {
  std::lock_guard lock(mu_);
  paused_ = false;
}

bool FlushingLogBuffer::IsPaused() const {
  std::lock_guard lock(mu_);
  return paused_;
}

std::string FlushingLogBuffer::String() const {
  std::lock_guard lock(mu_);
  return buf_.substr(head_);
}

bool FlushingLogBuffer::Close(std::chrono::nanoseconds deadline) {
  tasks_.Cancel();  // ends the flush loop; the uploader drains its queue
  std::string text;
  {
    std::lock_guard lock(mu_);
    if (!paused_ && buf_.size() != head_) text = TakeLocked();
  }
  const auto until = std::chrono::steady_clock::now() + deadline;
  if (!text.empty() && on_flush_) {
    // The queue may be full of earlier texts: wait for room, within the
    // deadline, rather than drop the last minute of logs.
    auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), deadline, runtime::RealClock());
    if (!uploads_.Send(ctx, std::move(text))) {
      log::Warn("remote log buffer: last upload not queued before the deadline");
    }
    cancel();
  }
  uploads_.Close();
  ReportDropped();
  const auto left = std::max(until - std::chrono::steady_clock::now(),
                             std::chrono::steady_clock::duration::zero());
  const async::StopReport report = tasks_.Stop(left);
  return report.Ok();
}

std::string FlushingLogBuffer::TakeLocked() {
  std::string text;
  if (head_ == 0) {
    text = std::move(buf_);
    buf_ = std::string();
  } else {
    text.assign(buf_, head_);
    buf_.clear();
    head_ = 0;
  }
  return text;
}

void FlushingLogBuffer::TrimLocked() {
  const size_t size = buf_.size() - head_;
  if (size <= kMaxBufferBytes) return;
  // Cut after the first record end that leaves at most the limit behind; a
  // text without such an end is dropped whole.
  const size_t need = size - kMaxBufferBytes;
  const size_t nl = buf_.find('\n', head_ + need - 1);
  const size_t cut = nl == std::string::npos ? buf_.size() : nl + 1;
  uint64_t records =
      static_cast<uint64_t>(std::count(buf_.begin() + static_cast<ptrdiff_t>(head_),
                                       buf_.begin() + static_cast<ptrdiff_t>(cut), '\n'));
  if (buf_[cut - 1] != '\n') ++records;  // a partial record at the end
  dropped_.records += records;
  dropped_.bytes += cut - head_;
  head_ = cut;
  if (head_ == buf_.size()) {
    buf_.clear();
    head_ = 0;
  } else if (head_ > buf_.size() / 2) {
    buf_.erase(0, head_);
    head_ = 0;
  }
}

void FlushingLogBuffer::Deliver(std::string text) {
  if (!on_flush_) return;  // no callback: the text is dropped
  if (uploads_.TrySend(std::move(text))) return;  // `text` is kept when refused
  // The uploader is behind: the text goes back in front of what was written
  // since, and the buffer's own limit applies to the whole.
  std::lock_guard lock(mu_);
  buf_.insert(0, text.data(), text.size());
  buf_.erase(text.size(), head_);
  head_ = 0;
  TrimLocked();
}

void FlushingLogBuffer::ReportDropped() {
  Dropped d;
  {
    std::lock_guard lock(mu_);
    d = dropped_;
    dropped_ = Dropped{};
  }
  if (d.records == 0) return;
  log::Warn("remote log buffer full while paused, dropped oldest records",
            {{"dropped_records", d.records}, {"dropped_bytes", d.bytes}});
}

std::shared_ptr<FlushingLogBuffer> NewFlushingLogBuffer(FlushingLogBuffer::FlushFunc on_flush,
                                                        const runtime::Clock& clock) {
  auto buffer = std::make_shared<FlushingLogBuffer>(std::move(on_flush), clock);
  buffer->StartTasks();
  return buffer;
}

std::shared_ptr<FlushingLogBuffer> NewFlushingLogBuffer(std::shared_ptr<LogSubmitter> submitter,
                                                        const runtime::Clock& clock) {
  FlushingLogBuffer::FlushFunc fn;
  if (submitter) {
    fn = [submitter](std::string text) {
      if (Status st = submitter->SubmitLogs(std::move(text)); !st) {
        log::Debug("log upload failed", {{"error", st.error()}});
      }
    };
  }
  return NewFlushingLogBuffer(std::move(fn), clock);
}

}  // namespace qel::logging
