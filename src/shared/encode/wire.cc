/*
 * Writes and reads the primitives of the gob value stream. Signed integers, floats and lengths are
 * first mapped to unsigned integers, so AppendUint and ReadUint alone handle the variable-length
 * form. Reads share one cursor and report truncated input as an error.
 */
#include "shared/encode/wire.h"

#include <bit>
#include <cstring>

namespace qel::encode {

void AppendUint(Bytes& out, uint64_t x) {
  if (x <= 0x7F) {
    out.push_back(static_cast<uint8_t>(x));
    return;
  }
  int n = 8 - std::countl_zero(x) / 8;  // bytes needed, 1..8
  out.push_back(static_cast<uint8_t>(-n));
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

void AppendInt(Bytes& out, int64_t i) {
  // Complementing before the shift keeps even the smallest int64_t in range: 5 becomes 10, -1
  // becomes 1 and -65 becomes 129.
  uint64_t x = i < 0 ? (static_cast<uint64_t>(~i) << 1) | 1 : static_cast<uint64_t>(i) << 1;
  AppendUint(out, x);
}

uint64_t FloatToBits(double f) {
  uint64_t u;
  std::memcpy(&u, &f, sizeof u);
  // Round values end in zero bytes; the swap moves these to the top, where AppendUint drops them.
  // 1.0 is 3FF0000000000000, becomes F03F and goes out as FE F0 3F.
  return __builtin_bswap64(u);
}

double FloatFromBits(uint64_t bits) {
  uint64_t u = __builtin_bswap64(bits);
  double f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

void AppendFloat(Bytes& out, double f) { AppendUint(out, FloatToBits(f)); }

void AppendString(Bytes& out, std::string_view s) {
  AppendUint(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

void AppendBytes(Bytes& out, std::span<const uint8_t> b) {
  AppendUint(out, b.size());
  out.insert(out.end(), b.begin(), b.end());
}

Expected<uint64_t> ByteReader::ReadUint() {
  if (pos_ >= data_.size()) return Unexpected("unexpected EOF");
  uint8_t b = data_[pos_++];
  if (b <= 0x7F) return b;
  // Undoes the negated count: FE is -2, so FE 01 00 reads as 256. First bytes 80 to F7 would mean
  // 9 to 128 bytes and are refused below.
  int n = -static_cast<int>(static_cast<int8_t>(b));
  if (n > 8) return Unexpected("gob: encoded unsigned integer out of range");
  if (Remaining() < static_cast<size_t>(n)) {
    return Unexpected("gob: invalid uint data length " + std::to_string(n) +
                      ": exceeds input size " + std::to_string(Remaining()));
  }
  uint64_t x = 0;
  for (int i = 0; i < n; ++i) x = (x << 8) | data_[pos_++];
  return x;
}

Expected<size_t> ByteReader::ReadLength() {
  auto n = ReadUint();
  if (!n) return Unexpected(n.error());
  if (*n > Remaining()) {
    return Unexpected("gob: length " + std::to_string(*n) + " exceeds input size " +
                      std::to_string(Remaining()));
  }
  return static_cast<size_t>(*n);
}

Expected<std::span<const uint8_t>> ByteReader::ReadSpan(size_t n) {
  // Comparing with Remaining() avoids the sum pos_ + n, which could wrap. The returned span points
  // into the input, not to a copy.
  if (n > Remaining()) return Unexpected("unexpected EOF");
  auto s = data_.subspan(pos_, n);
  pos_ += n;
  return s;
}

Status ByteReader::Skip(size_t n) {
  if (n > Remaining()) return Unexpected("unexpected EOF");
  pos_ += n;
  return Ok();
}

}  // namespace qel::encode
