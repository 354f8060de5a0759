// Publishing cost on the notification bus with 10 subscribers.
//
//  - Draining: every subscriber has a reader thread emptying its queue, so
//    each publish inserts into all 10 queues (and competes with the readers).
//  - Buffered: the queues have room and nobody waits on them: the plain
//    insertion cost.
//  - Full: nobody reads, so every queue is full and each publish takes the
//    overflow path for all 10 subscribers.
//  - Filtered: every filter rejects, the floor cost of offering a value.
// Reported time is per Publish call.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "foundation/broadcast/bus.h"
#include "foundation/events/event.h"
#include "foundation/runtime/context.h"

namespace qel::broadcast {
namespace {

constexpr int kSubscribers = 10;

events::Event SampleEvent() {
  events::Event e;
  e.Key = "responsiveness.refresh";
  e.Data = Value(Value::Object{{"rtt_us", 12345}, {"target", "example"}});
  e.ID = events::NewEventID();
  return e;
}

void BM_PublishDraining(benchmark::State& state) {
  Broadcaster<events::Event> bus(kBusBufferSize, nullptr);
  std::vector<std::thread> readers;
  for (int i = 0; i < kSubscribers; ++i) {
    auto q = bus.Subscribe(runtime::Background());
    readers.emplace_back([q]() mutable {
      while (q.Receive()) {
      }
    });
  }
  const events::Event e = SampleEvent();
  for (auto _ : state) bus.Publish(e);
  bus.Close();
  for (auto& t : readers) t.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PublishDraining)->UseRealTime();

// Inserting without waking anyone: the queues are emptied by the
// benchmark thread itself every 64 publishes (that reading is included).
void BM_PublishBuffered(benchmark::State& state) {
  Broadcaster<events::Event> bus(kBusBufferSize, nullptr);
  std::vector<runtime::Chan<events::Event>> queues;
  for (int i = 0; i < kSubscribers; ++i) queues.push_back(bus.Subscribe(runtime::Background()));
  const events::Event e = SampleEvent();
  int64_t n = 0;
  for (auto _ : state) {
    bus.Publish(e);
    if (++n % 64 == 0) {
      for (auto& q : queues) {
        while (q.TryReceive()) {
        }
      }
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PublishBuffered);

void BM_PublishFull(benchmark::State& state) {
  std::atomic<int64_t> dropped{0};
  Broadcaster<events::Event> bus(kBusBufferSize, [&](const events::Event&) {
    dropped.fetch_add(1, std::memory_order_relaxed);
  });
  std::vector<runtime::Chan<events::Event>> queues;
  for (int i = 0; i < kSubscribers; ++i) queues.push_back(bus.Subscribe(runtime::Background()));
  const events::Event e = SampleEvent();
  for (int i = 0; i < static_cast<int>(kBusBufferSize); ++i) bus.Publish(e);
  for (auto _ : state) bus.Publish(e);
  state.counters["dropped"] = static_cast<double>(dropped.load());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PublishFull);

void BM_PublishFiltered(benchmark::State& state) {
  Broadcaster<events::Event> bus(kBusBufferSize, nullptr);
  std::vector<runtime::Chan<events::Event>> queues;
  for (int i = 0; i < kSubscribers; ++i) {
    queues.push_back(bus.SubscribeWithFilter(runtime::Background(), [](const events::Event& e) {
      return e.Key.starts_with("network.");
    }));
  }
  const events::Event e = SampleEvent();
  for (auto _ : state) bus.Publish(e);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PublishFiltered);

}  // namespace
}  // namespace qel::broadcast

BENCHMARK_MAIN();
