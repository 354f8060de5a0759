// The system telemetry collector over the real hardware facade: the figures
// of a sample against /proc, statvfs (as df reports it) and the files of its
// folders; the own CPU share on the manual clock; the background readings
// that never hold up a sample; and the recipe's trigger.
#include "collectors/systemtelemetry/system_telemetry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "collectors/systemtelemetry/process_usage.h"
#include "foundation/diagnostics/rss.h"
#include "foundation/runtime/manual_clock.h"
#include "support/eventually.h"
#include "support/recording_store.h"
#include "support/scripted_hardware.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace qel::collectors {
namespace {

namespace fs = std::filesystem;
using qel::testing::TempDir;
using namespace std::chrono_literals;
using qelstore::testing::RecordingStore;

// Runs a shell command and returns its standard output.
std::string Shell(const std::string& command) { return qel::testing::RunShell(command).out; }

uint64_t MeminfoKb(const std::string& key) {
  std::ifstream in("/proc/meminfo");
  std::string name;
  uint64_t value = 0;
  std::string unit;
  while (in >> name >> value) {
    std::getline(in, unit);
    if (name == key + ":") return value;
  }
  return 0;
}

// A sample's figures against what the system reports by other roads, each
// within what the figure can move by between the two readings.
TEST(SystemTelemetryTest, FiguresAgreeWithProcAndDf) {
  TempDir data, config;
  data.Write("batches/a.json", std::string(3000, 'x'));
  data.Write("batches/sub/b.gz", std::string(777, 'x'));
  config.Write("config.json", std::string(123, 'x'));
  fs::create_symlink("/etc/hostname", fs::path(data.path()) / "link");

  auto hw = hardware::New();
  ASSERT_TRUE(hw.has_value());
  auto store = std::make_shared<RecordingStore>();
  SystemTelemetry telemetry(*hw, store, {.data_dir = data.path(), .config_dir = config.path()});

  auto first = telemetry.Sample();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(telemetry.WaitForBackground(20s));
  auto m = telemetry.Sample();
  ASSERT_TRUE(m.has_value());

  // Host memory: total minus available, from /proc/meminfo.
  uint64_t total = MeminfoKb("MemTotal") * 1024;
  uint64_t used = total - MeminfoKb("MemAvailable") * 1024;
  EXPECT_NEAR(static_cast<double>(m->MemoryUsedBytes), static_cast<double>(used),
              static_cast<double>(total) * 0.05);
  uint64_t swap_total = MeminfoKb("SwapTotal") * 1024;
  uint64_t swap_used = swap_total - MeminfoKb("SwapFree") * 1024;
  EXPECT_NEAR(static_cast<double>(m->SwapUsedBytes), static_cast<double>(swap_used),
              static_cast<double>(swap_total) * 0.05 + 1);
  EXPECT_GE(m->CPUPercent, 0.0);
  EXPECT_LE(m->CPUPercent, 100.0);

  // The data folder's file system: size minus what users may still take, as
  // df prints them.
  std::string df = Shell("df -B1 --output=size,avail " + data.path() + " | tail -1");
  unsigned long long size = 0, avail = 0;
  ASSERT_EQ(std::sscanf(df.c_str(), "%llu %llu", &size, &avail), 2) << df;
  EXPECT_NEAR(static_cast<double>(m->DiskUsedBytes), static_cast<double>(size - avail),
              static_cast<double>(size) * 0.01);

  // Own memory: VmRSS with its low 10 bits cleared.
  auto rss = diagnostics::RSS();
  ASSERT_TRUE(rss.has_value());
  EXPECT_EQ(m->QelMemoryBytes % 1024, 0u);
  EXPECT_GT(m->QelMemoryBytes, 0u);
  EXPECT_NEAR(static_cast<double>(m->QelMemoryBytes), static_cast<double>(*rss), 64.0 * 1024 * 1024);

  // Own disk: the regular files of both folders (the link counts nothing)
  // plus the executable.
  auto exe = BinarySize();
  ASSERT_TRUE(exe.has_value());
  EXPECT_EQ(*exe, fs::file_size(fs::read_symlink("/proc/self/exe")));
  EXPECT_EQ(m->QelDiskBytes, 3000u + 777u + 123u + *exe);
}

// The first sample of a new collector has no background results yet; they
// appear once the readings have ended.
TEST(SystemTelemetryTest, FirstSampleHasNoBackgroundFigures) {
  TempDir data;
  data.Write("a", std::string(100, 'x'));
  runtime::ManualClock clock;
  auto hw = hardware::testing::NewScriptedHardware(clock);
  {
    std::lock_guard lock(hw.probes->mu);
    hw.probes->battery_code = hardware::kBatteryOk;
    hw.probes->battery_percent = 73.5;
  }
  auto store = std::make_shared<RecordingStore>();
  SystemTelemetry telemetry(hw.hardware, store,
                            {.data_dir = data.path(), .config_dir = data.path(),
                             .binary_bytes = 1000, .clock = clock});
  auto first = telemetry.Sample();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->QelCPUPercent, 0.0);
  EXPECT_EQ(first->QelDiskBytes, 0u);
  EXPECT_EQ(first->DiskUsedBytes, 0u);
  EXPECT_FALSE(first->BatteryPercent.has_value());

