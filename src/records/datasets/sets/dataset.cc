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

// Unix nanoseconds of 0001-01-01T00:00:00Z, the origin of absolute time.
constexpr __int128 kAbsoluteOriginNs =
    static_cast<__int128>(qeltime::Time::kZeroUnixSeconds) * 1'000'000'000;

// `t` truncated to a multiple of `d` counted from the origin of absolute time.
runtime::WallTime Truncate(runtime::WallTime t, nanoseconds d) {
  const auto ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
  const __int128 since_origin = static_cast<__int128>(ns) - kAbsoluteOriginNs;
  const auto rem = static_cast<int64_t>(since_origin % d.count());
  return t - nanoseconds(rem);
}

// Rounds `d` to a whole number of `unit`, halves away from zero (d > 0).
int64_t RoundTo(nanoseconds d, nanoseconds unit) { return (d + unit / 2) / unit; }

}  // namespace

std::string fmtInterval(nanoseconds d) {
  using namespace std::chrono_literals;
  if (d <= 0ns) throw std::logic_error(text::Sprintf("fmtInterval: interval %v must be > 0", d));
  if (d < 1s) return text::Sprintf("%dms", RoundTo(d, 1ms));
  if (d < 1min) return text::Sprintf("%ds", RoundTo(d, 1s));
  if (d >= 1h) return text::Sprintf("%dh", RoundTo(d, 1h));
  return text::Sprintf("%dm", RoundTo(d, 1min));
}

namespace {

// One wall-clock ticker: armed on the clock's timer thread (AfterSignal), so
// it needs no task of its own. Each firing only offers the boundary to the
// one-slot queue and re-arms; the mutex guards a few fields and is never
// held across anything slow.
class WallTicker : public std::enable_shared_from_this<WallTicker> {
 public:
  WallTicker(const runtime::Clock& clock, nanoseconds d) : clock_(clock), d_(d) {}

  const runtime::Chan<runtime::WallTime>& Ticks() const { return ticks_; }

  void Begin() {
    std::lock_guard lock(mu_);
    const runtime::WallTime now = clock_.Now();
    next_ = Truncate(now, d_) + d_;
    ArmLocked(next_ - now);
  }

  // Stops the timer and closes the queue; a firing that raced with it finds
  // the ticker stopped. Any thread; later calls do nothing.
  void End() {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
      timer_.Stop();
    }
    ticks_.Close();
  }

 private:
  void ArmLocked(nanoseconds delay) {
    timer_ = clock_.AfterSignal(delay, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->Fire();
    });
  }

  void Fire() {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    const runtime::WallTime now = clock_.Now();
    if (now < next_) {
      // The wall clock went back while we waited: the boundary has not
      // come yet by the new time, so realign rather than tick early or
      // wait out the whole jump.
      next_ = Truncate(now, d_) + d_;
    } else {
      if (now - next_ <= d_) ticks_.TrySend(next_);  // slot taken: this tick is lost
      const runtime::WallTime candidate = next_ + d_;
      next_ = candidate < now ? Truncate(now, d_) + d_ : candidate;
    }
    ArmLocked(next_ - clock_.Now());
  }

  runtime::Clock clock_;
  const nanoseconds d_;
  runtime::Chan<runtime::WallTime> ticks_{1};
  std::mutex mu_;
  bool stopped_ = false;
  runtime::WallTime next_;
  runtime::FuncTimer timer_;
};

}  // namespace

runtime::Chan<runtime::WallTime> WallClockTicker(async::TaskGroup& group,
                                                 const runtime::Clock& clock, nanoseconds d) {
  if (d <= nanoseconds(0)) {
    throw std::logic_error(text::Sprintf("WallClockTicker: duration %v must be > 0", d));
  }
  auto ticker = std::make_shared<WallTicker>(clock, d);
  ticker->Begin();
  // The group's end stops the ticker; this registration is what keeps it
  // alive until then (runs at once when the group has ended already).
  group.Context().OnDone([ticker] { ticker->End(); });
  return ticker->Ticks();
}

// ---- BaseDataset ----

