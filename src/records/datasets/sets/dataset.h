// Datasets: the producers of records, one per record type and interval. A
// dataset hands every record it publishes to its subscribers without ever
// waiting for them: a subscriber whose queue is full misses that batch.
//
// Interval datasets accumulate measures and publish one record per wall-clock
// tick of their interval: each tick's flush is a clock callback (on the real
// clock it runs on the default executor), serialised per dataset, so a
// dataset holds no thread of its own; event datasets publish one record per
// measure on the caller's thread and have the interval 0.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "foundation/qeltime/time.h"
#include "foundation/runtime/chan.h"
#include "foundation/runtime/clock.h"
#include "foundation/runtime/context.h"
#include "records/datasets/kinds/dimension_builder.h"
#include "records/datasets/kinds/record.h"
#include "records/datasets/kinds/record_kinds.h"
#include "foundation/async/task_group.h"
#include "records/datasets/sets/wall_clock_ticker.h"

namespace qel::datasets {

// A bounded queue of batches that its subscriber owns and drains; datasets
// only offer to it without waiting. Compared by identity (the same channel).
using SubscriberQueue = runtime::Chan<BatchPtr>;

// What a dataset calls after it put a batch into a subscriber's queue, on the
// publishing thread: for subscribers that take their batches at once (an
// aggregate, a record buffer) instead of keeping a task to wait for them. It
// must be short and must never wait for a consumer, publish into the same
// dataset or stop it.
using SubscriberNotify = std::function<void()>;

// One entry of a dataset's subscriber list.
struct Subscriber {
  SubscriberQueue queue;
  SubscriberNotify notify;  // may be empty

  // Offers `batch` to the queue without waiting and, when it was taken,
  // calls notify. False when the queue was full (or closed).
  bool Offer(const BatchPtr& batch) const;
};

class Dataset {
 public:
  virtual ~Dataset() = default;

  // The operation that merges records of this dataset, or null.
  virtual CombineFunc Combiner() const = 0;
  // The publishing interval; 0 for event datasets.
  virtual std::chrono::nanoseconds Interval() const = 0;
  // "<type>_<interval text>", or "<type>_results" for interval 0.
  virtual std::string Key() const = 0;
  // Takes the buffered records of the seed sources at start.
  virtual void Seed(std::span<const RecordPtr> records) = 0;
  virtual const std::vector<std::string>& SeedSources() const = 0;
  // True for datasets whose batches are never written to disk.
  virtual bool SkipPersist() const = 0;
  // Starts the dataset's workers under `ctx` (interval datasets and
  // aggregates); a second Start while started does nothing.
  virtual void Start(const runtime::Context& ctx) = 0;
  // Stops the workers, waits for a flush under way, and drops every
  // subscriber. Never call it from a subscriber callback running on the
  // dataset's own flush.
  virtual void Stop() = 0;
  // Adds a subscriber queue (the same queue twice receives each batch twice).
  virtual void Subscribe(SubscriberQueue queue) = 0;
  // The same, with a function called after each batch put into `queue`
  // (see SubscriberNotify).
  virtual void Subscribe(SubscriberQueue queue, SubscriberNotify notify) = 0;
  virtual const DatasetType& Type() const = 0;
  // Removes every entry of `queue`.
  virtual void Unsubscribe(const SubscriberQueue& queue) = 0;
};

// The fixed fields a store gives a dataset.
struct DatasetOptions {
  DatasetType Type;
  std::chrono::nanoseconds Interval{0};
  std::vector<std::string> SeedSources;
  bool SkipPersist = false;
  // The store's builder; without one, records get a fresh empty Dimensions.
  std::shared_ptr<datasets::DimensionBuilder> Builder;
  // The time source of metadata, tickers and event timestamps.
  runtime::Clock Clock = runtime::RealClock();
};

// The part every dataset type embeds: subscribers, publishing, the worker
// group, the fixed fields. Dataset types implement Start (StartIntervalWorker
// for interval datasets, nothing for event datasets) and, for interval
// datasets, Flush.
//
// A type that starts workers must call Stop() in its own destructor, so that
// no flush runs while the type is being torn down.
class BaseDataset : public Dataset {
 public:
  explicit BaseDataset(DatasetOptions options);
  ~BaseDataset() override;
  BaseDataset(const BaseDataset&) = delete;
  BaseDataset& operator=(const BaseDataset&) = delete;

