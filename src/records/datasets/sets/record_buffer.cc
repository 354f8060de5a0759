/*
 * Keeps recent batches in a ring and answers queries by filtering a snapshot of it into a flat
 * list. Live batches, from the intake task or from TakeInput, pass through Add, which also
 * advances the shared change counter. A separate helper turns loose stored records into batches.
 */
#include "records/datasets/sets/record_buffer.h"

#include "foundation/log/log.h"

#include <algorithm>

namespace qel::datasets {

RecordBuffer::RecordBuffer(const runtime::Context& ctx, std::size_t capacity,
                           std::span<const BatchPtr> initial,
                           std::shared_ptr<std::atomic<uint64_t>> changes)
    : ring_(capacity), input_(kInputQueueSize), changes_(std::move(changes)) {
  // Initial batches bypass Add, so they do not advance the counter; they go in before the intake
  // starts and therefore stay older than any live batch.
  ring_.AddMany(initial);
  group_.emplace("record buffer", ctx);
  group_->Run("record buffer intake", [this]() -> Status {
    const auto& done = group_->Context();
    for (;;) {
      auto batch = input_.Receive(done);
      if (!batch || !batch->has_value()) return Ok();  // stopped, or closed
      Add(std::move(**batch));
    }
  });
}

RecordBuffer::RecordBuffer(std::size_t capacity, std::span<const BatchPtr> initial,
                           std::shared_ptr<std::atomic<uint64_t>> changes)
    : ring_(capacity), input_(kInputQueueSize), changes_(std::move(changes)) {
  ring_.AddMany(initial);
}

// Returns at once without an intake task; otherwise blocks until that task has ended, however long
// it takes.
RecordBuffer::~RecordBuffer() {
  if (!group_) return;
  if (auto report = group_->Stop(); !report.Ok()) {
    log::Warn("record buffer intake did not stop in time");
    // The intake task adds to this buffer's ring.
    while (!group_->Wait(std::chrono::seconds(1))) {
    }
  }
}

void RecordBuffer::Add(BatchPtr batch) {
  if (!batch) return;
  ring_.Add(std::move(batch));
  // Counting comes after the insert: in the reverse order a reader could note the new count, read
  // the old ring and miss the batch.
  if (changes_) changes_->fetch_add(1, std::memory_order_acq_rel);
}

void RecordBuffer::TakeInput() {
  // Held across both receive and add; otherwise one thread could take batch 1 and another add
  // batch 2 before it.
  std::lock_guard lock(take_mu_);
  while (auto batch = input_.TryReceive()) Add(std::move(*batch));
}

namespace {

template <class Keep>
std::vector<RecordPtr> Walk(const std::vector<BatchPtr>& batches, Keep keep) {
  std::vector<RecordPtr> out;
  for (const auto& batch : batches) {
    for (const auto& r : *batch) {
      if (r && keep(*r)) out.push_back(r);
    }
  }
  return out;
}

}  // namespace

std::vector<RecordPtr> RecordBuffer::All() const {
  return Walk(ring_.Values(), [](const Record&) { return true; });
}

std::vector<RecordPtr> RecordBuffer::Since(qeltime::Time t) const {
  return Walk(ring_.Values(), [&](const Record& r) { return !r.Metadata().Timestamp.Before(t); });
}

std::vector<RecordPtr> RecordBuffer::CreatedAfter(qeltime::Time t) const {
  return Walk(ring_.Values(), [&](const Record& r) { return r.Metadata().CreationTS.After(t); });
}

std::vector<RecordPtr> RecordBuffer::LastBuckets(std::size_t n) const {
  auto batches = ring_.Values();
  // With 5 batches and n = 2 the first 3 are erased; n = 0 leaves none. The test keeps the
  // iterator from moving before begin when n exceeds the size.
  if (n < batches.size()) batches.erase(batches.begin(), batches.end() - static_cast<std::ptrdiff_t>(n));
  return Walk(batches, [](const Record&) { return true; });
}

std::vector<BatchPtr> groupRecordsByTimestamp(std::vector<RecordPtr> records) {
  // Nulls go first because the sort and the grouping dereference every entry.
  std::erase(records, nullptr);
  std::vector<BatchPtr> out;
  if (records.empty()) return out;
  std::stable_sort(records.begin(), records.end(), [](const RecordPtr& a, const RecordPtr& b) {
    return a->Metadata().Timestamp < b->Metadata().Timestamp;
  });
  auto current = std::make_shared<RecordBatch>();
  int64_t current_ms = records.front()->Metadata().Timestamp.UnixMilli();
  for (auto& r : records) {
    int64_t ms = r->Metadata().Timestamp.UnixMilli();
    // Times of 1000.2, 1000.9 and 1001.0 ms count as 1000, 1000 and 1001, giving batches of two
    // and one.
    if (ms != current_ms && !current->empty()) {
      out.push_back(std::move(current));
      current = std::make_shared<RecordBatch>();
    }
    current_ms = ms;
    current->push_back(std::move(r));
  }
  // The last group has no successor to close it; it holds at least one record, since empty input
  // returned earlier.
  out.push_back(std::move(current));
  return out;
}

}  // namespace qel::datasets
