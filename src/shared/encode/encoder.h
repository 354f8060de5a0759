// Writer of the binary value stream, producing the bytes Go's encoding/gob
// writes for the same values: each type is described once per encoder, in
// the peer's order (the outer type first, then depth first the types of its
// parts), with identifiers handed out in the peer's order from
// `first_id` on (65 for a fresh peer process); values leave out record
// fields that hold their zero value, as the peer does.
//
// An Encoder keeps which types it has described, like a stream: a second
// Encode on the same encoder describes only new types. Use one per stream,
// from one thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "foundation/errors/error.h"
#include "shared/encode/type_info.h"
#include "shared/encode/wire.h"
#include "shared/encode/wire_type.h"

namespace qel::encode {

class Encoder {
 public:
  explicit Encoder(int32_t first_id = kFirstUserId + 1);

  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Appends to `out` the descriptions of the types of `value` not yet
  // described, then one value message. Fails on an absent top-level or
  // list-element optional value, or when an own-encoded value's encoder
  // fails; `out` is then left unchanged.
  Status Encode(const TypeInfo& type, const void* value, Bytes& out);

  template <class T>
  Expected<Bytes> Encode(const T& value) {
    Bytes out;
    if (auto s = Encode(TypeOf<T>(), &value, out); !s) return Unexpected(s.error());
    return out;
  }

 private:
  struct Entry {
    int32_t id = 0;
    WireType wire;
  };

  Entry* GetType(const std::string& name, const TypeInfo& base);
  int32_t BaseTypeId(const std::string& name, const TypeInfo& t);
  void SetId(Entry& e);
  Status SendType(const TypeInfo& t, Bytes& out);
  Status SendActualType(const TypeInfo& base, Bytes& out, bool* sent);
  Status SendExternal(const TypeInfo& user, const TypeInfo& base, Bytes& out, bool* sent);
  Status WriteDescription(int32_t id, const Entry& e, Bytes& out);

  Status EncodeStruct(const TypeInfo& t, const void* p, Bytes& b);
  Status EncodeValue(const TypeInfo& t, const void* p, Bytes& b);
  Status EncodeElem(const TypeInfo& t, const void* p, Bytes& b);

  int32_t next_id_;
  std::map<const TypeInfo*, std::unique_ptr<Entry>> types_;
  std::set<const TypeInfo*> sent_;
};

// Appends one message: its length, then `body`.
void AppendMessage(Bytes& out, const Bytes& body);

}  // namespace qel::encode