  CombineFunc Combiner() const override;
  std::chrono::nanoseconds Interval() const override { return interval_; }
  std::string Key() const override;
  void Seed(std::span<const RecordPtr> records) override {}
  const std::vector<std::string>& SeedSources() const override { return seed_sources_; }
  bool SkipPersist() const override { return skip_persist_; }
  void Stop() override;
  void Subscribe(SubscriberQueue queue) override;
  void Subscribe(SubscriberQueue queue, SubscriberNotify notify) override;
  const DatasetType& Type() const override { return dataset_type_; }
  void Unsubscribe(const SubscriberQueue& queue) override;

  // Stamps `record` with the metadata for `t` and offers it, as a batch of
  // one, to every subscriber in order without waiting; a full queue misses
  // it ("output channel full, dropping dataset records", warn, "key").
  // Publishing is serialised, so each subscriber sees one dataset's records
  // in publishing order. Only the dataset itself publishes; null is ignored.
  void Publish(qeltime::Time t, MutableRecordPtr record);

  // The current subscriber list; never changed in place (null when none).
  std::shared_ptr<const std::vector<Subscriber>> Outputs() const;
  // True while the dataset has a worker group.
  bool IsStarted() const;
  // Creates the worker group under `parent` and returns it, or null when the
  // dataset already has one. The group is the dataset's until Stop.
  async::TaskGroup* InitWorkerContext(const runtime::Context& parent);
  // Timestamp `t`, the interval in whole milliseconds, the type, the current
  // time as CreationTS and the key.
  RecordMetadata metadata(qeltime::Time t) const;

 protected:
  // Start of an interval dataset: InitWorkerContext, then a wall-clock
  // ticker of the interval that calls Flush with each tick time (WallClockCalls:
  // one flush at a time, in tick order) until the group is stopped. After
  // Stop no flush runs.
  void StartIntervalWorker(const runtime::Context& parent);
  // An interval dataset's flush: takes and resets its accumulated state
  // under mu() and publishes at most one record with time `t`.
  virtual void Flush(qeltime::Time t) {}

  // The current dimensions snapshot (a fresh empty one without a builder).
  DimensionsPtr CurrentDimensions() const;
  const std::shared_ptr<DimensionBuilder>& dimension_builder() const {
    return dimension_builder_;
  }
  const runtime::Clock& clock() const { return clock_; }
  // The clock's current time: the time event datasets publish with.
  qeltime::Time Now() const { return qeltime::New(clock_.Now()); }
  // The lock over subscriber changes and the worker state, which the kinds
  // also use for their accumulators. Never held while publishing.
  std::mutex& mu() const { return mu_; }

 private:
  void SetOutputs(std::shared_ptr<const std::vector<Subscriber>> outputs);

  mutable std::mutex mu_;
  std::mutex publish_mu_;
  const std::chrono::nanoseconds interval_;
  const DatasetType dataset_type_;
  const std::vector<std::string> seed_sources_;
  const bool skip_persist_;
  std::string key_;  // fixed at construction; empty when the interval is negative

  // Swapped whole; held only to copy or replace the pointer.
  mutable std::mutex outputs_mu_;
  std::shared_ptr<const std::vector<Subscriber>> outputs_;

  std::unique_ptr<async::TaskGroup> worker_;  // under mu_
  std::shared_ptr<WallClockCalls> flushes_;     // under mu_; interval datasets only
  const std::shared_ptr<DimensionBuilder> dimension_builder_;
  const runtime::Clock clock_;
};

// The interval text of dataset keys: under 1 s whole milliseconds ("500ms"),
// under 1 minute whole seconds ("2s"), from 1 hour whole hours ("2h"),
// otherwise whole minutes ("2m"); rounded half away from zero, the unit
// chosen before rounding (59.6 s gives "60s"). An interval of 0 or less is a
// programming error: throws std::logic_error "fmtInterval: interval %v must
// be > 0".
std::string fmtInterval(std::chrono::nanoseconds d);

}  // namespace qel::datasets
