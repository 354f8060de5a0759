// The pinger model's per-call costs: URL parsing (once per configured
// target), statistics over a window of samples, and ranking candidates.
#include <benchmark/benchmark.h>

#include <random>

#include "probes/anyping/pinger.h"
#include "probes/anyping/pings.h"
#include "probes/anyping/selection/selection.h"

namespace {

using namespace std::chrono_literals;

// The benchmarks with random input fill it from a fixed seed before the timed loop, so runs
// compare on the same data, and DoNotOptimize keeps the compiler from dropping unused results.
void BM_ParseURL(benchmark::State& state) {
  for (auto _ : state) {
    // One URL with a bracketed IPv6 host, port, path, query and fragment, so a single parse meets
    // all of these.
    auto p = qel::anyping::ParseURL("https://[2001:db8::1]:443/x?y=1#skipverify=1");
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_ParseURL);

void BM_PingsStats(benchmark::State& state) {
  qel::anyping::Pings pings;
  std::mt19937 rng(1);
  // Samples run from 0 to 49999 microseconds, just under 50 ms.
  for (int i = 0; i < state.range(0); ++i) pings.Add(std::chrono::microseconds(rng() % 50000));
  for (auto _ : state) {
    benchmark::DoNotOptimize(pings.Avg());
    // Avg and Jitter share one iteration, so the reported time is their sum.
    benchmark::DoNotOptimize(pings.Jitter());
  }
}
BENCHMARK(BM_PingsStats)->Arg(60)->Arg(3600);

class NamedPinger final : public qel::anyping::Pinger {
 public:
  explicit NamedPinger(std::string protocol) : protocol_(std::move(protocol)) {}
  std::string Address() const override { return "x"; }
  int IPVersion() const override { return 0; }
  const qel::anyping::PingerOptions& Options() const override { return options_; }
  qel::Expected<std::chrono::nanoseconds> Ping(const qel::runtime::Context&,
                                               std::chrono::nanoseconds) override {
    return 0ns;
  }
  qel::Status PingN(const qel::runtime::Context&, const qel::anyping::Stopper&, int,
                    qel::anyping::OnPingRecvType, qel::anyping::OnPingLostType) override {
    return qel::Ok();
  }
  qel::Status PingOngoing(const qel::runtime::Context&, const qel::anyping::Stopper&,
                          qel::anyping::OnPingRecvType, qel::anyping::OnPingLostType) override {
    return qel::Ok();
  }
  qel::anyping::PingProtocol Protocol() const override { return protocol_; }
  qel::Status ResolveHostname(std::chrono::nanoseconds) override { return qel::Ok(); }

 private:
  std::string protocol_;
  qel::anyping::PingerOptions options_;
};

void BM_SortCandidates(benchmark::State& state) {
  const std::string protocols[] = {"h3", "icmp", "dns", "https"};
  std::mt19937 rng(3);
  std::vector<std::shared_ptr<qel::anyping::SelectionResult>> base;
  for (int i = 0; i < state.range(0); ++i) {
    auto r = std::make_shared<qel::anyping::SelectionResult>();
    r->pinger = std::make_shared<NamedPinger>(protocols[rng() % 4]);
    // The 1 + keeps every RTT in 1 to 300 ms, never zero.
    r->AvgRTT = std::chrono::milliseconds(1 + rng() % 300);
    base.push_back(r);
  }
  for (auto _ : state) {
    // Copying restores the unsorted order for each iteration. Only the shared pointers are copied,
    // not the results, but that cost is inside the timing.
    auto results = base;
    qel::anyping::SortCandidates(results);
    benchmark::DoNotOptimize(results);
  }
}
BENCHMARK(BM_SortCandidates)->Arg(8)->Arg(64);

}  // namespace

BENCHMARK_MAIN();
