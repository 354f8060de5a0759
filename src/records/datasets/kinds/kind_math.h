// Small helpers shared by the record kinds: counts that saturate instead of
// wrapping, loss percentages, figures made safe to write (JSON has no NaN or
// infinity, so such a figure would make the whole record unwritable), and
// comma-joined texts.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace qel::datasets::internal {

// A 64-bit total held in a 32-bit count field: past the limit it stays at
// the limit rather than wrapping to a small number.
inline uint32_t SaturateU32(uint64_t v) {
  return v > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                  : static_cast<uint32_t>(v);
}

// lost / (answered + lost) x 100, or 0 when nothing was sent.
inline double LossPct(uint64_t answered, uint64_t lost) {
  const uint64_t sent = answered + lost;
  if (sent == 0) return 0;
  return static_cast<double>(lost) / static_cast<double>(sent) * 100;
}

inline bool IsFinite(double v) { return std::isfinite(v); }

// A mean that overflowed (or came from a non-finite figure) written as 0.
inline double FiniteOr0(double v) { return std::isfinite(v) ? v : 0; }

// A non-negative byte mean as an unsigned 64-bit integer, the fraction
// dropped and held to the type's range.
inline uint64_t BytesOf(double v) {
  if (!(v > 0)) return 0;
  if (!(v < 18446744073709551616.0)) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

// The texts of `pieces` joined with ",".
template <class Pieces>
std::string JoinCommas(const Pieces& pieces) {
  std::string out;
  bool first = true;
  for (const auto& piece : pieces) {
    if (!first) out += ',';
    out += piece;
    first = false;
  }
  return out;
}

}  // namespace qel::datasets::internal
