// Push queue write throughput for per-second responsiveness records with a
// full dimension snapshot: each write encodes the record and compresses it
// into the current gzip member. Reports records/s (items_per_second) and the
// compressed bytes per record. Goal: at least 200k records/s per core.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "records/datasets/push/report_queue.h"
#include "records/datasets/kinds/responsiveness_record.h"
#include "support/datasets/sample_record.h"

namespace qel::datasets {
namespace {

// A day's worth of varied records cycles through this many.
constexpr size_t kDistinct = 4096;

std::vector<std::shared_ptr<ResponsivenessRecord>> Records() {
  std::mt19937 rng(7);
  auto dims = testing::FullDimensions();
  std::vector<std::shared_ptr<ResponsivenessRecord>> out;
  for (size_t i = 0; i < kDistinct; ++i) {
    auto r = std::make_shared<ResponsivenessRecord>();
    r->Dims = dims;
    r->Meta.Timestamp = qeltime::Time::FromUnixMilli(1704067201000 + static_cast<int64_t>(i) * 1000);
    r->Meta.IntervalMs = 1000;
    r->Meta.Dataset = "responsiveness";
    r->Pingers = "icmp:1.1.1.1,dns:8.8.8.8,https:edge.example.net";
    r->LagAvgUs = 1000 + rng() % 2000;
    r->LagCount = rng() % 5;
    r->LatencyAvgUs = 9000 + rng() % 9000;
    r->LatencyCount = 40;
    r->LatencyLostCount = rng() % 3;
    r->JitterAvgUs = rng() % 800;
    r->PacketLossPct = r->LatencyLostCount * 100.0 / 42;
    r->RouterLagAvgUs = rng() % 50;
    r->RouterLagCount = 1;
    r->RouterLatencyAvgUs = 1500 + rng() % 900;
    r->RouterLatencyCount = 10;
    r->RouterJitterAvgUs = rng() % 80;
    out.push_back(r);
  }
  return out;
}

void BM_QueueWrite(benchmark::State& state, const char* format) {
  const auto records = Records();
  ReportQueue q(int64_t{1} << 40, format);
  size_t i = 0;
  int64_t written = 0, compressed = 0;
  for (auto _ : state) {
    if (!q.Write(*records[i++ % kDistinct])) state.SkipWithError("write failed");
    ++written;
    // A payload per 60 records, as a pusher with a one-minute interval sends.
    if (written % 60 == 0) {
      auto [payload, n] = q.Flush();
      compressed += static_cast<int64_t>(payload.size());
      benchmark::DoNotOptimize(payload.data());
    }
  }
  state.SetItemsProcessed(written);
  if (written >= 60) {
    state.counters["compressed_bytes_per_record"] =
        static_cast<double>(compressed) / static_cast<double>(written - written % 60);
  }
  state.counters["json_bytes_per_record"] = static_cast<double>(records[0]->Encode()->size() + 1);
}
BENCHMARK_CAPTURE(BM_QueueWrite, jsonl, "jsonl");
BENCHMARK_CAPTURE(BM_QueueWrite, json, "json");

// The encoding alone, for comparison: the rest of a write is compression.
void BM_EncodeOnly(benchmark::State& state) {
  const auto records = Records();
  std::string line;
  size_t i = 0;
  for (auto _ : state) {
    line.clear();
    if (!records[i++ % kDistinct]->AppendEncoded(line)) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(line.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_EncodeOnly);

}  // namespace
}  // namespace qel::datasets

BENCHMARK_MAIN();
