/*
 * Runs a fixed set of datasets: it orders them so that sources come before their dependents, fills
 * a record buffer for each from disk, and subscribes that buffer and one shared push queue to each
 * dataset. A single push worker drains the queue, saves each batch and hands it to the active
 * pushers. mu_ guards the maps and the started state, while active_mu_ guards only the pointer to
 * the pusher list, so the worker never needs mu_. Where both are held, mu_ is taken first. Stop
 * reverses the wiring and joins the tasks after it has released mu_.
 */
#include "records/datasets/sets/manager.h"

#include <cstdlib>
#include <deque>

#include "foundation/log/log.h"
#include "foundation/runtime/select.h"
#include "foundation/text/format.h"
#include "records/datasets/sets/aggregate.h"

namespace qel::datasets {

using namespace std::chrono_literals;

namespace {

// A wrong dataset table is a programming error: the process ends rather
// than run with datasets that can never be fed.
[[noreturn]] void Fatal(const std::string& message) {
  log::Error(message);
  std::abort();
}

// Rounds `t` down to a multiple of `d` since the clock's epoch. With d = 60 s, 125 s gives 120 s.
// Before the epoch the remainder is negative and is shifted up by `d`: -5 s gives remainder 55 s
// and so -60 s, still rounding down. `d` must be above 0, as it is the divisor.
qeltime::Time Truncate(qeltime::Time t, std::chrono::nanoseconds d) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.ToSys().time_since_epoch());
  auto rem = ns % d;
  if (rem < 0ns) rem += d;
  return qeltime::New(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(ns - rem)));
}

}  // namespace

// Repeatedly takes a dataset whose dependencies have all been placed. Datasets without
// dependencies come first, in input order.
std::vector<std::shared_ptr<Dataset>> topoSortDatasets(
    const std::vector<std::shared_ptr<Dataset>>& datasets) {
  std::map<std::string, std::size_t> index;
  // With a duplicate key the first dataset keeps the entry, and dependents are linked to that one.
  for (std::size_t i = 0; i < datasets.size(); ++i) index.emplace(datasets[i]->Key(), i);
  // Every reference is checked before the graph is built, because index[...] below would insert an
  // unknown key with position 0 and silently link the dependent to the first dataset.
  for (const auto& ds : datasets) {
    if (auto* agg = dynamic_cast<const Aggregator*>(ds.get())) {
      if (!index.contains(agg->SourceKey()))
        Fatal("datasets: aggregate " + ds->Key() + " references unknown source " + agg->SourceKey());
    }
    for (const auto& seed : ds->SeedSources()) {
      if (!index.contains(seed))
        Fatal("datasets: " + ds->Key() + " references unknown seed source " + seed);
    }
  }
  std::vector<int> in_degree(datasets.size(), 0);
  std::vector<std::vector<std::size_t>> dependents(datasets.size());
  for (std::size_t i = 0; i < datasets.size(); ++i) {
    if (auto* agg = dynamic_cast<const Aggregator*>(datasets[i].get())) {
      // Counts references, not distinct sources. A dataset that names the same key as source and
      // as seed gets 2 here and two entries in `dependents`, so the count still comes down to 0.
      ++in_degree[i];
      dependents[index[agg->SourceKey()]].push_back(i);
    }
    for (const auto& seed : datasets[i]->SeedSources()) {
      ++in_degree[i];
      dependents[index[seed]].push_back(i);
    }
  }
  std::deque<std::size_t> queue;
  for (std::size_t i = 0; i < datasets.size(); ++i)
    if (in_degree[i] == 0) queue.push_back(i);
  std::vector<std::shared_ptr<Dataset>> out;
  while (!queue.empty()) {
    std::size_t i = queue.front();
    queue.pop_front();
    out.push_back(datasets[i]);
    for (std::size_t d : dependents[i])
      if (--in_degree[d] == 0) queue.push_back(d);
  }
  // A dataset on a cycle, or behind one, never reaches 0 and is missing from `out`. One that names
  // itself is caught the same way.
  if (out.size() < datasets.size()) Fatal("datasets: circular dependency detected among datasets");
  return out;
}

