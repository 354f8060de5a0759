// Record buffers: a ring of a dataset's last published batches, which the
// sensor API and the summary read. A buffer counts batches (publishes), not
// records, so its capacity bounds the memory it holds per dataset; it keeps
// references to the published records, never copies.
//
// Batches reach the ring one of two ways. A buffer made with a context has an
// intake task of its own (in the buffer's own task group) that drains its
// input queue, subscribed to the dataset, into the ring. A buffer made without
// one is filled by its owner, through Add or TakeInput: the dataset manager
// subscribes each buffer's own input queue to its dataset with a notify that
// calls TakeInput on the publishing thread (no task waits for it), so each
// dataset keeps the room of its own queue and a burst of one dataset never
// crowds out another's.
// Reads work on a snapshot of the ring taken under its read lock, so they may
// run from any thread while batches arrive.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "foundation/async/task_group.h"
#include "foundation/collections/circular_slice.h"
#include "foundation/qeltime/time.h"
#include "foundation/runtime/context.h"
#include "records/datasets/sets/dataset.h"

namespace qel::datasets {

class RecordBuffer {
 public:
  // The input queue's room in batches.
  static constexpr std::size_t kInputQueueSize = 4;

  // A ring of `capacity` batches (at least 1) holding the newest of
  // `initial` (oldest first), and an intake task that runs until `ctx` is
  // done or the buffer is destroyed. `changes`, when given (it may be shared
  // by several buffers), grows by one after each batch the intake adds, once
  // readers can see the batch.
  RecordBuffer(const runtime::Context& ctx, std::size_t capacity,
               std::span<const BatchPtr> initial = {},
               std::shared_ptr<std::atomic<uint64_t>> changes = nullptr);
  // A ring of `capacity` batches holding the newest of `initial`, with no
  // intake task: its owner adds batches with Add.
  explicit RecordBuffer(std::size_t capacity, std::span<const BatchPtr> initial = {},
                        std::shared_ptr<std::atomic<uint64_t>> changes = nullptr);
  ~RecordBuffer();
  RecordBuffer(const RecordBuffer&) = delete;
  RecordBuffer& operator=(const RecordBuffer&) = delete;

  // The queue to subscribe to the dataset: read by the intake task of a
  // buffer made with a context, otherwise through TakeInput (or by the
  // owner, who Adds what it takes).
  const SubscriberQueue& InputChannel() const { return input_; }
  // Adds a batch as the newest, dropping the oldest when full; a null batch
  // is ignored. Any thread; batches added from one thread keep their order.
  // `changes` (when given) grows by one once readers can see the batch.
  void Add(BatchPtr batch);
  // Adds every batch waiting in the input queue, in queue order. Calls are
  // serialised, so batches keep their order when several threads drain.
  // For a buffer without an intake task; any thread.
  void TakeInput();

  // Every record held, batch by batch (oldest batch first), each batch in its
  // own order.
  std::vector<RecordPtr> All() const;
  // The records whose Timestamp is not before `t`.
  std::vector<RecordPtr> Since(qeltime::Time t) const;
  // The records whose CreationTS is strictly after `t`: a reader that keeps
  // the newest CreationTS it has seen as its cursor gets each record once.
  std::vector<RecordPtr> CreatedAfter(qeltime::Time t) const;
  // The newest `n` batches (all when fewer are held), oldest first, flattened.
  std::vector<RecordPtr> LastBuckets(std::size_t n) const;
  // The capacity in batches.
  std::size_t Capacity() const { return ring_.Capacity(); }
  // The number of batches held.
  std::size_t Len() const { return ring_.Len(); }

 private:
  collections::CircularSlice<BatchPtr> ring_;
  SubscriberQueue input_;
  std::mutex take_mu_;  // serialises TakeInput
  const std::shared_ptr<std::atomic<uint64_t>> changes_;
  std::optional<async::TaskGroup> group_;  // the intake task's, when it has one
};

using RecordBufferPtr = std::shared_ptr<RecordBuffer>;

// Stored records as batches of equal Timestamp (whole Unix milliseconds),
// earliest first; records without metadata are skipped.
std::vector<BatchPtr> groupRecordsByTimestamp(std::vector<RecordPtr> records);

}  // namespace qel::datasets
