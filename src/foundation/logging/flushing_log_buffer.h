// FlushingLogBuffer: the remote sink's buffer. Log records (JSON lines)
// collect in memory and are handed, as one text, to a flush callback every 60
// seconds or as soon as more than 5 MiB are buffered. One uploader task
// calls the callback, fed by a queue of kUploadQueue texts, so writing never
// waits for the network and a stalled upload never piles up threads: while
// the queue is full, flushed text goes back into the buffer.
//
// While paused (the network is gone) nothing is handed over and records keep
// collecting, up to the newest 5 MiB: older records are dropped whole and the
// drop is reported by a warning at the next tick.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/async/task_group.h"
#include "foundation/errors/error.h"
#include "foundation/runtime/chan.h"
#include "foundation/log/handlers.h"
#include "foundation/runtime/clock.h"
#include "foundation/runtime/context.h"

namespace qel::logging {

// Where flushed log text goes: the cloud client uploads it. Called on the
// buffer's uploader task, one call at a time.
class LogSubmitter {
 public:
  virtual ~LogSubmitter() = default;
  virtual Status SubmitLogs(std::string text) = 0;
};

class FlushingLogBuffer final : public log::Writer,
                                public std::enable_shared_from_this<FlushingLogBuffer> {
 public:
  using FlushFunc = std::function<void(std::string text)>;

  // More than this many buffered bytes flush at once (exactly this many do not);
  // it is also the most a paused buffer keeps.
  static constexpr size_t kMaxBufferBytes = 5242880;
  static constexpr std::chrono::seconds kFlushInterval{60};
  // Flushed texts waiting for the uploader.
  static constexpr size_t kUploadQueue = 4;
  // How long Close waits for the last upload.
  static constexpr std::chrono::seconds kCloseDeadline{5};

  // Use NewFlushingLogBuffer, which also starts the flush task.
  FlushingLogBuffer(FlushFunc on_flush, const runtime::Clock& clock);
  // Stops the flush and upload tasks; buffered text is not flushed (Close
  // does that), texts already queued get kCloseDeadline to go out.
  ~FlushingLogBuffer() override;
  FlushingLogBuffer(const FlushingLogBuffer&) = delete;
  FlushingLogBuffer& operator=(const FlushingLogBuffer&) = delete;

  // Appends `data`; when not paused and more than kMaxBufferBytes are then
  // buffered, hands everything over. Returns the count appended; never fails.
  Expected<size_t> Write(std::string_view data) override;
  // Hands everything over now, unless paused or empty.
  void Flush();
  void PauseFlush();
  void ResumeFlush();
  bool IsPaused() const;
  // A copy of the buffered text.
  std::string String() const;
  // Ends the flush task, flushes once more (a paused buffer keeps its text)
  // and waits up to `deadline` for the uploader to deliver everything queued.
  // False when the uploads did not finish in time. Call once, from outside
  // the flush callback.
  bool Close(std::chrono::nanoseconds deadline = kCloseDeadline);

  // What a paused buffer dropped since the last report.
  struct Dropped {
    uint64_t records = 0;
    uint64_t bytes = 0;
  };

 private:
  friend std::shared_ptr<FlushingLogBuffer> NewFlushingLogBuffer(FlushFunc, const runtime::Clock&);

  void StartTasks();
  // The periodic work: flush, and report what a paused buffer dropped.
  void OnTick();
  // mu_ held: takes the whole buffered text.
  std::string TakeLocked();
  // mu_ held: drops the oldest whole records until at most kMaxBufferBytes remain.
  void TrimLocked();
  // Queues `text` for the uploader; with the queue full, puts it back in
  // front of the buffered text.
  void Deliver(std::string text);
  void ReportDropped();

  const FlushFunc on_flush_;
  runtime::Clock clock_;
  runtime::Chan<std::string> uploads_{kUploadQueue};
  async::TaskGroup tasks_{"logbuf"};

  mutable std::mutex mu_;
  // The buffered text is buf_[head_, end): dropping old records advances
  // head_, and the front is cut away once it is the larger part.
  std::string buf_;
  size_t head_ = 0;
  bool paused_ = false;
  Dropped dropped_;
};

// A buffer handing each flushed text to `on_flush` (none: the text is
// dropped), with its flush task started on `clock`. Any thread.
std::shared_ptr<FlushingLogBuffer> NewFlushingLogBuffer(
    FlushingLogBuffer::FlushFunc on_flush, const runtime::Clock& clock = runtime::RealClock());

// A buffer whose flushes go to `submitter` (a failed upload loses that text,
// noted at debug level).
std::shared_ptr<FlushingLogBuffer> NewFlushingLogBuffer(
    std::shared_ptr<LogSubmitter> submitter, const runtime::Clock& clock = runtime::RealClock());

}  // namespace qel::logging
