// The binary form of a Time (the peer's own Time binary layout) and its use as
// a self-encoded value of the binary value stream.
//
// Layout, big-endian: byte 0 the version (1 or 2); bytes 1-8 the whole
// seconds since 0001-01-01 00:00:00 UTC (signed); bytes 9-12 the nanoseconds
// within the second (signed); bytes 13-14 the zone offset in minutes east of
// UTC (signed), -1 meaning UTC itself; version 2 adds byte 15, the seconds
// of the offset beyond whole minutes (signed).
//
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <span>

#include "foundation/errors/error.h"
#include "foundation/qeltime/time.h"
#include "shared/encode/type_info.h"
#include "shared/encode/wire.h"

namespace qel::encode {

// 15 bytes (16 when the zone offset has seconds). Fails with
// "Time.MarshalBinary: unexpected zone offset" when the offset in minutes is
// -1 or does not fit 16 bits.
Expected<Bytes> MarshalTimeBinary(const qeltime::Time& t);

// Reads the layout above. An empty input, a version other than 1 or 2, a
// length other than 15 (version 1) or 16 (version 2), or nanoseconds outside
// 0..999999999 is an error. The zone is UTC for offset -1, otherwise a fixed
// offset.
Expected<qeltime::Time> UnmarshalTimeBinary(std::span<const uint8_t> data);

}  // namespace qel::encode

template <>
struct qel::encode::GobType<qel::qeltime::Time> {
  static constexpr std::string_view kName = "Time";
  static constexpr std::string_view kPackage = "time";
  static constexpr ExternalForm kForm = ExternalForm::kSelfEncoded;
  static Expected<Bytes> Marshal(const qeltime::Time& t) { return MarshalTimeBinary(t); }
  static Status Unmarshal(qeltime::Time& t, std::span<const uint8_t> b) {
    auto v = UnmarshalTimeBinary(b);
    if (!v) return Unexpected(v.error());
    t = *v;
    return Ok();
  }
  // The peer leaves out a zero time held by value (never one behind a pointer).
  static bool IsZero(const qeltime::Time& t) { return t.IsZero() && t.IsUTC(); }
};
