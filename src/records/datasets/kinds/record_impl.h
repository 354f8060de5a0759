// Template bodies of RecordOf (included by record.h).
#pragma once

#include <string_view>
#include <type_traits>

#include "foundation/json/decode.h"
#include "foundation/json/encode.h"
#include "records/datasets/kinds/record.h"
#include "records/datasets/kinds/record_decoder.h"

namespace qel::datasets {
namespace internal {

template <class T, class Fields>
void WriteMembers(json::Writer& w, const T& object, const Fields& fields);

// One entry of a field table, by the rules of json::Write (omit or null when
// empty, embedded records inline), except that a Dimensions snapshot is
// spliced in from its cached JSON: many records share one snapshot, and its
// members are most of a record's text.
template <class T, class F>
void WriteMember(json::Writer& w, const T& object, const F& entry) {
  if constexpr (requires { entry.key; }) {
    const auto& member = object.*(entry.member);
    const bool empty =
        (entry.flags & (json::kOmitEmpty | json::kNullIfEmpty)) != 0 && json::IsEmpty(member);
    if (empty && (entry.flags & json::kOmitEmpty)) return;
    if (entry.plain_key) {
      w.PlainKey(entry.key);
    } else {
      w.Key(entry.key);
    }
    if (empty) {
      w.Null();
    } else {
      json::Write(w, member);
    }
  } else if constexpr (requires { entry.member; }) {
    const auto& member = object.*(entry.member);
    using M = std::remove_cvref_t<decltype(member)>;
    if constexpr (std::is_same_v<M, DimensionsPtr>) {
      if (!member) return;
      // "qel_id" is always written first, so the cached object is
      // {"qel_id":<value>,<the other members>}: write the key, then the
      // rest as it stands.
      constexpr std::string_view kHead = "{\"qel_id\":";
      const std::string* text = member->Json();
      if (text != nullptr && text->starts_with(kHead) && text->size() > kHead.size() + 1) {
        w.PlainKey("qel_id");
        w.RawValue(std::string_view(*text).substr(kHead.size(), text->size() - kHead.size() - 1));
      } else {
        WriteMembers(w, *member, Dimensions::kJsonFields);  // records the writer's error
      }
    } else {
      static_assert(json::internal::Record<M>, "records embed plain records and Dimensions only");
      WriteMembers(w, member, M::kJsonFields);
    }
  } else {
    using B = typename F::Type;
    WriteMembers(w, static_cast<const B&>(object), B::kJsonFields);
  }
}

template <class T, class Fields>
void WriteMembers(json::Writer& w, const T& object, const Fields& fields) {
  std::apply([&](const auto&... entry) { (WriteMember(w, object, entry), ...); }, fields);
}

}  // namespace internal

template <class R>
Expected<std::string> RecordOf<R>::Encode() const {
  std::string out;
  if (auto status = AppendEncoded(out); !status) return std::unexpected(status.error());
  return out;
}

template <class R>
Status RecordOf<R>::AppendEncoded(std::string& out) const {
  const size_t mark = out.size();
  json::Writer w(out);
  w.BeginObject();
  internal::WriteMembers(w, self(), R::kJsonFields);
  w.EndObject();
  if (!w.ok()) {
    out.resize(mark);
    return std::unexpected(*w.error());
  }
  return Ok();
}

template <class R>
Status RecordOf<R>::DecodeJson(std::string_view json) {
  R& self = static_cast<R&>(*this);
  auto dims = Dims ? std::make_shared<Dimensions>(*Dims) : std::make_shared<Dimensions>();
  bool dims_touched = false;
  const bool done = internal::FastDecode(internal::FlatTableOf<R>(), json,
                                         reinterpret_cast<char*>(&self), *dims, dims_touched);
  if (dims_touched) Dims = std::move(dims);
  if (done) return Ok();
  return json::Unmarshal(json, self);
}

}  // namespace qel::datasets
