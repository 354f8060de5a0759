#include "records/datasets/kinds/record_decoder.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "simdjson.h"

namespace qel::datasets::internal {
namespace {

namespace od = simdjson::ondemand;

// Longer lines are left to the general reader, which owns the size limits.
constexpr size_t kMaxFastLine = 64 * 1024;
// Nesting is never deeper than the dimension-free records need; a shallow
// bound keeps this reader strictly inside the general reader's depth limit.
constexpr size_t kMaxDepth = 32;

struct Scratch {
  Scratch() { allocated = parser.allocate(kMaxFastLine, kMaxDepth) == simdjson::SUCCESS; }
  od::parser parser{kMaxFastLine};
  std::string buffer;
  bool allocated = false;
};

Scratch& ThreadScratch() {
  thread_local Scratch scratch;
  return scratch;
}

template <class T>
T& At(char* base, ptrdiff_t offset) {
  return *reinterpret_cast<T*>(base + offset);
}

// Sets one field from `value`; false to give up.
bool Set(const FlatField& field, od::value value, char* base) {
  od::json_type type;
  if (value.type().get(type) != simdjson::SUCCESS) return false;
  if (type == od::json_type::null) {
    // type() only looks at the first byte: check the whole literal.
    bool is_null = false;
    if (value.is_null().get(is_null) != simdjson::SUCCESS || !is_null) return false;
    // Go leaves scalars as they are on null and clears pointers.
    switch (field.kind) {
      case FieldKind::kOptionalDouble:
        At<std::optional<double>>(base, field.offset).reset();
        return true;
      case FieldKind::kTime:
      case FieldKind::kOther:
        return false;
      default:
        return true;
    }
  }
  switch (field.kind) {
    case FieldKind::kString: {
      std::string_view s;
      if (type != od::json_type::string || value.get_string().get(s) != simdjson::SUCCESS) {
        return false;
      }
      At<std::string>(base, field.offset).assign(s);
      return true;
    }
    case FieldKind::kBool: {
      bool b;
      if (type != od::json_type::boolean || value.get_bool().get(b) != simdjson::SUCCESS) {
        return false;
      }
      At<bool>(base, field.offset) = b;
      return true;
    }
    case FieldKind::kInt32:
    case FieldKind::kInt64: {
      int64_t v;
      if (type != od::json_type::number || value.get_int64().get(v) != simdjson::SUCCESS) {
        return false;
      }
      if (field.kind == FieldKind::kInt64) {
        At<int64_t>(base, field.offset) = v;
        return true;
      }
      if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
        return false;
      }
      At<int32_t>(base, field.offset) = static_cast<int32_t>(v);
      return true;
    }
    case FieldKind::kUint32:
    case FieldKind::kUint64: {
      uint64_t v;
      if (type != od::json_type::number || value.get_uint64().get(v) != simdjson::SUCCESS) {
        return false;
      }
      if (field.kind == FieldKind::kUint64) {
        At<uint64_t>(base, field.offset) = v;
        return true;
      }
      if (v > std::numeric_limits<uint32_t>::max()) return false;
      At<uint32_t>(base, field.offset) = static_cast<uint32_t>(v);
      return true;
    }
    case FieldKind::kDouble:
    case FieldKind::kOptionalDouble: {
      double d;
      if (type != od::json_type::number || value.get_double().get(d) != simdjson::SUCCESS) {
        return false;
      }
      // Negative zero is left to the general reader, which owns its rule.
      if (d == 0 && std::signbit(d)) return false;
      if (field.kind == FieldKind::kDouble) {
        At<double>(base, field.offset) = d;
      } else {
        At<std::optional<double>>(base, field.offset) = d;
      }
      return true;
    }
    case FieldKind::kTime: {
      std::string_view token;
      if (type != od::json_type::number) return false;
      token = value.raw_json_token();
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t' ||
                                token.back() == '\n' || token.back() == '\r')) {
        token.remove_suffix(1);
      }
      qeltime::Time t;
      if (!t.UnmarshalJSON(token)) return false;
      At<qeltime::Time>(base, field.offset) = t;
      return true;
    }
    case FieldKind::kOther:
      return false;
  }
  return false;
}

}  // namespace

void FlatTable::Seal() {
  std::sort(fields_.begin(), fields_.end(),
            [](const FlatField& a, const FlatField& b) { return a.key < b.key; });
}

const FlatField* FlatTable::Find(std::string_view key) const {
  auto it = std::lower_bound(fields_.begin(), fields_.end(), key,
                             [](const FlatField& f, std::string_view k) { return f.key < k; });
  return it != fields_.end() && it->key == key ? &*it : nullptr;
}

bool FastDecode(const FlatTable& table, std::string_view json, char* record,
                Dimensions& dimensions, bool& dimensions_touched) {
  if (json.size() > kMaxFastLine) return false;
  Scratch& scratch = ThreadScratch();
  if (!scratch.allocated) return false;
  scratch.buffer.reserve(json.size() + simdjson::SIMDJSON_PADDING);
  scratch.buffer.assign(json);
  simdjson::padded_string_view padded(scratch.buffer.data(), json.size(),
                                      scratch.buffer.capacity());
  od::document doc;
  if (scratch.parser.iterate(padded).get(doc) != simdjson::SUCCESS) return false;
  od::object object;
  if (doc.get_object().get(object) != simdjson::SUCCESS) return false;
  char* dims = reinterpret_cast<char*>(&dimensions);
  for (auto member : object) {
    od::field field;
    if (std::move(member).get(field) != simdjson::SUCCESS) return false;
    std::string_view key;
    if (field.unescaped_key().get(key) != simdjson::SUCCESS) return false;
    // An unknown key may still match a field without regard to case, and its
    // value is not checked here: the general reader decides.
    const FlatField* target = table.Find(key);
    if (target == nullptr) return false;
    if (target->in_dimensions) dimensions_touched = true;
    if (!Set(*target, field.value(), target->in_dimensions ? dims : record)) return false;
  }
  // Anything after the object is the general reader's to report.
  const char* trailing = nullptr;
  return doc.current_location().get(trailing) == simdjson::OUT_OF_BOUNDS;
}

}  // namespace qel::datasets::internal
