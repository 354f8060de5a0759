// The store's hot paths: appending published records to the file store, and
// converting a day of per-second records (86,400 JSON lines, the full
// dimension snapshot on each, about 0.9 KB a line) to columnar JSON, against
// jq doing the same conversion on the same file with `jq -s`.
//
// After the benchmarks, prints the ratio jq time / our time (goal: at least
// 5) and the append rate (goal: at least 200,000 records/s).
//
// Reads over two days of stored 5-minute windows (576 archives): a range
// read from the epoch's first millisecond to now, RecordsSince from the zero
// time, and opening the store over them (start-up recovery). A range read
// must cost what is stored, not one step per window since 1970.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "store/convert/convert.h"
#include "store/qelstore/file_store.h"
#include "support/datasets/sample_record.h"

namespace qel {
namespace {

constexpr int64_t kDay = 1704067200000;
constexpr int kLines = 86400;

std::shared_ptr<datasets::testing::SampleRecord> MakeRecord(int64_t ms, int i) {
  auto r = std::make_shared<datasets::testing::SampleRecord>();
  static const auto dims = datasets::testing::FullDimensions();
  r->Dims = dims;
  r->Meta.Timestamp = qeltime::Time::FromUnixMilli(ms);
  r->Meta.IntervalMs = 1000;
  r->Meta.Dataset = "sample";
  r->Pingers = "icmp:1.1.1.1,dns:8.8.8.8,https:edge.example.net";
  r->LagAvgUs = 1500 + i % 97;
  r->LagCount = 3;
  r->LatencyAvgUs = 12000 + (i * 37) % 5000;
  r->LatencyCount = 40;
  r->LatencyLostCount = i % 3;
  r->JitterAvgUs = 300 + i % 50;
  r->PacketLossPct = (i % 3) * 100.0 / 42;
  if (i % 10 != 0) {  // some records leave optional keys out
    r->RouterLagAvgUs = 20;
    r->RouterLagCount = 1;
  }
  r->RouterLatencyAvgUs = 1900;
  r->RouterLatencyCount = 10;
  r->RouterJitterAvgUs = 40;
  return r;
}

std::string TempPath(const char* name) {
  return (std::filesystem::temp_directory_path() / (std::string("qel-store-bench-") +
                                                    std::to_string(::getpid()) + "-" + name))
      .string();
}

bool g_day_file_made = false;

// The day file, written once.
const std::string& DayFile() {
  static const std::string path = [] {
    g_day_file_made = true;
    std::string p = TempPath("day.jsonl");
    std::ofstream out(p, std::ios::binary);
    for (int i = 0; i < kLines; ++i) out << *MakeRecord(kDay + int64_t{i} * 1000, i)->Encode() << '\n';
    return p;
  }();
  return path;
}

double g_ours_s = 0;
double g_jq_s = 0;
double g_append_rate = 0;

// Per-second records, so a window holds 300 of them: the saving path keeps a
// window's lines in memory and frees them when the window ends. The window
// change itself (closing and syncing the finished batch, which the archive
// worker does off this path while the store runs) is left out of the timing.
void BM_AppendRecords(benchmark::State& state) {
  const int per_call = static_cast<int>(state.range(0));
  const std::string base = TempPath("append");
  std::filesystem::remove_all(base);
  auto store = qelstore::NewFileStore(base, {convert::FormatType::JSONLines, true});
  if (!store) {
    state.SkipWithError(store.error().Message().c_str());
    return;
  }
  constexpr int64_t kWindowMs = 300000;
  int64_t window = kDay;
  int in_window = 0;
  std::vector<datasets::RecordPtr> batch;
  for (int i = 0; i < per_call; ++i) batch.push_back(MakeRecord(window + i, i));
  for (auto _ : state) {
    if (in_window + per_call > 300) {
      state.PauseTiming();
      window += kWindowMs;
      batch.clear();
      for (int i = 0; i < per_call; ++i) batch.push_back(MakeRecord(window + i, i));
      in_window = 0;
      state.ResumeTiming();
    }
    if (!(*store)->SaveRecords("sample_1s", batch)) state.SkipWithError("save failed");
    in_window += per_call;
  }
  state.SetItemsProcessed(state.iterations() * per_call);
  (void)(*store)->Stop();
  store->reset();
  std::filesystem::remove_all(base);
}
BENCHMARK(BM_AppendRecords)->Arg(1)->Arg(60)->Unit(benchmark::kMicrosecond);

constexpr int kStoredWindows = 2 * 288;
constexpr int kPerWindow = 20;
double g_range_read_s = 0;

// Two days of archived windows, made once.
const std::string& ArchivedDays() {
  static const std::string base = [] {
    std::string b = TempPath("archived");
    std::filesystem::remove_all(b);
    {
      auto store = qelstore::NewFileStore(b, {convert::FormatType::JSONLines, true});
      for (int w = 0; w < kStoredWindows; ++w) {
        std::vector<datasets::RecordPtr> batch;
        for (int i = 0; i < kPerWindow; ++i) batch.push_back(MakeRecord(kDay + w * 300000LL + i * 1000, i));
        (void)(*store)->SaveRecords("sample_1s", batch);  // not started: windows are left pending
      }
      (void)(*store)->Stop();
    }
    // Opening again archives every ended window.
    auto store = qelstore::NewFileStore(b, {convert::FormatType::JSONLines, true});
    (void)(*store)->Stop();
    return b;
  }();
  return base;
}

void BM_RangeReadFromEpoch(benchmark::State& state) {
  const convert::Format format{state.range(0) == 0 ? convert::FormatType::JSONLines : convert::FormatType::JSONArray,
                               state.range(0) == 0};
  auto store = qelstore::NewFileStore(ArchivedDays(), {convert::FormatType::JSONLines, true});
  if (!store) {
    state.SkipWithError(store.error().Message().c_str());
    return;
  }
  double best = 1e9;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto reader = (*store)->RecordReader("sample_1s", qeltime::Time::FromUnixMilli(1), qeltime::Time::Now(), format);
    if (!reader) {
      state.SkipWithError(reader.error().Message().c_str());
      break;
    }
    char buf[65536];
    size_t bytes = 0;
    for (;;) {
      auto n = (*reader)->Read(buf);
      if (!n || *n == 0) break;
      bytes += *n;
    }
    (void)(*reader)->Close();
    benchmark::DoNotOptimize(bytes);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  if (state.range(0) == 0) g_range_read_s = best;
  state.SetItemsProcessed(state.iterations() * kStoredWindows * kPerWindow);
  (void)(*store)->Stop();
}
BENCHMARK(BM_RangeReadFromEpoch)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_RecordsSinceZero(benchmark::State& state) {
  auto store = qelstore::NewFileStore(ArchivedDays(), {convert::FormatType::JSONLines, true},
                                      {.kinds = &datasets::testing::SampleKinds()});
  for (auto _ : state) {
    auto records = (*store)->RecordsSince("sample_1s", qeltime::Time());
    if (!records || records->size() != size_t{kStoredWindows} * kPerWindow) state.SkipWithError("wrong records");
  }
  state.SetItemsProcessed(state.iterations() * kStoredWindows * kPerWindow);
  (void)(*store)->Stop();
}
BENCHMARK(BM_RecordsSinceZero)->Unit(benchmark::kMillisecond);

void BM_OpenWithRecovery(benchmark::State& state) {
  const std::string& base = ArchivedDays();
  for (auto _ : state) {
    auto store = qelstore::NewFileStore(base, {convert::FormatType::JSONLines, true});
    if (!store) state.SkipWithError(store.error().Message().c_str());
    (void)(*store)->Stop();
  }
}
BENCHMARK(BM_OpenWithRecovery)->Unit(benchmark::kMillisecond);

void BM_DayLinesToColumns(benchmark::State& state) {
  const std::string& file = DayFile();
  double best = 1e9;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto source = convert::OpenFile(file);
    auto out = convert::Convert(*source, {convert::FormatType::JSONLines, false},
                                {convert::FormatType::JSONColumns, false});
    char buf[65536];
    size_t bytes = 0;
    for (;;) {
      auto n = (*out)->Read(buf);
      if (!n) {
        state.SkipWithError(n.error().Message().c_str());
        break;
      }
      if (*n == 0) break;
      bytes += *n;
    }
    (void)(*out)->Close();
    benchmark::DoNotOptimize(bytes);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  g_ours_s = best;
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_DayLinesToColumns)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_DayLinesToColumnsJq(benchmark::State& state) {
  if (std::system("jq --version >/dev/null 2>&1") != 0) {
    state.SkipWithError("jq is not installed (scripts/install-deps)");
    return;
  }
  const std::string& file = DayFile();
  const std::string cmd =
      "jq -s -c '. as $r | (map(keys) | add | unique) as $ks | "
      "reduce $ks[] as $k ({}; .[$k] = [$r[] | .[$k]])' " + file + " > /dev/null";
  double best = 1e9;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("jq failed");
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  g_jq_s = best;
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_DayLinesToColumnsJq)->Unit(benchmark::kMillisecond)->Iterations(1);

// Keeps the append rate of the single-record calls (the datasets publish one
// record per tick).
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.benchmark_name() == "BM_AppendRecords/1") {
        auto it = run.counters.find("items_per_second");
        if (it != run.counters.end()) g_append_rate = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace
}  // namespace qel

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qel::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (qel::g_ours_s > 0 && qel::g_jq_s > 0) {
    std::printf("day of 1 s records to columnar JSON: ours %.3f s, jq %.3f s, jq/ours %.1fx (goal >= 5x)\n",
                qel::g_ours_s, qel::g_jq_s, qel::g_jq_s / qel::g_ours_s);
  }
  if (qel::g_append_rate > 0) {
    std::printf("append, one record per call: %.0f records/s (goal >= 200000)\n", qel::g_append_rate);
  }
  if (qel::g_range_read_s > 0) {
    std::printf("range read from 1 ms to now over %d stored windows, gzip JSON lines: %.1f ms (goal: well under 1 s)\n",
                qel::kStoredWindows, qel::g_range_read_s * 1000);
    std::filesystem::remove_all(qel::ArchivedDays());
  }
  if (qel::g_day_file_made) std::filesystem::remove(qel::DayFile());
  benchmark::Shutdown();
  return 0;
}
