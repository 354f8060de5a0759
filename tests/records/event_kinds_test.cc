// The event records: one record per measure, their series keys, masked
// copies and merge operations.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "records/datasets/sets/event_datasets.h"
#include "records/datasets/kinds/record_kinds.h"
#include "records/privacy/anonymizer.h"
#include "records/privacy/mask.h"
#include "support/datasets/sample_record.h"
#include "kinds_testing.h"

namespace qel::datasets {
namespace {

using namespace std::chrono_literals;
using namespace kinds_testing;

// The record's own keys: the text after the common ones.
std::string OwnKeys(const Record& r, std::string_view dataset) {
  // Relies on the dataset name being the last of the common keys. For {...,
  // "dataset":"speed","x":1} the result is "x":1} with the closing brace, which is why the
  // expected texts end in one.
  const std::string json = *r.Encode();
  const std::string head = R"("dataset":")" + std::string(dataset) + R"(",)";
  const size_t at = json.find(head);
  // If the marker is not found, the whole JSON is returned, so a failed comparison shows the
  // record. That also happens for a record without own keys, since no comma follows the dataset
  // name then.
  return at == std::string::npos ? json : json.substr(at + head.size());
}

// The datasets are locals of each test, so they are destroyed before the clock, builder and queue
// they were given.
class EventTest : public ::testing::Test {
 protected:
  template <class D>
  void Wire(D& dataset) {
    // Has to run before anything is recorded, since the tests see only what reaches this queue.
    dataset.Subscribe(out_);
  }
  template <class R>
  std::vector<std::shared_ptr<const R>> Got() {
    // Takes the records out of the queue, so each call returns what was recorded since the
    // previous one. Tests that call it in a loop depend on this.
    return Drain<R>(out_);
  }

