/*
 * Moves published records through a compressed queue to a push target, with a worker thread that
 * wakes at clock-aligned intervals and a disk file as backup for failed payloads. Push filters and
 * queues records, while doFlush takes the whole queue out, sends it and puts it back on failure.
 * Stop and a failed send both write the spool, and NewDataPusher reads it back before the worker
 * exists. mu_ guards the worker state and flags, maps_mu_ the two swapped maps, and the send gate
 * is entered before either. Neither mutex is held during a network send or while joining the
 * worker, because the worker takes mu_ itself.
 */
#include "records/datasets/push/data_pusher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/random/random.h"
#include "foundation/fs/atomic_file.h"
#include "foundation/fs/folders.h"
#include "foundation/json/input_limits.h"
#include "foundation/log/log.h"
#include "foundation/runtime/select.h"

namespace qel::datasets {

using namespace std::chrono_literals;

namespace {

// The longest a restored spool may be (far above any queue's limit).
constexpr size_t kMaxSpoolBytes = size_t{256} << 20;
constexpr auto kPausedCheck = 5s;
// Bounds each step of Stop separately (last send, wait for the gate, join of the worker), so a
// whole Stop can take longer than this.
constexpr auto kStopFlushLimit = 5s;
constexpr auto kDefaultInterval = 60s;

// The next multiple of `interval` counted from the Unix epoch, after `now`.
runtime::WallTime NextBoundary(runtime::WallTime now, std::chrono::nanoseconds interval) {
  // Needs an interval above 0, which runWorker ensures. With 60 s, 125 s after the epoch gives rem
  // 5 and the result 180; exactly 120 gives rem 0 and also 180, so the result is later than now
  // even on a boundary.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
  auto rem = ns % interval;
  // The remainder takes the sign of the dividend, so a time before the epoch needs shifting: -10 s
  // with 60 s gives -10, then 50, and the boundary 0.
  if (rem < 0ns) rem += interval;
  return runtime::WallTime(std::chrono::duration_cast<runtime::WallTime::duration>(ns - rem + interval));
}

}  // namespace

PusherOption WithDiskSpool(std::string path) {
  // Options write the fields without a lock: NewDataPusher applies them before anyone else holds
  // the pusher.
  return [path = std::move(path)](DataPusher& p) { p.spool_path_ = path; };
}

PusherOption WithFileSystem(fs::FileSystem& files) {
  return [&files](DataPusher& p) { p.files_ = &files; };
}

PusherOption WithBackfill(BackfillWindows windows) {
  return [windows = std::move(windows)](DataPusher& p) { p.backfill_ = windows; };
}

PusherOption WithClock(runtime::Clock clock) {
  return [clock = std::move(clock)](DataPusher& p) { p.clock_ = clock; };
}

// The comparison is strict: with a cut at 100, records created at 90 and 100 are left out and one
// at 110 stays. Records whose key has no entry pass, null ones are dropped.
RecordBatch unseen(const RecordBatch& batch, const std::map<std::string, qeltime::Time>& seen) {
  RecordBatch out;
  out.reserve(batch.size());
  for (const auto& r : batch) {
    if (!r) continue;
    auto it = seen.find(r->DatasetKey());
    if (it != seen.end() && !r->Metadata().CreationTS.After(it->second)) continue;
    out.push_back(r);
  }
  return out;
}

DataPusher::DataPusher(std::shared_ptr<PushTarget> target, int64_t max_size,
                       std::chrono::nanoseconds interval, bool identifiable,
                       std::chrono::nanoseconds ttl, Format format)
    : target_(std::move(target)),
      queue_(max_size, std::move(format)),
      interval_(interval),
      identifiable_(identifiable),
      ttl_(ttl) {}

// Unlike Stop, this makes no last send and writes no spool; it only cancels the worker and waits
// for it.
DataPusher::~DataPusher() {
  std::unique_ptr<async::TaskGroup> group;
  {
    std::lock_guard lock(mu_);
    if (cancel_) cancel_();
    group.swap(group_);
  }
  if (group) group->StopAndWait(kStopFlushLimit);
}

std::shared_ptr<DataPusher> NewDataPusher(std::shared_ptr<PushTarget> target,
                                          const std::vector<std::string>& datasets,
                                          int64_t max_size, std::chrono::nanoseconds interval,
                                          bool identifiable, std::chrono::nanoseconds ttl,
                                          Format format, std::vector<PusherOption> options) {
  auto p = std::make_shared<DataPusher>(std::move(target), max_size, interval, identifiable, ttl,
                                        std::move(format));
  // The order matters: the options set the spool path, file system and clock, so they must run
  // before the path is tested. A failed load is only logged, and the caller still gets a working
  // pusher.
  p->updateDatasetsMap(datasets);
  for (const auto& option : options)
    if (option) option(*p);
  if (!p->spool_path_.empty()) {
    if (auto st = p->loadSpool(); !st) {
      log::Warn("failed to load spool file", {{"path", p->spool_path_}, {"error", st.error()}});
    }
  }
  return p;
}

void DataPusher::updateDatasetsMap(const std::vector<std::string>& keys) {
  std::shared_ptr<const KeySet> set;
  // A null set, not an empty one, stands for "every key passes". The set is never changed once
  // built, so a write already holding the old pointer finishes its batch with it.
  if (!keys.empty()) set = std::make_shared<const KeySet>(keys.begin(), keys.end());
  std::lock_guard lock(maps_mu_);
  datasets_map_ = std::move(set);
}

std::shared_ptr<const DataPusher::SeenMap> DataPusher::SeenUpTo() const {
  std::lock_guard lock(maps_mu_);
  return seen_up_to_;
}

// ---- lifecycle ----

void DataPusher::Start(const runtime::Context& ctx) {
  std::lock_guard lock(mu_);
  startLocked(ctx);
}

// The caller holds mu_. An existing ctx_ blocks the start even when it has fired, so restart and
// Stop reset it first.
void DataPusher::startLocked(const runtime::Context& parent) {
  if (ctx_) return;
  expired_ = false;
  // Kept so that restart can derive a new signal with a fresh time to live from the same parent.
  parent_ctx_ = parent;
  auto [ctx, cancel] = ttl_ > 0ns ? runtime::WithTimeout(parent, ttl_, clock_) : runtime::WithCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
  group_ = std::make_unique<async::TaskGroup>("data pusher", ctx);
  // The worker gets its own copy of the signal, since Stop and restart reset ctx_ while it may
  // still be running.
  group_->Run("push worker", [this, ctx = ctx]() { return runWorker(ctx); });
}

void DataPusher::Stop() {
  bool running;
  {
    std::lock_guard lock(mu_);
    running = ctx_ && !ctx_->IsDone();
  }
  if (running) {
    // Derived from the background context, so a cancel of the parent during the last send does not
    // cut it short; only the 5 s limit does.
    auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), kStopFlushLimit, clock_);
    (void)flushWithCtx(ctx);
    cancel();
  }
  // What is still queued (paused, or never started) survives a restart in
  // the spool; a failed last flush has spooled it already.
  spoolQueue();
  std::unique_ptr<async::TaskGroup> group;
  {
    std::lock_guard lock(mu_);
    if (cancel_) cancel_();
    // Clearing the worker state is what lets a later Start run, and what turns a concurrent
    // restart into a no-op.
    cancel_ = nullptr;
    ctx_.reset();
    parent_ctx_.reset();
    group.swap(group_);
  }
  // Joined outside the lock: the worker takes it.
  if (group) group->StopAndWait(kStopFlushLimit);
}

