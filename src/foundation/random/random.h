// Random draws: one process-wide source, injectable where tests must control
// what is drawn (stagger delays, retry jitter, spreading work over time).
//
// Not for secrets or identifiers: those come from the system's CSPRNG
// (OpenSSL's RAND_bytes), as UUIDs and protocol identifiers do.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace qel::random {

// Uniform doubles in [0, 1). A component takes a Source (Process when none is
// given); a test passes a fixed sequence.
using Source = std::function<double()>;

// The process-wide source: 53 bits of one generator seeded once from the
// system, behind a mutex. Any thread.
double Process();

// A uniform integer in [0, n) from `source` (Process when empty); 0 when n is
// not positive.
int64_t Below(int64_t n, const Source& source = nullptr);

// A uniform duration in [0, d), in whole nanoseconds; zero when d is not
// positive.
std::chrono::nanoseconds DurationBelow(std::chrono::nanoseconds d, const Source& source = nullptr);

}  // namespace qel::random
