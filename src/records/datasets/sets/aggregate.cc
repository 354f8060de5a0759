#include "records/datasets/sets/aggregate.h"

#include <algorithm>
#include <cstdlib>

#include "foundation/log/log.h"
#include "foundation/runtime/select.h"
#include "foundation/text/format.h"

namespace qel::datasets {

using namespace std::chrono_literals;

namespace {

DatasetOptions AggregateOptions(const Dataset& source, std::chrono::nanoseconds interval,
                                runtime::Clock clock) {
  DatasetOptions o;
  o.Type = source.Type();
  o.Interval = interval;
  o.SkipPersist = source.SkipPersist();
  o.Clock = std::move(clock);
  return o;
}

// A programming error that the store's table never triggers: the process
// ends rather than run with a dataset that can never merge.
CombineFunc RequireCombiner(const Dataset& source) {
  CombineFunc c = source.Combiner();
  if (c == nullptr) {
    log::Error(text::Sprintf("cannot construct dataset aggregate with nil combiner: %s",
                             source.Type()));
    std::abort();
  }
  return c;
}

// The start of the interval that holds `t`, on the UTC clock.
qeltime::Time Truncate(qeltime::Time t, std::chrono::nanoseconds d) {
  auto sys = t.ToSys().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(sys);
  auto rem = ns % d;
  if (rem < 0ns) rem += d;
  return qeltime::New(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(ns - rem)));
}

}  // namespace

Aggregate::Aggregate(std::shared_ptr<Dataset> source, std::chrono::nanoseconds interval,
                     runtime::Clock clock)
    : BaseDataset(AggregateOptions(*source, interval, std::move(clock))),
      source_(std::move(source)),
      combiner_(RequireCombiner(*source_)) {}

Aggregate::~Aggregate() { Stop(); }

std::chrono::nanoseconds Aggregate::FlushDelay() const {
  std::chrono::nanoseconds d = std::min<std::chrono::nanoseconds>(source_->Interval(), 5s);
  if (auto* inner = dynamic_cast<const FlushDelayer*>(source_.get())) d += inner->FlushDelay();
  return d;
}

qeltime::Time Aggregate::BucketStart(const Record& r) const {
  return Truncate(r.Metadata().Timestamp, Interval());
}

void Aggregate::AddLocked(const RecordBatch& batch) {
  for (const auto& r : batch) {
    if (!r) continue;
    buckets_[BucketStart(*r)][r->DimensionsKey()].push_back(r);
  }
}

std::size_t Aggregate::BucketCount() const {
  std::lock_guard lock(mu());
  return buckets_.size();
}

std::size_t Aggregate::PendingBatches() const {
  std::lock_guard lock(mu());
  return intake_ ? intake_->queue.Len() : 0;
}

void Aggregate::Intake::Drain() {
  std::lock_guard lock(mu);
  if (owner == nullptr || !live) return;
  // Under mu: drains of one queue never interleave, so batches keep the
  // order the source published them in.
  while (auto batch = queue.TryReceive()) {
    if (!*batch) continue;
    std::lock_guard buckets(owner->mu());
    owner->AddLocked(**batch);
  }
}

void Aggregate::Intake::GoLive() {
  {
    std::lock_guard lock(mu);
    live = true;
  }
  Drain();
}

void Aggregate::Intake::Detach() {
  std::lock_guard lock(mu);
  owner = nullptr;
}

std::vector<RecordPtr> Aggregate::MergeBucket(qeltime::Time start, Bucket& bucket) const {
  std::vector<RecordPtr> out;
  RecordMetadata meta = metadata(start);
  for (auto& [key, series] : bucket) {
    if (series.empty()) continue;
    MutableRecordPtr merged = combiner_(series);
    if (!merged) continue;
    merged->Finalize(&meta);
    out.push_back(std::move(merged));
  }
  return out;
}

void Aggregate::AttachToSource() {
  auto intake = std::make_shared<Intake>(this);
  {
    std::lock_guard lock(mu());
    if (intake_) return;
    intake_ = intake;
  }
  source_->Subscribe(intake->queue, [intake] { intake->Drain(); });
}

void Aggregate::Start(const runtime::Context& ctx) {
  async::TaskGroup* group = InitWorkerContext(ctx);
  if (group == nullptr) return;
  AttachToSource();
  auto gate = std::make_shared<FlushGate>();
  std::shared_ptr<Intake> intake;
  {
    std::lock_guard lock(mu());
    intake = intake_;
    gate_ = gate;
    // A bucket older than the one before the current is from an earlier
    // run of this process or was handed over by it: stale. The one before
    // the current may still get its source's last records and is handed
    // over at the first flush.
    const qeltime::Time previous = Truncate(Now(), Interval()).Add(-Interval());
    if (!handed_over_through_ || handed_over_through_->Before(previous.Add(-Interval()))) {
      handed_over_through_ = previous.Add(-Interval());
    }
  }
  // What the source published before the start waits in the intake.
  intake->GoLive();
  runtime::Context done = group->Context();
  auto ticks = WallClockCalls::Start(done, clock(), Interval(),
                                     [this, intake, done](runtime::WallTime tick) {
                                       OnTick(tick, intake, done);
                                     });
  {
    std::lock_guard lock(mu());
    if (gate_ == gate && !ticks_) {
      ticks_ = std::move(ticks);
      return;
    }
  }
  ticks->Stop();  // a Stop came in between: no tick may follow it
}