// Keeps the given order and skips null entries.
std::vector<std::string> datasetKeys(const std::vector<std::shared_ptr<Dataset>>& datasets) {
  std::vector<std::string> out;
  for (const auto& ds : datasets)
    if (ds) out.push_back(ds->Key());
  return out;
}

Manager::Manager(std::vector<std::shared_ptr<datasets::Dataset>> datasets,
                 std::shared_ptr<RecordSaver> saver, ManagerConfig config, runtime::Clock clock)
    : saver_(std::move(saver)), config_(std::move(config)), clock_(std::move(clock)) {
  // The push worker reads skip_persist_ without a lock, so the set must not change once the
  // manager has started.
  for (const auto& ds : datasets)
    if (ds->SkipPersist()) skip_persist_.insert(ds->Key());
  order_ = topoSortDatasets(datasets);
  for (const auto& ds : order_) datasets_[ds->Key()] = ds;
}

Manager::~Manager() { Stop(); }

void Manager::Start(const runtime::Context& parent) {
  std::unique_lock lock(mu_);
  // ctx_ doubles as the started flag: a second Start does nothing until Stop has reset it.
  if (ctx_) return;
  // Two slots per dataset and at least 4 in all: 1 dataset gives 4, 10 datasets give 20. All
  // datasets share this queue, so a slow save can make any of them miss batches here.
  SubscriberQueue push_queue(std::max<std::size_t>(4, 2 * order_.size()));
  push_queue_ = push_queue;
  // Each dataset publishes into its own buffer's queue, which the
  // publishing thread drains at once: a dataset that floods its queue (a
  // burst of events) loses only its own batches, never another dataset's.
  auto [ctx, cancel] = runtime::WithCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
  // Dependency order matters in this loop. A seed's buffer must exist before its dependents look
  // it up, and an aggregate's catch-up must be on disk before another aggregate built on it reads
  // those records.
  for (const auto& ds : order_) {
    const std::string key = ds->Key();
    auto it = config_.RecordBufferSizes.find(key);
    int size = it != config_.RecordBufferSizes.end() ? it->second : config_.DefaultRecordBufferSize;
    // A configured size of 0 or less still gives a buffer of one batch.
    auto size_batches = static_cast<std::size_t>(std::max(size, 1));
    auto initial = LoadInitialBatches(*ds, size_batches);
    auto buffer = std::make_shared<datasets::RecordBuffer>(size_batches, initial, buffer_changes_);
    buffers_[key] = buffer;
    for (const auto& seed : ds->SeedSources()) {
      if (auto b = buffers_.find(seed); b != buffers_.end()) {
        auto records = b->second->All();
        ds->Seed(records);
      }
    }
    // The callback holds the buffer weakly, so a notification that arrives after the buffer is
    // gone does nothing.
    ds->Subscribe(buffer->InputChannel(),
                  [weak = std::weak_ptr<datasets::RecordBuffer>(buffer)] {
                    if (auto b = weak.lock()) b->TakeInput();
                  });
    ds->Subscribe(push_queue);
    if (auto* agg = dynamic_cast<Aggregator*>(ds.get())) agg->AttachToSource();
  }
  // Everything is wired and the push worker runs before the first dataset
  // starts: a source's first records reach its aggregates, and a slow start
  // does not fill the push queue.
  group_ = std::make_unique<async::TaskGroup>("datasets manager", ctx);
  // The task gets its own copies of the context and the queue, because Stop resets both members
  // before it joins the task.
  group_->Run("push worker", [this, ctx = ctx, push_queue]() -> Status {
    PushWorker(ctx, push_queue);
    return Ok();
  });
  for (const auto& ds : order_) ds->Start(ctx);
  RebuildActiveLocked();
  // Starts the pushers that were added before the manager was started.
  for (const auto& [key, p] : pushers_) p->Start(ctx);
  // Each start gets a gate of its own, so a leftover callback from an earlier run finds its own
  // gate closed and cannot touch this run's timer.
  expiry_ = std::make_shared<ExpiryGate>();
  ArmExpiry(expiry_, kExpiryInterval);
  buffer_changes_->fetch_add(1, std::memory_order_acq_rel);
}

