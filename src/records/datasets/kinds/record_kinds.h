// From a dataset type to its record type: building an empty record, decoding
// a stored line, and the operation that merges records of the type.
//
// The record types register in one table (BuiltInRecordKinds, filled in
// record_kinds.cc as each kind lands); the free functions read it. Tables
// are immutable once built, so every function here may be called from any
// thread.
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "foundation/errors/error.h"
#include "records/datasets/kinds/record.h"

namespace qel::datasets {

// Merges a non-empty list of records of one series into a new record, or
// returns null. The result carries the last record's Dimensions and empty
// metadata, for the caller to finalize.
using CombineFunc = MutableRecordPtr (*)(std::span<const RecordPtr> records);

struct RecordKind {
  std::string_view Type;
  // An empty record of the type with a fresh, unshared, empty Dimensions.
  MutableRecordPtr (*Make)() = nullptr;
  // The merge operation, or null for types that have none.
  CombineFunc Combine = nullptr;
};

class RecordKinds {
 public:
  explicit RecordKinds(std::vector<RecordKind> kinds) : kinds_(std::move(kinds)) {}
  // The kind registered for `type`, or null.
  const RecordKind* Find(std::string_view type) const;

 private:
  std::vector<RecordKind> kinds_;
};

// The table of the system's record types.
const RecordKinds& BuiltInRecordKinds();

// An empty record of type R with a fresh empty Dimensions (RecordKind::Make).
template <class R>
MutableRecordPtr MakeEmptyRecord() {
  auto record = std::make_shared<R>();
  record->Dims = std::make_shared<const Dimensions>();
  return record;
}

// Wraps a typed merge: drops records that are not of type R (in order) and
// merges what is left; null for an empty list or when nothing is left.
template <class R, std::shared_ptr<R> (*Merge)(std::span<const std::shared_ptr<const R>>)>
MutableRecordPtr combineRecords(std::span<const RecordPtr> records) {
  if (records.empty()) return nullptr;
  std::vector<std::shared_ptr<const R>> typed;
  typed.reserve(records.size());
  for (const RecordPtr& record : records) {
    if (auto r = std::dynamic_pointer_cast<const R>(record)) typed.push_back(std::move(r));
  }
  if (typed.empty()) return nullptr;
  return Merge(typed);
}

// The merge operation of `type`, or null ("speed_progress", "nearby_ap" and
// unknown texts).
CombineFunc RecordCombiner(std::string_view type, const RecordKinds& kinds = BuiltInRecordKinds());

// An empty record of `type` with a fresh empty Dimensions and empty
// metadata; fails with "unhandled dataset type: %s".
Expected<MutableRecordPtr> NewRecordForDataset(std::string_view type,
                                               const RecordKinds& kinds = BuiltInRecordKinds());

// The record of `type` held in one JSON object: dimension keys into its fresh
// Dimensions, the common keys into its metadata, the kind's keys into its
// fields; unknown keys are ignored and absent ones stay zero. CreationTS and
// DatasetKey are left empty. Fails with "unhandled dataset type: %s", or with
// "failed to unmarshal record: %w" wrapping the reader's error (not JSON, not
// an object, a value that does not fit its field).
Expected<MutableRecordPtr> DecodeRecord(std::string_view type, std::string_view json,
                                        const RecordKinds& kinds = BuiltInRecordKinds());

}  // namespace qel::datasets
