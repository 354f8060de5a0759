/*
 * Holds what datasets share: their key, their subscribers, the stamping and delivery of records,
 * and the start and stop of interval work. A record passed to Publish is finalized, wrapped in a
 * batch and offered to the subscribers without waiting for room in their queues. The subscriber
 * list is replaced, not edited, so Publish can walk the one it took while others subscribe. mu_
 * guards the start and stop state and puts list changes in order; outputs_mu_ covers just the
 * access to the list pointer and may be taken while mu_ or publish_mu_ is held.
 */
#include "records/datasets/sets/dataset.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "foundation/log/log.h"
#include "foundation/runtime/select.h"
#include "foundation/text/format.h"

namespace qel::datasets {
namespace {

using std::chrono::nanoseconds;

// Rounds `d` to a whole number of `unit`, halves away from zero (d > 0).
int64_t RoundTo(nanoseconds d, nanoseconds unit) { return (d + unit / 2) / unit; }

}  // namespace

// The unit is chosen before rounding, so 59.7 s becomes "60s" and not "1m", while 90 s is (90 +
// 30) / 60 = 2 and becomes "2m".
std::string fmtInterval(nanoseconds d) {
  using namespace std::chrono_literals;
  if (d <= 0ns) throw std::logic_error(text::Sprintf("fmtInterval: interval %v must be > 0", d));
  if (d < 1s) return text::Sprintf("%dms", RoundTo(d, 1ms));
  if (d < 1min) return text::Sprintf("%ds", RoundTo(d, 1s));
  if (d >= 1h) return text::Sprintf("%dh", RoundTo(d, 1h));
  return text::Sprintf("%dm", RoundTo(d, 1min));
}

// ---- BaseDataset ----

BaseDataset::BaseDataset(DatasetOptions options)
    : interval_(options.Interval),
      dataset_type_(std::move(options.Type)),
      seed_sources_(std::move(options.SeedSources)),
      skip_persist_(options.SkipPersist),
      dimension_builder_(std::move(options.Builder)),
      clock_(options.Clock) {
  // An interval of one minute gives the type followed by "_1m". A negative one leaves key_ empty,
  // so construction succeeds and the error appears when Key is called.
  if (interval_ == nanoseconds(0)) {
    key_ = dataset_type_ + "_results";
  } else if (interval_ > nanoseconds(0)) {
    key_ = text::Sprintf("%s_%s", dataset_type_, fmtInterval(interval_));
  }
}

// In a base destructor this runs BaseDataset::Stop even if a subclass overrides it, and the
// subclass members are already gone. A subclass whose callbacks use its own members must therefore
// stop in its own destructor, as Aggregate does.
BaseDataset::~BaseDataset() { Stop(); }

CombineFunc BaseDataset::Combiner() const { return RecordCombiner(dataset_type_); }

std::string BaseDataset::Key() const {
  if (key_.empty()) fmtInterval(interval_);  // a negative interval: throws
  return key_;
}

// The notification runs on the offering thread, after the batch is in the queue, so the receiver
// can take it at once. A refused batch notifies nobody.
bool Subscriber::Offer(const BatchPtr& batch) const {
  if (!queue.TrySend(batch)) return false;
  if (notify) notify();
  return true;
}

std::shared_ptr<const std::vector<Subscriber>> BaseDataset::Outputs() const {
  std::lock_guard lock(outputs_mu_);
  return outputs_;
}

void BaseDataset::SetOutputs(std::shared_ptr<const std::vector<Subscriber>> outputs) {
  std::lock_guard lock(outputs_mu_);
  outputs_.swap(outputs);
  // The old list (if this was its last holder) is released after the lock.
}

void BaseDataset::Subscribe(SubscriberQueue queue) { Subscribe(std::move(queue), nullptr); }

// mu_ is held from reading the list to replacing it; otherwise two simultaneous calls could copy
// the same list and one subscriber would be lost.
void BaseDataset::Subscribe(SubscriberQueue queue, SubscriberNotify notify) {
  std::lock_guard lock(mu_);
  auto current = Outputs();
  auto next = std::make_shared<std::vector<Subscriber>>();
  if (current) *next = *current;
  next->push_back(Subscriber{std::move(queue), std::move(notify)});
  SetOutputs(std::move(next));
}

// A Publish that took the old list earlier may still offer to this queue after the call returns.
void BaseDataset::Unsubscribe(const SubscriberQueue& queue) {
  std::lock_guard lock(mu_);
  auto current = Outputs();
  if (!current) return;
  auto next = std::make_shared<std::vector<Subscriber>>();
  std::copy_if(current->begin(), current->end(), std::back_inserter(*next),
               [&](const Subscriber& s) { return !(s.queue == queue); });
  SetOutputs(std::move(next));
}

bool BaseDataset::IsStarted() const {
  std::lock_guard lock(mu_);
  return worker_ != nullptr;
}

// Null tells the caller that the dataset is already started and that it should do nothing.
// Otherwise the group stays owned by worker_ until Stop takes it.
async::TaskGroup* BaseDataset::InitWorkerContext(const runtime::Context& parent) {
  std::lock_guard lock(mu_);
  if (worker_) return nullptr;
  worker_ = std::make_unique<async::TaskGroup>("dataset " + key_, parent);
  return worker_.get();
}

void BaseDataset::Stop() {
  std::unique_ptr<async::TaskGroup> worker;
  std::shared_ptr<WallClockCalls> flushes;
  {
    std::lock_guard lock(mu_);
    // Moving both out under the lock makes a repeated Stop find nothing to do. Clearing the list
    // also means that subscribers have to subscribe again before a restart.
    worker = std::move(worker_);
    flushes = std::move(flushes_);
    SetOutputs(nullptr);
  }
  // Waited for outside mu_: a flush takes it.
  if (flushes) flushes->Stop();
  if (worker) {
    auto report = worker->Stop();
    if (!report.Ok()) {
      log::Warn("dataset workers did not stop in time",
                {{"key", key_}, {"tasks", static_cast<int64_t>(report.unfinished.size())}});
      // The workers use this dataset: it must not go before they end.
      while (!worker->Wait(std::chrono::seconds(1))) {
      }
    }
  }
}

RecordMetadata BaseDataset::metadata(qeltime::Time t) const {
  RecordMetadata md;
  md.Timestamp = t;
  md.IntervalMs = std::chrono::duration_cast<std::chrono::milliseconds>(interval_).count();
  md.Dataset = dataset_type_;
  md.CreationTS = qeltime::New(clock_.Now());
  md.DatasetKey = key_;
  return md;
}

void BaseDataset::Publish(qeltime::Time t, MutableRecordPtr record) {
  if (!record) return;
  // Held through the offers, so concurrent calls deliver their batches to every queue in the same
  // order. Notifications run under it too, and a slow one delays the next Publish.
  std::lock_guard lock(publish_mu_);
  const RecordMetadata md = metadata(t);
  record->Finalize(&md);
  auto outputs = Outputs();
  if (!outputs || outputs->empty()) return;
  auto batch = std::make_shared<const RecordBatch>(RecordBatch{std::move(record)});
  for (const Subscriber& subscriber : *outputs) {
    if (!subscriber.Offer(batch)) {
      log::Warn("output channel full, dropping dataset records", {{"key", key_}});
    }
  }
}

void BaseDataset::StartIntervalWorker(const runtime::Context& parent) {
  async::TaskGroup* group = InitWorkerContext(parent);
  if (group == nullptr) return;
  auto flushes = WallClockCalls::Start(group->Context(), clock_, interval_,
                                       [this](runtime::WallTime tick) { Flush(qeltime::New(tick)); });
  {
    std::lock_guard lock(mu_);
    // The group is compared, not just tested for null, because after a Stop another start may have
    // installed a different one.
    if (worker_.get() == group && !flushes_) {
      flushes_ = std::move(flushes);
      return;
    }
  }
  flushes->Stop();  // a Stop came in between: no flush may follow it
}

// Without a builder the result is an empty set, not null.
DimensionsPtr BaseDataset::CurrentDimensions() const {
  if (dimension_builder_) return dimension_builder_->Snapshot();
  return std::make_shared<const Dimensions>();
}

}  // namespace qel::datasets
