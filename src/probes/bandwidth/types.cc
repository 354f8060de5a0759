/*
 * Turns raw measurements into reportable figures: a byte count and a duration become a rate, and
 * rates are folded into a summary as results come in. The extremes and the average are kept up to
 * date on each addition, while the median and percentiles are worked out on demand from a sorted
 * copy, so the stored results keep their order of arrival.
 */
#include "probes/bandwidth/types.h"

#include <algorithm>
#include <cmath>

#include "foundation/text/format.h"

namespace qel::bandwidth {

SpeedEngine NewSpeedEngine(std::string_view name) {
  if (name == "qel") return kEngineQel;
  if (name == "iperf") return kEngineIPerf;
  if (name == "wave") return kEngineWave;
  return kEngineUnknown;
}

void Summary::Add(const Result& result) {
  // Without this seeding the initial zero would stay the minimum for good.
  if (Results.empty()) {
    MaxBandwidth = result.Bandwidth;
    MinBandwidth = result.Bandwidth;
    AvgBandwidth = result.Bandwidth;
  }
  Results.push_back(result);
  TotalBytes += result.BytesTransferred;
  TotalTime += result.TestDuration;
  ++TestCount;
  MaxBandwidth = std::max(MaxBandwidth, result.Bandwidth);
  MinBandwidth = std::min(MinBandwidth, result.Bandwidth);
  double sum = 0;
  for (const Result& r : Results) sum += r.Bandwidth;
  AvgBandwidth = sum / static_cast<double>(TestCount);
}

namespace {

std::vector<double> SortedBandwidths(const std::vector<Result>& results) {
  std::vector<double> out;
  out.reserve(results.size());
  for (const Result& r : results) out.push_back(r.Bandwidth);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

double Summary::Median() const {
  if (Results.empty()) return 0;
  std::vector<double> v = SortedBandwidths(Results);
  size_t mid = v.size() / 2;
  // For 10, 20, 30, 40, mid is 2, giving (20 + 30) / 2 = 25.
  if (v.size() % 2 == 0) return (v[mid - 1] + v[mid]) / 2;
  return v[mid];
}

double Summary::Percentile(double p) const {
  if (Results.empty()) return 0;
  std::vector<double> v = SortedBandwidths(Results);
  // Rounds down without interpolating: for five results and p = 90, 0.9 * 4 = 3.6 gives index 3,
  // the fourth smallest.
  double at = std::floor(p / 100 * static_cast<double>(v.size() - 1));
  // A percentage outside 0..100 stays inside the list.
  size_t index = at <= 0 ? 0 : std::min(static_cast<size_t>(at), v.size() - 1);
  return v[index];
}

std::string FormatBandwidth(double bps) {
  if (bps < 1000) return text::Sprintf("%.2f bps", bps);
  if (bps < 1'000'000) return text::Sprintf("%.2f Kbps", bps / 1000);
  if (bps < 1'000'000'000) return text::Sprintf("%.2f Mbps", bps / 1'000'000);
  return text::Sprintf("%.2f Gbps", bps / 1'000'000'000);
}

double RateBitsPerSecond(int64_t bytes, std::chrono::nanoseconds duration) {
  if (duration.count() <= 0) return 0;
  // 1,000,000 bytes in 500 ms: 8,000,000 / 0.5 = 16,000,000 bits per second.
  double rate = static_cast<double>(bytes) * 8 / std::chrono::duration<double>(duration).count();
  return std::isfinite(rate) ? rate : 0;
}

}  // namespace qel::bandwidth