void DataPusher::restart() {
  std::unique_ptr<async::TaskGroup> old;
  {
    std::lock_guard lock(mu_);
    // Stop may have run between SetTTL releasing the lock and this point; a stopped pusher must
    // not come back to life.
    if (!parent_ctx_) return;
    // A copy, because startLocked assigns parent_ctx_ from its argument.
    runtime::Context parent = *parent_ctx_;
    if (cancel_) cancel_();
    cancel_ = nullptr;
    ctx_.reset();
    // Taken out before startLocked replaces group_, so the old group is not destroyed under the
    // lock its worker needs. Old and new worker may overlap briefly; the send gate keeps their
    // sends apart.
    old.swap(group_);
    startLocked(parent);
  }
  if (old) old->StopAndWait(kStopFlushLimit);
}

bool DataPusher::IsRunning() const {
  std::lock_guard lock(mu_);
  return ctx_ && !ctx_->IsDone();
}

bool DataPusher::IsExpired() const { return expired_; }

void DataPusher::Pause() {
  std::lock_guard lock(mu_);
  // A send already in flight goes on. A worker in its normal wait still wakes at the boundary, but
  // flush then sees the flag and sends nothing.
  paused_ = true;
}

void DataPusher::Resume() {
  std::lock_guard lock(mu_);
  // The worker notices at its next paused check and then waits for the next boundary, so sending
  // does not start at once.
  paused_ = false;
}

