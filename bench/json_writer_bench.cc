// Writing a typical record (about 330 bytes, 13 fields: texts, integers,
// doubles, a nested record, a short list) through its field table, and
// reading it back.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/json/json.h"

namespace qel::bench {

// Nested inside WebSample, so handling one record also walks a second field table.
struct Dimensions {
  std::string qel_id;
  std::string network_name;
  int64_t network_type = 0;
  std::optional<double> latitude;
  std::optional<double> longitude;
  // Each entry ties a JSON key to a member pointer. A new member needs an entry here too, or the
  // table doesn't cover it.
  static constexpr auto kJsonFields = std::tuple{
      json::Field("qel_id", &Dimensions::qel_id),
      json::Field("network_name", &Dimensions::network_name, json::kOmitEmpty),
      json::Field("network_type", &Dimensions::network_type),
      json::Field("latitude", &Dimensions::latitude),
      json::Field("longitude", &Dimensions::longitude),
  };
};

struct WebSample {
  Dimensions dimensions;
  int64_t timestamp = 0;
  int64_t interval_ms = 0;
  std::string dataset;
  std::string url;
  double ttfb_avg_ms = 0;
  double ttfb_p95_ms = 0;
  double loss_pct = 0;
  int64_t sample_count = 0;
  int64_t error_count = 0;
  std::vector<int64_t> status_codes;
  bool cached = false;
  std::string isp_name;
  // The first entry's member has a table of its own, which is how the nested record comes about.
  static constexpr auto kJsonFields = std::tuple{
      json::Field("dimensions", &WebSample::dimensions),
      json::Field("timestamp", &WebSample::timestamp),
      json::Field("interval_ms", &WebSample::interval_ms, json::kOmitEmpty),
      json::Field("dataset", &WebSample::dataset),
      json::Field("url", &WebSample::url),
      json::Field("ttfb_avg_ms", &WebSample::ttfb_avg_ms),
      json::Field("ttfb_p95_ms", &WebSample::ttfb_p95_ms),
      json::Field("loss_pct", &WebSample::loss_pct),
      json::Field("sample_count", &WebSample::sample_count),
      json::Field("error_count", &WebSample::error_count, json::kOmitEmpty),
      json::Field("status_codes", &WebSample::status_codes),
      json::Field("cached", &WebSample::cached),
      json::Field("isp_name", &WebSample::isp_name, json::kOmitEmpty),
  };
};

// Every member marked kOmitEmpty gets a non-empty value here (60000 for interval_ms, 1 for
// error_count), so no field drops out and the record keeps its full size.
WebSample MakeSample() {
  WebSample s;
  // Filled by position, in declaration order: 2 is network_type, then latitude and longitude.
  // Reordering the members of Dimensions would silently swap values of like type.
  s.dimensions = {"0190c6a2-7f3e-7b1a-9c1d-2f4e5a6b7c8d", "Office Wi-Fi", 2, 52.520008, 13.404954};
  s.timestamp = 1700000000123;
  s.interval_ms = 60000;
  s.dataset = "web";
  s.url = "https://example.com/generate_204";
  s.ttfb_avg_ms = 23.456789;
  s.ttfb_p95_ms = 48.125;
  // Needs 16 significant digits, while 48.125 above is exact in binary and short, so both long and
  // short doubles are covered.
  s.loss_pct = 0.3333333333333333;
  s.sample_count = 60;
  s.error_count = 1;
  s.status_codes = {204, 204, 204, 503};
  s.cached = false;
  s.isp_name = "Example Telecom";
  return s;
}

void BM_WriteRecord(benchmark::State& state) {
  const WebSample sample = MakeSample();
  std::string out;
  size_t bytes = 0;
  for (auto _ : state) {
    // Clearing the string in practice keeps its capacity, so after the first pass the loop
    // measures writing rather than buffer growth.
    out.clear();
    json::Writer w(out);
    json::Write(w, sample);
    benchmark::DoNotOptimize(out.data());
    bytes += out.size();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  // After the loop the buffer still holds the last record alone, so its size is that of one
  // record, unlike the running total in bytes.
  state.counters["record_bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_WriteRecord);

// Unlike BM_WriteRecord, no buffer is carried over: each pass makes and destroys its own result,
// so that cost is included.
void BM_MarshalRecord(benchmark::State& state) {
  const WebSample sample = MakeSample();
  for (auto _ : state) {
    auto text = json::Marshal(sample);
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MarshalRecord);

void BM_UnmarshalRecord(benchmark::State& state) {
  // Marshalled once, ahead of the loop, so only reading is timed.
  const std::string text = *json::Marshal(MakeSample());
  for (auto _ : state) {
    // A fresh record each pass starts with empty strings and an empty list, so nothing is reused
    // from the pass before and filling them is part of the cost.
    WebSample sample;
    auto status = json::Unmarshal(text, sample);
    benchmark::DoNotOptimize(status);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnmarshalRecord);

}  // namespace qel::bench
