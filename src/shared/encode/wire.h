// Primitive encodings of the binary value stream (Go's encoding/gob): unsigned
// and signed integers, floating-point numbers and length-prefixed byte runs,
// plus the fixed type identifiers.
//
// All functions are stateless and may be called from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors/error.h"

namespace qel::encode {

using Bytes = std::vector<uint8_t>;

// The fixed type identifiers. Identifiers from kFirstUserId on are the
// writer's own; 9 to 15 are reserved and 17 to 24 describe types.
enum : int32_t {
  kTypeBool = 1,
  kTypeInt = 2,
  kTypeUint = 3,
  kTypeFloat = 4,
  kTypeBytes = 5,
  kTypeString = 6,
  kTypeComplex = 7,
  kTypeInterface = 8,
  kTypeWireType = 16,
  kTypeArrayType = 17,
  kTypeCommonType = 18,
  kTypeSliceType = 19,
  kTypeStructType = 20,
  kTypeFieldType = 21,
  kTypeFieldList = 22,
  kTypeMapType = 23,
  kTypeGobEncoderType = 24,
  kFirstUserId = 64,
};

// Appends `x`: one byte up to 127, else the negated byte count and the value
// big-endian without leading zero bytes (128 is FF 80).
void AppendUint(Bytes& out, uint64_t x);
// Appends `i` mapped to an unsigned integer: 2i for i >= 0, (^i)*2+1 below.
void AppendInt(Bytes& out, int64_t i);
// Appends the IEEE 754 bits of `f` with the bytes reversed, as an unsigned.
void AppendFloat(Bytes& out, double f);
// Appends the length as an unsigned integer, then the bytes.
void AppendString(Bytes& out, std::string_view s);
void AppendBytes(Bytes& out, std::span<const uint8_t> b);

// The float whose reversed bit pattern is `bits` (the inverse of the
// AppendFloat mapping).
double FloatFromBits(uint64_t bits);
uint64_t FloatToBits(double f);

// The signed value an encoded unsigned integer stands for.
inline int64_t UintToInt(uint64_t x) {
  int64_t i = static_cast<int64_t>(x >> 1);
  return (x & 1) != 0 ? ~i : i;
}

// A bounds-checked cursor over a byte run. Every read fails with an error
// instead of reading past the end.
class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(std::span<const uint8_t> data) : data_(data) {}

  size_t Remaining() const { return data_.size() - pos_; }
  bool Empty() const { return pos_ == data_.size(); }
  size_t Position() const { return pos_; }

  Expected<uint64_t> ReadUint();
  Expected<int64_t> ReadInt() {
    auto u = ReadUint();
    if (!u) return Unexpected(u.error());
    return UintToInt(*u);
  }
  // An unsigned count that must not exceed the bytes left.
  Expected<size_t> ReadLength();
  // `n` bytes, which must be present.
  Expected<std::span<const uint8_t>> ReadSpan(size_t n);
  Status Skip(size_t n);

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace qel::encode