// Returns the stored batches a buffer starts with. For a 60 s interval and 10 batches at 12:34:56,
// the window reaches back 600 s to 12:24:56 and is cut to 12:24:00, so the oldest bucket is
// included whole. Event datasets have no interval to cut to and use MaxFetchDuration. A read error
// leaves the buffer empty and does not stop the start.
std::vector<BatchPtr> Manager::LoadInitialBatches(datasets::Dataset& ds, std::size_t size) {
  const std::string key = ds.Key();
  if (!saver_ || skip_persist_.contains(key)) return {};
  const auto interval = ds.Interval();
  std::chrono::nanoseconds fetch;
  qeltime::Time window_start;
  if (interval <= 0ns) {
    fetch = config_.MaxFetchDuration;
    window_start = Now().Add(-fetch);
  } else {
    fetch = interval * static_cast<int64_t>(size);
    window_start = Truncate(Now().Add(-fetch), interval);
  }
  // An aggregate first stores the buckets it missed, so that the read further down finds them
  // along with the older ones. Without a known last time there is no telling which buckets are
  // stored already, so the load ends there.
  if (dynamic_cast<Aggregator*>(&ds) != nullptr) {
    auto last = saver_->LastRecordTime(key);
    if (!last) {
      log::Warn("failed to read last record time", {{"dataset", key}, {"error", last.error().Message()}});
      return {};
    }
    CatchUpAggregate(ds, *last, window_start);
  }
  auto records = saver_->RecordsSince(key, window_start);
  if (!records) {
    log::Warn("failed to load records into buffer",
              {{"dataset", key}, {"error", records.error().Message()}});
    return {};
  }
  if (records->empty()) return {};
  // Counted before the records are moved into the batches.
  const auto count = static_cast<int64_t>(records->size());
  auto batches = groupRecordsByTimestamp(std::move(*records));
  log::Debug("loaded records into buffer",
             {{"dataset", key},
              {"records", count},
              {"buckets", static_cast<int64_t>(batches.size())},
              {"buffer_size", static_cast<int64_t>(size)},
              {"fetch_duration", text::Sprintf("%v", fetch)}});
  return batches;
}

// Rebuilds the records an aggregate missed while nothing ran, from its source's stored records,
// and saves them. `ds` must be an Aggregator, since the cast result is used unchecked; failures
// are only logged.
void Manager::CatchUpAggregate(datasets::Dataset& ds, qeltime::Time last, qeltime::Time window_start) {
  auto* agg = dynamic_cast<Aggregator*>(&ds);
  const std::string key = ds.Key();
  const std::string source = agg->SourceKey();
  // An aggregate with nothing stored yet (its first run ended before its
  // first flush) rebuilds what its buffer would show, not only the bucket
  // now filling: the source seconds of those minutes are on disk.
  qeltime::Time since = last.IsZero() ? window_start : last.Add(ds.Interval());
  auto records = saver_->RecordsSince(source, since);
  if (!records) {
    log::Warn("failed to fetch source records for aggregate seed",
              {{"dataset", key}, {"source", source}, {"error", records.error().Message()}});
    return;
  }
  if (records->empty()) return;
  auto merged = agg->CatchUp(*records);
  if (!merged) {
    log::Warn("failed to catch up aggregate", {{"dataset", key}, {"error", merged.error().Message()}});
    return;
  }
  if (!merged->empty()) {
    // Oldest bucket first, so each stored window reads back in time order.
    std::stable_sort(merged->begin(), merged->end(), [](const RecordPtr& a, const RecordPtr& b) {
      return a->Metadata().Timestamp.Before(b->Metadata().Timestamp);
    });
    if (auto st = saver_->SaveRecords(key, *merged); !st) {
      log::Error("failed to save catch-up aggregate records",
                 {{"dataset", key}, {"error", st.error().Message()}});
    }
  }
  log::Debug("aggregate seed complete",
             {{"dataset", key},
              {"source", source},
              {"records", static_cast<int64_t>(records->size())},
              {"since", text::Sprintf("%v", since)}});
}