// ---- setters ----

void DataPusher::SetInterval(std::chrono::nanoseconds interval) {
  std::lock_guard lock(mu_);
  interval_ = interval;
}

void DataPusher::SetTTL(std::chrono::nanoseconds ttl) {
  bool changed;
  {
    std::lock_guard lock(mu_);
    // Compared before ttl_ is overwritten. A stopped or expired pusher just stores the value for
    // its next Start.
    changed = ttl != ttl_ && ctx_ && !ctx_->IsDone();
    ttl_ = ttl;
  }
  // Called after the lock is released, as restart takes mu_ itself.
  if (changed) restart();
}

void DataPusher::SetFormat(const Format& format) {
  std::lock_guard lock(mu_);
  queue_.SetFormat(format);
}

void DataPusher::SetIdentifiable(bool identifiable) { identifiable_ = identifiable; }

void DataPusher::SetMaxSize(int64_t max_size) { queue_.SetMaxSize(max_size); }

void DataPusher::SetURL(std::string url) {
  if (auto* settable = dynamic_cast<UrlSettable*>(target_.get())) settable->SetURL(std::move(url));
}

// ---- queuing ----

DataPusher::WriteResult DataPusher::write(const RecordBatch& records) {
  // Null records and those filtered out by key count as neither written nor failed. One failure
  // does not end the loop; later records are still tried.
  WriteResult result;
  std::shared_ptr<const KeySet> keys;
  {
    std::lock_guard lock(maps_mu_);
    keys = datasets_map_;
  }
  // Read once, so a batch is masked wholly or not at all even if the setting changes midway.
  const bool identifiable = identifiable_;
  for (const auto& r : records) {
    if (!r) continue;
    if (keys && !keys->contains(r->DatasetKey())) continue;
    Status st = identifiable ? queue_.Write(*r) : queue_.Write(*r->Anonymize());
    if (st) {
      ++result.written;
    } else {
      ++result.failed;
      if (!result.first_error) result.first_error = st.error();
    }
  }
  return result;
}

Status DataPusher::Push(const BatchPtr& batch) {
  if (expired_ || !batch) return Ok();
  // The first test is a cheap one without the lock. The second, under mu_, decides: runBackfill
  // drains pending_ and clears the flag in one locked section, so a batch cannot be added after
  // the drain and be stranded there.
  if (backfilling_) {
    std::lock_guard lock(mu_);
    if (backfilling_) {
      pending_.push_back(batch);
      return Ok();
    }
  }
  const RecordBatch* records = batch.get();
  RecordBatch filtered;
  if (auto seen = SeenUpTo()) {
    filtered = unseen(*batch, *seen);
    // What is left in the filtered batch is newer than the cut, so its keys need no more
    // filtering.
    retireSeen(seen, filtered);
    records = &filtered;
  }
  WriteResult result = write(*records);
  if (result.failed > 0) {
    log::Error("failed to queue records", {{"dropped", result.failed}, {"error", *result.first_error}});
  }
  if (result.written > 0) {
    std::lock_guard lock(mu_);
    // The queue now holds records the spool file lacks, so the next failed send must write it
    // again.
    spool_current_ = false;
  }
  if (result.first_error) return Unexpected(*result.first_error);
  return Ok();
}

