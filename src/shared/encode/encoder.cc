/*
 * Writes values as length-prefixed messages, each value preceded by the descriptions of the types
 * the reader has not been sent yet. Encode drives this: SendActualType and SendExternal write
 * descriptions built by GetType, then EncodeStruct or EncodeValue writes the data. types_ holds
 * the identifier and description of each type met, and sent_ the types already described. Both
 * last as long as the Encoder, so a later output may refer to types described only in an earlier
 * one, and the outputs must reach the reader in the order they were made.
 */
#include "shared/encode/encoder.h"

#include <complex>
#include <cstring>

namespace qel::encode {
namespace {

// Copies the bytes out, so the source is read without a cast to a type it may not have been
// declared with.
template <class T>
T Load(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

int64_t LoadInt(const void* p, int bits) {
  switch (bits) {
    case 8:
      return Load<int8_t>(p);
    case 16:
      return Load<int16_t>(p);
    case 32:
      return Load<int32_t>(p);
    default:
      return Load<int64_t>(p);
  }
}

uint64_t LoadUint(const void* p, int bits) {
  switch (bits) {
    case 8:
      return Load<uint8_t>(p);
    case 16:
      return Load<uint16_t>(p);
    case 32:
      return Load<uint32_t>(p);
    default:
      return Load<uint64_t>(p);
  }
}

double LoadFloat(const void* p, int bits) {
  // Both widths go out as doubles; widening a float is exact.
  return bits == 32 ? static_cast<double>(Load<float>(p)) : Load<double>(p);
}

std::complex<double> LoadComplex(const void* p, int bits) {
  if (bits == 32) {
    auto c = *static_cast<const std::complex<float>*>(p);
    return {c.real(), c.imag()};
  }
  return *static_cast<const std::complex<double>*>(p);
}

// The fixed identifier of a basic local kind, or 0.
int32_t BasicId(const TypeInfo& t) {
  switch (t.kind) {
    case Kind::kBool:
      return kTypeBool;
    case Kind::kInt:
      return kTypeInt;
    case Kind::kUint:
      return kTypeUint;
    case Kind::kFloat:
      return kTypeFloat;
    case Kind::kBytes:
      return kTypeBytes;
    case Kind::kString:
      return kTypeString;
    case Kind::kComplex:
      return kTypeComplex;
    default:
      // 0 tells the callers that the type needs a description and an identifier of its own.
      return 0;
  }
}

const TypeInfo& StripOptional(const TypeInfo& t) {
  const TypeInfo* p = &t;
  while (p->kind == Kind::kOptional) p = &p->elem();
  return *p;
}

// Whether a record field holding this value is left out.
bool IsZeroField(const TypeInfo& t, const void* p) {
  switch (t.kind) {
    case Kind::kBool:
      return !Load<bool>(p);
    case Kind::kInt:
      return LoadInt(p, t.bits) == 0;
    case Kind::kUint:
      return LoadUint(p, t.bits) == 0;
    case Kind::kFloat:
      return LoadFloat(p, t.bits) == 0;  // -0 too
    case Kind::kComplex:
      return LoadComplex(p, t.bits) == std::complex<double>(0, 0);
    case Kind::kString:
      return static_cast<const std::string*>(p)->empty();
    case Kind::kBytes:
      return static_cast<const Bytes*>(p)->empty();
    case Kind::kList:
    case Kind::kMap:
      return t.size(p) == 0;
    case Kind::kExternal:
      return t.is_zero(p);
    default:
      // An array of zeros or a record with only zero fields therefore still takes up a field.
      return false;  // arrays and records are always written
  }
}

// Finds the part that is set, as GetType fills one per entry. The last part is dereferenced
// without a test, so the description must already be filled in.
WireCommon* CommonOf(WireType& w) {
  if (w.ArrayT) return &w.ArrayT->Common;
  if (w.SliceT) return &w.SliceT->Common;
  if (w.StructT) return &w.StructT->Common;
  if (w.MapT) return &w.MapT->Common;
  if (w.GobEncoderT) return &w.GobEncoderT->Common;
  if (w.BinaryMarshalerT) return &w.BinaryMarshalerT->Common;
  return &w.TextMarshalerT->Common;
}

}  // namespace

void AppendMessage(Bytes& out, const Bytes& body) {
  // The length counts the body only, not the prefix itself.
  AppendUint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
}

// SetId increments before it assigns, so starting one lower makes first_id the first identifier
// handed out.
Encoder::Encoder(int32_t first_id) : next_id_(first_id - 1) {
  // The description records have fixed identifiers and are never described.
  for (const TypeInfo* t :
       {&TypeOf<WireType>(), &TypeOf<WireArray>(), &TypeOf<WireCommon>(), &TypeOf<WireSlice>(),
        &TypeOf<WireStruct>(), &TypeOf<WireField>(), &TypeOf<std::vector<WireField>>(),
        &TypeOf<WireMap>(), &TypeOf<WireExternal>()}) {
    auto e = std::make_unique<Entry>();
    e->id = BuiltinIdOf(*t);
    types_[t] = std::move(e);
    // Marked as sent, so that encoding a description does not set off descriptions of the
    // description records.
    sent_.insert(t);
  }
}

void Encoder::SetId(Entry& e) {
  // An identifier once given is kept. GetType relies on this when a nested type has already fixed
  // the identifier of the type around it.
  if (e.id == 0) e.id = ++next_id_;
}

// Can return 0 for a type that is still being built further up the stack; GetType handles that for
// list elements and record fields. The name matters only if the type is built by this call.
int32_t Encoder::BaseTypeId(const std::string& name, const TypeInfo& t) {
  const TypeInfo& base = StripOptional(t);
  if (int32_t id = BasicId(base); id != 0) return id;
  return GetType(name, base)->id;
}

// Builds the description of `base` the way the peer does: a record takes its
// identifier before its fields, a list, array or map after its parts, an
// own-encoded type at once; the first name a type is built with stays.
Encoder::Entry* Encoder::GetType(const std::string& name, const TypeInfo& base) {
  if (auto it = types_.find(&base); it != types_.end()) return it->second.get();
  // The entry goes in before its parts are visited, so a type that contains itself finds it
  // instead of recursing forever. The pointer stays valid while other types are added, because the
  // map holds the entry through a unique_ptr.
  Entry* e = (types_[&base] = std::make_unique<Entry>()).get();
  switch (base.kind) {
    case Kind::kExternal: {
      WireExternal x{{name, 0}};
      if (base.form == ExternalForm::kSelfEncoded) e->wire.GobEncoderT = x;
      if (base.form == ExternalForm::kBinary) e->wire.BinaryMarshalerT = x;
      if (base.form == ExternalForm::kText) e->wire.TextMarshalerT = x;
      SetId(*e);
      break;
    }
    case Kind::kArray: {
      // The element comes first and so gets the lower number: with 70 next, an array of a new
      // own-encoded type gives the element 70 and the array 71.
      int32_t elem = BaseTypeId("", base.elem());
      SetId(*e);
      e->wire.ArrayT = WireArray{{name, 0}, elem, static_cast<int64_t>(base.length)};
      break;
    }
    case Kind::kMap: {
      int32_t key = BaseTypeId("", base.key());
      int32_t elem = BaseTypeId("", base.elem());
      SetId(*e);
      e->wire.MapT = WireMap{{name, 0}, key, elem};
      break;
    }
    case Kind::kList: {
      int32_t elem = BaseTypeId(base.elem().go_name, base.elem());
      SetId(*e);
      // Example: a map M whose values are lists of M, with 70 next. The list is built while M has
      // no identifier, takes 70 itself, then fixes M at 71 and refers to it.
      if (elem == 0) {  // a type still being built (the peer fixes its id here)
        if (auto it = types_.find(&StripOptional(base.elem())); it != types_.end()) {
          SetId(*it->second);
          elem = it->second->id;
        }
      }
      e->wire.SliceT = WireSlice{{name, 0}, elem};
      break;
    }
    case Kind::kRecord: {
      SetId(*e);
      WireStruct s{{name, 0}, {}};
      for (const FieldInfo& f : base.fields) {
        const TypeInfo& fbase = StripOptional(f.type());
        const std::string& tname = fbase.go_name.empty() ? fbase.go_string : fbase.go_name;
        int32_t id = BaseTypeId(tname, f.type());
        // Example: a list L of records R that have a field of type L, with 70 next. R takes 70,
        // its field finds L unnumbered and fixes it at 71, and L keeps 71 when control returns to
        // it.
        if (id == 0) {
          if (auto it = types_.find(&fbase); it != types_.end()) {
            SetId(*it->second);
            id = it->second->id;
          }
        }
        s.Field.push_back(WireField{std::string(f.name), id});
      }
      e->wire.StructT = std::move(s);
      break;
    }
    default:
      break;  // basic kinds never get here
  }
  return e;
}

Status Encoder::SendType(const TypeInfo& t, Bytes& out) {
  const TypeInfo& base = StripOptional(t);
  if (BasicId(base) != 0) return Ok();
  bool sent = false;
  // Own-encoded types get the type as it was reached, since SendExternal treats an optional
  // differently from the bare type.
  if (base.kind == Kind::kExternal) return SendExternal(t, base, out, &sent);
  return SendActualType(base, out, &sent);
}

Status Encoder::WriteDescription(int32_t id, const Entry& e, Bytes& out) {
  WireType wire = e.wire;
  // The identifier is filled into a copy; the stored entry keeps 0 there.
  CommonOf(wire)->Id = e.id;
  Bytes msg;
  // The negative sign marks a description, which is how Decoder::TypeSequence tells it from a
  // value. For an own-encoded type reached through an optional, this id differs from the one
  // inside the description.
  AppendInt(msg, -static_cast<int64_t>(id));
  if (auto s = EncodeStruct(TypeOf<WireType>(), &wire, msg); !s) return s;
  AppendMessage(out, msg);
  return Ok();
}

// An own-encoded type is described by the entry of the type as it was
// reached (through optionals or not): the peer describes a pointer to such a
// type under a description of its own, made when it is first sent, with an
// empty name and a fresh identifier, while the message carries the
// identifier of the type itself.
Status Encoder::SendExternal(const TypeInfo& user, const TypeInfo& base, Bytes& out, bool* sent) {
  *sent = false;
  if (sent_.contains(&base)) return Ok();
  int32_t id = BaseTypeId(user.go_name, user);
  Entry* e = types_.at(&base).get();
  // Compares addresses: they differ when at least one optional was stripped on the way to base.
  if (&user != &base) {
    auto it = types_.find(&user);
    if (it == types_.end()) {
      auto made = std::make_unique<Entry>();
      made->wire = e->wire;
      CommonOf(made->wire)->Name = user.go_name;
      SetId(*made);
      it = types_.emplace(&user, std::move(made)).first;
    }
    e = it->second.get();
  }
  if (auto s = WriteDescription(id, *e, out); !s) return s;
  sent_.insert(&base);
  // Both are marked, so the type is described once, whether it is next met bare or through this
  // optional.
  sent_.insert(&user);
  *sent = true;
  return Ok();
}

Status Encoder::SendActualType(const TypeInfo& base, Bytes& out, bool* sent) {
  *sent = false;
  if (sent_.contains(&base)) return Ok();
  if (base.kind == Kind::kExternal) return SendExternal(base, base, out, sent);
  Entry* e = GetType(base.go_name, base);
  if (auto s = WriteDescription(e->id, *e, out); !s) return s;
  // Marked before the parts are visited, so a record that contains itself is not described again
  // without end. Its own description thus comes before those of its parts.
  sent_.insert(&base);
  *sent = true;
  switch (base.kind) {
    case Kind::kRecord:
      for (const FieldInfo& f : base.fields) {
        if (auto s = SendType(f.type(), out); !s) return s;
      }
      break;
    case Kind::kList:
    case Kind::kArray:
      return SendType(base.elem(), out);
    case Kind::kMap:
      if (auto s = SendType(base.key(), out); !s) return s;
      return SendType(base.elem(), out);
    default:
      break;
  }
  return Ok();
}

Status Encoder::Encode(const TypeInfo& type, const void* value, Bytes& out) {
  const TypeInfo* t = &type;
  const void* p = value;
  while (t->kind == Kind::kOptional) {
    // An absent value has no form at the top level, so this is an error, while EncodeStruct simply
    // leaves out an absent field.
    if (!t->has(p)) return Unexpected("gob: cannot encode nil pointer of type " + t->go_string);
    p = t->get(p);
    t = &t->elem();
  }
  // Everything is collected here and appended to out only at the end, so a failed call leaves out
  // unchanged.
  Bytes local;
  auto sent_before = sent_;
  auto fail = [&](Status s) {
    // Without this, the next call would refer to types whose descriptions were thrown away.
    // Identifiers in types_ are kept, so a later try uses the same numbers.
    sent_ = std::move(sent_before);  // what was not written was not described
    return s;
  };
  if (!sent_.contains(t) && BasicId(*t) == 0) {
    bool sent = false;
    Status s = t->kind == Kind::kExternal ? SendExternal(type, *t, local, &sent)
                                          : SendActualType(*t, local, &sent);
    if (!s) return fail(s);
  }
  Bytes msg;
  AppendInt(msg, BaseTypeId(t->go_name, *t));
  if (t->kind == Kind::kRecord) {
    if (auto s = EncodeStruct(*t, p, msg); !s) return fail(s);
  } else {
    AppendUint(msg, 0);  // a value that is not a record comes as field 0 of nothing
    if (auto s = EncodeValue(*t, p, msg); !s) return fail(s);
  }
  AppendMessage(local, msg);
  out.insert(out.end(), local.begin(), local.end());
  return Ok();
}

Status Encoder::EncodeStruct(const TypeInfo& t, const void* p, Bytes& b) {
  // Fields are numbered by the distance from the last one written. If only fields 0 and 3 hold
  // values, the deltas are 1 and 3, followed by the closing 0.
  int64_t prev = -1;
  for (size_t i = 0; i < t.fields.size(); ++i) {
    const FieldInfo& f = t.fields[i];
    const TypeInfo* ft = &f.type();
    const void* fp = f.cget(p);
    bool via_optional = false;
    bool absent = false;
    while (ft->kind == Kind::kOptional) {
      if (!ft->has(fp)) {
        absent = true;
        break;
      }
      fp = ft->get(fp);
      ft = &ft->elem();
      via_optional = true;
    }
    if (absent) continue;
    // A present optional own-encoded value is written even when zero.
    if (!(ft->kind == Kind::kExternal && via_optional) && IsZeroField(*ft, fp)) continue;
    AppendUint(b, static_cast<uint64_t>(static_cast<int64_t>(i) - prev));
    prev = static_cast<int64_t>(i);
    if (auto s = EncodeValue(*ft, fp, b); !s) return s;
  }
  // Deltas between fields are at least 1, so 0 can mark the end. It is written for a record
  // without fields too.
  AppendUint(b, 0);
  return Ok();
}

Status Encoder::EncodeElem(const TypeInfo& t, const void* p, Bytes& b) {
  const TypeInfo* e = &t;
  while (e->kind == Kind::kOptional) {
    // Elements, keys and map values have no field number, so an absent one can't be left out and
    // has to fail.
    if (!e->has(p)) return Unexpected("gob: encodeArray: nil element");
    p = e->get(p);
    e = &e->elem();
  }
  return EncodeValue(*e, p, b);
}

Status Encoder::EncodeValue(const TypeInfo& t, const void* p, Bytes& b) {
  switch (t.kind) {
    case Kind::kBool:
      AppendUint(b, Load<bool>(p) ? 1 : 0);
      return Ok();
    case Kind::kInt:
      AppendInt(b, LoadInt(p, t.bits));
      return Ok();
    case Kind::kUint:
      AppendUint(b, LoadUint(p, t.bits));
      return Ok();
    case Kind::kFloat:
      AppendFloat(b, LoadFloat(p, t.bits));
      return Ok();
    case Kind::kComplex: {
      auto c = LoadComplex(p, t.bits);
      AppendFloat(b, c.real());
      AppendFloat(b, c.imag());
      return Ok();
    }
    case Kind::kString:
      AppendString(b, *static_cast<const std::string*>(p));
      return Ok();
    case Kind::kBytes:
      AppendBytes(b, *static_cast<const Bytes*>(p));
      return Ok();
    case Kind::kList:
    case Kind::kArray: {
      size_t n = t.size(p);
      // The count comes first and every element follows, zeros included, because position is all
      // that identifies them.
      AppendUint(b, n);
      for (size_t i = 0; i < n; ++i) {
        if (auto s = EncodeElem(t.elem(), t.at(p, i), b); !s) return s;
      }
      return Ok();
    }
    case Kind::kMap: {
      AppendUint(b, t.size(p));
      // The callback captures nothing, so its state travels through the context pointer. It
      // returns false after a failure; the iteration has to stop there, or the next entry would
      // overwrite the status.
      struct Ctx {
        Encoder* self;
        const TypeInfo* t;
        Bytes* b;
        Status status;
      } ctx{this, &t, &b, Ok()};
      t.each(p, &ctx, [](void* c, const void* k, const void* v) {
        auto* x = static_cast<Ctx*>(c);
        x->status = x->self->EncodeElem(x->t->key(), k, *x->b);
        if (x->status) x->status = x->self->EncodeElem(x->t->elem(), v, *x->b);
        return x->status.has_value();
      });
      return ctx.status;
    }
    case Kind::kRecord:
      return EncodeStruct(t, p, b);
    case Kind::kExternal: {
      // The type produces its own bytes, which go out as one byte string that a reader can pass
      // over without knowing the type.
      auto bytes = t.marshal(p);
      if (!bytes) return Unexpected(bytes.error());
      AppendBytes(b, *bytes);
      return Ok();
    }
    case Kind::kOptional:
      // EncodeElem unwraps the optionals and calls back with the inner type, or fails if the value
      // is absent.
      return EncodeElem(t, p, b);
  }
  return Unexpected("gob: cannot encode value");
}

}  // namespace qel::encode
