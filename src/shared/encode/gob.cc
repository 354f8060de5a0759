/*
 * Frames a byte string by hand as one message; reading goes through Decoder.
 */
#include "shared/encode/gob.h"

namespace qel::encode {

Expected<Bytes> BytesToGobReader(std::span<const uint8_t> bytes) {
  Bytes body;
  AppendInt(body, kTypeBytes);
  // The stream puts a zero before any top-level non-record value.
  AppendUint(body, 0);
  AppendBytes(body, bytes);
  Bytes out;
  // Nine bytes hold the longest length prefix.
  out.reserve(body.size() + 9);
  AppendMessage(out, body);
  return out;
}

Expected<Bytes> GobToBytes(std::span<const uint8_t> stream) {
  Bytes out;
  Decoder dec(stream);
  if (auto s = dec.Decode(out); !s) return Unexpected(s.error());
  return out;
}

}  // namespace qel::encode