// Copy on write: readers may hold the old map, so it is replaced, never edited. With entries for a
// and b, a batch holding a record of a leaves only b; once b has passed too, the pointer becomes
// null and Push skips filtering.
void DataPusher::retireSeen(const std::shared_ptr<const SeenMap>& seen, const RecordBatch& batch) {
  bool any = false;
  for (const auto& r : batch)
    if (r && seen->contains(r->DatasetKey())) any = true;
  if (!any) return;
  auto copy = std::make_shared<SeenMap>(*seen);
  for (const auto& r : batch)
    if (r) copy->erase(r->DatasetKey());
  std::lock_guard lock(maps_mu_);
  // Losing this race costs nothing but some more comparisons: the entries stay until a later batch
  // retires them.
  if (seen_up_to_ != seen) return;  // another batch swapped it meanwhile
  if (copy->empty()) {
    seen_up_to_.reset();
  } else {
    seen_up_to_ = std::move(copy);
  }
}

// ---- backfill ----

void DataPusher::beginBackfill() { backfilling_ = true; }

void DataPusher::runBackfill(const std::map<std::string, RecordBufferPtr>& buffers) {
  const qeltime::Time now = qeltime::New(clock_.Now());
  SeenMap seen;
  for (const auto& [key, buffer] : buffers) {
    if (!buffer) continue;
    auto records = buffer->All();
    if (records.empty()) continue;
    // The cut comes from the last record of the snapshot, before the window is applied, so a live
    // copy of a record too old for the window is left out as well.
    seen[key] = records.back()->Metadata().CreationTS;
    auto window = backfill_.find(key);
    // Without a window the start is now itself. With one hour at 12:00, records stamped 11:00 or
    // later are queued, 11:00 included.
    const qeltime::Time from = now.Add(-(window == backfill_.end() ? 0ns : window->second));
    RecordBatch recent;
    for (const auto& r : records)
      if (r && !r->Metadata().Timestamp.Before(from)) recent.push_back(r);
    WriteResult result = write(recent);
    if (result.failed > 0) {
      log::Warn("dropped backfill records", {{"dataset", key},
                                             {"dropped", result.failed},
                                             {"total", static_cast<int64_t>(recent.size())},
                                             {"error", *result.first_error}});
    }
  }
  {
    // Held from the drain until the flag is cleared, so live batches arriving meanwhile wait and
    // queue behind the pending ones. write may be called here because it does not take mu_.
    std::lock_guard lock(mu_);
    for (const auto& batch : pending_) {
      RecordBatch left = unseen(*batch, seen);
      // Same rule as retireSeen: once a newer record of a key has passed, its cut is no longer
      // needed.
      for (const auto& r : left) seen.erase(r->DatasetKey());
      WriteResult result = write(left);
      if (result.failed > 0) {
        log::Error("failed to write live records after backfill",
                   {{"dropped", result.failed}, {"error", *result.first_error}});
      }
    }
    pending_.clear();
    spool_current_ = false;
    if (!seen.empty()) {
      // Published before backfilling_ is cleared; otherwise a Push could see the flag down, find
      // no cuts and queue a record twice. maps_mu_ is taken inside mu_ here, so the reverse
      // nesting must not appear elsewhere.
      std::lock_guard maps(maps_mu_);
      seen_up_to_ = std::make_shared<const SeenMap>(std::move(seen));
    }
    backfilling_ = false;
  }
  if (auto st = flush(); !st) log::Error("failed to push backfill", {{"error", st.error()}});
}

// ---- sending ----

