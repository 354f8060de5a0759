// Template bodies of RecordOf (included by record.h).
#pragma once

#include "foundation/json/decode.h"
#include "foundation/json/encode.h"
#include "records/datasets/record.h"

namespace qel::datasets {

template <class R>
Expected<std::string> RecordOf<R>::Encode() const {
  return json::Marshal(self());
}

template <class R>
Status RecordOf<R>::AppendEncoded(std::string& out) const {
  return json::AppendJson(out, self());
}

template <class R>
Status RecordOf<R>::DecodeJson(const Value& object) {
  return json::Decode(object, static_cast<R&>(*this));
}

}  // namespace qel::datasets
