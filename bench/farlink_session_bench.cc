// Farlink session set-up time: a caller of ours offers, the target's Server
// answers and both connect, in a network namespace of the bench's own (two
// documentation addresses on one link: the network policy refuses loopback
// candidates). Each iteration is one whole session, from the caller's first
// call to both ends "connected"; the median of 20 is reported, and the
// sessions are closed outside the timing. Runs as root (the namespace).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "../tests/cloud/farlink_session_testing.h"

namespace {

using namespace qel;
using namespace qel::farlink;

void BM_FarlinkSessionSetup(benchmark::State& state) {
  SessionNetns ns;
  if (!ns.ok()) {
    state.SkipWithError("no network namespace (run as root)");
    return;
  }
  ServerOptions options;
  options.gather_addresses = {kTargetAddress};
  Server server([](const IncomingChannel&, std::shared_ptr<DataChannel>) {}, options);
  std::vector<double> ms;
  int n = 0;
  for (auto _ : state) {
    auto caller = std::make_unique<Caller>();
    const auto start = std::chrono::steady_clock::now();
    auto answer = caller->Open(server, "s" + std::to_string(n++));
    if (!answer || !caller->WaitConnected()) {
      state.SkipWithError("session did not connect");
      return;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    state.PauseTiming();
    runtime::Context settled = server.SessionSettled(caller->id);
    caller->Leave();
    settled.WaitFor(std::chrono::seconds(20));
    caller.reset();
    state.ResumeTiming();
  }
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms.empty() ? 0 : ms[ms.size() / 2];
  state.counters["max_ms"] = ms.empty() ? 0 : ms.back();
}
BENCHMARK(BM_FarlinkSessionSetup)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