// Arms a one-shot timer whose callback arms the next one, until the gate is closed. Arming happens
// under the gate's lock, so Stop either finds the timer to cancel or has closed the gate before it
// is set.
void Manager::ArmExpiry(const std::shared_ptr<ExpiryGate>& gate, std::chrono::nanoseconds delay) {
  std::lock_guard lock(gate->mu);
  if (!gate->open) return;
  // The callback holds the gate weakly: the gate holds its timer.
  gate->timer = clock_.AfterFunc(delay, [this, weak = std::weak_ptr<ExpiryGate>(gate)] {
    auto gate = weak.lock();
    if (!gate) return;
    std::unique_lock gate_lock(gate->mu);
    if (!gate->open) return;
    // A clock callback must not wait: when the manager is busy (a start,
    // stop or pusher change holds its lock), the clean-up comes a little
    // later instead.
    std::unique_lock lock(mu_, std::try_to_lock);
    if (lock) RemoveExpiredLocked();
    // ArmExpiry locks the gate again, so it must be released first or this thread would block on
    // itself.
    gate_lock.unlock();
    // The next run comes after the full interval when the clean-up ran, and after 1 s when the
    // lock was busy.
    ArmExpiry(gate, lock ? kExpiryInterval : std::chrono::nanoseconds(std::chrono::seconds(1)));
  });
}

// The only consumer of the push queue, so batches are saved and pushed in queue order. It ends
// when the context is cancelled or the queue is closed.
void Manager::PushWorker(runtime::Context ctx, SubscriberQueue queue) {
  for (;;) {
    auto got = queue.Receive(ctx);
    if (!got || !got->has_value()) return;
    const BatchPtr& batch = **got;
    if (!batch || batch->empty() || !batch->front()) continue;
    // The first record's key stands for the whole batch, so a batch must hold records of one
    // dataset only.
    const std::string& key = batch->front()->DatasetKey();
    if (saver_ && !skip_persist_.contains(key)) {
      // A failed save is logged and the batch still goes to the pushers.
      if (auto st = saver_->SaveRecords(key, *batch); !st) {
        log::Error("failed to save records",
                   {{"error", st.error().Message()},
                    {"dataset", key},
                    {"count", static_cast<int64_t>(batch->size())}});
      }
    }
    if (auto active = Active()) {
      // Works on a copy of the list pointer, so a pusher being removed meanwhile may still be
      // offered this batch. The result is ignored, so one pusher's refusal does not keep the batch
      // from the others.
      for (const auto& p : *active) (void)p->Push(batch);
    }
  }
}

void Manager::Stop() {
  log::Info("datasets manager stop");
  std::unique_ptr<async::TaskGroup> group;
  std::map<std::string, RecordBufferPtr> buffers;
  std::shared_ptr<ExpiryGate> expiry;
  {
    std::unique_lock lock(mu_);
    // The datasets stop first, so the producers are quiet before the pushers and the push worker
    // go.
    for (const auto& ds : order_) ds->Stop();
    for (const auto& [key, p] : pushers_) p->Stop();
    if (ctx_) {
      cancel_();
      ctx_.reset();
      cancel_ = nullptr;
    }
    group.swap(group_);
    expiry.swap(expiry_);
    buffers.swap(buffers_);
    buffer_changes_->fetch_add(1, std::memory_order_acq_rel);
    // Pushers do not survive a stop; they have to be added again for the next run.
    pushers_.clear();
    push_queue_.reset();
    std::lock_guard active(active_mu_);
    active_.reset();
  }
  // Closed outside the lock: a clean-up under way takes it (only trying).
  if (expiry) {
    // Waits for a callback that holds the gate. Later callbacks see it closed and neither clean up
    // nor arm a new timer.
    std::lock_guard lock(expiry->mu);
    expiry->open = false;
    expiry->timer.Stop();
    expiry->timer = {};
  }
  // Joined outside the lock: the backfills take it.
  if (group) {
    if (auto report = group->Stop(); !report.Ok()) {
      log::Warn("datasets manager tasks did not stop in time",
                {{"tasks", static_cast<int64_t>(report.unfinished.size())}});
      // The push worker and the backfills use this Manager.
      while (!group->Wait(std::chrono::seconds(1))) {
      }
    }
  }
  buffers.clear();
  log::Info("datasets manager finished stopping");
}

// Null for an unknown key and while the manager is not started. The returned pointer keeps the
// buffer alive past a Stop, but no further records reach it.
RecordBufferPtr Manager::RecordBuffer(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = buffers_.find(key);
  return it == buffers_.end() ? nullptr : it->second;
}