Status DataPusher::runWorker(runtime::Context ctx) {
  for (;;) {
    std::chrono::nanoseconds interval;
    bool paused;
    {
      std::lock_guard lock(mu_);
      interval = interval_;
      paused = paused_;
    }
    std::chrono::nanoseconds wait = kPausedCheck;
    if (!paused) {
      if (interval <= 0ns) interval = kDefaultInterval;
      // At 12:00:37 with 60 s, the wait is 23 s plus a delay below 15 s. The delay does not build
      // up, as each cycle counts from the next true boundary.
      const std::chrono::nanoseconds jitter = random::DurationBelow(interval / 4);
      auto now = clock_.Now();
      wait = NextBoundary(now, interval) + jitter - now;
    }
    auto timer = clock_.NewTimer(wait);
    // The result is the index of the ready case: 0 is the timer, anything else means the signal
    // ended.
    if (runtime::Select().Receive(timer.C()).Done(ctx).Wait() != 0) {
      timer.Stop();
      // Only a passed deadline marks the pusher expired; a plain cancel from Stop or restart does
      // not.
      if (auto err = ctx.Err(); err && Is(*err, runtime::kDeadlineExceeded)) expired_ = true;
      return Ok();
    }
    if (paused) continue;
    // The failure is only logged: doFlush has put the payload back, and the next cycle tries
    // again.
    if (auto st = flush(); !st) log::Error("failed to push data", {{"error", st.error()}});
  }
}

Status DataPusher::flush() {
  runtime::Context ctx;
  {
    std::lock_guard lock(mu_);
    // Ok here means nothing was attempted, not that the queue was delivered.
    if (paused_ || !ctx_) return Ok();
    ctx = *ctx_;
  }
  return doFlush(ctx);
}

Status DataPusher::flushWithCtx(const runtime::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (paused_) return Ok();
  }
  return doFlush(ctx);
}

bool DataPusher::SendGate::Enter(std::optional<std::chrono::nanoseconds> limit) {
  std::unique_lock lock(mu_);
  auto free = [&] { return !busy_; };
  if (limit) {
    // The predicate is tested before waiting, so a limit of 0 still enters a free gate and fails
    // at once on a busy one.
    if (!cv_.wait_for(lock, *limit, free)) return false;
  } else {
    cv_.wait(lock, free);
  }
  busy_ = true;
  return true;
}

void DataPusher::SendGate::Leave() {
  {
    std::lock_guard lock(mu_);
    busy_ = false;
  }
  cv_.notify_all();
}

Status DataPusher::doFlush(const runtime::Context& ctx) {
  std::optional<std::chrono::nanoseconds> limit;
  // A deadline already passed gives 0 rather than a negative wait.
  if (auto deadline = ctx.Deadline()) limit = std::max<std::chrono::nanoseconds>(*deadline - clock_.Now(), 0ns);
  if (!flush_mu_.Enter(limit))
    return Unexpected(Error::Wrap("waiting for the send in flight", runtime::kDeadlineExceeded));
  // Frees the gate on every return path below, including the early ones.
  struct Leave {
    SendGate& gate;
    ~Leave() { gate.Leave(); }
  } leave{flush_mu_};
  auto [payload, n] = queue_.Flush();
  if (n == 0 || payload.empty()) return Ok();
  std::string spool_path;
  bool spool_current;
  {
    std::lock_guard lock(mu_);
    spool_path = spool_path_;
    spool_current = spool_current_;
  }
  const Format format = queue_.GetFormat();
  Status sent = target_->SendDatasetRecords(ctx, format, payload);
  if (!sent) {
    bool spooled = false;
    // When the file already holds exactly this queue, repeated failures do not rewrite it.
    if (!spool_path.empty() && !spool_current) {
      if (auto st = writeSpool(payload); !st) {
        log::Warn("failed to write spool file", {{"path", spool_path}, {"error", st.error()}});
      } else {
        spooled = true;
      }
    }
    // The spool is written first because the payload is moved away here. A failed spool write does
    // not stop the records from going back to the queue.
    queue_.Unflush(std::move(payload), n);
    if (spooled) {
      std::lock_guard lock(mu_);
      // Current only when nothing was queued during the send: otherwise the
      // next failure must write the spool again to keep those records too.
      spool_current_ = queue_.EntryCount() == n;
    }
    return sent;
  }
  if (!spool_path.empty()) {
    // Removed only after delivery, or the next start would load and send the same records again. A
    // missing file is normal: no earlier send had failed.
    if (auto st = files_->Remove(spool_path); !st && fs::ErrorNumber(st.error()) != ENOENT) {
      log::Warn("failed to remove spool file", {{"path", spool_path}, {"error", st.error()}});
    }
    std::lock_guard lock(mu_);
    spool_current_ = false;
  }
  return Ok();
}

