// The system telemetry and Wi-Fi link records: averaging a second of
// samples, the omit rules, non-finite figures and the merge operations.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "records/datasets/kinds/record_kinds.h"
#include "records/datasets/sets/telemetry_dataset.h"
#include "kinds_testing.h"

namespace qel::datasets {
namespace {

using namespace kinds_testing;

// The metadata keys as they follow the dimensions in a record flushed at Tick(1). FlushSecond()
// uses that second by default; records flushed at another one do not match these strings.
constexpr std::string_view kSystemHead =
    R"("timestamp":1704067201000,"interval_ms":1000,"dataset":"system_telemetry",)";
constexpr std::string_view kWifiHead =
    R"("timestamp":1704067201000,"interval_ms":1000,"dataset":"wifi_link",)";

// Samples gather in the dataset until FlushSecond() closes the second at a tick the test gives, so
// the clock is never moved. The disk size comes through the dimension builder instead of the
// samples.
class SystemTelemetryTest : public ::testing::Test {
 protected:
  SystemTelemetryTest() { dataset_.Subscribe(out_); }
  void DiskTotal(uint64_t bytes) {
    const auto v = MapValue("disk_info", {{"disk_total_bytes", bytes}});
    builder_->Update(&v);
  }
  std::vector<std::shared_ptr<const SystemTelemetryRecord>> FlushSecond(int s = 1) {
    dataset_.Flush(Tick(s));
    return Drain<SystemTelemetryRecord>(out_);
  }