// Works before Start and after Stop too, because the map is filled at construction.
std::shared_ptr<datasets::Dataset> Manager::Dataset(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = datasets_.find(key);
  return it == datasets_.end() ? nullptr : it->second;
}

// An expired pusher is still returned until a clean-up has removed it.
std::shared_ptr<Pusher> Manager::GetDataPusher(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = pushers_.find(key);
  return it == pushers_.end() ? nullptr : it->second;
}

// Adding a key that is already present succeeds and keeps the existing pusher; the new one is
// dropped.
Status Manager::AddDataPusher(const std::string& key, std::shared_ptr<Pusher> pusher) {
  if (!pusher) return Unexpected(Error("pusher cannot be nil"));
  std::unique_lock lock(mu_);
  // Runs before the checks, so an expired pusher neither blocks its key nor counts towards the
  // limit.
  RemoveExpiredLocked();
  if (pushers_.contains(key)) return Ok();
  if (pushers_.size() >= kMaxDataPushers) {
    return Unexpected(
        Error(text::Sprintf("cannot configure more than %d data pushers", kMaxDataPushers)));
  }
  // Backfill needs the buffers, which exist only while the manager runs. A pusher added before
  // Start therefore gets none.
  const bool backfills = ctx_.has_value() && !pusher->Backfill().empty();
  // Must precede RebuildActiveLocked, which makes the pusher visible to the push worker: from its
  // first live batch on, the pusher knows that a backfill is pending.
  if (backfills) pusher->beginBackfill();
  pushers_[key] = pusher;
  if (ctx_) pusher->Start(*ctx_);
  RebuildActiveLocked();
  if (!backfills) return Ok();
  std::map<std::string, RecordBufferPtr> buffers;
  for (const auto& [dataset, window] : pusher->Backfill()) {
    auto it = buffers_.find(dataset);
    if (it == buffers_.end()) {
      log::Warn("backfill dataset not available, skipping", {{"key", key}, {"dataset", dataset}});
      // The task below runs even when no dataset is left, so each beginBackfill is followed by a
      // runBackfill.
      continue;
    }
    buffers.emplace(dataset, it->second);
  }
  // Not bound to the Manager's signal: the pusher's own worker signal ends
  // the backfill's send when the pusher stops.
  group_->Run("pusher backfill", [pusher, buffers = std::move(buffers)]() -> Status {
    pusher->runBackfill(buffers);
    return Ok();
  });
  return Ok();
}

void Manager::RemoveDataPusher(const std::string& key) {
  std::unique_lock lock(mu_);
  auto it = pushers_.find(key);
  if (it == pushers_.end()) return;
  it->second->Stop();
  pushers_.erase(it);
  RebuildActiveLocked();
}

// Reaches only the pushers active right now. The manager keeps no paused state, so one added later
// is not paused by this call.
void Manager::PausePush() {
  if (auto active = Active())
    for (const auto& p : *active) p->Pause();
}

void Manager::ResumePush() {
  if (auto active = Active())
    for (const auto& p : *active) p->Resume();
}

// The caller must hold mu_ exclusively. The active list is rebuilt only when something was
// removed.
void Manager::RemoveExpiredLocked() {
  bool removed = false;
  for (auto it = pushers_.begin(); it != pushers_.end();) {
    if (it->second->IsExpired()) {
      log::Debug("removing expired pusher", {{"key", it->first}});
      it = pushers_.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  if (removed) RebuildActiveLocked();
}

// Needs mu_ held for reading pushers_. It builds a new list and swaps the pointer instead of
// editing in place, so a reader still walking the old list is not disturbed.
void Manager::RebuildActiveLocked() {
  auto list = std::make_shared<PusherList>();
  for (const auto& [key, p] : pushers_) list->push_back(p);
  std::lock_guard lock(active_mu_);
  active_ = std::move(list);
}

// The lock covers just the pointer copy. The result is null after Stop, so callers test it first.
std::shared_ptr<const Manager::PusherList> Manager::Active() const {
  std::lock_guard lock(active_mu_);
  return active_;
}

}  // namespace qel::datasets
