// HTTP/3 by hand over a raw quic::Stream, for tests of the HTTP/3 server: a
// request's HEADERS frame (QPACK with static-table references and literals
// only, as a client without a dynamic table sends it), DATA frames, and a
// response read frame by frame with its body checked as it streams.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "foundation/errors/error.h"
#include "foundation/runtime/context.h"
#include "net/quic/client.h"

namespace qel::quic::testing {

// A QUIC variable-length integer.
inline std::string Varint(uint64_t v) {
  if (v < 64) return std::string(1, char(v));
  if (v < 16384) return {char(0x40 | (v >> 8)), char(v)};
  if (v < (1u << 30)) return {char(0x80 | (v >> 24)), char(v >> 16), char(v >> 8), char(v)};
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i, v >>= 8) out[i] = char(v);
  out[0] = char(out[0] | 0xc0);
  return out;
}

// A QPACK string literal without Huffman coding (lengths below 127).
inline std::string QpackLiteral(std::string_view s) { return char(s.size()) + std::string(s); }

// The HEADERS frame of a request: `method` one of GET, HEAD, POST, PUT.
inline std::string RequestHeaders(std::string_view method, std::string_view path,
                                  std::string_view authority = "127.0.0.1") {
  int index = method == "GET" ? 17 : method == "HEAD" ? 18 : method == "POST" ? 20 : 21;
  std::string block = {0x00, 0x00, char(0xc0 | index), char(0xc0 | 23)};  // method, https
  block += char(0x51) + QpackLiteral(path);                                // :path
  block += char(0x50) + QpackLiteral(authority);                           // :authority
  return Varint(0x01) + Varint(block.size()) + block;
}

// The head of a DATA frame of `len` payload bytes.
inline std::string DataFrameHead(uint64_t len) { return Varint(0x00) + Varint(len); }

// The byte at `offset` of the test pattern bodies are made of.
inline char PatternByte(uint64_t offset) { return char((offset * 131 + offset / 7919) & 0xff); }
inline std::string Pattern(uint64_t offset, size_t len) {
  std::string out(len, '\0');
  for (size_t i = 0; i < len; ++i) out[i] = PatternByte(offset + i);
  return out;
}

struct H3Response {
  int status = -1;
  uint64_t body_bytes = 0;
  std::string body;  // the first `keep` bytes
};

namespace detail {

// The status of a QPACK field section whose first line is :status (a static
// entry, or a literal with the static name of one; digits raw or Huffman).
inline int DecodeStatus(std::string_view block) {
  if (block.size() < 3) return -1;
  auto b = uint8_t(block[2]);
  if ((b & 0xc0) == 0xc0) {
    int index = b & 0x3f;
    if (index == 0x3f && block.size() > 3) index += uint8_t(block[3]);
    static const std::pair<int, int> kStatic[] = {
        {24, 103}, {25, 200}, {26, 304}, {27, 404}, {28, 503}, {63, 100}, {64, 204},
        {65, 206}, {66, 302}, {67, 400}, {68, 403}, {69, 421}, {70, 425}, {71, 500}};
    for (auto [i, s] : kStatic) {
      if (i == index) return s;
    }
    return -1;
  }
  if ((b & 0xd0) != 0x50) return -1;  // literal with a static name reference
  size_t pos = 3;
  if ((b & 0x0f) == 0x0f) ++pos;
  if (pos >= block.size()) return -1;
  auto lb = uint8_t(block[pos++]);
  size_t len = lb & 0x7f;
  if (pos + len > block.size()) return -1;
  std::string digits;
  if ((lb & 0x80) == 0) {
    digits = std::string(block.substr(pos, len));
  } else {
    // Huffman codes of the digits: 0-2 in five bits, 3-9 in six.
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < len; ++i) {
      acc = (acc << 8) | uint8_t(block[pos + i]);
      bits += 8;
      while (bits >= 5) {
        uint32_t five = (acc >> (bits - 5)) & 0x1f;
        if (five <= 2) {
          digits += char('0' + five);
          bits -= 5;
        } else if (bits >= 6 && ((acc >> (bits - 6)) & 0x3f) >= 0x19 &&
                   ((acc >> (bits - 6)) & 0x3f) <= 0x1f) {
          digits += char('0' + 3 + (((acc >> (bits - 6)) & 0x3f) - 0x19));
          bits -= 6;
        } else {
          break;  // padding (all ones) or a longer code
        }
      }
    }
  }
  if (digits.size() != 3) return -1;
  return std::stoi(digits);
}

}  // namespace detail

// Reads one response from `stream` to its end: the status of its HEADERS
// frame and the DATA payload, each body byte handed to `check` with its
// offset (may be null) and the first `keep` bytes kept.
inline Expected<H3Response> ReadResponse(
    Stream& stream, const runtime::Context& ctx, size_t keep = 4096,
    const std::function<void(uint64_t offset, std::string_view bytes)>& check = nullptr) {
  H3Response out;
  std::string buf;
  char chunk[64 * 1024];
  bool end = false;
  uint64_t data_left = 0;  // payload of the current DATA frame still to come
  auto fill = [&]() -> Status {
    if (end) return Unexpected("response ended in a frame");
    auto n = stream.Read(ctx, chunk);
    if (!n) return Unexpected(n.error());
    if (*n == 0) end = true;
    buf.append(chunk, *n);
    return Ok();
  };
  // Reads a varint at the front of `buf`, filling as needed; nullopt at the
  // clean end of the stream.
  auto varint = [&](uint64_t* v) -> Expected<bool> {
    while (buf.empty()) {
      if (end) return false;
      if (auto st = fill(); !st) return Unexpected(st.error());
    }
    size_t len = size_t(1) << (uint8_t(buf[0]) >> 6);
    while (buf.size() < len) {
      if (auto st = fill(); !st) return Unexpected(st.error());
    }
    *v = uint8_t(buf[0]) & 0x3f;
    for (size_t i = 1; i < len; ++i) *v = (*v << 8) | uint8_t(buf[i]);
    buf.erase(0, len);
    return true;
  };
  while (true) {
    if (data_left > 0) {
      while (buf.empty()) {
        if (auto st = fill(); !st) return Unexpected(st.error());
      }
      size_t n = size_t(std::min<uint64_t>(data_left, buf.size()));
      std::string_view bytes(buf.data(), n);
      if (check) check(out.body_bytes, bytes);
      if (out.body.size() < keep) out.body.append(bytes.substr(0, keep - out.body.size()));
      out.body_bytes += n;
      data_left -= n;
      buf.erase(0, n);
      continue;
    }
    uint64_t type = 0, len = 0;
    auto got = varint(&type);
    if (!got) return Unexpected(got.error());
    if (!*got) return out;
    got = varint(&len);
    if (!got) return Unexpected(got.error());
    if (!*got) return Unexpected("response ended in a frame head");
    if (type == 0x00) {
      data_left = len;
      continue;
    }
    while (buf.size() < len) {
      if (auto st = fill(); !st) return Unexpected(st.error());
    }
    if (type == 0x01 && out.status < 0) out.status = detail::DecodeStatus(buf.substr(0, len));
    buf.erase(0, len);  // other frames (and trailers) are skipped
  }
}

}  // namespace qel::quic::testing