  runtime::ManualClock clock_;
  std::shared_ptr<DimensionBuilder> builder_ = NewDimensionBuilder();
  Flushable<SystemTelemetry> dataset_{builder_, clock_};
  SubscriberQueue out_{16};
};

TEST_F(SystemTelemetryTest, AveragesASecondWithTheLastHardwareFacts) {
  EXPECT_TRUE(dataset_.SkipPersist());
  EXPECT_EQ(dataset_.Key(), "system_telemetry_1s");
  DiskTotal(500);
  // Integer averages drop the fraction: memory (1000 + 2001) / 2 gives 1500, and (300 + 301) / 2
  // gives 300. The battery is 80, not 40, because the first sample has no battery figure and is
  // left out of that average.
  dataset_.RecordSystemMeasures({.CPUPercent = 10,
                                 .MemoryUsedBytes = 1000,
                                 .DiskUsedBytes = 5000,
                                 .QelCPUPercent = 1.5,
                                 .QelMemoryBytes = 300});
  // The later size stands for the whole second: the record has 600, not an average of 500 and 600.
  DiskTotal(600);
  dataset_.RecordSystemMeasures({.CPUPercent = 20,
                                 .MemoryUsedBytes = 2001,
                                 .DiskUsedBytes = 5000,
                                 .QelCPUPercent = 2.5,
                                 .QelMemoryBytes = 301,
                                 .BatteryPercent = 80});
  auto got = FlushSecond();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(*got[0]->Encode(),
            std::string(kEmptyDims) + std::string(kSystemHead) +
                R"("total_disk_bytes":600,"cpu_avg_pct":15,"mem_used_avg_bytes":1500,)"
                R"("disk_used_avg_bytes":5000,"qel_cpu_avg_pct":2,"qel_mem_avg_bytes":300,)"
                R"("battery_avg_pct":80,"sample_count":2})");
  EXPECT_TRUE(FlushSecond(2).empty());
}

TEST_F(SystemTelemetryTest, AnIdleSampleStillWritesTheCpuAverage) {
  // The figures are 0 and the battery is empty, yet the sample counts. Other zero averages are
  // left out of the JSON, but the CPU average is written, so an idle second can be told from one
  // without a figure.
  dataset_.RecordSystemMeasures({});
  auto got = FlushSecond();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(*got[0]->Encode(), std::string(kEmptyDims) + std::string(kSystemHead) +
                                   R"("cpu_avg_pct":0,"sample_count":1})");
}

TEST_F(SystemTelemetryTest, NonFiniteFiguresAreLeftOutOfTheirAverage) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Each average has its own count of usable samples: CPU is 30 / 1, not 30 / 2, while SampleCount
  // still says 2. Twice 1e308 is more than a double can hold. The two largest 64-bit memory
  // figures must average to themselves; a sum that wrapped at 64 bits would give about half.
  dataset_.RecordSystemMeasures({.CPUPercent = nan,
                                 .SwapPercent = inf,
                                 .QelCPUPercent = 1e308,
                                 .QelMemoryBytes = std::numeric_limits<uint64_t>::max(),
                                 .BatteryPercent = nan});
  dataset_.RecordSystemMeasures({.CPUPercent = 30,
                                 .SwapPercent = -inf,
                                 .QelCPUPercent = 1e308,
                                 .QelMemoryBytes = std::numeric_limits<uint64_t>::max()});
  auto got = FlushSecond();
  ASSERT_EQ(got.size(), 1u);
  const auto& r = *got[0];
  EXPECT_EQ(r.CPUAvgPct, 30);
  EXPECT_EQ(r.SwapAvgPct, 0);
  EXPECT_EQ(r.QelCPUAvgPct, 0);  // the sum overflowed: written as 0
  EXPECT_EQ(r.QelMemoryAvgBytes, std::numeric_limits<uint64_t>::max());
  EXPECT_FALSE(r.BatteryAvgPct);
  EXPECT_EQ(r.SampleCount, 2u);
  // JSON has no number for NaN or infinity, so none may be left in the record by now.
  EXPECT_TRUE(r.Encode());
}

std::shared_ptr<const SystemTelemetryRecord> Sys(double cpu, uint64_t mem, uint32_t count,
                                                 std::optional<double> battery,
                                                 std::string model = "") {
  auto r = std::make_shared<SystemTelemetryRecord>();
  // Each record gets its own Dims object, so a pointer comparison can tell whose was taken.
  r->Dims = std::make_shared<Dimensions>();
  r->CPUAvgPct = cpu;
  r->MemoryUsedAvgBytes = mem;
  r->SampleCount = count;
  r->BatteryAvgPct = battery;
  r->Hardware.CPUModel = std::move(model);
  return r;
}

TEST(SystemTelemetryMerge, WeighsBySampleCount) {
  auto combine = RecordCombiner(DatasetTypeSystemTelemetry);
  ASSERT_NE(combine, nullptr);
  std::vector<RecordPtr> list = {Sys(10, 1, 1, 50, "old"), Sys(30, 2, 3, std::nullopt, "new")};
  auto merged = std::dynamic_pointer_cast<SystemTelemetryRecord>(combine(list));
  ASSERT_TRUE(merged);
  // (1 x 10 + 3 x 30) / 4 = 25, where a plain average of the two records would give 20.
  EXPECT_DOUBLE_EQ(merged->CPUAvgPct, 25);
  EXPECT_EQ(merged->MemoryUsedAvgBytes, 1u);  // 7/4, the fraction dropped
  EXPECT_EQ(merged->BatteryAvgPct, 50);       // only the records that have one
  EXPECT_EQ(merged->SampleCount, 4u);
  EXPECT_EQ(merged->Hardware.CPUModel, "new");
  // The merged record shares the dimensions object of the last record and takes its hardware model
  // too, so the order of the list matters.
  EXPECT_EQ(merged->Dims, std::static_pointer_cast<const SystemTelemetryRecord>(list[1])->Dims);

  std::vector<RecordPtr> no_battery = {Sys(1, 0, 1, std::nullopt), Sys(2, 0, 1, std::nullopt)};
  auto none = std::dynamic_pointer_cast<SystemTelemetryRecord>(combine(no_battery));
  EXPECT_FALSE(none->BatteryAvgPct);
  EXPECT_EQ(none->Encode()->find("battery"), std::string::npos);
  EXPECT_EQ(combine({}), nullptr);
}

// ---- Wi-Fi link ----

WiFiMeasures Sample(int32_t rssi, std::optional<int32_t> snr, std::optional<int32_t> noise,
                    uint32_t tx, uint32_t rx, uint32_t freq, std::optional<uint32_t> mcs) {
  // A 0 means no reading for RSSI and the two rates. MCS is optional instead, since 0 is a real
  // value there and has to be written; SNR and noise are optional as well.
  return WiFiMeasures{.RSSI = rssi,
                      .SNR = snr,
                      .Noise = noise,
                      .TxMbps = tx,
                      .RxMbps = rx,
                      .FrequencyMHz = freq,
                      .ChannelWidth = "80",
                      .ChannelNumber = 36,
                      .ChannelBand = "5GHz",
                      .SupportedWlanChannels = "1,6,36",
                      .MCS = mcs,
                      .NSS = 2,
                      .PhyMode = "802.11ax",
                      .Security = "wpa3"};
}

class WiFiLinkTest : public ::testing::Test {
 protected:
  WiFiLinkTest() { dataset_.Subscribe(out_); }
  std::vector<std::shared_ptr<const WiFiLinkRecord>> FlushSecond(int s = 1) {
    dataset_.Flush(Tick(s));
    return Drain<WiFiLinkRecord>(out_);
  }
  runtime::ManualClock clock_;
  Flushable<WiFiLink> dataset_{NewDimensionBuilder(), clock_};
  SubscriberQueue out_{16};
};

TEST_F(WiFiLinkTest, AveragesFiguresAndKeepsTheLatestFacts) {
  EXPECT_FALSE(dataset_.SkipPersist());
  dataset_.RecordWiFiMeasures(Sample(-60, 25, -90, 100, 0, 2412, 7));
  dataset_.RecordWiFiMeasures(Sample(-61, std::nullopt, std::nullopt, 0, 0, 5180, 0));
  auto got = FlushSecond();
  ASSERT_EQ(got.size(), 1u);
  // RSSI is (-60 - 61) / 2 = -60.5, cut to -60. SNR, noise and transmit rate have one reading
  // each, so their counts are 1 and the empty readings do not lower them; the receive rate has
  // none and is absent. Frequency and MCS are the second sample's.
  EXPECT_EQ(*got[0]->Encode(),
            std::string(kEmptyDims) + std::string(kWifiHead) +
                R"("rssi_avg":-60,"rssi_count":2,"snr_avg":25,"snr_count":1,)"
                R"("noise_avg":-90,"noise_count":1,"tx_rate_mbps":100,"tx_rate_count":1,)"
                R"("frequency_mhz":5180,"channel_width":"80","channel_number":36,)"
                R"("channel_band":"5GHz","supported_wlan_channels":"1,6,36","mcs":0,"nss":2,)"
                R"("phy_mode":"802.11ax","security":"wpa3"})");
}

TEST_F(WiFiLinkTest, FactsAloneDoNotMakeARecord) {
  // Frequency and channel describe the link and are not averaged; with RSSI, SNR, noise and both
  // rates missing, the second has no reading to publish.
  dataset_.RecordWiFiMeasures(Sample(0, std::nullopt, std::nullopt, 0, 0, 5180, std::nullopt));
  EXPECT_TRUE(FlushSecond(1).empty());
  // Facts arrive first, a reading later in the same second: one record with both.
  dataset_.RecordWiFiMeasures(Sample(0, std::nullopt, std::nullopt, 0, 0, 2437, 3));
  // This sample lacks the MCS and band that the one before it had. The facts are replaced as a
  // set, not field by field, so the record shows both as missing.
  dataset_.RecordWiFiMeasures(WiFiMeasures{.RxMbps = 400, .FrequencyMHz = 2437});
  auto got = FlushSecond(2);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->RxRateMbps, 400u);
  EXPECT_EQ(got[0]->FrequencyMhz, 2437u);
  EXPECT_FALSE(got[0]->MCS);  // the last sample had none
  EXPECT_TRUE(got[0]->ChannelBand.empty());
}

