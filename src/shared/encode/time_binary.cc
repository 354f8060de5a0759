#include "shared/encode/time_binary.h"

namespace qel::encode {
namespace {

// Seconds from 0001-01-01 to 1970-01-01.
constexpr int64_t kUnixToInternal = 62135596800;

}  // namespace

Expected<Bytes> MarshalTimeBinary(const qeltime::Time& t) {
  uint8_t version = 1;
  int16_t offset_min = -1;
  int8_t offset_sec = 0;
  if (!t.IsUTC()) {
    int32_t offset = t.ZoneOffsetSeconds();
    if (offset % 60 != 0) {
      version = 2;
      offset_sec = static_cast<int8_t>(offset % 60);
    }
    offset /= 60;
    if (offset < -32768 || offset == -1 || offset > 32767) {
      return Unexpected("Time.MarshalBinary: unexpected zone offset");
    }
    offset_min = static_cast<int16_t>(offset);
  }
  // Wrapping arithmetic: the instant's own range is wider than int64 seconds
  // since year 1 only at the far ends, where the peer wraps the same way.
  uint64_t sec = static_cast<uint64_t>(t.Unix()) + static_cast<uint64_t>(kUnixToInternal);
  uint32_t nsec = static_cast<uint32_t>(t.Nanosecond());
  Bytes b;
  b.reserve(16);
  b.push_back(version);
  for (int i = 7; i >= 0; --i) b.push_back(static_cast<uint8_t>(sec >> (8 * i)));
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(nsec >> (8 * i)));
  b.push_back(static_cast<uint8_t>(static_cast<uint16_t>(offset_min) >> 8));
  b.push_back(static_cast<uint8_t>(offset_min));
  if (version == 2) b.push_back(static_cast<uint8_t>(offset_sec));
  return b;
}

Expected<qeltime::Time> UnmarshalTimeBinary(std::span<const uint8_t> data) {
  if (data.empty()) return Unexpected("Time.UnmarshalBinary: no data");
  uint8_t version = data[0];
  if (version != 1 && version != 2) return Unexpected("Time.UnmarshalBinary: unsupported version");
  size_t want = version == 2 ? 16 : 15;
  if (data.size() != want) return Unexpected("Time.UnmarshalBinary: invalid length");
  uint64_t sec = 0;
  for (int i = 1; i <= 8; ++i) sec = (sec << 8) | data[i];
  uint32_t nsec_bits = 0;
  for (int i = 9; i <= 12; ++i) nsec_bits = (nsec_bits << 8) | data[i];
  auto nsec = static_cast<int32_t>(nsec_bits);
  if (nsec < 0 || nsec >= 1'000'000'000) {
    return Unexpected("Time.UnmarshalBinary: invalid nanoseconds");
  }
  auto offset_min = static_cast<int16_t>((data[13] << 8) | data[14]);
  int32_t offset = int32_t{offset_min} * 60;
  // The seconds byte is signed: the writer stores the remainder of a
  // negative offset as a negative number.
  if (version == 2) offset += static_cast<int8_t>(data[15]);
  auto unix_sec = static_cast<int64_t>(sec - static_cast<uint64_t>(kUnixToInternal));
  if (offset == -60) return qeltime::Time::FromUnixInZone(unix_sec, nsec, 0, true);
  return qeltime::Time::FromUnixInZone(unix_sec, nsec, offset, false);
}

}  // namespace qel::encode