  ASSERT_TRUE(telemetry.WaitForBackground(20s));
  auto second = telemetry.Sample();
  ASSERT_TRUE(second.has_value());
  // The data folder is also the configuration folder: walked once.
  EXPECT_EQ(second->QelDiskBytes, 100u + 1000u);
  EXPECT_GT(second->DiskUsedBytes, 0u);
  ASSERT_TRUE(second->BatteryPercent.has_value());
  EXPECT_EQ(*second->BatteryPercent, 73.5);
  EXPECT_EQ(store->System().size(), 2u);
}

// The walk and the battery run at most once a minute; the disk-usage query
// whenever the previous one has ended.
TEST(SystemTelemetryTest, SlowReadingsAtMostOnceAMinute) {
  TempDir data;
  data.Write("a", std::string(10, 'x'));
  runtime::ManualClock clock;
  auto hw = hardware::testing::NewScriptedHardware(clock);
  {
    std::lock_guard lock(hw.probes->mu);
    hw.probes->battery_code = hardware::kBatteryOk;
    hw.probes->battery_percent = 50;
  }
  auto store = std::make_shared<RecordingStore>();
  SystemTelemetry telemetry(hw.hardware, store,
                            {.data_dir = data.path(), .config_dir = "", .binary_bytes = 0,
                             .clock = clock});
  telemetry.Sample();
  ASSERT_TRUE(telemetry.WaitForBackground(20s));
  EXPECT_EQ(telemetry.Sample()->QelDiskBytes, 10u);

  // A new file and a new battery level are not seen within the minute...
  data.Write("b", std::string(5, 'x'));
  {
    std::lock_guard lock(hw.probes->mu);
    hw.probes->battery_percent = 40;
  }
  clock.Advance(60s);
  telemetry.Sample();
  ASSERT_TRUE(telemetry.WaitForBackground(20s));
  auto within = telemetry.Sample();
  EXPECT_EQ(within->QelDiskBytes, 10u);
  EXPECT_EQ(within->BatteryPercent, 50.0);

  // ...and are once it has passed.
  clock.Advance(1ns);
  telemetry.Sample();
  ASSERT_TRUE(telemetry.WaitForBackground(20s));
  auto after = telemetry.Sample();
  EXPECT_EQ(after->QelDiskBytes, 15u);
  EXPECT_EQ(after->BatteryPercent, 40.0);
}