  runtime::ManualClock clock_;
  std::shared_ptr<DimensionBuilder> builder_ = NewDimensionBuilder();
  SubscriberQueue out_{32};
};

TEST_F(EventTest, KeysAndPersistence) {
  Qelring qelring(builder_, clock_);
  Speed speed(builder_, clock_);
  SpeedProgress progress(builder_, clock_);
  Web web(builder_, clock_);
  NearbyAP nearby(builder_, clock_);
  // The table points at the datasets above. Being kept out of storage and being mergeable are
  // separate properties: qelring has both, web only the second.
  const struct {
    const Dataset* d;
    std::string key;
    bool skip;
    bool merges;
  } cases[] = {
      {&qelring, "qelring_results", true, true},
      {&speed, "speed_results", false, true},
      {&progress, "speed_progress_results", true, false},
      {&web, "web_responsiveness_results", false, true},
      {&nearby, "nearby_ap_results", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.d->Key(), c.key);
    EXPECT_EQ(c.d->SkipPersist(), c.skip) << c.key;
    EXPECT_EQ(c.d->Combiner() != nullptr, c.merges) << c.key;
    // These datasets record when something happens and not on a schedule, so their interval is
    // zero.
    EXPECT_EQ(c.d->Interval(), 0ns);
  }
}

TEST_F(EventTest, QelringRecordsOneSeriesPerDevice) {
  Qelring dataset(builder_, clock_);
  Wire(dataset);
  // Neither a measure without any samples nor one without a device name makes a record.
  dataset.RecordQelringResponsiveness("printer", {});
  dataset.RecordQelringResponsiveness("", {.RTT = 1, .RTTCount = 1});
  EXPECT_TRUE(Got<QelringRecord>().empty());

  dataset.RecordQelringResponsiveness(
      "printer", {.RTT = 2000, .RTTCount = 3, .InterpacketArrival = 100, .PacketLossCount = 1});
  // Only lag was measured here. The record is still made, its count is 0 because that counts round
  // trips, and the latency, jitter and loss keys are left out.
  dataset.RecordQelringResponsiveness("tv", {.Lag = 70, .LagCount = 2});
  auto got = Got<QelringRecord>();
  ASSERT_EQ(got.size(), 2u);
  // The device name is put into the record's own copy of the dimensions, which gives each device
  // its own series.
  EXPECT_EQ(got[0]->Dims->Network.MeasureEndpoint, "printer");
  EXPECT_EQ(got[0]->Meta.Timestamp, qeltime::New(runtime::ManualClock::kDefaultStart));
  EXPECT_EQ(got[0]->Encode()->find("interval_ms"), std::string::npos);
  // One packet lost and three answered gives 1 / (3 + 1) = 25 percent.
  EXPECT_EQ(OwnKeys(*got[0], "qelring"),
            R"("latency_avg_us":2000,"jitter_avg_us":100,"packet_loss_pct":25,"count":3,)"
            R"("packet_loss_count":1})");
  EXPECT_EQ(OwnKeys(*got[1], "qelring"), R"("lag_avg_us":70,"count":0})");
  EXPECT_NE(got[0]->DimensionsKey(), got[1]->DimensionsKey());
  // The builder's snapshot itself is not touched.
  EXPECT_TRUE(builder_->Snapshot()->Network.MeasureEndpoint.empty());
}

TEST(QelringMerge, WeighsLatencyByCountAndLagByItsHiddenCount) {
  // This record has no dimensions, so the merge has to cope with a null pointer and take those of
  // the other record.
  auto a = std::make_shared<QelringRecord>();
  a->Latency = 1000;
  a->Jitter = 10;
  a->Count = 1;
  a->Lag = 100;
  // The lag counts, 3 and 1, run opposite to the latency counts, 1 and 3. Weighing lag by the
  // wrong count would give 175 instead of 125. This count is not among the JSON keys.
  a->lagCount = 3;
  auto b = std::make_shared<QelringRecord>();
  b->Dims = std::make_shared<Dimensions>();
  b->Latency = 2000;
  b->Jitter = 30;
  b->Count = 3;
  b->PacketLossCount = 4;
  b->Lag = 200;
  b->lagCount = 1;
  std::vector<RecordPtr> list = {a, b};
  auto merged = std::dynamic_pointer_cast<QelringRecord>(RecordCombiner(DatasetTypeQelring)(list));
  ASSERT_TRUE(merged);
  // (1000 * 1 + 2000 * 3) / 4 = 1750, and jitter likewise (10 * 1 + 30 * 3) / 4 = 25.
  EXPECT_EQ(merged->Latency, 1750u);
  EXPECT_EQ(merged->Jitter, 25u);
  EXPECT_EQ(merged->Count, 4u);
  // (100 * 3 + 200 * 1) / 4 = 125.
  EXPECT_EQ(merged->Lag, 125u);
  EXPECT_EQ(merged->lagCount, 4u);
  EXPECT_EQ(merged->PacketLossCount, 4u);
  // Recomputed from the summed counts, not averaged: 4 lost against 4 answered is 50 percent.
  EXPECT_DOUBLE_EQ(merged->PacketLoss, 50);
  EXPECT_EQ(merged->Dims, b->Dims);
}

// Builds a measure with a fixed good upload; tests vary the download rate and the engine.
// DownloadAttemptedBytes is left unset, so its key does not appear in the expected JSON.
BandwidthMeasures Result(std::optional<uint32_t> down, std::optional<SpeedEngine> engine) {
  return BandwidthMeasures{
      .TestUUID = "t-1",
      .DownloadKbps = down,
      .UploadKbps = 50000,
      .DownloadStatus = BandwidthStatusNoResult,
      .UploadStatus = BandwidthStatusResult,
      .SpeedTestServer = "speed.example.net",
      .SpeedEngine = engine,
      .DownloadStartTime = qeltime::Time::FromUnixMilli(1000),
      .DownloadEndTime = qeltime::Time::FromUnixMilli(2000),
      .UploadStartTime = qeltime::Time::FromUnixMilli(3000),
      .UploadEndTime = qeltime::Time::FromUnixMilli(4000),
      .DownloadBytes = 10,
      .UploadBytes = 20,
      .UploadAttemptedBytes = 30,
      .ServerPoP = "AMS",
  };
}

TEST_F(EventTest, SpeedResultsAndTheirSeries) {
  Speed dataset(builder_, clock_);
  Wire(dataset);
  // The order of these four calls fixes the indexes below: content, peak, content without an
  // engine, and a repeat of the first.
  dataset.RecordContentBandwidth(Result(0, SpeedEngineQel));
  dataset.RecordPeakBandwidth(Result(0, SpeedEngineQel));
  dataset.RecordContentBandwidth(Result(0, std::nullopt));
  dataset.RecordContentBandwidth(Result(0, SpeedEngineQel));
  auto got = Got<SpeedRecord>();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0]->Dims->Utilization.NetworkState, NetworkStateContent);
  EXPECT_EQ(got[1]->Dims->Utilization.NetworkState, NetworkStateTop);
  // A present but zero download gives no rate, but keeps status, times and bytes.
  EXPECT_EQ(OwnKeys(*got[0], "speed"),
            R"("test_uuid":"t-1","server_pop":"AMS","speed_test_server":"speed.example.net",)"
            R"("speed_test_engine":0,"download_count":0,"download_status":2,)"
            R"("download_start_time":1000,"download_end_time":2000,"download_bytes":10,)"
            R"("upload_kbps":50000,"upload_count":1,"upload_status":1,"upload_start_time":3000,)"
            R"("upload_end_time":4000,"upload_bytes":20,"upload_attempted_bytes":30})");
  EXPECT_NE(got[0]->DimensionsKey(), got[1]->DimensionsKey());  // content and peak
  // This engine is written as 0, so "no engine" must not be treated as 0, or the two series would
  // become one.
  EXPECT_NE(got[0]->DimensionsKey(), got[2]->DimensionsKey());  // with and without engine
  EXPECT_EQ(got[0]->DimensionsKey(), got[3]->DimensionsKey());
  // The key is the dimensions' hash combined with further parts, so it differs from the plain
  // hash.
  EXPECT_NE(got[0]->DimensionsKey(), got[0]->Dims->Hash());

