// The runtime collector's heartbeat on the manual clock, over the real
// hardware facade with a scripted sleep watch.
#include "collectors/runtime/runtime_collector.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collectors/collector_run.h"
#include "foundation/runtime/manual_clock.h"
#include "support/eventually.h"
#include "support/recording_store.h"
#include "support/scripted_hardware.h"

namespace qel::collectors::runtime_info {
namespace {

using namespace std::chrono_literals;
using qel::testing::Eventually;
using testing::CollectorRun;

struct Fixture {
  Fixture() : hw(hardware::testing::NewScriptedHardware(hw_clock, "lab-host")), store(clock) {
    auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
    power_ctx = ctx;
    stop_power = cancel;
    auto power = hw.hardware.ListenPowerState(power_ctx);
    if (!power) return;
    // The poller moves on only once a change is taken, as the sensor core's
    // listener takes it.
    power_reader.Run("power-reader", [ch = *power, ctx = power_ctx]() -> Status {
      while (auto got = ch.Receive(ctx)) {
        if (!*got) break;
      }
      return Ok();
    });
  }
  ~Fixture() {
    stop_power();
    power_reader.StopAndWait();
  }

  std::shared_ptr<RuntimeCollector> Make(std::string data_dir = "/tmp") {
    RuntimeCollectorOptions options;
    options.clock = clock;
    options.data_dir = [data_dir]() -> Expected<std::string> {
      if (data_dir.empty()) return Unexpected(Error("no data directory"));
      return data_dir;
    };
    return std::make_shared<RuntimeCollector>(hw.hardware, &store, options);
  }

  // Moves the hardware's power state to sleep or wake through its poller.
  void SetAsleep(bool asleep) {
    ASSERT_TRUE(Eventually([&] { return hw.probes->sleep_flag.load() != nullptr; }));
    hw.probes->sleep_flag.load()->store(asleep ? 1 : 0);
    auto want = asleep ? hardware::PowerStateSleep : hardware::PowerStateWake;
    ASSERT_TRUE(Eventually([&] {
      hw_clock.Advance(1s);
      return hw.hardware.PowerState() == want;
    }));
  }

  // One heartbeat after the wall clock jumped by `jump` (a stopped process,
  // or a sleep that the monotonic clock did not see).
  void Tick(std::chrono::nanoseconds jump = 0s) {
    if (jump > 0s) clock.Set(clock.Now() + jump);
    clock.Advance(1s);
  }

  size_t Writes(const std::string& key) const {
    size_t n = 0;
    for (const auto& [k, ok] : store.DiscreteWrites()) n += k == key && ok;
    return n;
  }

  runtime::ManualClock clock;     // the collector's
  runtime::ManualClock hw_clock;  // the hardware pollers'
  hardware::testing::ScriptedHardware hw;
  qelstore::testing::RecordingStore store;
  runtime::Context power_ctx;
  runtime::CancelFunc stop_power;
  async::TaskGroup power_reader{"power-reader"};
};

std::vector<std::string> Keys(const std::vector<events::Event>& events) {
  std::vector<std::string> keys;
  for (const auto& e : events) keys.push_back(e.Key);
  return keys;
}

TEST(RuntimeCollectorTest, FirstTickPublishesStartedAndSavesDeviceAndDiskFacts) {
  Fixture f;
  CollectorRun run(f.Make(), "runtime");
  ASSERT_TRUE(f.clock.BlockUntilWaiters(1));
  f.Tick();
  auto started = run.Next();
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->Key, "runtime.started");
  EXPECT_TRUE(started->Data.IsNull());
  ASSERT_TRUE(Eventually([&] { return f.Writes("device_info") == 1 && f.Writes("disk_info") == 1; }));

  auto device = f.store.DiscreteValue("device_info");
  ASSERT_TRUE(device.has_value());
  const auto* d = device->GetIf<Value::Object>();
  ASSERT_NE(d, nullptr);
  for (const char* key : {"name", "full_name", "operating_system", "cpu_count", "cpu_model",
                          "device_model", "total_mem_bytes", "version"}) {
    EXPECT_TRUE(d->contains(key)) << key;
  }
  EXPECT_EQ(d->at("name"), Value("lab-host"));
  EXPECT_EQ(d->at("cpu_count").kind(), Value::Kind::kInt);
  EXPECT_EQ(d->at("total_mem_bytes").kind(), Value::Kind::kUint);
  auto disk = f.store.DiscreteValue("disk_info");
  ASSERT_TRUE(disk.has_value());
  ASSERT_NE(disk->GetIf<Value::Object>(), nullptr);
  EXPECT_EQ(disk->GetIf<Value::Object>()->at("disk_total_bytes").kind(), Value::Kind::kUint);