// The own CPU share: CPU time used over time passed, spread over every
// logical CPU.
TEST(SystemTelemetryTest, OwnCpuShareTable) {
  struct Step {
    std::chrono::nanoseconds advance;
    Expected<uint64_t> micros;
    double want;
  };
  struct Case {
    std::string name;
    unsigned cpus;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"two seconds of CPU in one second on 8 CPUs", 8,
       {{0s, 5'000'000, 0}, {1s, 7'000'000, 25}}},
      {"one CPU fully busy for half a second", 1, {{0s, 0, 0}, {500ms, 500'000, 100}}},
      {"CPU time going backwards reads 0", 4, {{0s, 9'000'000, 0}, {1s, 1'000'000, 0}}},
      {"no time passed reads 0", 2, {{0s, 0, 0}, {0s, 10, 0}}},
      {"an unreadable reading is 0 and keeps the previous one", 2,
       {{0s, 1'000'000, 0}, {1s, Unexpected("getrusage: broken"), 0}, {1s, 3'000'000, 50}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::ManualClock clock;
    auto hw = hardware::testing::NewScriptedHardware(clock);
    auto store = std::make_shared<RecordingStore>();
    auto readings = std::make_shared<std::deque<Expected<uint64_t>>>();
    SystemTelemetry telemetry(hw.hardware, store,
                              {.data_dir = "", .config_dir = "", .binary_bytes = 0,
                               .cpu_micros = [readings] {
                                 auto r = readings->front();
                                 readings->pop_front();
                                 return r;
                               },
                               .logical_cpus = c.cpus,
                               .clock = clock});
    for (const Step& s : c.steps) {
      clock.Advance(s.advance);
      readings->push_back(s.micros);
      auto m = telemetry.Sample();
      ASSERT_TRUE(m.has_value());
      EXPECT_DOUBLE_EQ(m->QelCPUPercent, s.want);
    }
  }
}

// Host figures that cannot be read drop the sample; a machine without a
// battery never reports a level; unreadable own memory reads 0.
TEST(SystemTelemetryTest, FailuresTable) {
  runtime::ManualClock clock;
  auto hw = hardware::testing::NewScriptedHardware(clock);
  auto store = std::make_shared<RecordingStore>();
  bool rss_fails = false;
  SystemTelemetry telemetry(hw.hardware, store,
                            {.data_dir = "", .config_dir = "", .binary_bytes = 0,
                             .resident_bytes =
                                 [&]() -> Expected<uint64_t> {
                                   if (rss_fails) return Unexpected("no status");
                                   return 4096 + 1023;
                                 },
                             .clock = clock});
  auto ok = telemetry.Sample();
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->QelMemoryBytes, 4096u);
  EXPECT_FALSE(ok->BatteryPercent.has_value());

  rss_fails = true;
  auto no_rss = telemetry.Sample();
  ASSERT_TRUE(no_rss.has_value());
  EXPECT_EQ(no_rss->QelMemoryBytes, 0u);

  {
    std::lock_guard lock(hw.probes->mu);
    hw.probes->ticks_status = -1;
  }
  EXPECT_FALSE(telemetry.Sample().has_value());
  EXPECT_EQ(store->System().size(), 2u);
  ASSERT_TRUE(telemetry.WaitForBackground(20s));
  clock.Advance(61s);
  {
    std::lock_guard lock(hw.probes->mu);
    hw.probes->ticks_status = 0;
  }
  telemetry.Sample();
  ASSERT_TRUE(telemetry.WaitForBackground(20s));
  for (const auto& m : store->System()) EXPECT_FALSE(m.BatteryPercent.has_value());
}

// The folder walk: regular files only; a missing root fails; a vanished
// folder is skipped.
TEST(SystemTelemetryTest, DirSizeTable) {
  TempDir dir;
  dir.Write("a", std::string(10, 'x'));
  dir.Write("x/y/z", std::string(20, 'x'));
  fs::create_symlink(dir.path() + "/a", dir.path() + "/link-to-a");
  fs::create_directory_symlink("/usr", dir.path() + "/link-to-usr");
  ASSERT_EQ(mkfifo((dir.path() + "/pipe").c_str(), 0600), 0);

  auto size = DirSize(dir.path(), runtime::Background());
  ASSERT_TRUE(size.has_value()) << size.error().Message();
  EXPECT_EQ(*size, 30u);

  auto missing = DirSize(dir.path() + "/nope", runtime::Background());
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Message().find("/nope"), std::string::npos);

  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  cancel();
  EXPECT_FALSE(DirSize(dir.path(), ctx).has_value());
}

// Collect samples on "sample" triggers only and ends with its context.
TEST(SystemTelemetryTest, CollectSamplesOnTheSampleTrigger) {
  runtime::ManualClock clock;
  auto hw = hardware::testing::NewScriptedHardware(clock);
  auto store = std::make_shared<RecordingStore>();
  SystemTelemetry telemetry(hw.hardware, store,
                            {.data_dir = "", .config_dir = "", .binary_bytes = 0, .clock = clock});
  runtime::Chan<events::Event> triggers(8);
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  for (const char* key : {"sample", "options.changed", "sample", "other"}) {
    events::Event e;
    e.Key = key;
    e.Type = "schedule";
    ASSERT_TRUE(triggers.TrySend(e));
  }
  std::optional<Status> result;
  std::thread runner([&] { result = telemetry.Collect(ctx, triggers, nullptr); });
  EXPECT_TRUE(store->WaitFor([&] { return store->System(); }, 2));
  EXPECT_TRUE(::qel::testing::Eventually([&] { return triggers.Len() == 0; }));
  cancel();
  runner.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value());
  EXPECT_EQ(store->System().size(), 2u);
}

}  // namespace
}  // namespace qel::collectors