  // The stored line reads back to the same record.
  auto back = DecodeRecord(DatasetTypeSpeed, *got[0]->Encode());
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*(*back)->Encode(), *got[0]->Encode());
  // The key is checked on the decoded record as well, because what it is made of has to survive
  // storage for later records to join the same series.
  EXPECT_EQ((*back)->DimensionsKey(), got[0]->DimensionsKey());
}

TEST(SpeedMerge, WeighsRatesSumsBytesAndKeepsTheLastServer) {
  auto make = [](uint32_t kbps, int64_t start, int64_t end, uint64_t attempted, std::string pop) {
    auto r = std::make_shared<SpeedRecord>();
    r->Dims = std::make_shared<Dimensions>();
    r->TestUUID = "t";
    r->DownloadKbps = kbps;
    r->DownloadCount = 1;
    r->DownloadStatus = 1;
    r->DownloadStartTime = qeltime::Time::FromUnixMilli(start);
    r->DownloadEndTime = qeltime::Time::FromUnixMilli(end);
    r->DownloadBytes = 1000;
    r->DownloadAttemptedBytes = attempted;
    r->ServerPoP = std::move(pop);
    // The server name carries the rate, so the merged record shows which input it came from.
    r->SpeedTestServer = "s" + std::to_string(kbps);
    return r;
  };
  // The second record ran earlier, 10 to 40 against 50 to 60. The merged span must therefore take
  // its start from one record and its end from the other.
  std::vector<RecordPtr> list = {make(100000, 50, 60, 7, "AMS"), make(200000, 10, 40, 9, "")};
  auto merged = std::dynamic_pointer_cast<SpeedRecord>(RecordCombiner(DatasetTypeSpeed)(list));
  ASSERT_TRUE(merged);
  // Both count 1, so the rate is (100000 + 200000) / 2.
  EXPECT_EQ(merged->DownloadKbps, 150000u);
  EXPECT_EQ(merged->DownloadCount, 2u);
  EXPECT_EQ(merged->DownloadBytes, 2000u);
  // Attempted bytes are not added up: 7 and 9 give 9, not 16, unlike the transferred bytes above.
  EXPECT_EQ(merged->DownloadAttemptedBytes, 9u);
  EXPECT_EQ(merged->DownloadStartTime, qeltime::Time::FromUnixMilli(10));
  EXPECT_EQ(merged->DownloadEndTime, qeltime::Time::FromUnixMilli(60));
  // The last record's empty PoP does not overwrite the known one, while its non-empty server name
  // does replace the earlier one.
  EXPECT_EQ(merged->ServerPoP, "AMS");
  EXPECT_EQ(merged->SpeedTestServer, "s200000");
  // Neither input had an upload, so the rate stays absent rather than turning into 0.
  EXPECT_FALSE(merged->UploadKbps);
  // A merged record no longer describes one test: the status drops to 0 although both inputs had
  // 1, and the test id is emptied, though its key is still written.
  EXPECT_EQ(merged->DownloadStatus, 0u);
  EXPECT_NE(merged->Encode()->find(R"("test_uuid":"",)"), std::string::npos);
}

