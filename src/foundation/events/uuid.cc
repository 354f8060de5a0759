/*
 * Makes time-ordered UUIDs and converts them to and from text. NewUUID reads the system clock and
 * passes the milliseconds to NewUUIDAt, which fills the value with random bytes and then
 * overwrites the parts that carry time, counter, version and variant. The last millisecond and its
 * counter are shared by all threads under one mutex.
 */
#include "foundation/events/uuid.h"

#include <mutex>

#include <openssl/rand.h>

#include <chrono>

#include "foundation/log/log.h"

namespace qel::events {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Keeps UUIDs of one millisecond in creation order: the 12 bits after the
// version hold a counter that starts at a random value each millisecond
// (RFC 9562, method 1), as long as it does not overflow within it.
struct Sequence {
  std::mutex mu;
  int64_t last_ms = -1;
  uint16_t counter = 0;
};

Sequence& GlobalSequence() {
  static Sequence s;
  return s;
}

}  // namespace

bool UUIDBytes::IsNil() const {
  for (uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

std::string UUIDBytes::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    // A dash goes before bytes 4, 6, 8 and 10, which gives groups of 8-4-4-4-12 digits and 36
    // characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xf];
  }
  return out;
}

Expected<UUIDBytes> UUIDBytes::Parse(std::string_view text) {
  auto invalid = [&] { return Unexpected("invalid UUID format"); };
  if (text.starts_with("urn:uuid:")) text.remove_prefix(9);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  if (text.size() != 36) return Unexpected("invalid UUID length: " + std::to_string(text.size()));
  UUIDBytes out;
  size_t j = 0;
  for (size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return invalid();
      ++i;
      continue;
    }
    // Reading i + 1 stays in range: the length is exactly 36 and the last pair starts at 34.
    int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return invalid();
    out.bytes[j++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return out;
}

Expected<UUIDBytes> NewUUIDAt(int64_t unix_ms) {
  UUIDBytes u;
  if (RAND_bytes(u.bytes.data(), static_cast<int>(u.bytes.size())) != 1) {
    return Unexpected("random source failed");
  }
  uint16_t counter;
  {
    Sequence& seq = GlobalSequence();
    std::lock_guard lock(seq.mu);
    // A counter at 0x0fff is seeded again even within the same millisecond, since one more would
    // not fit in 12 bits. A seed is at most 0x07ff, so at least 2048 increments fit before that.
    if (unix_ms == seq.last_ms && seq.counter < 0x0fff) {
      counter = ++seq.counter;
    } else {
      // A fresh millisecond: start low enough in the 12-bit space to leave
      // room for many more in the same millisecond.
      counter = static_cast<uint16_t>((u.bytes[6] << 8 | u.bytes[7]) & 0x07ff);
      seq.last_ms = unix_ms;
      seq.counter = counter;
    }
  }
  uint64_t ms = static_cast<uint64_t>(unix_ms) & 0xffffffffffffULL;
  // The most significant byte goes first, so comparing bytes compares times: 0x0123456789ab is
  // stored as 01 23 45 67 89 ab.
  for (int i = 0; i < 6; ++i) u.bytes[i] = static_cast<uint8_t>(ms >> (8 * (5 - i)));
  // The high half is version 7 and the low half the top four counter bits: counter 0x0abc gives
  // 0x7a here and 0xbc in the next byte.
  u.bytes[6] = static_cast<uint8_t>(0x70 | ((counter >> 8) & 0x0f));
  u.bytes[7] = static_cast<uint8_t>(counter & 0xff);
  // Sets the top two bits to the variant 10 and keeps the other six random.
  u.bytes[8] = static_cast<uint8_t>(0x80 | (u.bytes[8] & 0x3f));
  return u;
}

UUIDBytes NewUUID() {
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  auto u = NewUUIDAt(now);
  if (!u) {
    log::Error("failed to generate UUID", {{"error", u.error()}});
    return UUIDBytes{};
  }
  return *u;
}

}  // namespace qel::events
