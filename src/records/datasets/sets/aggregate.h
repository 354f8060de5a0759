// Aggregates: datasets whose only input is another dataset (the source). An
// aggregate sorts the source's published records into buckets of its own
// interval (start = Timestamp truncated to the interval) and, per bucket, into
// series by DimensionsKey; a short delay after each bucket ends it merges
// every series with the source type's merge operation and hands the merged
// records over as one batch. Aggregates chain (1 minute over 1 second, 30
// minutes over 1 minute); an aggregate has its source's type and persistence.
//
// An aggregate holds no thread: its intake queue on the source is drained on
// the publishing thread as each batch arrives (a SubscriberNotify), and its
// ticks and delayed flushes are clock callbacks.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/errors/error.h"
#include "foundation/runtime/clock.h"
#include "records/datasets/sets/dataset.h"

namespace qel::datasets {

// What only aggregates can do.
class Aggregator {
 public:
  virtual ~Aggregator() = default;
  // Merges the complete buckets of `records` (those that start before the
  // current time truncated to the interval) and returns one finalized record
  // per series and bucket; keeps the records of the bucket now filling for
  // the first flush. Only before Start: on a running aggregate it fails with
  // "CatchUp called on running aggregate %q" and changes nothing.
  virtual Expected<std::vector<RecordPtr>> CatchUp(std::span<const RecordPtr> records) = 0;
  virtual std::string SourceKey() const = 0;
  // Starts taking the source's records before the aggregate itself starts.
  virtual void AttachToSource() = 0;
};

class FlushDelayer {
 public:
  virtual ~FlushDelayer() = default;
  // How long after a bucket ends its flush runs.
  virtual std::chrono::nanoseconds FlushDelay() const = 0;
};

class Aggregate final : public BaseDataset, public Aggregator, public FlushDelayer {
 public:
  // The intake queue's room on the source, in batches.
  static constexpr std::size_t kIntakeQueueSize = 4;

  // `source` must outlive the aggregate and have a merge operation.
  Aggregate(std::shared_ptr<Dataset> source, std::chrono::nanoseconds interval,
            runtime::Clock clock);
  ~Aggregate() override;

  CombineFunc Combiner() const override { return combiner_; }
  // Subscribes the intake queue to the source (when Start has not already),
  // so that records the source publishes from now on reach the aggregate
  // even before it starts: the dataset manager does this for every aggregate
  // before any dataset starts. The queue holds 4 batches; more are dropped
  // by the source with its warning. The source's publishing thread buckets
  // each batch it put in the queue at once (under mu(), never waiting for
  // anything else) once the aggregate started; until then they wait in the
  // queue. Any thread.
  void AttachToSource() override;
  // Attaches to the source (above) and starts the wall-clock ticks: at each
  // tick the flush of the bucket that ended is armed to run FlushDelay later
  // (replacing one still pending). Buckets that ended
  // before the start and were never handed over (the catch-up kept the
  // filling bucket and a boundary passed before the start) are handed over
  // at the first flush, each as its own batch, oldest first.
  void Start(const runtime::Context& ctx) override;
  // Detaches from the source and ends the ticks, waiting for a tick or flush
  // under way; a pending flush is discarded and held buckets are kept (a
  // later catch-up replaces them).
  void Stop() override;

  // Replaces the held buckets by those of `records` (the stored source
  // records, which include whatever an earlier run of this process held, so
  // nothing is counted twice), merges and returns the buckets that ended
  // before the current one, and keeps the current one for the first flush.
  Expected<std::vector<RecordPtr>> CatchUp(std::span<const RecordPtr> records) override;
  std::string SourceKey() const override { return source_->Key(); }
  // The source's interval capped at 5 s, plus the source's own delay when it
  // is an aggregate.
  std::chrono::nanoseconds FlushDelay() const override;

  // The number of buckets held (for tests and diagnostics).
  std::size_t BucketCount() const;
  // The number of batches waiting in the intake queue (0 before Start).
  std::size_t PendingBatches() const;

 private:
  // Series key -> records in arrival order.
  using Bucket = std::unordered_map<std::string, std::vector<RecordPtr>>;

  qeltime::Time BucketStart(const Record& r) const;
  void AddLocked(const RecordBatch& batch);
  // Merges every non-empty series of `bucket` into records stamped `start`.
  std::vector<RecordPtr> MergeBucket(qeltime::Time start, Bucket& bucket) const;
  // The flush of the tick at `t`: hands over the bucket that ended at `t`
  // and, before it, every older bucket that was never handed over; drops
  // buckets handed over already (records that came after their flush).
  void FlushTick(qeltime::Time t);
  // Merges the bucket and offers the batch to `outputs` without waiting.
  void HandOver(qeltime::Time start, Bucket& bucket,
                const std::shared_ptr<const std::vector<Subscriber>>& outputs);

  // The intake queue on the source and the link its notify drains into;
  // Stop cuts the link (waiting for a drain under way), since a publish that
  // copied the source's subscriber list may notify after the unsubscribe.
  struct Intake {
    explicit Intake(Aggregate* a) : queue(kIntakeQueueSize), owner(a) {}
    SubscriberQueue queue;
    std::mutex mu;
    Aggregate* owner;  // under mu; null once detached
    bool live = false;  // under mu; from Start on, batches are bucketed
    // From Start on: buckets every batch waiting in the queue. Before, they
    // wait in the queue (4 at most) for the start.
    void Drain();
    // Makes the intake live and drains it.
    void GoLive();
    void Detach();
  };
  // A tick of the wall-clock ticker: buckets what waits in the intake, then
  // arms the flush of the bucket that ended at `tick`.
  void OnTick(runtime::WallTime tick, const std::shared_ptr<Intake>& intake,
              const runtime::Context& done);

  const std::shared_ptr<Dataset> source_;
  const CombineFunc combiner_;
  std::shared_ptr<Intake> intake_;               // under mu()
  std::map<qeltime::Time, Bucket> buckets_;      // under mu()
  // Buckets up to this start were handed over (by a flush or the catch-up)
  // or lie before the last start's previous bucket; a bucket at or before it
  // is stale. Under mu().
  std::optional<qeltime::Time> handed_over_through_;

  // Serialises flush callbacks against Stop, so none runs on a stopped or
  // destroyed aggregate: a timer that fires late finds its gate closed. Each
  // Start opens a new gate.
  struct FlushGate {
    std::mutex mu;
    bool open = true;
  };
  std::shared_ptr<FlushGate> gate_;  // under mu()
  std::shared_ptr<WallClockCalls> ticks_;  // under mu()
  // Only touched by the ticks (one at a time) and by Stop once they ended.
  std::optional<runtime::FuncTimer> pending_flush_;
};

// Builds an aggregate of `source`; a source without a merge operation is a
// programming error: logs "cannot construct dataset aggregate with nil
// combiner: %s" (the source's type) as fatal and ends the process.
std::shared_ptr<Aggregate> NewDatasetAggregate(std::shared_ptr<Dataset> source,
                                               std::chrono::nanoseconds interval,
                                               runtime::Clock clock = runtime::RealClock());

// The chain of aggregates over `source`, one per interval in order, each
// over the one before; empty for no intervals.
std::vector<std::shared_ptr<Aggregate>> BuildAggregateDatasets(
    std::shared_ptr<Dataset> source, std::span<const std::chrono::nanoseconds> intervals,
    runtime::Clock clock = runtime::RealClock());

}  // namespace qel::datasets