TEST_F(EventTest, SpeedProgressInlineAndAlwaysWritable) {
  SpeedProgress dataset(builder_, clock_);
  Wire(dataset);
  SpeedProgressMeasure m{.TestUUID = "t",
                         .TestType = "content",
                         .TestPhase = std::string(SpeedProgressPhaseRunning),
                         .Direction = "download",
                         .Connections = 4,
                         .BytesTransferred = 1000,
                         .BytesIgnoredInSlowStart = 10,
                         .TestDuration = 1500ms,
                         .Bandwidth = 12.5,
                         .SpeedTestServer = "s",
                         .SpeedEngine = SpeedEngineIperf};
  dataset.RecordBandwidthProgress(m);
  // JSON has no way to write NaN, so an unusable bandwidth is stored as 0. The negative duration
  // set next is also raised to 0, and the record can still be encoded.
  m.Bandwidth = std::numeric_limits<double>::quiet_NaN();
  m.TestDuration = -5s;
  m.SpeedEngine.reset();
  m.SpeedTestServer.clear();
  dataset.RecordBandwidthProgress(m);
  auto got = Got<SpeedProgressRecord>();
  ASSERT_EQ(got.size(), 2u);
  // The duration is written in nanoseconds, so 1500 ms appears as 1500000000. Zero counters such
  // as bytes_attempted are written too.
  EXPECT_EQ(OwnKeys(*got[0], "speed_progress"),
            R"("test_uuid":"t","test_type":"content","test_phase":"running",)"
            R"("direction":"download","connections":4,"bytes_attempted":0,)"
            R"("bytes_transferred":1000,"bytes_ignored_slow_start":10,)"
            R"("test_duration":1500000000,"bandwidth":12.5,"speed_test_server":"s",)"
            R"("speed_test_engine":1})");
  EXPECT_EQ(got[1]->Measure.Bandwidth, 0);
  EXPECT_EQ(got[1]->Measure.TestDuration, 0ns);
  ASSERT_TRUE(got[1]->Encode());
  // The second measure lost its server and engine, which puts it into another series.
  EXPECT_NE(got[0]->DimensionsKey(), got[1]->DimensionsKey());
  auto back = DecodeRecord(DatasetTypeSpeedProgress, *got[0]->Encode());
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*(*back)->Encode(), *got[0]->Encode());
}

// Has one failed resolver of each address family, so that both ways of masking are exercised.
types::WebContentMeasures Fetch(std::string url) {
  return types::WebContentMeasures{.TTFB = 1000,
                                   .DNS = 200,
                                   .URL = std::move(url),
                                   .DNSResolver = "192.0.2.53",
                                   .DNSFailedResolvers = {"192.0.2.1", "2001:db8:1:2::1"},
                                   .ServerPoP = "AMS"};
}

