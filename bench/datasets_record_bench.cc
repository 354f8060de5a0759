// Encoding and decoding a per-second responsiveness-sized record (a text and
// fifteen figures) carrying a full dimension snapshot: the stored line of the
// file store, the push payload entry and the API row (about 1 KB).
#include <benchmark/benchmark.h>

#include <string>

#include "records/datasets/kinds/record_kinds.h"
#include "support/datasets/sample_record.h"

namespace qel::datasets {
namespace {

std::shared_ptr<testing::SampleRecord> MakeRecord() {
  auto r = std::make_shared<testing::SampleRecord>();
  r->Dims = testing::FullDimensions();
  r->Meta.Timestamp = qeltime::Time::FromUnixMilli(1704067201000);
  r->Meta.IntervalMs = 1000;
  r->Meta.Dataset = "sample";
  r->Pingers = "icmp:1.1.1.1,dns:8.8.8.8,https:edge.example.net";
  r->LagAvgUs = 1520;
  r->LagCount = 3;
  r->LatencyAvgUs = 12500;
  r->LatencyCount = 40;
  r->LatencyLostCount = 2;
  r->JitterAvgUs = 310;
  r->PacketLossPct = 4.761904761904762;
  r->RouterLagAvgUs = 20;
  r->RouterLagCount = 1;
  r->RouterLatencyAvgUs = 1900;
  r->RouterLatencyCount = 10;
  r->RouterJitterAvgUs = 40;
  return r;
}

void BM_EncodeRecord(benchmark::State& state) {
  auto record = MakeRecord();
  std::string line;
  for (auto _ : state) {
    line.clear();
    if (!record->AppendEncoded(line)) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(line.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
  state.counters["bytes"] = static_cast<double>(line.size());
}
BENCHMARK(BM_EncodeRecord);

void BM_EncodeRecordNewString(benchmark::State& state) {
  auto record = MakeRecord();
  for (auto _ : state) {
    auto line = record->Encode();
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_EncodeRecordNewString);

void BM_DecodeRecord(benchmark::State& state) {
  const std::string line = *MakeRecord()->Encode();
  for (auto _ : state) {
    auto record = DecodeRecord("sample", line, testing::SampleKinds());
    if (!record) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(record);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_DecodeRecord);

// The general reader alone (dynamic tree, then the field table), which the
// fast path falls back to on unusual lines.
void BM_DecodeRecordGeneralReader(benchmark::State& state) {
  const std::string line = *MakeRecord()->Encode();
  for (auto _ : state) {
    auto record = MakeEmptyRecord<testing::SampleRecord>();
    auto status = json::Unmarshal(line, static_cast<testing::SampleRecord&>(*record));
    if (!status) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(record);
  }
}
BENCHMARK(BM_DecodeRecordGeneralReader);

}  // namespace
}  // namespace qel::datasets

BENCHMARK_MAIN();
