// Reader of the binary value stream (the wire format of Go's encoding/gob).
//
// A Decoder reads one body: it keeps every type description it meets, up to
// and including the first value message, and decodes that value into a C++
// object by the reader's rules:
//  - record fields are matched by name, exactly; stream fields the local
//    record lacks are read and dropped using their descriptions; local
//    fields the stream lacks keep their values;
//  - a top-level record whose stream record has fields but shares none of
//    their names with the local record (which has fields) is an error;
//  - kinds must agree (signed into signed, with a range check for the
//    width, unsigned into unsigned, floats into floats, text into text,
//    lists into lists, maps into maps, records into records; a byte string
//    only from the byte-string type); an optional local value is filled
//    when the value is present;
//  - an own-encoded local type accepts only the same one of the three
//    own-encoded forms, and its bytes go to the type's own decoder.
// Interface values (which no payload uses) are read and dropped when the
// local record has no field of that name, and rejected otherwise.
//
// Every byte length is checked against the bytes present before it is used;
// element counts are never used to allocate (elements are added as they are
// read, and each needs at least one byte). Messages of DecodeLimits::
// max_message bytes or more, more than max_types descriptions and nesting
// deeper than max_depth are errors.
//
// A Decoder is used by one thread and for one body.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "foundation/errors/error.h"
#include "shared/encode/type_info.h"
#include "shared/encode/wire.h"
#include "shared/encode/wire_type.h"

namespace qel::encode {

struct DecodeLimits {
  size_t max_message = size_t{4} << 20;
  size_t max_types = 10000;
  int max_depth = 100;
};

class Decoder {
 public:
  explicit Decoder(std::span<const uint8_t> stream, DecodeLimits limits = {});

  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Reads descriptions up to the first value and decodes it into `*out`,
  // an object of the type `type` describes. Fails on any fault of the
  // stream; `*out` may then hold part of the value.
  Status Decode(const TypeInfo& type, void* out);

  template <class T>
  Status Decode(T& out) {
    return Decode(TypeOf<T>(), &out);
  }

 private:
  struct FieldPlan {
    const FieldInfo* local;  // nullptr: read and drop
    int32_t wire_id;
  };
  struct StructPlan {
    std::vector<FieldPlan> fields;
    int matched = 0;
  };

  Status RecvMessage();
  Expected<int32_t> TypeSequence(bool in_interface);
  Status RecvType(int32_t id);
  const StreamType* Lookup(int32_t id) const;
  std::string RemoteName(int32_t id) const;

  Expected<bool> Compatible(const TypeInfo& local, int32_t wire_id, int depth);
  Expected<const StructPlan*> PlanFor(const TypeInfo& local, int32_t wire_id, int depth);
  Status CheckSkippable(int32_t wire_id, int depth);

  Status DecodeInto(const TypeInfo& local, int32_t wire_id, void* out, std::string_view name,
                    int depth);
  Status DecodeStruct(const StructPlan& plan, void* out, int depth);
  Status Skip(int32_t wire_id, int depth);
  Status SkipStruct(const StreamType& wire, int depth);
  Status SkipInterface();

  ByteReader stream_;
  ByteReader buf_;  // the current message
  DecodeLimits limits_;
  std::map<int32_t, StreamType> types_;
  std::map<std::pair<const TypeInfo*, int32_t>, std::unique_ptr<StructPlan>> plans_;
  std::set<std::pair<const TypeInfo*, int32_t>> compatible_;
  std::set<int32_t> skippable_;
};

}  // namespace qel::encode