TEST_F(EventTest, WebFetchRecordAndItsMaskedCopyAtEveryLevel) {
  Web dataset(builder_, clock_);
  Wire(dataset);
  dataset.RecordWebContent(Fetch("https://example.com/"));
  dataset.RecordWebContent(Fetch("https://example.org/"));
  auto got = Got<WebRecord>();
  ASSERT_EQ(got.size(), 2u);
  // The failed resolvers are stored as one comma-separated text, and a single fetch counts as one
  // sample.
  EXPECT_EQ(OwnKeys(*got[0], "web_responsiveness"),
            R"("web_url":"https://example.com/","ttfb_us":1000,"dns_us":200,)"
            R"("dns_resolver":"192.0.2.53","dns_failed_resolvers":"192.0.2.1,2001:db8:1:2::1",)"
            R"("server_pop":"AMS","sample_count":1})");
  EXPECT_NE(got[0]->DimensionsKey(), got[1]->DimensionsKey());

  // Whatever level the measure was masked at on arrival, the record's masked
  // copy carries masked resolvers, and the record stays as it was.
  for (std::string_view level : {"full", "minimal", "none"}) {
    // A new measure is built in each round because AnonymizeAsNeeded changes it in place, and the
    // previous level must not leak into the next.
    auto m = Fetch("https://example.com/");
    m.AnonymizeAsNeeded(privacy::IdentifiableLevelType(level));
    dataset.RecordWebContent(m);
    auto r = Got<WebRecord>().at(0);
    const std::string before = *r->Encode();
    auto masked = std::dynamic_pointer_cast<WebRecord>(r->Anonymize());
    EXPECT_EQ(masked->DNSResolver, "192.0.0.0") << level;
    EXPECT_EQ(masked->DNSFailedResolvers, "192.0.0.0,2001:db8::") << level;
    EXPECT_EQ(masked->WebURL, "https://example.com/");
    EXPECT_EQ(*r->Encode(), before) << level;
  }
}

TEST(WebMerge, WeighsTimesAndKeepsFiveFailedResolvers) {
  auto make = [](uint32_t ttfb, uint32_t count, std::string failed, std::string resolver) {
    auto r = std::make_shared<WebRecord>();
    r->Dims = std::make_shared<Dimensions>();
    r->WebURL = "u" + std::to_string(ttfb);
    r->TTFBUs = ttfb;
    r->DNSUs = ttfb / 10;
    r->SampleCount = count;
    r->DNSFailedResolvers = std::move(failed);
    r->DNSResolver = std::move(resolver);
    return r;
  };
  // The second record weighs three times the first, and its resolver is empty to check that a
  // known one is kept.
  std::vector<RecordPtr> list = {make(1000, 1, "a,b,c", "r1"), make(2000, 3, "d,e,f", "")};
  auto merged = std::dynamic_pointer_cast<WebRecord>(RecordCombiner(DatasetTypeWeb)(list));
  ASSERT_TRUE(merged);
  // (1000 * 1 + 2000 * 3) / 4 = 1750, and for DNS (100 * 1 + 200 * 3) / 4 = 175.
  EXPECT_EQ(merged->TTFBUs, 1750u);
  EXPECT_EQ(merged->DNSUs, 175u);
  EXPECT_EQ(merged->SampleCount, 4u);
  // Six names come in and the list is cut after five, in order of arrival, so "f" is lost.
  EXPECT_EQ(merged->DNSFailedResolvers, "a,b,c,d,e");
  EXPECT_EQ(merged->DNSResolver, "r1");
  // The URL is taken from the last record.
  EXPECT_EQ(merged->WebURL, "u2000");

  // Repeated names are kept, and the empty list in the middle adds no empty piece between commas.
  std::vector<RecordPtr> dupes = {make(1, 0, "a,a", ""), make(1, 0, "", ""), make(1, 0, "a", "")};
  auto kept = std::dynamic_pointer_cast<WebRecord>(RecordCombiner(DatasetTypeWeb)(dupes));
  EXPECT_EQ(kept->DNSFailedResolvers, "a,a,a");
  // With sample counts that add up to 0 the average is 0, so the merge must not divide by that
  // sum.
  EXPECT_EQ(kept->TTFBUs, 0u);  // no weight
}

