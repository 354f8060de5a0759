// 16-byte UUIDs: version-7 generation (time-ordered) and the canonical
// 36-character text form.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/errors/error.h"

namespace qel::events {

struct UUIDBytes {
  std::array<uint8_t, 16> bytes{};

  bool IsNil() const;
  // Canonical text: 8-4-4-4-12 lower-case hexadecimal digits.
  std::string String() const;
  // Reads the canonical form (either case), optionally wrapped in braces or
  // prefixed with "urn:uuid:"; anything else is an error.
  static Expected<UUIDBytes> Parse(std::string_view text);

  friend bool operator==(const UUIDBytes&, const UUIDBytes&) = default;
  friend auto operator<=>(const UUIDBytes&, const UUIDBytes&) = default;
};

// A new version-7 UUID: 48 bits of Unix milliseconds, the version and variant
// bits, and random bits from the system's CSPRNG; within one millisecond
// values from this process still sort in creation order. When the random
// source fails, logs "failed to generate UUID" at error level and returns the
// all-zero UUID. Any thread.
UUIDBytes NewUUID();

// As NewUUID, with the time given (tests).
Expected<UUIDBytes> NewUUIDAt(int64_t unix_ms);

}  // namespace qel::events
