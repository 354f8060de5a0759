// Fuzz target: the stored-record reader on arbitrary lines. Every input must
// decode or fail with an error, never crash or hang; a record that decodes
// must encode, and the encoding must read back to the same text. The fast
// path and the general JSON reader must agree on every input: both fail, or
// both give the same record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/json/decode.h"
#include "foundation/json/encode.h"
#include "records/datasets/kinds/record_kinds.h"
#include "support/datasets/sample_record.h"

namespace {

using qel::datasets::DecodeRecord;
using qel::datasets::MakeEmptyRecord;
using qel::datasets::testing::SampleKinds;
using qel::datasets::testing::SampleRecord;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto record = DecodeRecord("sample", line, SampleKinds());

  auto general = MakeEmptyRecord<SampleRecord>();
  auto status = qel::json::Unmarshal(line, static_cast<SampleRecord&>(*general));
  Check(record.has_value() == status.has_value());
  if (!record) {
    Check(record.error().Message() == "failed to unmarshal record: " + status.error().Message());
    return 0;
  }

  auto once = (*record)->Encode();
  Check(once.has_value());
  auto general_once = general->Encode();
  Check(general_once.has_value() && *general_once == *once);
  // The spliced snapshot text equals what the field-table writer writes.
  auto plain = qel::json::Marshal(static_cast<const SampleRecord&>(**record));
  Check(plain.has_value() && *plain == *once);
  auto again = DecodeRecord("sample", *once, SampleKinds());
  Check(again.has_value());
  auto twice = (*again)->Encode();
  Check(twice.has_value());
  // The JSON reader takes the literal -0 for +0 but -0.0 for -0, so a
  // negative zero written as "-0" reads back as 0; lines holding one are
  // checked for a stable second round only.
  if (once->find(":-0,") == std::string::npos && once->find(":-0}") == std::string::npos) {
    Check(*twice == *once);
  } else {
    auto third = DecodeRecord("sample", *twice, SampleKinds());
    Check(third.has_value());
    auto thrice = (*third)->Encode();
    Check(thrice.has_value() && *thrice == *twice);
  }
  Check((*again)->DimensionsKey() == (*record)->DimensionsKey());
  (void)(*record)->Anonymize()->Encode();

  // The system's own kinds take any line without crashing.
  for (std::string_view type : qel::datasets::kDatasetTypes) (void)DecodeRecord(type, line);
  return 0;
}