BaseDataset::BaseDataset(DatasetOptions options)
    : interval_(options.Interval),
      dataset_type_(std::move(options.Type)),
      seed_sources_(std::move(options.SeedSources)),
      skip_persist_(options.SkipPersist),
      dimension_builder_(std::move(options.Builder)),
      clock_(options.Clock) {
  if (interval_ == nanoseconds(0)) {
    key_ = dataset_type_ + "_results";
  } else if (interval_ > nanoseconds(0)) {
    key_ = text::Sprintf("%s_%s", dataset_type_, fmtInterval(interval_));
  }
}

BaseDataset::~BaseDataset() { Stop(); }

CombineFunc BaseDataset::Combiner() const { return RecordCombiner(dataset_type_); }

std::string BaseDataset::Key() const {
  if (key_.empty()) fmtInterval(interval_);  // a negative interval: throws
  return key_;
}

std::shared_ptr<const std::vector<SubscriberQueue>> BaseDataset::Outputs() const {
  std::lock_guard lock(outputs_mu_);
  return outputs_;
}

void BaseDataset::SetOutputs(std::shared_ptr<const std::vector<SubscriberQueue>> outputs) {
  std::lock_guard lock(outputs_mu_);
  outputs_.swap(outputs);
  // The old list (if this was its last holder) is released after the lock.
}

void BaseDataset::Subscribe(SubscriberQueue queue) {
  std::lock_guard lock(mu_);
  auto current = Outputs();
  auto next = std::make_shared<std::vector<SubscriberQueue>>();
  if (current) *next = *current;
  next->push_back(std::move(queue));
  SetOutputs(std::move(next));
}

void BaseDataset::Unsubscribe(const SubscriberQueue& queue) {
  std::lock_guard lock(mu_);
  auto current = Outputs();
  if (!current) return;
  auto next = std::make_shared<std::vector<SubscriberQueue>>();
  std::copy_if(current->begin(), current->end(), std::back_inserter(*next),
               [&](const SubscriberQueue& q) { return !(q == queue); });
  SetOutputs(std::move(next));
}

bool BaseDataset::IsStarted() const {
  std::lock_guard lock(mu_);
  return worker_ != nullptr;
}

async::TaskGroup* BaseDataset::InitWorkerContext(const runtime::Context& parent) {
  std::lock_guard lock(mu_);
  if (worker_) return nullptr;
  worker_ = std::make_unique<async::TaskGroup>("dataset " + key_, parent);
  return worker_.get();
}

void BaseDataset::Stop() {
  std::unique_ptr<async::TaskGroup> worker;
  {
    std::lock_guard lock(mu_);
    worker = std::move(worker_);
    SetOutputs(nullptr);
  }
  // Joined outside mu_: the flush loop takes it.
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
  std::lock_guard lock(publish_mu_);
  const RecordMetadata md = metadata(t);
  record->Finalize(&md);
  auto outputs = Outputs();
  if (!outputs || outputs->empty()) return;
  auto batch = std::make_shared<const RecordBatch>(RecordBatch{std::move(record)});
  for (const SubscriberQueue& queue : *outputs) {
    if (!queue.TrySend(batch)) {
      log::Warn("output channel full, dropping dataset records", {{"key", key_}});
    }
  }
}

void BaseDataset::StartIntervalWorker(const runtime::Context& parent) {
  async::TaskGroup* group = InitWorkerContext(parent);
  if (group == nullptr) return;
  auto ticks = WallClockTicker(*group, clock_, interval_);
  runtime::Context ctx = group->Context();
  group->Run("flush loop", [this, ticks, ctx]() -> Status {
    for (;;) {
      auto tick = ticks.Receive(ctx);
      if (!tick || !*tick) return Ok();  // stopped, or the ticker closed its queue
      Flush(qeltime::New(**tick));
    }
  });
}

DimensionsPtr BaseDataset::CurrentDimensions() const {
  if (dimension_builder_) return dimension_builder_->Snapshot();
  return std::make_shared<const Dimensions>();
}

}  // namespace qel::datasets
