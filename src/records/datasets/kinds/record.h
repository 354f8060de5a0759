// Records: the measurement records every dataset publishes, with their common
// metadata and JSON form.
//
// A record is built by its dataset (or decoded from a stored line), finalized
// once with its metadata when published, and from then on shared read-only
// (RecordPtr) by every subscriber, buffer, store and pusher that receives it;
// nothing copies it per consumer.
//
// JSON form: one flat object; the dimension keys first (see dimensions.h),
// then "timestamp", "interval_ms" (left out when 0) and "dataset", then the
// record type's own keys. A record type declares one field table that starts
// with json::Base<BaseRecord>() and drives both writing and reading.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "foundation/errors/error.h"
#include "foundation/json/fields.h"
#include "foundation/qeltime/time.h"
#include "records/datasets/kinds/dimensions.h"

namespace qel::datasets {

// Names both a record type and the dataset type that produces it.
using DatasetType = std::string;

inline constexpr std::string_view DatasetTypeQelring = "qelring";
inline constexpr std::string_view DatasetTypeResponsiveness = "responsiveness";
inline constexpr std::string_view DatasetTypeSpeed = "speed";
inline constexpr std::string_view DatasetTypeSpeedProgress = "speed_progress";
inline constexpr std::string_view DatasetTypeWeb = "web_responsiveness";
inline constexpr std::string_view DatasetTypeScores = "scores";
inline constexpr std::string_view DatasetTypeReliability = "reliability";
inline constexpr std::string_view DatasetTypeDigest = "digest";
inline constexpr std::string_view DatasetTypeSystemTelemetry = "system_telemetry";
inline constexpr std::string_view DatasetTypeWiFiLink = "wifi_link";
inline constexpr std::string_view DatasetTypeNearbyAP = "nearby_ap";

// The eleven types, in table order.
inline constexpr std::array<std::string_view, 11> kDatasetTypes = {
    DatasetTypeQelring,     DatasetTypeResponsiveness, DatasetTypeSpeed,
    DatasetTypeSpeedProgress, DatasetTypeWeb,          DatasetTypeScores,
    DatasetTypeReliability, DatasetTypeDigest,         DatasetTypeSystemTelemetry,
    DatasetTypeWiFiLink,    DatasetTypeNearbyAP,
};

struct RecordMetadata {
  // The instant the record stands for: the end of the interval (interval
  // datasets), the bucket start (aggregates) or the publishing time (events).
  qeltime::Time Timestamp;
  // The producing dataset's interval in whole milliseconds; 0 for events.
  int64_t IntervalMs = 0;
  DatasetType Dataset;
  // When published, or when the store read the record back. Never in JSON.
  qeltime::Time CreationTS;
  // The publishing dataset's key, or the key the store read it under. Never
  // in JSON.
  std::string DatasetKey;

  static constexpr auto kJsonFields = std::tuple{
      json::Field("timestamp", &RecordMetadata::Timestamp),
      json::Field("interval_ms", &RecordMetadata::IntervalMs, json::kOmitEmpty),
      json::Field("dataset", &RecordMetadata::Dataset),
  };
};

class Record;
// A published record, shared read-only.
using RecordPtr = std::shared_ptr<const Record>;
// A record still being built, finalized or decoded.
using MutableRecordPtr = std::shared_ptr<Record>;

// The interface of every measurement record.
class Record {
 public:
  virtual ~Record() = default;

  // A copy whose identifying values are masked; this record is unchanged.
  virtual MutableRecordPtr Anonymize() const = 0;
  // A copy.
  virtual MutableRecordPtr Clone() const = 0;
  // The metadata's DatasetKey.
  virtual const std::string& DatasetKey() const = 0;
  // The series key: the dimensions' hash, or that hash mixed with further
  // values for the kinds that split series further.
  virtual std::string DimensionsKey() const = 0;
  // The record's JSON object, without a trailing line break; fails with the
  // JSON writer's error (a NaN or an infinity).
  virtual Expected<std::string> Encode() const = 0;
  // The same text appended to `out` (left as it was on failure).
  virtual Status AppendEncoded(std::string& out) const = 0;
  // Copies `*metadata` into the record; null leaves it unchanged.
  virtual void Finalize(const RecordMetadata* metadata) = 0;
  virtual RecordMetadata& Metadata() = 0;
  virtual const RecordMetadata& Metadata() const = 0;
  // The metadata's Dataset: empty until finalized or decoded.
  virtual const DatasetType& Type() const = 0;

  // Reads the record's fields from the text of one JSON object (unknown keys
  // are ignored, absent keys leave fields as they are); fails with the JSON
  // reader's error. Used by DecodeRecord.
  virtual Status DecodeJson(std::string_view json) = 0;
};

// The part every record type embeds first: a shared Dimensions snapshot and
// the metadata, both written flat.
class BaseRecord : public Record {
 public:
  // The snapshot; many records share one. A record without one writes no
  // dimension keys.
  DimensionsPtr Dims;
  RecordMetadata Meta;

  const std::string& DatasetKey() const override { return Meta.DatasetKey; }
  // The hash of Dims (of an empty Dimensions when there is none).
  std::string DimensionsKey() const override;
  void Finalize(const RecordMetadata* metadata) override {
    if (metadata != nullptr) Meta = *metadata;
  }
  RecordMetadata& Metadata() override { return Meta; }
  const RecordMetadata& Metadata() const override { return Meta; }
  const DatasetType& Type() const override { return Meta.Dataset; }

  static constexpr auto kJsonFields = std::tuple{
      json::Embed(&BaseRecord::Dims),
      json::Embed(&BaseRecord::Meta),
  };
};

// Implements the table-driven operations of a record type R (R derives from
// RecordOf<R> and declares kJsonFields starting with json::Base<BaseRecord>()).
// Anonymize by default masks the dimensions only; kinds that mask their own
// fields override it and start from AnonymizedCopy().
template <class R>
class RecordOf : public BaseRecord {
 public:
  MutableRecordPtr Anonymize() const override { return AnonymizedCopy(); }
  MutableRecordPtr Clone() const override { return std::make_shared<R>(self()); }
  Expected<std::string> Encode() const override;
  Status AppendEncoded(std::string& out) const override;
  Status DecodeJson(std::string_view json) override;

 protected:
  // A copy carrying the masked Dimensions.
  std::shared_ptr<R> AnonymizedCopy() const {
    auto copy = std::make_shared<R>(self());
    if (copy->Dims) copy->Dims = copy->Dims->Anonymize();
    return copy;
  }

 private:
  const R& self() const { return static_cast<const R&>(*this); }
};

// A list of records travelling together between a dataset and its consumers.
using RecordBatch = std::vector<RecordPtr>;
// A batch handed to every subscriber as is (read-only).
using BatchPtr = std::shared_ptr<const RecordBatch>;

}  // namespace qel::datasets

// The template bodies need the whole JSON toolkit; record types include it
// anyway for their field tables.
#include "records/datasets/kinds/record_impl.h"  // IWYU pragma: export
