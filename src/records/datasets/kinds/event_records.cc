/*
 * Builds the series keys, masked copies and merged records of the event datasets. A key starts
 * from the base record's series hash and mixes in what splits the series further: server and
 * engine for speed tests, the fetched address for web records. The merges walk their list once,
 * gather weighted means and wide totals, then fill a new record, so the inputs stay untouched.
 * List order matters, because the dimensions and other values that cannot be averaged come from
 * the back of the list.
 */
#include "records/datasets/kinds/event_records.h"

#include <algorithm>
#include <array>

#include "records/datasets/kinds/kind_math.h"
#include "records/datasets/kinds/weighted_avg.h"
#include "records/privacy/anonymizer.h"
#include "records/privacy/mask.h"

namespace qel::datasets {

using internal::JoinCommas;
using internal::LossPct;
using internal::SaturateU32;

namespace {

// The series hash mixed with a server address and, when known, the engine
// number as 4 bytes little-endian.
std::string ServerEngineKey(const BaseRecord& r, std::string_view server,
                            const std::optional<SpeedEngine>& engine) {
  // The qualified name bypasses virtual dispatch. A plain call would land in the speed record's
  // override, which calls this function again without end.
  const std::string hash = r.BaseRecord::DimensionsKey();
  // An absent engine adds no bytes, while engine 0 adds four zero bytes, so the two cases form
  // different series.
  if (!engine) {
    const std::array<std::string_view, 1> parts{server};
    return combineDimensionsKey(hash, parts);
  }
  const uint32_t n = static_cast<uint32_t>(*engine);
  // Fixed byte order keeps the key the same on every platform; engine 255 becomes the bytes ff 00
  // 00 00.
  const char bytes[4] = {static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                         static_cast<char>((n >> 16) & 0xff), static_cast<char>((n >> 24) & 0xff)};
  const std::array<std::string_view, 2> parts{server, std::string_view(bytes, 4)};
  return combineDimensionsKey(hash, parts);
}

// Appends the pieces to `out` without clearing it. "a,,b" gives "a", "" and "b", and an empty text
// still gives one empty piece. The pieces are views into `text`, which must outlive them.
void SplitCommas(std::string_view text, std::vector<std::string_view>& out) {
  while (true) {
    const size_t comma = text.find(',');
    out.push_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace

std::string SpeedRecord::DimensionsKey() const {
  return ServerEngineKey(*this, SpeedTestServer, SpeedEngine);
}

std::string SpeedProgressRecord::DimensionsKey() const {
  return ServerEngineKey(*this, Measure.SpeedTestServer, Measure.SpeedEngine);
}

std::string WebRecord::DimensionsKey() const {
  const std::array<std::string_view, 1> parts{WebURL};
  return combineDimensionsKey(BaseRecord::DimensionsKey(), parts);
}

MutableRecordPtr WebRecord::Anonymize() const {
  auto copy = AnonymizedCopy();
  copy->DNSResolver = privacy::AnonymizeIP(DNSResolver);
  copy->DNSFailedResolvers = anonymizeIPList(DNSFailedResolvers);
  return copy;
}

MutableRecordPtr NearbyAPRecord::Anonymize() const {
  auto copy = AnonymizedCopy();  // its list is a copy of ours
  for (types::NearbyAPMeasure& ap : copy->NearbyAPs) {
    ap.AnonymizeAsNeeded(privacy::IdentifiableLevelType(config::kIdentifiableLevelNone));
  }
  return copy;
}

std::string anonymizeIPList(std::string_view text) {
  if (text.empty()) return {};
  std::vector<std::string_view> pieces;
  SplitCommas(text, pieces);
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += ',';
    out += privacy::AnonymizeIP(pieces[i]);
  }
  return out;
}

std::shared_ptr<QelringRecord> combineQelringRecords(
    std::span<const std::shared_ptr<const QelringRecord>> records) {
  if (records.empty()) return nullptr;
  WeightedAvg<uint32_t> latency, jitter, lag;
  uint64_t lost = 0;
  for (const auto& r : records) {
    // The count is the weight: means of 100 over 1 probe and 400 over 3 probes merge to (100 +
    // 1200) / 4 = 325.
    latency.Add(r->Latency, r->Count);
    jitter.Add(r->Jitter, r->Count);
    lag.Add(r->Lag, r->lagCount);
    lost += r->PacketLossCount;
  }
  auto out = std::make_shared<QelringRecord>();
  out->Dims = records.back()->Dims;
  out->Count = SaturateU32(latency.TotalCount());
  out->Latency = latency.Avg();
  out->Jitter = jitter.Avg();
  out->lagCount = SaturateU32(lag.TotalCount());
  out->Lag = lag.Avg();
  out->PacketLossCount = SaturateU32(lost);
  // Takes the 64-bit totals rather than the saturated fields, so the percentage stays right past
  // the 32-bit limit. 95 answered and 5 lost give 5.
  out->PacketLoss = LossPct(latency.TotalCount(), lost);
  return out;
}

namespace {

// One direction of a speed merge.
struct DirectionMerge {
  WeightedAvg<uint32_t> kbps;
  std::optional<qeltime::Time> start, end;
  uint64_t bytes = 0;

  void Add(const std::optional<uint32_t>& rate, uint32_t count,
           const std::optional<qeltime::Time>& s, const std::optional<qeltime::Time>& e,
           uint64_t b) {
    // A direction without a rate or with a zero count leaves the mean alone, but its times and
    // bytes still count below.
    if (rate && count > 0) kbps.Add(*rate, count);
    if (s && (!start || *s < *start)) start = s;
    if (e && (!end || *end < *e)) end = e;
    // Bytes past the 64-bit limit stay at the limit.
    bytes = b > UINT64_MAX - bytes ? UINT64_MAX : bytes + b;
  }
};

}  // namespace

std::shared_ptr<SpeedRecord> combineSpeedRecords(
    std::span<const std::shared_ptr<const SpeedRecord>> records) {
  if (records.empty()) return nullptr;
  const SpeedRecord& last = *records.back();
  auto out = std::make_shared<SpeedRecord>();
  out->Dims = last.Dims;
  out->SpeedTestServer = last.SpeedTestServer;
  out->SpeedEngine = last.SpeedEngine;
  out->DownloadAttemptedBytes = last.DownloadAttemptedBytes;
  out->UploadAttemptedBytes = last.UploadAttemptedBytes;
  DirectionMerge down, up;
  for (const auto& r : records) {
    if (!r->ServerPoP.empty()) out->ServerPoP = r->ServerPoP;
    down.Add(r->DownloadKbps, r->DownloadCount, r->DownloadStartTime, r->DownloadEndTime,
             r->DownloadBytes);
    up.Add(r->UploadKbps, r->UploadCount, r->UploadStartTime, r->UploadEndTime, r->UploadBytes);
  }
  out->DownloadCount = SaturateU32(down.kbps.TotalCount());
  // The rate stays absent when nothing was counted, which keeps "no result" distinct from a
  // measured 0 kbps.
  if (out->DownloadCount != 0) out->DownloadKbps = down.kbps.Avg();
  out->DownloadStartTime = down.start;
  out->DownloadEndTime = down.end;
  out->DownloadBytes = down.bytes;
  out->UploadCount = SaturateU32(up.kbps.TotalCount());
  if (out->UploadCount != 0) out->UploadKbps = up.kbps.Avg();
  out->UploadStartTime = up.start;
  out->UploadEndTime = up.end;
  out->UploadBytes = up.bytes;
  return out;
}

std::shared_ptr<WebRecord> combineWebRecords(
    std::span<const std::shared_ptr<const WebRecord>> records) {
  if (records.empty()) return nullptr;
  constexpr size_t kMaxFailedResolvers = 5;
  const WebRecord& last = *records.back();
  auto out = std::make_shared<WebRecord>();
  out->Dims = last.Dims;
  out->WebURL = last.WebURL;
  WeightedAvg<uint32_t> ttfb, dns;
  // Views into the records' own strings; the caller's list keeps those alive until the pieces are
  // joined below.
  std::vector<std::string_view> failed;
  for (const auto& r : records) {
    ttfb.Add(r->TTFBUs, r->SampleCount);
    dns.Add(r->DNSUs, r->SampleCount);
    if (!r->DNSResolver.empty()) out->DNSResolver = r->DNSResolver;
    if (!r->ServerPoP.empty()) out->ServerPoP = r->ServerPoP;
    // The limit is tested before a whole list is split, so one record can overshoot it: 4 held
    // plus a list of 3 makes 7, which the resize below cuts to 5. Repeated resolvers are kept and
    // each takes a place.
    if (failed.size() < kMaxFailedResolvers && !r->DNSFailedResolvers.empty()) {
      SplitCommas(r->DNSFailedResolvers, failed);
    }
  }
  if (failed.size() > kMaxFailedResolvers) failed.resize(kMaxFailedResolvers);
  out->TTFBUs = ttfb.Avg();
  out->DNSUs = dns.Avg();
  // Both means use the same weights, so either total gives the sample count.
  out->SampleCount = SaturateU32(ttfb.TotalCount());
  out->DNSFailedResolvers = JoinCommas(failed);
  return out;
}

// These pair with the header's extern declarations. A type declared there but not instantiated
// here can leave its users with unresolved symbols at link time.
template class RecordOf<QelringRecord>;
template class RecordOf<SpeedRecord>;
template class RecordOf<SpeedProgressRecord>;
template class RecordOf<WebRecord>;
template class RecordOf<NearbyAPRecord>;

}  // namespace qel::datasets
