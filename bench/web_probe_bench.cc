// How closely the web probe's time to first byte follows a server's delay:
// a loopback server answers after a fixed delay; the counters report the
// measured TTFB past the delay (the exchange's own cost) for a zero and a
// 40 ms delay. The goal: the 40 ms excess within 2 ms of the zero-delay
// excess (run on an idle machine, Release build).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "collectors/bandwidth/web_probe.h"
#include "net/http/server.h"
#include "support/recording_store.h"
#include "support/scripted_hardware.h"

namespace {

using namespace std::chrono_literals;
using namespace qel;

void BM_WebProbeTTFB(benchmark::State& state) {
  const int delay_ms = static_cast<int>(state.range(0));
  http::ServerOptions options;
  auto server = http::Server::Start(options, [delay_ms](http::ServerRequest&, http::ResponseWriter& w) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    (void)w.Write("hello");
  });
  if (!server) {
    state.SkipWithError("server did not start");
    return;
  }
  qelstore::testing::RecordingStore store;
  collectors::bandwidth::WebProbeDeps deps;
  deps.store = &store;
  deps.hal = hardware::testing::NewScriptedHardware().hardware;
  collectors::bandwidth::WebProbe probe(std::move(deps));
  config::WebConfig web;
  web.Timeout = 5s;
  // An address literal: no lookup, so only the exchange is timed.
  const std::string url = "http://127.0.0.1:" + std::to_string((*server)->Port()) + "/";
  double least_excess_us = 1e18;
  for (auto _ : state) {
    auto m = probe.ProbeURL(runtime::Background(), url, "", true, web);
    if (!m) {
      state.SkipWithError(m.error().Message().c_str());
      break;
    }
    least_excess_us = std::min(least_excess_us, static_cast<double>(m->TTFB) - delay_ms * 1000.0);
  }
  state.counters["least_excess_us"] = least_excess_us;
  (void)(*server)->Stop(5s);
}
BENCHMARK(BM_WebProbeTTFB)->Arg(0)->Arg(40)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
