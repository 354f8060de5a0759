// Memory of the dynamic value that json::Parse builds: bytes held per element
// after parsing, and the peak while parsing, for arrays of the shapes outside
// input can take. Every allocation of the program is counted (global operator
// new), so the figures include the containers' own blocks and slack.
//
// Counters: retained_per_elem (bytes still held by the parsed Value),
// peak_per_elem (highest live total while parsing), input_per_elem (bytes of
// JSON text), ratio (retained / input).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "foundation/json/parse.h"

namespace {

std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};

void* Allocate(size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  const int64_t live = g_live.fetch_add(static_cast<int64_t>(malloc_usable_size(p))) +
                       static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return p;
}

void Release(void* p) {
  if (p == nullptr) return;
  g_live.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
  std::free(p);
}

}  // namespace

void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }

namespace qel::bench {
namespace {

constexpr int kElements = 100'000;

std::string ArrayOf(std::string_view element) {
  std::string text = "[";
  for (int i = 0; i < kElements; ++i) {
    if (i > 0) text += ',';
    text += element;
  }
  text += ']';
  return text;
}

void ParseMemory(benchmark::State& state, std::string_view element) {
  const std::string text = ArrayOf(element);
  int64_t retained = 0;
  int64_t peak = 0;
  for (auto _ : state) {
    const int64_t base = g_live.load();
    g_peak.store(base);
    auto value = json::Parse(text);
    if (!value) state.SkipWithError("parse failed");
    retained = g_live.load() - base;
    peak = g_peak.load() - base;
    benchmark::DoNotOptimize(value);
  }
  state.counters["retained_per_elem"] = static_cast<double>(retained) / kElements;
  state.counters["peak_per_elem"] = static_cast<double>(peak) / kElements;
  state.counters["input_per_elem"] = static_cast<double>(text.size()) / kElements;
  state.counters["ratio"] = static_cast<double>(retained) / static_cast<double>(text.size());
}

BENCHMARK_CAPTURE(ParseMemory, empty_objects, "{}")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ParseMemory, empty_arrays, "[]")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ParseMemory, small_ints, "7")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ParseMemory, doubles, "0.25")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ParseMemory, short_strings, "\"ab\"")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ParseMemory, one_member_objects, "{\"a\":1}")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ParseMemory, record_objects,
                  R"({"qel_id":"q-1","timestamp":1700000000000,"ttfbMs":12.5,"Ok":true})")
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qel::bench

BENCHMARK_MAIN();
