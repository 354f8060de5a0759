// The cost of one info record with four attributes (a text, an integer, a
// duration and a flag) through the process logger: to a sink whose level
// drops it, and formatted as JSON or text into a writer that discards it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string_view>

#include "foundation/log/handlers.h"
#include "foundation/log/log.h"

namespace qel::bench {
namespace {

using namespace std::chrono_literals;

class NullWriter final : public log::Writer {
 public:
  Expected<size_t> Write(std::string_view data) override {
    benchmark::DoNotOptimize(data.data());
    return data.size();
  }
};

void LogOne() {
  log::Info("request done", {{"method", "GET"},
                             {"status", 200},
                             {"elapsed", std::chrono::nanoseconds(1500us)},
                             {"cached", true}});
}

void BM_InfoToDisabledSink(benchmark::State& state) {
  log::ScopedHandler scoped(std::make_shared<log::JsonHandler>(
      std::make_shared<NullWriter>(), log::HandlerOptions{log::Level::kError, false}));
  for (auto _ : state) LogOne();
}
BENCHMARK(BM_InfoToDisabledSink);

void BM_InfoToJsonSink(benchmark::State& state) {
  log::ScopedHandler scoped(std::make_shared<log::JsonHandler>(
      std::make_shared<NullWriter>(), log::HandlerOptions{log::Level::kInfo, false}));
  for (auto _ : state) LogOne();
}
BENCHMARK(BM_InfoToJsonSink);

void BM_InfoToTextSink(benchmark::State& state) {
  log::ScopedHandler scoped(std::make_shared<log::TextHandler>(
      std::make_shared<NullWriter>(), log::HandlerOptions{log::Level::kInfo, false}));
  for (auto _ : state) LogOne();
}
BENCHMARK(BM_InfoToTextSink);

// The sensor's usual fan-out: console text, remote JSON (above the record's
// level) and the ring's JSON.
void BM_InfoToThreeSinkFanout(benchmark::State& state) {
  auto null = std::make_shared<NullWriter>();
  log::ScopedHandler scoped(
      std::make_shared<log::FanoutHandler>(std::vector<std::shared_ptr<log::Handler>>{
          std::make_shared<log::TextHandler>(null, log::HandlerOptions{log::Level::kInfo, false}),
          std::make_shared<log::JsonHandler>(null, log::HandlerOptions{log::Level::kError, true}),
          std::make_shared<log::JsonHandler>(null, log::HandlerOptions{log::Level::kInfo, false}),
      }));
  for (auto _ : state) LogOne();
}
BENCHMARK(BM_InfoToThreeSinkFanout);

}  // namespace
}  // namespace qel::bench
