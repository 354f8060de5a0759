/*
 * Turns a dataset type's text into the functions that build, decode and merge its records, all
 * looked up in one constant table. Decoding first builds an empty record, which then fills itself
 * through its virtual DecodeJson. A type that has no entry in the table can be neither built nor
 * merged here.
 */
#include "records/datasets/kinds/record_kinds.h"

#include "foundation/text/format.h"
#include "records/datasets/kinds/digest_record.h"
#include "records/datasets/kinds/event_records.h"
#include "records/datasets/kinds/responsiveness_record.h"
#include "records/datasets/kinds/scores_record.h"
#include "records/datasets/kinds/telemetry_record.h"

namespace qel::datasets {

const RecordKind* RecordKinds::Find(std::string_view type) const {
  // Matches the exact text, case included, and the first of two equal entries wins. The returned
  // pointer refers into kinds_, so it lasts only as long as the table.
  for (const RecordKind& kind : kinds_) {
    if (kind.Type == type) return &kind;
  }
  return nullptr;
}

const RecordKinds& BuiltInRecordKinds() {
  // One entry per record type of kDatasetTypes, added with the type:
  //   {DatasetTypeResponsiveness, &MakeEmptyRecord<ResponsivenessRecord>,
  //    &combineRecords<ResponsivenessRecord, &combineResponsivenessRecords>},
  // ("speed_progress" and "nearby_ap" have no merge operation.)
  static const RecordKinds kinds(std::vector<RecordKind>{
      {DatasetTypeQelring, &MakeEmptyRecord<QelringRecord>,
       &combineRecords<QelringRecord, &combineQelringRecords>},
      {DatasetTypeResponsiveness, &MakeEmptyRecord<ResponsivenessRecord>,
       &combineRecords<ResponsivenessRecord, &combineResponsivenessRecords>},
      {DatasetTypeSpeed, &MakeEmptyRecord<SpeedRecord>,
       &combineRecords<SpeedRecord, &combineSpeedRecords>},
      {DatasetTypeSpeedProgress, &MakeEmptyRecord<SpeedProgressRecord>, nullptr},
      {DatasetTypeWeb, &MakeEmptyRecord<WebRecord>,
       &combineRecords<WebRecord, &combineWebRecords>},
      {DatasetTypeScores, &MakeEmptyRecord<ScoresRecord>,
       &combineRecords<ScoresRecord, &combineScoresRecords>},
      {DatasetTypeReliability, &MakeEmptyRecord<ReliabilityRecord>,
       &combineRecords<ReliabilityRecord, &combineReliabilityRecords>},
      {DatasetTypeDigest, &MakeEmptyRecord<DigestRecord>,
       &combineRecords<DigestRecord, &combineDigestRecords>},
      {DatasetTypeSystemTelemetry, &MakeEmptyRecord<SystemTelemetryRecord>,
       &combineRecords<SystemTelemetryRecord, &combineSystemTelemetryRecords>},
      {DatasetTypeWiFiLink, &MakeEmptyRecord<WiFiLinkRecord>,
       &combineRecords<WiFiLinkRecord, &combineWifiRecords>},
      {DatasetTypeNearbyAP, &MakeEmptyRecord<NearbyAPRecord>, nullptr},
  });
  // Built on the first call, which C++ makes safe across threads, and alive until exit, so
  // pointers from Find stay valid.
  return kinds;
}

CombineFunc RecordCombiner(std::string_view type, const RecordKinds& kinds) {
  const RecordKind* kind = kinds.Find(type);
  // Null covers both an unknown type and one without a merge, such as "nearby_ap", so test the
  // result before calling it.
  return kind ? kind->Combine : nullptr;
}

Expected<MutableRecordPtr> NewRecordForDataset(std::string_view type, const RecordKinds& kinds) {
  const RecordKind* kind = kinds.Find(type);
  // Make defaults to null, so an entry without it fails just like an unknown type.
  if (kind == nullptr || kind->Make == nullptr) {
    return Unexpected(text::Sprintf("unhandled dataset type: %s", type));
  }
  return kind->Make();
}

Expected<MutableRecordPtr> DecodeRecord(std::string_view type, std::string_view json,
                                        const RecordKinds& kinds) {
  // The argument alone picks the record class; the line's "dataset" key only lands in the
  // metadata, so a line lacking it leaves Type() empty.
  auto record = NewRecordForDataset(type, kinds);
  if (!record) return record;
  // Some fields may already be set when this fails; returning the error drops that half-filled
  // record.
  if (auto status = (*record)->DecodeJson(json); !status) {
    return Unexpected(text::Errorf("failed to unmarshal record: %w", status.error()));
  }
  return record;
}

}  // namespace qel::datasets
