// Template bodies of RecordOf (included by record.h).
#pragma once

#include "foundation/json/decode.h"
#include "foundation/json/encode.h"
#include "records/datasets/record.h"
#include "records/datasets/record_decoder.h"

namespace qel::datasets {

template <class R>
Expected<std::string> RecordOf<R>::Encode() const {
  return json::Marshal(self());
}

template <class R>
Status RecordOf<R>::AppendEncoded(std::string& out) const {
  return json::AppendJson(out, self());
}

// Tries the table-driven decoder first and falls back to the general one, on the same object and
// the whole text, when that does not finish.
template <class R>
Status RecordOf<R>::DecodeJson(std::string_view json) {
  R& self = static_cast<R&>(*this);
  // Works on a copy because Dims is shared: other holders of the old dimensions see no change, and
  // Dims is replaced only if the decoder touched the copy.
  auto dims = Dims ? std::make_shared<Dimensions>(*Dims) : std::make_shared<Dimensions>();
  bool dims_touched = false;
  const bool done = internal::FastDecode(internal::FlatTableOf<R>(), json,
                                         reinterpret_cast<char*>(&self), *dims, dims_touched);
  if (dims_touched) Dims = std::move(dims);
  if (done) return Ok();
  return json::Unmarshal(json, self);
}

}  // namespace qel::datasets
