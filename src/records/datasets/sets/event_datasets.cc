/*
 * Turns each measure a caller hands in into one new record and publishes it on the calling thread.
 * Every record method takes the same path: allocate a record, copy the measure, attach the current
 * dimensions, then hand the record to Publish with the current time. Nothing accumulates between
 * calls, so concurrent callers share only the dimension builder and the publishing lock of
 * BaseDataset. A method that has to change a dimension clones the snapshot first; the others
 * attach the shared snapshot as it is.
 */
#include "records/datasets/sets/event_datasets.h"

#include <cmath>

#include "records/datasets/kinds/kind_math.h"

namespace qel::datasets {

namespace {

// Interval and SeedSources keep their defaults, 0 and empty. The manager therefore loads such a
// dataset by its maximum fetch duration instead of by buffer size times interval, and the dataset
// waits for no other in the start order.
DatasetOptions EventOptions(std::string_view type, bool skip_persist,
                            std::shared_ptr<DimensionBuilder> builder, runtime::Clock clock) {
  return DatasetOptions{.Type = DatasetType(type),
                        .SkipPersist = skip_persist,
                        .Builder = std::move(builder),
                        .Clock = std::move(clock)};
}

}  // namespace

Qelring::Qelring(std::shared_ptr<DimensionBuilder> builder, runtime::Clock clock)
    : EventDataset(EventOptions(DatasetTypeQelring, true, std::move(builder), std::move(clock))) {}

void Qelring::RecordQelringResponsiveness(std::string_view name, const ResponsivenessMeasures& m) {
  if (name.empty()) return;
  auto r = std::make_shared<QelringRecord>();
  // Values are copied only when samples back them. Without samples the field and its count keep
  // the record's defaults, so an unmeasured lag is not reported as a measured one.
  if (m.LagCount > 0) {
    r->Lag = m.Lag;
    r->lagCount = m.LagCount;
  }
  if (m.RTTCount > 0) {
    r->Latency = m.RTT;
    r->Jitter = m.InterpacketArrival;
    r->Count = m.RTTCount;
  }
  r->PacketLossCount = m.PacketLossCount;
  // Reads the record's Count, not the measure's, so it must come after the block above. With no
  // answered probe Count still has its default, and the loss follows from the lost probes alone.
  r->PacketLoss = internal::LossPct(r->Count, r->PacketLossCount);
  if (!r->IsComplete()) return;
  // The snapshot may be shared with records of other datasets, so the endpoint is set on a private
  // copy.
  auto dims = CurrentDimensions()->Clone();
  dims->Network.MeasureEndpoint = std::string(name);
  r->Dims = std::move(dims);
  Publish(Now(), std::move(r));
}

Speed::Speed(std::shared_ptr<DimensionBuilder> builder, runtime::Clock clock)
    : EventDataset(EventOptions(DatasetTypeSpeed, false, std::move(builder), std::move(clock))) {}

void Speed::RecordContentBandwidth(const BandwidthMeasures& m) {
  recordBandwidth(m, NetworkStateContent);
}

void Speed::RecordPeakBandwidth(const BandwidthMeasures& m) { recordBandwidth(m, NetworkStateTop); }

// Content and peak results differ only in `state`, which ends up in the dimensions. A test that
// failed in one or both directions is still published, with its statuses, times and byte counts.
void Speed::recordBandwidth(const BandwidthMeasures& m, NetworkState state) {
  auto r = std::make_shared<SpeedRecord>();
  r->TestUUID = m.TestUUID;
  r->SpeedTestServer = m.SpeedTestServer;
  r->SpeedEngine = m.SpeedEngine;
  r->ServerPoP = m.ServerPoP;
  r->DownloadStartTime = m.DownloadStartTime;
  r->DownloadEndTime = m.DownloadEndTime;
  r->UploadStartTime = m.UploadStartTime;
  r->UploadEndTime = m.UploadEndTime;
  r->DownloadBytes = m.DownloadBytes;
  r->UploadBytes = m.UploadBytes;
  r->DownloadAttemptedBytes = m.DownloadAttemptedBytes;
  r->UploadAttemptedBytes = m.UploadAttemptedBytes;
  r->DownloadStatus = m.DownloadStatus;
  r->UploadStatus = m.UploadStatus;
  // A missing rate and a rate of 0 both mean no result for this direction. For a download of 50000
  // and no upload, DownloadCount becomes 1 while UploadKbps and UploadCount keep their defaults.
  if (m.DownloadKbps && *m.DownloadKbps != 0) {
    r->DownloadKbps = m.DownloadKbps;
    r->DownloadCount = 1;
  }
  if (m.UploadKbps && *m.UploadKbps != 0) {
    r->UploadKbps = m.UploadKbps;
    r->UploadCount = 1;
  }
  auto dims = CurrentDimensions()->Clone();
  dims->Utilization.NetworkState = state;
  r->Dims = std::move(dims);
  Publish(Now(), std::move(r));
}

SpeedProgress::SpeedProgress(std::shared_ptr<DimensionBuilder> builder, runtime::Clock clock)
    : EventDataset(
          EventOptions(DatasetTypeSpeedProgress, true, std::move(builder), std::move(clock))) {}

void SpeedProgress::RecordBandwidthProgress(const SpeedProgressMeasure& m) {
  auto r = std::make_shared<SpeedProgressRecord>();
  r->Dims = CurrentDimensions();
  // The corrections below work on the record's copy, so the caller's measure stays as it was.
  r->Measure = m;
  // JSON has no NaN or infinity, and a negative duration is no duration:
  // both would otherwise make the report unwritable or nonsensical.
  if (!std::isfinite(r->Measure.Bandwidth)) r->Measure.Bandwidth = 0;
  if (r->Measure.TestDuration.count() < 0) r->Measure.TestDuration = {};
  Publish(Now(), std::move(r));
}

Web::Web(std::shared_ptr<DimensionBuilder> builder, runtime::Clock clock)
    : EventDataset(EventOptions(DatasetTypeWeb, false, std::move(builder), std::move(clock))) {}

void Web::RecordWebContent(const types::WebContentMeasures& m) {
  auto r = std::make_shared<WebRecord>();
  r->Dims = CurrentDimensions();
  r->WebURL = m.URL;
  r->TTFBUs = m.TTFB;
  r->DNSUs = m.DNS;
  r->DNSResolver = m.DNSResolver;
  // The list of failed resolvers becomes a single text field of the record.
  r->DNSFailedResolvers = internal::JoinCommas(m.DNSFailedResolvers);
  r->ServerPoP = m.ServerPoP;
  r->SampleCount = 1;
  Publish(Now(), std::move(r));
}

NearbyAP::NearbyAP(std::shared_ptr<DimensionBuilder> builder, runtime::Clock clock)
    : EventDataset(EventOptions(DatasetTypeNearbyAP, true, std::move(builder), std::move(clock))) {}

// Takes the list by value and moves it into the record, so a caller that moves its vector in pays
// for no copy of the elements.
void NearbyAP::RecordNearbyAPs(std::vector<types::NearbyAPMeasure> aps) {
  auto r = std::make_shared<NearbyAPRecord>();
  r->Dims = CurrentDimensions();
  r->NearbyAPs = std::move(aps);
  Publish(Now(), std::move(r));
}

// These factories use the default real clock; a caller that needs another clock constructs the
// dataset directly.
std::shared_ptr<Qelring> NewQelring(std::shared_ptr<DimensionBuilder> builder) {
  return std::make_shared<Qelring>(std::move(builder));
}
std::shared_ptr<Speed> NewSpeed(std::shared_ptr<DimensionBuilder> builder) {
  return std::make_shared<Speed>(std::move(builder));
}
std::shared_ptr<SpeedProgress> NewSpeedProgress(std::shared_ptr<DimensionBuilder> builder) {
  return std::make_shared<SpeedProgress>(std::move(builder));
}
std::shared_ptr<Web> NewWeb(std::shared_ptr<DimensionBuilder> builder) {
  return std::make_shared<Web>(std::move(builder));
}
std::shared_ptr<NearbyAP> NewNearbyAP(std::shared_ptr<DimensionBuilder> builder) {
  return std::make_shared<NearbyAP>(std::move(builder));
}

}  // namespace qel::datasets
