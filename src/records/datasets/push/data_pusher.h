// A data pusher: delivers the records the datasets publish to one push
// target, in one payload per interval. Records are queued (masked when the
// target may not identify the sensor) into a ReportQueue; at each interval
// boundary plus a random delay of up to a quarter interval the whole queue
// goes out. A failed payload is put back and, with a spool file, written to
// disk so it survives a restart. A pusher may expire after a time to live,
// can be paused, and can send the recent history of chosen datasets first
// (backfill) and then the live records, none of them twice.
//
// Spool file: the bytes of one failed payload exactly as sent. Replaced
// whole: written to "<path>.tmp", synced, then renamed over the old file, so
// a crash leaves either the old or the new spool.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundation/async/task_group.h"
#include "foundation/errors/error.h"
#include "foundation/fs/file_system.h"
#include "foundation/runtime/clock.h"
#include "foundation/runtime/context.h"
#include "records/datasets/sets/manager.h"
#include "records/datasets/push/push_target.h"
#include "records/datasets/kinds/record.h"
#include "records/datasets/sets/record_buffer.h"
#include "records/datasets/push/report_queue.h"

namespace qel::datasets {

class DataPusher;

// History windows by dataset key.
using BackfillWindows = std::map<std::string, std::chrono::nanoseconds>;

// An option applied to a new pusher, in order, before its spool is loaded.
using PusherOption = std::function<void(DataPusher&)>;
// Keeps failed payloads in the file `path` (its folder is made 0700).
PusherOption WithDiskSpool(std::string path);
// Writes the spool through `files` (tests put a faulty one); it must outlive
// the pusher. The system's file system otherwise.
PusherOption WithFileSystem(fs::FileSystem& files);
// Sends the last `windows` of each dataset first when the Manager registers
// the pusher while running.
PusherOption WithBackfill(BackfillWindows windows);
// The clock for interval boundaries, the time to live and waits (tests);
// the real clock otherwise.
PusherOption WithClock(runtime::Clock clock);

class DataPusher final : public Pusher {
 public:
  // Use NewDataPusher.
  DataPusher(std::shared_ptr<PushTarget> target, int64_t max_size,
             std::chrono::nanoseconds interval, bool identifiable, std::chrono::nanoseconds ttl,
             Format format);
  ~DataPusher() override;
  DataPusher(const DataPusher&) = delete;
  DataPusher& operator=(const DataPusher&) = delete;

  // Starts the worker with a signal derived from `ctx` (with the time to live
  // as deadline when above 0). Nothing while a worker signal exists, even a
  // fired one: only Stop then Start renews an expired pusher. Any thread.
  void Start(const runtime::Context& ctx) override;
  // When running and not paused, one last send with at most 5 s; a failure
  // is put back and spooled like any failed send. With a spool file, what is
  // then still queued and not yet spooled (a paused pusher's queue, records
  // queued during the last send) is written to it. Then ends the worker. The
  // queue stays; Start may run again. Any thread but the worker's.
  void Stop() override;
  // Queues the batch's records (filtered by the dataset set, masked when not
  // identifiable). Ignored once expired; held back while backfilling. Logs
  // "failed to queue records" and returns the first error when some record
  // could not be queued (a full queue). Never waits for the network.
  Status Push(const BatchPtr& batch) override;
  // A paused pusher queues records but sends nothing; it checks every 5 s.
  void Pause() override;
  void Resume() override;
  // Set once the time to live has run out (the worker has then ended).
  bool IsExpired() const override;
  const BackfillWindows& Backfill() const override { return backfill_; }
  void beginBackfill() override;
  void runBackfill(const std::map<std::string, RecordBufferPtr>& buffers) override;

  // The setters the store calls on reconfiguration; any thread.
  void SetDatasets(const std::vector<std::string>& keys) { updateDatasetsMap(keys); }
  // Only these dataset keys are sent; an empty list lets every key through.
  void updateDatasetsMap(const std::vector<std::string>& keys);
  // Used from the worker's next cycle.
  void SetInterval(std::chrono::nanoseconds interval);
  // A changed value restarts a running worker: the time to live counts from
  // now. 0 or less: none.
  void SetTTL(std::chrono::nanoseconds ttl);
  // The queue's SetFormat: a new format drops the queued entries, the same
  // format keeps them.
  void SetFormat(const Format& format);
  void SetIdentifiable(bool identifiable);
  void SetMaxSize(int64_t max_size);
  // Passed to the target when it is UrlSettable; otherwise nothing.
  void SetURL(std::string url);