void Aggregate::OnTick(runtime::WallTime tick, const std::shared_ptr<Intake>& intake,
                       const runtime::Context& done) {
  // Batches the source published before the tick are bucketed before the
  // flush is armed: with no flush delay a record stamped just inside the
  // ending bucket would otherwise open a stale bucket after its own was
  // flushed, and be dropped.
  intake->Drain();
  std::shared_ptr<FlushGate> gate;
  {
    std::lock_guard lock(mu());
    gate = gate_;
  }
  if (!gate) return;
  if (pending_flush_) pending_flush_->Stop();
  const qeltime::Time t = qeltime::New(tick);
  pending_flush_ = clock().AfterFunc(FlushDelay(), [this, t, gate, done] {
    std::lock_guard lock(gate->mu);
    if (gate->open && !done.IsDone()) FlushTick(t);
  });
}

void Aggregate::FlushTick(qeltime::Time t) {
  const qeltime::Time start = t.Add(-Interval());
  auto outputs = Outputs();
  std::vector<std::pair<qeltime::Time, Bucket>> ended;
  {
    std::lock_guard lock(mu());
    // A tick before what was handed over: the wall clock was stepped back.
    // Its buckets are new ones, not records that came after their flush.
    if (handed_over_through_ && start.Before(*handed_over_through_)) handed_over_through_ = start.Add(-Interval());
    int64_t stale = 0;
    for (auto it = buckets_.begin(); it != buckets_.end() && !start.Before(it->first);) {
      auto node = buckets_.extract(it++);
      if (handed_over_through_ && !handed_over_through_->Before(node.key())) {
        ++stale;  // handed over already: never merged twice
      } else {
        ended.emplace_back(node.key(), std::move(node.mapped()));
      }
    }
    if (!handed_over_through_ || handed_over_through_->Before(start)) handed_over_through_ = start;
    // Buckets after the filling one (a clock stepped back) stay too.
    if (stale > 0) log::Warn("dropping stale aggregate buckets", {{"key", Key()}, {"count", stale}});
  }
  for (auto& [bucket_start, bucket] : ended) HandOver(bucket_start, bucket, outputs);
}

void Aggregate::HandOver(qeltime::Time start, Bucket& bucket,
                         const std::shared_ptr<const std::vector<Subscriber>>& outputs) {
  auto merged = MergeBucket(start, bucket);
  if (merged.empty()) return;
  auto batch = std::make_shared<const RecordBatch>(std::move(merged));
  if (!outputs) return;
  for (const Subscriber& subscriber : *outputs) {
    if (!subscriber.Offer(batch)) {
      log::Warn("output channel full, dropping aggregated records",
                {{"key", Key()}, {"count", static_cast<int64_t>(batch->size())}});
    }
  }
}

Expected<std::vector<RecordPtr>> Aggregate::CatchUp(std::span<const RecordPtr> records) {
  if (IsStarted()) {
    return Unexpected(Error(text::Sprintf("CatchUp called on running aggregate %q", Key())));
  }
  std::vector<std::pair<qeltime::Time, Bucket>> complete;
  {
    std::lock_guard lock(mu());
    // What a stopped run held came from the source too, and is among
    // `records` when it was stored.
    buckets_.clear();
    AddLocked(RecordBatch(records.begin(), records.end()));
    const qeltime::Time cut = Truncate(Now(), Interval());
    while (!buckets_.empty() && buckets_.begin()->first.Before(cut)) {
      auto node = buckets_.extract(buckets_.begin());
      complete.emplace_back(node.key(), std::move(node.mapped()));
    }
    if (!complete.empty()) handed_over_through_ = complete.back().first;
  }
  std::vector<RecordPtr> out;
  for (auto& [start, bucket] : complete) {
    auto merged = MergeBucket(start, bucket);
    out.insert(out.end(), merged.begin(), merged.end());
  }
  return out;
}

void Aggregate::Stop() {
  std::shared_ptr<Intake> intake;
  std::shared_ptr<FlushGate> gate;
  std::shared_ptr<WallClockCalls> ticks;
  {
    std::lock_guard lock(mu());
    intake.swap(intake_);
    gate.swap(gate_);
    ticks.swap(ticks_);
  }
  // Outside mu(): a tick under way takes it.
  if (ticks) ticks->Stop();
  if (pending_flush_) {
    pending_flush_->Stop();
    pending_flush_.reset();
  }
  if (gate) {
    std::lock_guard lock(gate->mu);
    gate->open = false;
  }
  if (intake) {
    source_->Unsubscribe(intake->queue);
    intake->Detach();
  }
  BaseDataset::Stop();
}

std::shared_ptr<Aggregate> NewDatasetAggregate(std::shared_ptr<Dataset> source,
                                               std::chrono::nanoseconds interval,
                                               runtime::Clock clock) {
  return std::make_shared<Aggregate>(std::move(source), interval, std::move(clock));
}

std::vector<std::shared_ptr<Aggregate>> BuildAggregateDatasets(
    std::shared_ptr<Dataset> source, std::span<const std::chrono::nanoseconds> intervals,
    runtime::Clock clock) {
  std::vector<std::shared_ptr<Aggregate>> out;
  std::shared_ptr<Dataset> prev = std::move(source);
  for (auto d : intervals) {
    auto agg = NewDatasetAggregate(prev, d, clock);
    prev = agg;
    out.push_back(std::move(agg));
  }
  return out;
}

}  // namespace qel::datasets