// ---- spool ----

void DataPusher::spoolQueue() {
  {
    std::lock_guard lock(mu_);
    if (spool_path_.empty() || spool_current_) return;
  }
  if (queue_.EntryCount() == 0) return;
  // Taking the queue out must not cross a send in flight, whose payload may yet return to the
  // queue. If the gate stays busy for the whole limit, nothing is written here.
  if (!flush_mu_.Enter(kStopFlushLimit)) return;
  struct Leave {
    SendGate& gate;
    ~Leave() { gate.Leave(); }
  } leave{flush_mu_};
  auto [payload, n] = queue_.Flush();
  if (n == 0 || payload.empty()) return;
  Status st = writeSpool(payload);
  if (!st) log::Warn("failed to write spool file", {{"path", spool_path_}, {"error", st.error()}});
  // The stopped pusher keeps its queue.
  queue_.Restore(std::move(payload), n);
  if (st) {
    std::lock_guard lock(mu_);
    // Records queued during the write make the count differ from n, and the file then counts as
    // outdated.
    spool_current_ = queue_.EntryCount() == n;
  }
}

// Both callers hold the send gate, so two writes of the spool cannot overlap.
Status DataPusher::writeSpool(std::string_view bytes) {
  const std::string& path = spool_path_;
  if (auto st = fs::MakeDirs(*files_, fs::DirOf(path)); !st) {
    return Unexpected(Error::Wrap("creating spool directory", st.error()));
  }
  // Records may identify the sensor: readable by its own user only. The new
  // spool replaces the old one in one rename, so a failed write or a crash
  // leaves the old spool or the whole new one, never a short file.
  if (auto st = fs::WriteAtomic(*files_, path, bytes); !st) return Unexpected(Error::Wrap("writing spool file", st.error()));
  return Ok();
}

Status DataPusher::loadSpool() {
  const std::string& path = spool_path_;
  struct stat st {};
  // Only a missing file means there is no spool; other stat errors fall through to the read, which
  // reports them.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return Ok();
  auto contents = json::ReadFileLimited(path, kMaxSpoolBytes);
  if (!contents) return Unexpected(Error::Wrap("reading spool file", contents.error()));
  if (contents->empty()) {
    ::unlink(path.c_str());
    return Ok();
  }
  // A damaged spool would fail every later send; it is left on disk and out
  // of the queue.
  auto records = DecodePayload(*contents);
  if (!records) return Unexpected(Error::Wrap("reading spool file", records.error()));
  if (records->empty()) {
    ::unlink(path.c_str());
    return Ok();
  }
  // Written in the other format, the payload is rewritten by Restore. A
  // spool as large as the queue's limit is the only copy of its records:
  // kept whole, not dropped by the limit.
  queue_.Restore(std::move(*contents), static_cast<int64_t>(records->size()));
  {
    // File and queue now match, so a first failed send need not write the spool again unless new
    // records were queued.
    std::lock_guard lock(mu_);
    spool_current_ = true;
  }
  log::Info("restored spool file into queue", {{"path", path}});
  return Ok();
}

}  // namespace qel::datasets
