// The dataset manager: owns every dataset once the store has built them,
// starts them after the datasets they depend on, gives each a record buffer
// (filled from disk at start, then by its dataset's publishing thread),
// lets persisted aggregates catch up on buckets that ended while the sensor
// was not running, seeds the datasets that ask for it, and runs one push worker that saves each published batch through
// the store's disk layer and then hands it to every active pusher.
//
// The Manager calls back into the store only through RecordSaver.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "foundation/async/task_group.h"
#include "foundation/errors/error.h"
#include "foundation/runtime/clock.h"
#include "foundation/runtime/context.h"
#include "records/datasets/sets/dataset.h"
#include "records/datasets/sets/record_buffer.h"

namespace qel::datasets {

struct ManagerConfig {
  // Batches held by the buffer of a key that has no entry below.
  int DefaultRecordBufferSize = 300;
  // Buffer sizes in batches, by dataset key.
  std::map<std::string, int> RecordBufferSizes;
  // How far back the buffers of event datasets are filled at start.
  std::chrono::nanoseconds MaxFetchDuration = std::chrono::hours(24);
};

// The store's disk layer, as the Manager sees it. Called from the Manager's
// start (under its lock) and from its push worker, one call at a time.
class RecordSaver {
 public:
  virtual ~RecordSaver() = default;
  // The Timestamp of the newest stored record of `key`, or the zero time when
  // there is none; fails when the store cannot be read.
  virtual Expected<qeltime::Time> LastRecordTime(const std::string& key) = 0;
  // The stored records of `key` whose Timestamp is not before `t`, oldest
  // batch first, with CreationTS the time of reading and DatasetKey `key`.
  virtual Expected<std::vector<RecordPtr>> RecordsSince(const std::string& key,
                                                        qeltime::Time t) = 0;
  // Appends `batch` to the stored records of `key`.
  virtual Status SaveRecords(const std::string& key, const RecordBatch& batch) = 0;
};

// A pusher as the Manager drives it (the concrete one is DataPusher in
// data_pusher.h; the store reaches its setters with std::dynamic_pointer_cast).
// Its own worker runs between Start and Stop.
class Pusher {
 public:
  virtual ~Pusher() = default;
  virtual void Start(const runtime::Context& ctx) = 0;
  virtual void Stop() = 0;
  // Offers a saved batch; never waits for the network. The Manager logs
  // nothing of the result (the pusher does).
  virtual Status Push(const BatchPtr& batch) = 0;
  virtual void Pause() = 0;
  virtual void Resume() = 0;
  // True once the pusher's time to live has run out (its worker then ends).
  virtual bool IsExpired() const = 0;
  // History windows by dataset key to send first when registered while the
  // Manager runs; empty for none.
  virtual const std::map<std::string, std::chrono::nanoseconds>& Backfill() const = 0;
  // Marks the pusher as backfilling (it holds live batches back) before it
  // is registered; runBackfill then runs on a task of its own with the
  // buffers of the windows' keys that exist.
  virtual void beginBackfill() = 0;
  virtual void runBackfill(const std::map<std::string, RecordBufferPtr>& buffers) = 0;
};

class Manager {
 public:
  static constexpr std::size_t kMaxDataPushers = 5;
  static constexpr std::chrono::seconds kExpiryInterval{60};

  // `saver` may be null: nothing is then loaded or saved. A dataset list with
  // an unknown source or seed source, or a cycle, is a programming error that
  // ends the process (see topoSortDatasets).
  Manager(std::vector<std::shared_ptr<datasets::Dataset>> datasets, std::shared_ptr<RecordSaver> saver,
          ManagerConfig config, runtime::Clock clock = runtime::RealClock());
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Loads the buffers, wires and starts every dataset in start order, then
  // the push worker, the pushers and the expiry clean-up (a clock callback
  // every kExpiryInterval that only tries the lock: when the manager is busy
  // it comes again a second later); a second call while running does
  // nothing. Holds the lock across the disk reads.
  void Start(const runtime::Context& ctx);
  // Stops datasets and pushers, ends the Manager's tasks and forgets buffers
  // and pushers; batches still queued are neither saved nor pushed. Start
  // may run again afterwards.
  void Stop();