TEST(WiFiLinkMerge, WeighsEachFigureByItsOwnCount) {
  auto a = std::make_shared<WiFiLinkRecord>();
  a->Dims = std::make_shared<Dimensions>();
  a->RssiAvg = -50;
  a->RssiCount = 1;
  a->TxRateMbps = 100;
  a->TxRateCount = 1;
  a->MCS = 9;
  a->FrequencyMhz = 2412;
  auto b = std::make_shared<WiFiLinkRecord>();
  b->Dims = std::make_shared<Dimensions>();
  b->RssiAvg = -70;
  b->RssiCount = 3;
  b->NoiseAvg = -91;
  b->NoiseCount = 2;
  b->FrequencyMhz = 5180;
  b->PhyMode = "802.11ac";
  std::vector<RecordPtr> list = {a, b};
  auto merged = std::dynamic_pointer_cast<WiFiLinkRecord>(RecordCombiner(DatasetTypeWiFiLink)(list));
  ASSERT_TRUE(merged);
  // (1 x -50 + 3 x -70) / 4 = -65. Noise and transmit rate each come from one record and keep its
  // value, as the other has count 0 and so no weight.
  EXPECT_EQ(merged->RssiAvg, -65);
  EXPECT_EQ(merged->RssiCount, 4u);
  EXPECT_EQ(merged->NoiseAvg, -91);
  EXPECT_EQ(merged->TxRateMbps, 100u);
  EXPECT_EQ(merged->SnrCount, 0u);
  EXPECT_EQ(merged->FrequencyMhz, 5180u);
  EXPECT_EQ(merged->PhyMode, "802.11ac");
  // The 9 of the earlier record is not carried forward: the last record's facts are taken even
  // where it has none.
  EXPECT_FALSE(merged->MCS);
  EXPECT_EQ(merged->Dims, b->Dims);

  // Signed means are cut toward zero: (-60 - 61) / 2 gives -60.
  a->RssiAvg = -60;
  // The list holds pointers to these same two records, so the next merge sees the changes. Both
  // counts have to be 1 for the two figures to weigh the same.
  b->RssiAvg = -61;
  b->RssiCount = 1;
  EXPECT_EQ(std::dynamic_pointer_cast<WiFiLinkRecord>(RecordCombiner(DatasetTypeWiFiLink)(list))
                ->RssiAvg,
            -60);
}

}  // namespace
}  // namespace qel::datasets
