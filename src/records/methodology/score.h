// Score formulas: measured quantities to raw scores (0 worst, 1 best), the
// overall score, and the display scale (0 to 100) users see.
//
// Pure functions: no state, no locks, callable from any thread, never fail.
// Every component score lies in [0, 1] for any input; inputs outside the
// measured range are read as a meaningful value rather than turned into NaN,
// which would make the record unencodable: a negative input as 0, an input
// that is no number (NaN) or infinite as the worst value, scoring 0.
#pragma once

#include <optional>
#include <span>

namespace qel::methodology {

// Responsiveness: e^(-0.06369 * lag_ms^0.41854). 0 ms gives 1.
// A negative lag is read as 0 ms; NaN or an infinity scores 0.
double LatencyScore(double lag_ms);

// Download speed: e^(-0.07889 * sqrt(800000 / kbps)). 0 kbps gives 0.
// A negative rate, NaN or an infinity is read as 0 kbps (scores 0).
double DownloadScore(double kbps);

// Upload speed: e^(-0.03526 * sqrt(800000 / kbps)). 0 kbps gives 0.
// A negative rate, NaN or an infinity is read as 0 kbps (scores 0).
double UploadScore(double kbps);

// Reliability from the unresponsive fraction (unresponsive ms / measured ms):
// 0 when the fraction is 1 or more, else e^(-7.05686 * sqrt(fraction)).
// A negative fraction is read as 0; NaN or an infinity scores 0.
double ReliabilityScore(double unresponsive_fraction);

// The n-th root of the product of n values; 0 for no values or as soon as one
// value is 0, negative or NaN.
double GeometricMean(std::span<const double> values);

// sqrt(r / 90) for a reliability display score r; 0 for r of 0 or less.
double ReliabilityPenalty(double reliability_display);

// The overall raw score: the geometric mean of the responsiveness score and,
// when present, the speed score; pulled down by ReliabilityPenalty when the
// reliability score is present and displays below 90. An absent score is not
// the same as 0.
double QelScore(double responsiveness, std::optional<double> reliability,
                std::optional<double> speed);

// Raw score to the display scale: piecewise linear through (0.2, 50),
// (0.4, 70), (0.9, 95), (0.95, 99), (1, 100). Not clamped, not rounded.
double DisplayScoreFloat(double raw);

// The inverse of DisplayScoreFloat.
double RawScore(double display);

}  // namespace qel::methodology
