// The records of the event datasets, one per measure: qelring (one nearby
// device's responsiveness), speed (one speed test), speed progress, web (one
// fetch) and nearby access points (one scan); their merge operations and
// series keys.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "records/datasets/kinds/measures.h"
#include "records/datasets/kinds/record.h"
#include "records/types/measures.h"

namespace qel::datasets {

// The responsiveness of one nearby device, named by the "measure_endpoint"
// dimension. Averages in microseconds.
class QelringRecord : public RecordOf<QelringRecord> {
 public:
  uint32_t Latency = 0;
  uint32_t Jitter = 0;
  uint32_t Lag = 0;
  double PacketLoss = 0;  // percent
  uint32_t Count = 0;     // answered probes
  uint32_t PacketLossCount = 0;
  // The weight of Lag; held in memory only, so records read back from disk
  // merge without lag weight.
  uint32_t lagCount = 0;

  bool IsComplete() const { return Count != 0 || PacketLossCount != 0 || lagCount != 0; }

  using R = QelringRecord;
  static constexpr auto kJsonFields = std::tuple{
      json::Base<BaseRecord>(),
      json::Field("latency_avg_us", &R::Latency, json::kOmitEmpty),
      json::Field("jitter_avg_us", &R::Jitter, json::kOmitEmpty),
      json::Field("lag_avg_us", &R::Lag, json::kOmitEmpty),
      json::Field("packet_loss_pct", &R::PacketLoss, json::kOmitEmpty),
      json::Field("count", &R::Count),
      json::Field("packet_loss_count", &R::PacketLossCount, json::kOmitEmpty),
  };
};

// One speed test result (or, merged, the results of a bucket).
class SpeedRecord : public RecordOf<SpeedRecord> {
 public:
  std::string TestUUID;
  std::string ServerPoP;
  std::string SpeedTestServer;
  std::optional<datasets::SpeedEngine> SpeedEngine;
  std::optional<uint32_t> DownloadKbps;
  uint32_t DownloadCount = 0;
  uint32_t DownloadStatus = 0;
  std::optional<qeltime::Time> DownloadStartTime;
  std::optional<qeltime::Time> DownloadEndTime;
  uint64_t DownloadBytes = 0;
  uint64_t DownloadAttemptedBytes = 0;
  std::optional<uint32_t> UploadKbps;
  uint32_t UploadCount = 0;
  uint32_t UploadStatus = 0;
  std::optional<qeltime::Time> UploadStartTime;
  std::optional<qeltime::Time> UploadEndTime;
  uint64_t UploadBytes = 0;
  uint64_t UploadAttemptedBytes = 0;

  // The series hash mixed with the server and, when known, the engine.
  std::string DimensionsKey() const override;

  using R = SpeedRecord;
  static constexpr auto kJsonFields = std::tuple{
      json::Base<BaseRecord>(),
      json::Field("test_uuid", &R::TestUUID),
      json::Field("server_pop", &R::ServerPoP, json::kOmitEmpty),
      json::Field("speed_test_server", &R::SpeedTestServer, json::kOmitEmpty),
      json::Field("speed_test_engine", &R::SpeedEngine, json::kOmitEmpty),
      json::Field("download_kbps", &R::DownloadKbps, json::kOmitEmpty),
      json::Field("download_count", &R::DownloadCount),
      json::Field("download_status", &R::DownloadStatus),
      json::Field("download_start_time", &R::DownloadStartTime, json::kOmitEmpty),
      json::Field("download_end_time", &R::DownloadEndTime, json::kOmitEmpty),
      json::Field("download_bytes", &R::DownloadBytes, json::kOmitEmpty),
      json::Field("download_attempted_bytes", &R::DownloadAttemptedBytes, json::kOmitEmpty),
      json::Field("upload_kbps", &R::UploadKbps, json::kOmitEmpty),
      json::Field("upload_count", &R::UploadCount),
      json::Field("upload_status", &R::UploadStatus),
      json::Field("upload_start_time", &R::UploadStartTime, json::kOmitEmpty),
      json::Field("upload_end_time", &R::UploadEndTime, json::kOmitEmpty),
      json::Field("upload_bytes", &R::UploadBytes, json::kOmitEmpty),
      json::Field("upload_attempted_bytes", &R::UploadAttemptedBytes, json::kOmitEmpty),
  };
};

// One progress report of a running speed test, its keys inline.
class SpeedProgressRecord : public RecordOf<SpeedProgressRecord> {
 public:
  SpeedProgressMeasure Measure;