  // A worker signal exists and has not fired.
  bool IsRunning() const;
  // Sends the queue now with `ctx` unless paused (tests, the last send).
  Status flushWithCtx(const runtime::Context& ctx);
  const std::string& SpoolPath() const { return spool_path_; }
  ReportQueue& Queue() { return queue_; }

 private:
  friend PusherOption WithDiskSpool(std::string);
  friend PusherOption WithFileSystem(fs::FileSystem&);
  friend PusherOption WithBackfill(BackfillWindows);
  friend PusherOption WithClock(runtime::Clock);
  friend std::shared_ptr<DataPusher> NewDataPusher(std::shared_ptr<PushTarget>,
                                                   const std::vector<std::string>&, int64_t,
                                                   std::chrono::nanoseconds, bool,
                                                   std::chrono::nanoseconds, Format,
                                                   std::vector<PusherOption>);
  using KeySet = std::set<std::string>;
  using SeenMap = std::map<std::string, qeltime::Time>;

  void startLocked(const runtime::Context& parent);
  void restart();
  Status runWorker(runtime::Context ctx);
  Status flush();
  Status doFlush(const runtime::Context& ctx);
  struct WriteResult {
    int64_t written = 0;
    int64_t failed = 0;
    std::optional<Error> first_error;
  };
  WriteResult write(const RecordBatch& records);
  Status writeSpool(std::string_view bytes);
  // Writes the whole queue to the spool file and keeps it queued (Stop).
  void spoolQueue();
  Status loadSpool();
  std::shared_ptr<const SeenMap> SeenUpTo() const;
  void retireSeen(const std::shared_ptr<const SeenMap>& seen, const RecordBatch& batch);

  mutable std::mutex mu_;  // interval_, paused_, ttl_, spool_current_, pending_, worker state
  // flushMu: serialises sends; held before mu_ or the queue's lock. A flag
  // under a small mutex (not a timed mutex, which ThreadSanitizer cannot
  // follow) so the last send on Stop waits no longer than its limit.
  class SendGate {
   public:
    // False when `limit` passed first (no limit: waits as long as it takes).
    bool Enter(std::optional<std::chrono::nanoseconds> limit);
    void Leave();

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool busy_ = false;
  };
  SendGate flush_mu_;
  std::shared_ptr<PushTarget> target_;
  ReportQueue queue_;
  std::chrono::nanoseconds interval_;
  bool paused_ = false;
  std::atomic<bool> identifiable_;
  std::atomic<bool> expired_{false};
  std::chrono::nanoseconds ttl_;
  std::string spool_path_;
  fs::FileSystem* files_ = &fs::Real();
  bool spool_current_ = false;
  BackfillWindows backfill_;
  std::atomic<bool> backfilling_{false};
  std::vector<BatchPtr> pending_;
  runtime::Clock clock_ = runtime::RealClock();

  // Swapped whole under their own small mutex (held for the pointer only).
  mutable std::mutex maps_mu_;
  std::shared_ptr<const SeenMap> seen_up_to_;
  std::shared_ptr<const KeySet> datasets_map_;

  // Worker state, present while running.
  std::optional<runtime::Context> parent_ctx_;
  std::optional<runtime::Context> ctx_;
  runtime::CancelFunc cancel_;
  std::unique_ptr<async::TaskGroup> group_;
};

// A stopped pusher to `target` for `datasets` (empty: every dataset), with a
// queue of `max_size` compressed bytes, sending every `interval`, masking
// records unless `identifiable`, expiring after `ttl` when above 0, in
// `format`. Applies `options` in order, then restores the spool file when one
// is set: a spool that cannot be read, or in the other format and cannot be
// converted, is logged ("failed to load spool file") and left out.
std::shared_ptr<DataPusher> NewDataPusher(std::shared_ptr<PushTarget> target,
                                          const std::vector<std::string>& datasets,
                                          int64_t max_size, std::chrono::nanoseconds interval,
                                          bool identifiable, std::chrono::nanoseconds ttl,
                                          Format format, std::vector<PusherOption> options = {});

// The batch without the records already sent by a backfill: those whose key
// has an entry t in `seen` and whose CreationTS is not after t.
RecordBatch unseen(const RecordBatch& batch, const std::map<std::string, qeltime::Time>& seen);

}  // namespace qel::datasets
