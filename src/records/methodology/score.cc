#include "records/methodology/score.h"

#include <cmath>
#include <limits>

namespace qel::methodology {
namespace {

// Each component is one exponential decay e^(a * x^b) of a measured quantity.
double CalculateScore(double a, double b, double x) { return std::exp(a * std::pow(x, b)); }

// Seconds needed to move 800,000 kilobits (100 megabytes) at `kbps`.
double KbpsToSeconds(double kbps) { return 800000.0 / kbps; }

// A negative measurement reads as 0. An input that is no measurement at all
// (NaN or an infinity) reads as `worst`, the value that scores 0: a broken
// probe must never look like a perfect connection.
double Measured(double x, double worst) {
  if (!std::isfinite(x)) return worst;
  return x > 0 ? x : 0.0;
}

constexpr double kInfinity = std::numeric_limits<double>::infinity();

}  // namespace

double LatencyScore(double lag_ms) {
  return CalculateScore(-0.06369, 0.41854, Measured(lag_ms, kInfinity));
}

double DownloadScore(double kbps) {
  return CalculateScore(-0.07889, 0.5, KbpsToSeconds(Measured(kbps, 0)));
}

double UploadScore(double kbps) {
  return CalculateScore(-0.03526, 0.5, KbpsToSeconds(Measured(kbps, 0)));
}

double ReliabilityScore(double unresponsive_fraction) {
  double f = Measured(unresponsive_fraction, 1);
  if (f >= 1) return 0;
  return CalculateScore(-7.05686, 0.5, f);
}

double GeometricMean(std::span<const double> values) {
  if (values.empty()) return 0;
  double product = 1;
  for (double v : values) {
    // NaN reads as 0, like every other score input: a NaN score could not be
    // encoded and would lose its record.
    if (!(v > 0)) return 0;
    product *= v;
  }
  return std::pow(product, 1.0 / static_cast<double>(values.size()));
}

double ReliabilityPenalty(double reliability_display) {
  if (!(reliability_display > 0)) return 0;
  return std::sqrt(reliability_display / 90.0);
}

double QelScore(double responsiveness, std::optional<double> reliability,
                std::optional<double> speed) {
  double list[2] = {responsiveness, speed.value_or(0)};
  double m = GeometricMean(std::span<const double>(list, speed.has_value() ? 2 : 1));
  if (!reliability.has_value()) return m;
  double r = DisplayScoreFloat(*reliability);
  if (r >= 90) return m;
  return m * ReliabilityPenalty(r);
}

double DisplayScoreFloat(double x) {
  if (x < 0.2) return 250 * x;
  if (x < 0.4) return 50 + 100 * (x - 0.2);
  if (x < 0.9) return 70 + 50 * (x - 0.4);
  if (x < 0.95) return 95 + 80 * (x - 0.9);
  return 99 + 20 * (x - 0.95);
}

double RawScore(double y) {
  if (y < 50) return y / 250;
  if (y < 70) return 0.2 + (y - 50) / 100;
  if (y < 95) return 0.4 + (y - 70) / 50;
  if (y < 99) return 0.9 + (y - 95) / 80;
  return 0.95 + (y - 99) / 20;
}

}  // namespace qel::methodology
