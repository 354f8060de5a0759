// The helpers the cloud exchanges use to write and read bodies in the binary
// value stream ("application/x-gob").
//
// All helpers keep no state and may run on any thread.
#pragma once

#include <concepts>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/errors/error.h"
#include "shared/encode/decoder.h"
#include "shared/encode/encoder.h"
#include "shared/encode/type_info.h"
#include "shared/encode/wire.h"

namespace qel::encode {

// The media type of these bodies, sent as "Accept" with every request whose
// reply is such a stream.
inline constexpr std::string_view kGobMediaType = "application/x-gob";

// A request body holding the stream of one byte string: the message length,
// 0A (type 5), 00, the byte count and the bytes. The error exists for the
// encoder's sake; none occurs for a byte string.
Expected<Bytes> BytesToGobReader(std::span<const uint8_t> bytes);

// Decodes the first value of a stream as a byte string (type 5, possibly
// after descriptions, which are kept and ignored).
Expected<Bytes> GobToBytes(std::span<const uint8_t> stream);

// A response body: `ReadAll` returns the whole body or the read error, and
// `Close` releases it.
template <class B>
concept ResponseBody = requires(B& body) {
  { body.ReadAll() } -> std::convertible_to<Expected<std::string>>;
  body.Close();
};

// Reads the body to its end, closes it on every path and decodes it with
// GobToBytes; a read error is returned unchanged.
template <ResponseBody B>
Expected<Bytes> BodyGobToBytes(B& body) {
  Expected<std::string> data = body.ReadAll();
  body.Close();
  if (!data) return Unexpected(data.error());
  return GobToBytes(AsBytes(*data));
}

// Decodes the first value of a stream into a fresh T with a fresh reader.
// On an error the partly decoded record is dropped (callers discard it).
template <class T>
Expected<T> DecodeGob(std::span<const uint8_t> stream) {
  T out{};
  Decoder dec(stream);
  if (auto s = dec.Decode(out); !s) return Unexpected(s.error());
  return out;
}

template <class T>
Expected<T> DecodeGob(std::string_view stream) {
  return DecodeGob<T>(AsBytes(stream));
}

// The stream of one value of T: its type descriptions, then the value.
template <class T>
Expected<Bytes> EncodeGob(const T& value) {
  Encoder enc;
  return enc.Encode(value);
}

}  // namespace qel::encode