  // The series hash mixed with the report's server and engine.
  std::string DimensionsKey() const override;

  using R = SpeedProgressRecord;
  static constexpr auto kJsonFields = std::tuple{
      json::Base<BaseRecord>(),
      json::Embed(&R::Measure),
  };
};

// One web fetch (or, merged, the fetches of a bucket) of one address.
class WebRecord : public RecordOf<WebRecord> {
 public:
  std::string WebURL;
  uint32_t TTFBUs = 0;
  uint32_t DNSUs = 0;
  std::string DNSResolver;
  std::string DNSFailedResolvers;  // joined with ","
  std::string ServerPoP;
  uint32_t SampleCount = 0;

  // The series hash mixed with the fetched address.
  std::string DimensionsKey() const override;
  // Also masks the resolver addresses, whatever the privacy level.
  MutableRecordPtr Anonymize() const override;

  using R = WebRecord;
  static constexpr auto kJsonFields = std::tuple{
      json::Base<BaseRecord>(),
      json::Field("web_url", &R::WebURL, json::kOmitEmpty),
      json::Field("ttfb_us", &R::TTFBUs),
      json::Field("dns_us", &R::DNSUs),
      json::Field("dns_resolver", &R::DNSResolver, json::kOmitEmpty),
      json::Field("dns_failed_resolvers", &R::DNSFailedResolvers, json::kOmitEmpty),
      json::Field("server_pop", &R::ServerPoP, json::kOmitEmpty),
      json::Field("sample_count", &R::SampleCount),
  };
};

// One scan of the access points nearby.
class NearbyAPRecord : public RecordOf<NearbyAPRecord> {
 public:
  std::vector<types::NearbyAPMeasure> NearbyAPs;

  // Also masks every SSID and BSSID as at the level "none", in the copy's
  // own list.
  MutableRecordPtr Anonymize() const override;

  using R = NearbyAPRecord;
  static constexpr auto kJsonFields = std::tuple{
      json::Base<BaseRecord>(),
      json::Field("nearby_aps", &R::NearbyAPs, json::kOmitEmpty),
  };
};

// Each comma-separated piece through AnonymizeIP (a piece that is no address
// becomes empty; empty pieces stay); "" stays "".
std::string anonymizeIPList(std::string_view text);

// Counts summed, latency and jitter weighted by Count, lag by lagCount (cut
// toward zero), the loss percentage from the sums; the last record's
// dimensions. Null for an empty list.
std::shared_ptr<QelringRecord> combineQelringRecords(
    std::span<const std::shared_ptr<const QelringRecord>> records);

// Per direction: rates weighted by their counts, the earliest start and the
// latest end, bytes summed; server, engine and attempted bytes of the last
// record, the last non-empty point of presence; no test identifier and no
// statuses. Null for an empty list.
std::shared_ptr<SpeedRecord> combineSpeedRecords(
    std::span<const std::shared_ptr<const SpeedRecord>> records);

// Times weighted by SampleCount, the last non-empty resolver and point of
// presence, the first five failed resolvers in list order; the last
// record's dimensions and address. Null for an empty list.
std::shared_ptr<WebRecord> combineWebRecords(
    std::span<const std::shared_ptr<const WebRecord>> records);

// Each record type's table-driven operations are compiled once, in its own
// source file, rather than in every file that uses the type.
extern template class RecordOf<QelringRecord>;
extern template class RecordOf<SpeedRecord>;
extern template class RecordOf<SpeedProgressRecord>;
extern template class RecordOf<WebRecord>;
extern template class RecordOf<NearbyAPRecord>;

}  // namespace qel::datasets
