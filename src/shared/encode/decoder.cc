/*
 * Reads one value from a stream of length-prefixed messages in three stages. TypeSequence takes
 * messages and stores type descriptions until it meets the id of a value; PlanFor, Compatible and
 * CheckSkippable then test the local type against the stored descriptions; last, DecodeStruct and
 * DecodeInto fill the object while Skip drops what has no local place. The value stage relies on
 * the check stage having succeeded, since it follows descriptions and plans without testing them
 * again. All stages share buf_, the unread rest of the current message, and the descriptions are
 * themselves decoded by the same plan and struct code.
 */
#include "shared/encode/decoder.h"

#include <cfloat>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>

namespace qel::encode {
namespace {

Error Errorf(std::string message) { return Error("gob: " + std::move(message)); }

// Returns a reference into the type graph, not a copy, because callers use the address of the
// result as a map key.
const TypeInfo& StripOptional(const TypeInfo& t) {
  const TypeInfo* p = &t;
  while (p->kind == Kind::kOptional) p = &p->elem();
  return *p;
}

std::string Overflow(std::string_view name) {
  return "gob: value for \"" + std::string(name) + "\" out of range";
}

// Copies bytes instead of assigning through a cast pointer, so T need not be the declared type of
// the destination, only have its size and layout.
template <class T>
void Store(void* out, T v) {
  std::memcpy(out, &v, sizeof v);
}

// For 8 bits max is 127, so -128 to 127 pass. 64 bits returns early because every int64_t fits and
// needs no bound.
bool IntFits(int64_t v, int bits) {
  if (bits >= 64) return true;
  int64_t max = (int64_t{1} << (bits - 1)) - 1;
  return v >= -max - 1 && v <= max;
}

// The casts lose nothing as long as IntFits has passed for the same width; DecodeInto tests it
// first.
void StoreInt(void* out, int64_t v, int bits) {
  switch (bits) {
    case 8:
      Store(out, static_cast<int8_t>(v));
      break;
    case 16:
      Store(out, static_cast<int16_t>(v));
      break;
    case 32:
      Store(out, static_cast<int32_t>(v));
      break;
    default:
      Store(out, v);
      break;
  }
}

// As with StoreInt, the caller has already refused values too wide for the destination.
void StoreUint(void* out, uint64_t v, int bits) {
  switch (bits) {
    case 8:
      Store(out, static_cast<uint8_t>(v));
      break;
    case 16:
      Store(out, static_cast<uint16_t>(v));
      break;
    case 32:
      Store(out, static_cast<uint32_t>(v));
      break;
    default:
      Store(out, v);
      break;
  }
}

// A float read for a 32-bit destination must fit it; infinities and
// underflow are allowed.
bool Float32Fits(double v) {
  double a = std::fabs(v);
  // Only finite values above FLT_MAX fail, for example 1e39. Infinity is above DBL_MAX and passes,
  // and NaN passes because both comparisons are false.
  return !(a > FLT_MAX && a <= DBL_MAX);
}

Error ListTooLong(uint64_t n) {
  return Errorf("decoding array or slice: length exceeds input size (" + std::to_string(n) +
                " elements)");
}

Error MapTooLong(uint64_t n) {
  return Errorf("decoding map: length exceeds input size (" + std::to_string(n) + " entries)");
}

bool ExternalMatches(ExternalForm form, StreamType::Kind kind) {
  switch (form) {
    case ExternalForm::kSelfEncoded:
      return kind == StreamType::Kind::kSelfEncoded;
    case ExternalForm::kBinary:
      return kind == StreamType::Kind::kBinary;
    case ExternalForm::kText:
      return kind == StreamType::Kind::kText;
  }
  // Reached only by a form outside the enumerators, which then matches nothing.
  return false;
}

bool IsExternalKind(StreamType::Kind kind) {
  return kind == StreamType::Kind::kSelfEncoded || kind == StreamType::Kind::kBinary ||
         kind == StreamType::Kind::kText;
}

}  // namespace

Decoder::Decoder(std::span<const uint8_t> stream, DecodeLimits limits)
    : stream_(stream), limits_(limits) {}

// ---- messages and descriptions ----

Status Decoder::RecvMessage() {
  auto n = stream_.ReadUint();
  if (!n) return Unexpected("unexpected EOF");
  // The limit itself is refused: with the default of 4 MiB, the longest accepted body is one byte
  // shorter.
  if (*n >= limits_.max_message) return Unexpected(Errorf("invalid message length"));
  auto body = stream_.ReadSpan(static_cast<size_t>(*n));
  if (!body) return Unexpected("unexpected EOF");
  // Replaces the previous message. TypeSequence calls this only once buf_ is empty, so no unread
  // bytes are lost.
  buf_ = ByteReader(*body);
  return Ok();
}

// Each round reads one signed id. A negative one introduces a description, so -70 describes type
// 70 and the loop goes on; the first id that is zero or above belongs to the value and is returned
// with buf_ standing just behind it. Messages are fetched whenever buf_ runs dry, so descriptions
// and value may lie in different messages.
Expected<int32_t> Decoder::TypeSequence(bool in_interface) {
  bool first = true;
  for (;;) {
    if (buf_.Empty()) {
      if (stream_.Empty()) {
        // Plain "EOF" means the stream ended before anything was read. After a description, or
        // inside an interface value, a value was still due, so the end is unexpected.
        return Unexpected(first && !in_interface ? "EOF" : "unexpected EOF");
      }
      if (auto s = RecvMessage(); !s) return Unexpected(s.error());
    }
    auto id = buf_.ReadInt();
    if (!id) return Unexpected(id.error());
    // The range is symmetric: INT32_MIN is refused too, since its negation below would not fit an
    // int32_t.
    if (*id > std::numeric_limits<int32_t>::max() || *id < -std::numeric_limits<int32_t>::max()) {
      return Unexpected(Errorf("type id out of range"));
    }
    if (*id >= 0) return static_cast<int32_t>(*id);
    if (auto s = RecvType(static_cast<int32_t>(-*id)); !s) return Unexpected(s.error());
    // Inside an interface value a description may be followed by the count
    // of the delimited value; elsewhere a description fills its message.
    if (!buf_.Empty()) {
      if (!in_interface) return Unexpected("extra data in buffer");
      // The count is read only to move past it; SkipInterface reads the one that delimits the
      // value itself.
      if (auto c = buf_.ReadUint(); !c) return Unexpected(c.error());
    }
    first = false;
  }
}

Status Decoder::RecvType(int32_t tid) {
  // An id can be described once, and the built-in range can't be redefined. The caches keyed by
  // stream id (plans_, compatible_, skippable_) depend on this, as they are not cleared when a
  // type is added.
  if (tid < kFirstUserId || types_.contains(tid)) {
    return Unexpected(Errorf("duplicate type received"));
  }
  if (types_.size() >= limits_.max_types) return Unexpected(Errorf("too many type descriptions"));
  const TypeInfo& local = TypeOf<WireType>();
  // A description is an ordinary record value of the built-in type kTypeWireType. Its plan is
  // built on the first description and found in plans_ for the later ones.
  auto plan = PlanFor(local, kTypeWireType, 0);
  if (!plan) return Unexpected(plan.error());
  WireType wire;
  if (auto s = DecodeStruct(**plan, &wire, 1); !s) return s;
  // The id is registered only after the description has been decoded and converted, so a failed
  // one leaves no entry in types_.
  auto st = ToStreamType(std::move(wire));
  if (!st) return Unexpected(st.error());
  types_.emplace(tid, std::move(*st));
  return Ok();
}

const StreamType* Decoder::Lookup(int32_t id) const {
  // Received descriptions come first, then the built-in ones. The returned pointer stays good
  // while more types are added, because std::map does not move its nodes; SkipStruct depends on
  // that.
  if (auto it = types_.find(id); it != types_.end()) return &it->second;
  return BuiltinStreamType(id);
}

std::string Decoder::RemoteName(int32_t id) const {
  // Used for error text only, so an id without a description gives a placeholder instead of a
  // failure.
  if (auto basic = BasicTypeName(id); !basic.empty()) return std::string(basic);
  if (const StreamType* st = Lookup(id)) return st->name;
  return "unknown type";
}

// ---- compiling: checking a local type against a stream type ----

Expected<bool> Decoder::Compatible(const TypeInfo& local, int32_t wire_id, int depth) {
  if (depth > limits_.max_depth) return Unexpected(Errorf("type nesting too deep"));
  // The stream has no notion of an optional, so only the type inside it is compared.
  const TypeInfo& t = StripOptional(local);
  auto key = std::make_pair(&t, wire_id);
  // A hit may be a pair whose check is still running further up the stack. Taking it as compatible
  // is what ends the recursion for types that contain themselves.
  if (compatible_.contains(key)) return true;
  const StreamType* st = Lookup(wire_id);
  // An own-encoded stream type is matched by its form alone; its name is not compared. This comes
  // before the switch because the kinds below would otherwise be tested against ids that can't
  // match.
  if (st != nullptr && BasicTypeName(wire_id).empty() && IsExternalKind(st->kind)) {
    return t.kind == Kind::kExternal && ExternalMatches(t.form, st->kind);
  }
  bool ok = false;
  switch (t.kind) {
    case Kind::kBool:
      ok = wire_id == kTypeBool;
      break;
    case Kind::kInt:
      ok = wire_id == kTypeInt;
      break;
    case Kind::kUint:
      ok = wire_id == kTypeUint;
      break;
    case Kind::kFloat:
      ok = wire_id == kTypeFloat;
      break;
    case Kind::kComplex:
      ok = wire_id == kTypeComplex;
      break;
    case Kind::kString:
      ok = wire_id == kTypeString;
      break;
    case Kind::kBytes:
      ok = wire_id == kTypeBytes;
      break;
    case Kind::kExternal:
      ok = false;
      break;
    case Kind::kOptional:
      break;  // stripped above
    case Kind::kList:
    case Kind::kArray:
    case Kind::kMap: {
      // Only the outer shape is tested here. A fixed array also needs the same length: a local
      // array of 4 does not take a stream array of 3.
      bool shape =
          st != nullptr && ((t.kind == Kind::kList && st->kind == StreamType::Kind::kSlice) ||
                            (t.kind == Kind::kArray && st->kind == StreamType::Kind::kArray &&
                             st->length >= 0 && static_cast<uint64_t>(st->length) == t.length) ||
                            (t.kind == Kind::kMap && st->kind == StreamType::Kind::kMap));
      if (!shape) break;
      // Entered before the parts are checked, so that a list reaching itself through its elements
      // finds this entry. It is taken out again if a part fails.
      compatible_.insert(key);
      if (t.kind == Kind::kMap) {
        auto k = Compatible(t.key(), st->key, depth + 1);
        if (!k || !*k) {
          compatible_.erase(key);
          return k;
        }
      }
      auto e = Compatible(t.elem(), st->elem, depth + 1);
      if (!e || !*e) compatible_.erase(key);
      // Passes on either an error or a plain false, which the caller turns into a message naming
      // the field or the type.
      return e;
    }
    case Kind::kRecord: {
      // A mismatch inside a record comes back as an error, not as false, so the message names the
      // inner field. Record pairs are remembered in plans_, not in compatible_, and DecodeInto
      // later fetches the plan from there.
      auto plan = PlanFor(t, wire_id, depth + 1);
      if (!plan) return Unexpected(plan.error());
      return true;
    }
  }
  if (ok) compatible_.insert(key);
  return ok;
}

// Builds the list of steps for reading one stream record into one local record. It has one entry
// per stream field, in stream order, so a decoded field number indexes it directly. With stream
// fields A and B and a local record that has only B, entry 0 has a null local (dropped), entry 1
// points at B, and matched is 1. Local fields the stream lacks get no entry and are never touched.
Expected<const Decoder::StructPlan*> Decoder::PlanFor(const TypeInfo& local, int32_t wire_id,
                                                      int depth) {
  auto key = std::make_pair(&local, wire_id);
  // The plan found may still be filling when a record contains itself. That is enough during the
  // checks, which need the pointer only as a sign of success.
  if (auto it = plans_.find(key); it != plans_.end()) return it->second.get();
  if (depth > limits_.max_depth) return Unexpected(Errorf("type nesting too deep"));
  const StreamType* st = Lookup(wire_id);
  if (st == nullptr) return Unexpected(Errorf("unknown type id or corrupted data"));
  if (st->kind != StreamType::Kind::kStruct) {
    return Unexpected(Errorf("type mismatch in decoder: want struct type " + local.go_string +
                             "; got non-struct"));
  }
  auto owned = std::make_unique<StructPlan>();
  StructPlan* plan = owned.get();
  plans_.emplace(key, std::move(owned));  // before the fields: records may recurse
  auto fail = [&](Error e) -> Expected<const StructPlan*> {
    // Removes the half-filled plan, so that a later lookup can't take it for a finished one. This
    // also frees the object `plan` points to.
    plans_.erase(key);
    return Unexpected(std::move(e));
  };
  // `st` stays valid: descriptions are only added between values.
  for (const WireField& wf : st->fields) {
    if (wf.Name.empty()) return fail(Errorf("empty name for remote field of type " + st->name));
    const FieldInfo* match = nullptr;
    for (const FieldInfo& lf : local.fields) {
      if (lf.name == wf.Name) {
        match = &lf;
        break;
      }
    }
    if (match == nullptr) {
      // A dropped field must still be readable to find where the next one starts, so its type is
      // checked now, before any byte of the value is read.
      if (auto s = CheckSkippable(wf.Id, depth + 1); !s) return fail(s.error());
      plan->fields.push_back({nullptr, wf.Id});
      continue;
    }
    auto ok = Compatible(match->type(), wf.Id, depth + 1);
    if (!ok) return fail(ok.error());
    if (!*ok) {
      return fail(Errorf("wrong type (" + match->type().go_string + ") for received field " +
                         st->name + "." + wf.Name));
    }
    plan->fields.push_back({match, wf.Id});
    ++plan->matched;
  }
  return plan;
}

// Walks everything reachable from a stream type that has no local counterpart and makes sure each
// id has a description and each record field a name. Skip can then follow the same ids.
Status Decoder::CheckSkippable(int32_t wire_id, int depth) {
  if (wire_id >= kTypeBool && wire_id <= kTypeInterface) return Ok();
  // Also true for a type whose parts are still being checked, which ends the recursion for types
  // that contain themselves.
  if (skippable_.contains(wire_id)) return Ok();
  if (depth > limits_.max_depth) return Unexpected(Errorf("type nesting too deep"));
  const StreamType* st = Lookup(wire_id);
  if (st == nullptr) {
    return Unexpected(Errorf("bad data: undefined type " + std::to_string(wire_id)));
  }
  skippable_.insert(wire_id);  // before the parts: types may recurse
  switch (st->kind) {
    case StreamType::Kind::kMap:
      if (auto s = CheckSkippable(st->key, depth + 1); !s) return s;
      return CheckSkippable(st->elem, depth + 1);
    case StreamType::Kind::kArray:
    case StreamType::Kind::kSlice:
      return CheckSkippable(st->elem, depth + 1);
    case StreamType::Kind::kStruct:
      for (const WireField& f : st->fields) {
        if (f.Name.empty())
          return Unexpected(Errorf("empty name for remote field of type " + st->name));
        if (auto s = CheckSkippable(f.Id, depth + 1); !s) return s;
      }
      return Ok();
    default:
      // Own-encoded values are length-prefixed bytes, so there are no parts to look into.
      return Ok();
  }
}

// ---- values ----

Status Decoder::Decode(const TypeInfo& type, void* out) {
  auto id = TypeSequence(false);
  if (!id) return Unexpected(id.error());
  const TypeInfo* t = &type;
  while (t->kind == Kind::kOptional) {
    // The optional is made present before the stream type is compared, so it may stay present
    // after an error below.
    out = t->emplace(out);
    t = &t->elem();
  }
  if (t->kind == Kind::kRecord) {
    auto plan = PlanFor(*t, *id, 0);
    if (!plan) return Unexpected(plan.error());
    const StreamType* st = Lookup(*id);
    // Lookup can't give null here, as PlanFor has already found the type. Only the outermost
    // record gets this test; a nested record without a common name is just read and dropped.
    if ((*plan)->matched == 0 && !t->fields.empty() && !st->fields.empty()) {
      return Unexpected(
          Errorf("type mismatch: no fields matched compiling decoder for " + t->go_name));
    }
    return DecodeStruct(**plan, out, 1);
  }
  auto ok = Compatible(*t, *id, 0);
  if (!ok) return Unexpected(ok.error());
  if (!*ok) {
    return Unexpected(Errorf("decoding into local type " + t->go_string +
                             ", received remote type " + RemoteName(*id)));
  }
  // A value that is not a record is preceded by a single 0, the counterpart of the 0 that
  // Encoder::Encode writes.
  auto delta = buf_.ReadUint();
  if (!delta) return Unexpected(delta.error());
  if (*delta != 0)
    return Unexpected(Errorf("decode: corrupted data: non-zero delta for singleton"));
  return DecodeInto(*t, *id, out, t->go_string, 1);
}

Status Decoder::DecodeStruct(const StructPlan& plan, void* out, int depth) {
  if (depth > limits_.max_depth) return Unexpected(Errorf("value nesting too deep"));
  // Field numbers are sent as distances from the previous field. The start value wraps, so a first
  // delta of 1 gives 0; deltas 1 and 2 select fields 0 and 2.
  uint64_t field = static_cast<uint64_t>(-1);  // one before field 0
  // A record ends at its 0 delta or, as the peer reads it, at the end of
  // the message.
  while (!buf_.Empty()) {
    auto delta = buf_.ReadUint();
    if (!delta) return Unexpected(delta.error());
    if (*delta == 0) break;
    // Compares the delta with the fields that are left instead of adding first, so a huge delta
    // can't wrap around. With 3 fields, the limit is 3 at the start, 1 after field 1 and 0 after
    // field 2.
    if (*delta > plan.fields.size() - (field + 1)) {
      return Unexpected(Errorf("bad data: field numbers out of bounds"));
    }
    field += *delta;
    const FieldPlan& fp = plan.fields[field];
    // Both branches consume exactly one value, which leaves buf_ at the next delta. The field name
    // goes along for the out-of-range message.
    Status s = fp.local != nullptr ? DecodeInto(fp.local->type(), fp.wire_id, fp.local->get(out),
                                                fp.local->name, depth + 1)
                                   : Skip(fp.wire_id, depth + 1);
    if (!s) return s;
  }
  return Ok();
}

Status Decoder::DecodeInto(const TypeInfo& local, int32_t wire_id, void* out, std::string_view name,
                           int depth) {
  if (depth > limits_.max_depth) return Unexpected(Errorf("value nesting too deep"));
  switch (local.kind) {
    case Kind::kOptional:
      // The depth stays the same because an optional adds no layer to the stream.
      return DecodeInto(local.elem(), wire_id, local.emplace(out), name, depth);
    case Kind::kBool: {
      auto u = buf_.ReadUint();
      if (!u) return Unexpected(u.error());
      // Any nonzero number counts as true.
      Store(out, *u != 0);
      return Ok();
    }
    case Kind::kInt: {
      auto i = buf_.ReadInt();
      if (!i) return Unexpected(i.error());
      if (!IntFits(*i, local.bits)) return Unexpected(Overflow(name));
      StoreInt(out, *i, local.bits);
      return Ok();
    }
    case Kind::kUint: {
      auto u = buf_.ReadUint();
      if (!u) return Unexpected(u.error());
      // The width is tested first because shifting a 64-bit value by 64 is undefined. For 8 bits,
      // 300 >> 8 is 1, so 300 is refused, while 255 gives 0 and passes.
      if (local.bits < 64 && *u >> local.bits != 0) return Unexpected(Overflow(name));
      StoreUint(out, *u, local.bits);
      return Ok();
    }
    case Kind::kFloat: {
      auto u = buf_.ReadUint();
      if (!u) return Unexpected(u.error());
      double v = FloatFromBits(*u);
      // The stream carries a double whatever the local width, so a 32-bit destination needs the
      // range check before narrowing.
      if (local.bits == 32) {
        if (!Float32Fits(v)) return Unexpected(Overflow(name));
        Store(out, static_cast<float>(v));
      } else {
        Store(out, v);
      }
      return Ok();
    }
    case Kind::kComplex: {
      double parts[2];
      // The real part comes first, then the imaginary part. Nothing is stored until both have been
      // read and checked.
      for (double& p : parts) {
        auto u = buf_.ReadUint();
        if (!u) return Unexpected(u.error());
        p = FloatFromBits(*u);
        if (local.bits == 32 && !Float32Fits(p)) return Unexpected(Overflow(name));
      }
      if (local.bits == 32) {
        *static_cast<std::complex<float>*>(out) =
            std::complex<float>(static_cast<float>(parts[0]), static_cast<float>(parts[1]));
      } else {
        *static_cast<std::complex<double>*>(out) = std::complex<double>(parts[0], parts[1]);
      }
      return Ok();
    }
    case Kind::kString:
    case Kind::kBytes:
    case Kind::kExternal: {
      auto n = buf_.ReadLength();
      if (!n) return Unexpected(n.error());
      auto b = buf_.ReadSpan(*n);
      if (!b) return Unexpected(b.error());
      if (local.kind == Kind::kString) {
        static_cast<std::string*>(out)->assign(reinterpret_cast<const char*>(b->data()), b->size());
      } else if (local.kind == Kind::kBytes) {
        static_cast<Bytes*>(out)->assign(b->begin(), b->end());
      } else {
        // The type's own decoder gets exactly its delimited bytes, and its status becomes the
        // result.
        return local.unmarshal(out, *b);
      }
      return Ok();
    }
    case Kind::kList:
    case Kind::kArray: {
      // Not null, since Compatible accepted this pair only after looking at its description. The
      // same holds for the map case below.
      const StreamType* st = Lookup(wire_id);
      auto n = buf_.ReadUint();
      if (!n) return Unexpected(n.error());
      if (local.kind == Kind::kArray && *n != local.length) {
        return Unexpected(Errorf("length mismatch in decodeArray"));
      }
      // The count is not held against the bytes of this message: values of
      // interface elements may continue in the next one. Every element
      // takes at least one byte, so the loop ends with the input, and
      // elements are added only as they are read.
      if (local.kind == Kind::kList) local.clear(out);
      for (uint64_t i = 0; i < *n; ++i) {
        if (buf_.Empty()) return Unexpected(ListTooLong(*n));
        void* e = local.kind == Kind::kList ? local.append(out) : local.at_mut(out, i);
        if (auto s = DecodeInto(local.elem(), st->elem, e, name, depth + 1); !s) return s;
      }
      return Ok();
    }
    case Kind::kMap: {
      const StreamType* st = Lookup(wire_id);
      auto n = buf_.ReadUint();
      if (!n) return Unexpected(n.error());
      // Old entries go, so the map does not merge earlier contents with those of the stream.
      local.clear(out);
      for (uint64_t i = 0; i < *n; ++i) {
        if (buf_.Empty()) return Unexpected(MapTooLong(*n));
        // The key is decoded into a temporary object first, because the slot can be looked up only
        // with a complete key. The owner deletes it on every path, the early returns included.
        std::unique_ptr<void, void (*)(void*)> key(local.new_key(), local.delete_key);
        if (auto s = DecodeInto(local.key(), st->key, key.get(), name, depth + 1); !s) return s;
        // Tested a second time because the message may end between a key and its value.
        if (buf_.Empty()) return Unexpected(MapTooLong(*n));
        void* slot = local.slot(out, key.get());
        if (auto s = DecodeInto(local.elem(), st->elem, slot, name, depth + 1); !s) return s;
      }
      return Ok();
    }
    case Kind::kRecord: {
      // Compatible built this plan while checking the enclosing type, so the lookup is expected to
      // succeed. It is made by the address of the local type, which must therefore be the very
      // object that was checked.
      auto it = plans_.find(std::make_pair(&local, wire_id));
      if (it == plans_.end()) return Unexpected(Errorf("internal error: record not compiled"));
      return DecodeStruct(*it->second, out, depth + 1);
    }
  }
  return Unexpected(Errorf("internal error: unknown local kind"));
}

// The counterpart of DecodeInto without a destination. It has to consume exactly the bytes the
// value takes, or the next field would be read from the wrong place.
Status Decoder::Skip(int32_t wire_id, int depth) {
  if (depth > limits_.max_depth) return Unexpected(Errorf("value nesting too deep"));
  switch (wire_id) {
    case kTypeBool:
    case kTypeInt:
    case kTypeUint:
    case kTypeFloat: {
      // All four are a single number on the wire, so it can be read and dropped without turning it
      // into its real type.
      auto u = buf_.ReadUint();
      return u ? Ok() : Unexpected(u.error());
    }
    case kTypeComplex:
      for (int i = 0; i < 2; ++i) {
        if (auto u = buf_.ReadUint(); !u) return Unexpected(u.error());
      }
      return Ok();
    case kTypeBytes:
    case kTypeString: {
      auto n = buf_.ReadLength();
      if (!n) return Unexpected(n.error());
      return buf_.Skip(*n);
    }
    case kTypeInterface:
      return SkipInterface();
    default:
      break;
  }
  const StreamType* st = Lookup(wire_id);
  if (st == nullptr)
    return Unexpected(Errorf("bad data: undefined type " + std::to_string(wire_id)));
  switch (st->kind) {
    case StreamType::Kind::kStruct:
      return SkipStruct(*st, depth);
    case StreamType::Kind::kArray:
    case StreamType::Kind::kSlice: {
      auto n = buf_.ReadUint();
      if (!n) return Unexpected(n.error());
      // Without a local array to compare with, the count is held against the length in the
      // description.
      if (st->kind == StreamType::Kind::kArray &&
          (st->length < 0 || *n != static_cast<uint64_t>(st->length))) {
        return Unexpected(Errorf("length mismatch in ignoreArray"));
      }
      int32_t elem = st->elem;
      for (uint64_t i = 0; i < *n; ++i) {
        // Each element takes at least one byte, so a huge count ends with the input and not after
        // that many rounds.
        if (buf_.Empty()) return Unexpected(ListTooLong(*n));
        if (auto s = Skip(elem, depth + 1); !s) return s;
      }
      return Ok();
    }
    case StreamType::Kind::kMap: {
      auto n = buf_.ReadUint();
      if (!n) return Unexpected(n.error());
      int32_t key = st->key, elem = st->elem;
      for (uint64_t i = 0; i < *n; ++i) {
        if (buf_.Empty()) return Unexpected(MapTooLong(*n));
        if (auto s = Skip(key, depth + 1); !s) return s;
        if (buf_.Empty()) return Unexpected(MapTooLong(*n));
        if (auto s = Skip(elem, depth + 1); !s) return s;
      }
      return Ok();
    }
    default: {  // own-encoded bytes
      auto n = buf_.ReadLength();
      if (!n) return Unexpected(n.error());
      return buf_.Skip(*n);
    }
  }
}

Status Decoder::SkipStruct(const StreamType& wire, int depth) {
  // `wire` stays valid while interface values inside add descriptions.
  uint64_t field = static_cast<uint64_t>(-1);
  // Follows the delta rules of DecodeStruct, but takes the field ids straight from the
  // description, as no plan is built for a dropped record.
  while (!buf_.Empty()) {
    auto delta = buf_.ReadUint();
    if (!delta) return Unexpected(delta.error());
    if (*delta == 0) break;
    if (*delta > wire.fields.size() - (field + 1)) {
      return Unexpected(Errorf("bad data: field numbers out of bounds"));
    }
    field += *delta;
    if (auto s = Skip(wire.fields[field].Id, depth + 1); !s) return s;
  }
  return Ok();
}

Status Decoder::SkipInterface() {
  // The layout is the length of a type name, the name, any descriptions, the type id, a byte
  // count, and that many bytes of value.
  auto n = buf_.ReadLength();
  if (!n) return Unexpected(Errorf("bad interface encoding: name too large for buffer"));
  if (auto s = buf_.Skip(*n); !s) return s;
  if (*n == 0) return Ok();  // a nil interface value has no more
  // The concrete type may be described in place; its value is delimited.
  auto id = TypeSequence(true);
  // The id only has to be read; the value is passed over by its length, so its type need not be
  // known. TypeSequence may have moved buf_ to a later message, and the enclosing value then
  // continues there.
  if (!id) return Unexpected(id.error());
  auto len = buf_.ReadLength();
  if (!len) return Unexpected(Errorf("bad interface encoding: data length too large for buffer"));
  return buf_.Skip(*len);
}

}  // namespace qel::encode