TEST(AnonymizeIPList, MasksEachPiece) {
  EXPECT_EQ(anonymizeIPList(""), "");
  // Text that is not an address becomes empty instead of being passed on unmasked. The commas
  // stay, so three pieces remain three.
  EXPECT_EQ(anonymizeIPList("192.0.2.10,,not-an-ip"), "192.0.0.0,,");
  EXPECT_EQ(anonymizeIPList("2001:db8:1:2::1"), "2001:db8::");
}

TEST_F(EventTest, NearbyAccessPointsAreMaskedInTheCopyOnly) {
  NearbyAP dataset(builder_, clock_);
  Wire(dataset);
  // An empty scan is recorded too, which is why four records are expected below and the first has
  // no keys of its own.
  dataset.RecordNearbyAPs({});
  for (std::string_view level : {"full", "minimal", "none"}) {
    types::NearbyAPMeasure ap{.SSID = "HomeNetwork5G",
                              .BSSID = "a4:2b:b0:12:34:56",
                              .FrequencyMhz = 5180,
                              .RSSI = -60};
    // Masks the measure in place according to the level, so the records arrive partly raw and
    // partly masked already.
    ap.AnonymizeAsNeeded(privacy::IdentifiableLevelType(level));
    dataset.RecordNearbyAPs({ap});
  }
  auto got = Got<NearbyAPRecord>();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_TRUE(got[0]->Encode()->ends_with(R"("dataset":"nearby_ap"})"));
  EXPECT_EQ(got[1]->NearbyAPs.at(0).SSID, "HomeNetwork5G");  // "full" left it
  // Starts at 1 to skip the empty scan. Input masked on arrival must end up with the same text as
  // raw input: "Ho****5G" again gives "Ho****5G".
  for (size_t i = 1; i < got.size(); ++i) {
    const std::string before = *got[i]->Encode();
    auto masked = std::dynamic_pointer_cast<NearbyAPRecord>(got[i]->Anonymize());
    ASSERT_EQ(masked->NearbyAPs.size(), 1u);
    EXPECT_EQ(masked->NearbyAPs[0].SSID, "Ho****5G") << i;
    EXPECT_EQ(masked->NearbyAPs[0].BSSID, "a4****56") << i;
    // Signal strength identifies nobody and is copied as it is.
    EXPECT_EQ(masked->NearbyAPs[0].RSSI, -60);
    EXPECT_EQ(*got[i]->Encode(), before) << i;
  }
}

// Every kind's masked copy carries the masked dimensions and leaves the
// record it was made from as it was.
TEST(MaskedCopies, EveryKindMasksItsDimensionsInACopy) {
  const auto dims = testing::FullDimensions();
  for (std::string_view type : kDatasetTypes) {
    // Dataset names without a built-in record kind are passed over. A kind added later is covered
    // once it is in both the list and the registry.
    if (BuiltInRecordKinds().Find(type) == nullptr) continue;
    // Dims belongs to BaseRecord, so the cast is needed before the shared dimensions can be set.
    auto r = std::dynamic_pointer_cast<BaseRecord>(*NewRecordForDataset(type));
    ASSERT_NE(r, nullptr) << type;
    r->Dims = dims;
    const std::string before = *r->Encode();
    auto masked = r->Anonymize();
    auto* base = dynamic_cast<BaseRecord*>(masked.get());
    ASSERT_NE(base, nullptr) << type;
    // Compares pointers. This works because the dimensions cache their masked copy, so each record
    // masked from the same snapshot shares one object.
    EXPECT_EQ(base->Dims, dims->Anonymize()) << type;
    EXPECT_EQ(r->Dims, dims) << type;
    EXPECT_EQ(*r->Encode(), before) << type;
    // Guards against a kind whose Anonymize returns an unmasked copy: the sample dimensions hold
    // names and addresses, so the encoded text has to change.
    EXPECT_NE(*masked->Encode(), before) << type;
  }
}

}  // namespace
}  // namespace qel::datasets
