#include "probes/measureserver/random_payload.h"

#include <openssl/rand.h>

#include <random>
#include <cstdint>
#include <cstring>

namespace qel::measureserver {

std::string_view RandomPayload() {
  static const char* const buffer = [] {
    auto* data = new char[kRandomPayloadSize];
    if (RAND_bytes(reinterpret_cast<unsigned char*>(data), int(kRandomPayloadSize)) != 1) {
      // Without the CSPRNG, bytes that are merely unpredictable enough to
      // defeat compression still make a valid payload.
      std::mt19937_64 gen(std::random_device{}());
      for (size_t i = 0; i + 8 <= kRandomPayloadSize; i += 8) {
        uint64_t v = gen();
        std::memcpy(data + i, &v, 8);
      }
    }
    return data;
  }();
  return std::string_view(buffer, kRandomPayloadSize);
}

}  // namespace qel::measureserver