  // The key's buffer, or null (always null while not running).
  RecordBufferPtr RecordBuffer(const std::string& key) const;
  // A count that grows whenever what the buffers hold may have changed: a
  // batch added to any buffer (counted once readers can see it), a Start, a
  // Stop. Read without a lock, from any thread.
  uint64_t BufferChanges() const { return buffer_changes_->load(std::memory_order_acquire); }
  std::shared_ptr<datasets::Dataset> Dataset(const std::string& key) const;
  std::shared_ptr<Pusher> GetDataPusher(const std::string& key) const;
  // Registers and, when running, starts `pusher`. A taken key is no error
  // (the first pusher stays); fails with "pusher cannot be nil" and "cannot
  // configure more than 5 data pushers". A pusher with backfill windows added
  // while running first sends the history of those datasets (see Pusher).
  Status AddDataPusher(const std::string& key, std::shared_ptr<Pusher> pusher);
  void RemoveDataPusher(const std::string& key);
  void PausePush();
  void ResumePush();

  // The datasets in start order.
  const std::vector<std::shared_ptr<datasets::Dataset>>& DatasetOrder() const { return order_; }

 private:
  using PusherList = std::vector<std::shared_ptr<Pusher>>;

  std::vector<BatchPtr> LoadInitialBatches(datasets::Dataset& ds, std::size_t size);
  // Rebuilds the aggregate's buckets after `last` (its newest stored
  // record) from the stored source records; with no stored record, from
  // `window_start` (the start of what its buffer loads).
  void CatchUpAggregate(datasets::Dataset& ds, qeltime::Time last, qeltime::Time window_start);
  void PushWorker(runtime::Context ctx, SubscriberQueue queue);
  void RemoveExpiredLocked();
  // Arms the next expiry clean-up `delay` from now (a clock callback, not a
  // task); it re-arms itself until `gate` closes.
  struct ExpiryGate {
    std::mutex mu;
    bool open = true;
    runtime::FuncTimer timer;  // under mu
  };
  void ArmExpiry(const std::shared_ptr<ExpiryGate>& gate, std::chrono::nanoseconds delay);
  void RebuildActiveLocked();
  std::shared_ptr<const PusherList> Active() const;
  qeltime::Time Now() const { return qeltime::New(clock_.Now()); }

  mutable std::shared_mutex mu_;
  std::map<std::string, RecordBufferPtr> buffers_;
  const std::shared_ptr<std::atomic<uint64_t>> buffer_changes_ =
      std::make_shared<std::atomic<uint64_t>>(0);
  std::vector<std::shared_ptr<datasets::Dataset>> order_;
  std::map<std::string, std::shared_ptr<datasets::Dataset>> datasets_;
  std::optional<SubscriberQueue> push_queue_;
  std::map<std::string, std::shared_ptr<Pusher>> pushers_;
  const std::shared_ptr<RecordSaver> saver_;
  const ManagerConfig config_;
  std::set<std::string> skip_persist_;
  const runtime::Clock clock_;

  // Swapped whole; held only to copy or replace the pointer.
  mutable std::mutex active_mu_;
  std::shared_ptr<const PusherList> active_;

  // Present while running.
  std::optional<runtime::Context> ctx_;
  runtime::CancelFunc cancel_;
  std::unique_ptr<async::TaskGroup> group_;
  std::shared_ptr<ExpiryGate> expiry_;  // under mu_
};

// The start order: each dataset after its aggregate source and seed sources,
// otherwise in list order. Unknown references and cycles are programming
// errors: the process ends after logging "datasets: aggregate <key>
// references unknown source <source>", "datasets: <key> references unknown
// seed source <seed>" or "datasets: circular dependency detected among
// datasets".
std::vector<std::shared_ptr<Dataset>> topoSortDatasets(
    const std::vector<std::shared_ptr<Dataset>>& datasets);

// The Key of each dataset, null entries skipped.
std::vector<std::string> datasetKeys(const std::vector<std::shared_ptr<Dataset>>& datasets);

}  // namespace qel::datasets
