// A UUID as a binary-form value of the binary value stream: exactly its 16
// bytes in order.
#pragma once

#include <algorithm>
#include <span>
#include <string>

#include "foundation/events/event.h"
#include "foundation/events/uuid.h"
#include "shared/encode/type_info.h"

namespace qel::encode::internal {

template <class U>
struct UuidBinary {
  static constexpr std::string_view kName = "UUID";
  static constexpr std::string_view kPackage = "uuid";
  static constexpr ExternalForm kForm = ExternalForm::kBinary;
  static Expected<Bytes> Marshal(const U& u) { return Bytes(u.bytes.begin(), u.bytes.end()); }
  static Status Unmarshal(U& u, std::span<const uint8_t> b) {
    if (b.size() != u.bytes.size()) {
      return Unexpected("invalid UUID (got " + std::to_string(b.size()) + " bytes)");
    }
    std::copy(b.begin(), b.end(), u.bytes.begin());
    return Ok();
  }
  // The peer leaves out an all-zero UUID held by value.
  static bool IsZero(const U& u) { return u.IsNil(); }
};

}  // namespace qel::encode::internal

template <>
struct qel::encode::GobType<qel::events::UUIDBytes>
    : qel::encode::internal::UuidBinary<qel::events::UUIDBytes> {};
template <>
struct qel::encode::GobType<qel::events::UUID>
    : qel::encode::internal::UuidBinary<qel::events::UUID> {};