  // Ordinary ticks publish nothing more.
  f.Tick();
  f.Tick();
  EXPECT_FALSE(run.Next(200ms).has_value());
  run.Stop();
  EXPECT_TRUE(run.result()->has_value());
}

TEST(RuntimeCollectorTest, ASleepPausesThenResumesWithItsLengthAndStartsANewSession) {
  Fixture f;
  CollectorRun run(f.Make(), "runtime");
  ASSERT_TRUE(f.clock.BlockUntilWaiters(1));
  f.Tick();
  ASSERT_TRUE(run.NextWithKey("runtime.started").has_value());
  ASSERT_TRUE(Eventually([&] { return f.Writes("device_info") == 1; }));  // the tick is over
  ASSERT_TRUE(f.store.SetDiscreteString("internet_connection_status", "connected"));

  f.SetAsleep(true);
  f.Tick();
  auto paused = run.Next();
  ASSERT_TRUE(paused.has_value());
  EXPECT_EQ(paused->Key, "runtime.paused");
  // Further sleeping ticks publish nothing.
  f.Tick();
  EXPECT_FALSE(run.Next(200ms).has_value());

  // 20 s of sleep that only the wall clock saw, then the first awake tick.
  f.Tick(20s);
  f.SetAsleep(false);
  f.Tick();
  auto resumed = run.Next();
  ASSERT_TRUE(resumed.has_value());
  EXPECT_EQ(resumed->Key, "runtime.resumed");
  const auto* ms = resumed->Data.GetIf<int64_t>();
  ASSERT_NE(ms, nullptr);
  EXPECT_GE(*ms, 20000);
  EXPECT_LE(*ms, 23000);
  auto session = run.Next();
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->Key, "runtime.newSession");
  // The power state is "wake": no second "resumed".
  EXPECT_FALSE(run.Next(200ms).has_value());
  // The new session dropped the values that do not persist.
  EXPECT_EQ(f.store.DiscreteText("internet_connection_status"), "");
  EXPECT_TRUE(f.store.DiscreteValue("device_info").has_value());
  run.Stop();
}

TEST(RuntimeCollectorTest, AStaleHeartbeatStartsANewSessionAndResumesOnlyInAnUnknownPowerState) {
  struct Case {
    const char* name;
    bool wake;  // else the power state stays "unknown"
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"unknown", false, {"runtime.newSession", "runtime.resumed"}},
      {"wake", true, {"runtime.newSession"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.wake) {
      // The poller reports wake only after a sleep.
      f.SetAsleep(true);
      f.SetAsleep(false);
    }
    CollectorRun run(f.Make(), "runtime");
    ASSERT_TRUE(f.clock.BlockUntilWaiters(1));
    f.Tick();
    ASSERT_TRUE(run.NextWithKey("runtime.started").has_value());
    ASSERT_TRUE(Eventually([&] { return f.Writes("device_info") == 1; }));  // the tick is over
    // A gap of exactly 15 s is not stale.
    f.Tick(14s);
    EXPECT_FALSE(run.Next(200ms).has_value());
    f.Tick(19s);
    std::vector<events::Event> got;
    for (size_t i = 0; i < c.want.size(); ++i) {
      auto e = run.Next();
      ASSERT_TRUE(e.has_value());
      got.push_back(*e);
    }
    EXPECT_EQ(Keys(got), c.want);
    if (!c.wake) {
      const auto* m = got[1].Data.GetIf<Value::Object>();
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->at("sleep_ms"), Value(int64_t{20000}));
    }
    EXPECT_FALSE(run.Next(200ms).has_value());
  }
}

TEST(RuntimeCollectorTest, DeviceFactsAreSavedAgainAfterTenMinutesAndFailuresAreOnlyLogged) {
  Fixture f;
  CollectorRun run(f.Make(/*data_dir=*/"/no/such/qel/dir"), "runtime");
  ASSERT_TRUE(f.clock.BlockUntilWaiters(1));
  f.Tick();
  ASSERT_TRUE(run.NextWithKey("runtime.started").has_value());
  ASSERT_TRUE(Eventually([&] { return f.Writes("device_info") == 1; }));  // the tick is over
  // The disk cannot be read: logged, nothing stored, the heartbeat goes on.
  f.Tick(598s);  // 599 s after the save
  ASSERT_TRUE(run.NextWithKey("runtime.newSession").has_value());
  EXPECT_EQ(f.Writes("device_info"), 1u);
  f.Tick();  // 600 s after the save
  ASSERT_TRUE(Eventually([&] { return f.Writes("device_info") == 2; }));
  EXPECT_EQ(f.Writes("disk_info"), 0u);
  EXPECT_FALSE(f.store.DiscreteValue("disk_info").has_value());
  run.Stop();
  EXPECT_TRUE(run.result()->has_value());
}

}  // namespace
}  // namespace qel::collectors::runtime_info
