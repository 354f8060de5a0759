/*
 * Checks the hardware device against scripted probes: a test sets fields on the fake, calls the
 * device and compares what comes back, including the values that stand in for failed reads. Disk
 * usage is the exception and reads the real file system. The power-state tests also run background
 * work, with a sleep flag that is published through the fake and a manual clock whose advances
 * drive the listener. They therefore wait for the flag pointer before writing through it, and poll
 * for results instead of expecting them at once.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "foundation/log/log.h"
#include "foundation/runtime/manual_clock.h"
#include "platform/hardware/device.h"
#include "platform/hardware/native_probes.h"
#include "platform/hardware/sleep_wake.h"
#include "support/hardware_fakes.h"

namespace qel::hardware {
namespace {

using namespace std::chrono_literals;
using testing::FakeProbes;
using testing::WaitUntil;

// Matching is literal and only at the end, so a name that is nothing but a suffix becomes empty.
TEST(CleanHostNameTest, RemovesOneKnownSuffix) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"office-laptop.lan", "office-laptop"},
      {"a.local.lan", "a.local"},  // one suffix only
      {"box.localdomain", "box"},
      {"box.workgroup", "box"},
      {"box.LAN", "box.LAN"},  // case-sensitive
      {"box", "box"},
      {".lan", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanHostName(c.in), c.want) << c.in;
}

// The fake and the clock belong to the fixture, so a test can change readings or advance time
// after the device has been built.
struct DeviceFixture : ::testing::Test {
  std::shared_ptr<FakeProbes> probes = std::make_shared<FakeProbes>();
  runtime::ManualClock clock;

  // The text "<fail>" makes the host name lookup return an error. An empty `computer` leaves that
  // option at its default. The lambdas capture by value because the device may call them after
  // this function has returned.
  std::shared_ptr<Device> Make(std::string host, std::string computer = "") {
    DeviceOptions o;
    o.clock = clock;
    o.host_name = [host]() -> Expected<std::string> {
      if (host == "<fail>") return Unexpected("no host name");
      return host;
    };
    if (!computer.empty()) o.computer_name = [computer]() -> Expected<std::string> { return computer; };
    o.sleep_wake = std::make_shared<SleepWakeRegistration>(probes);
    return NewDevice(probes, o);
  }
};

TEST_F(DeviceFixture, DeviceInfoCleansTheHostNameAndAsksForTheComputerNameOfAMac) {
  probes->strings["machdep.cpu.brand_string"] = "AMD EPYC";
  probes->strings["hw.model"] = std::string(257, 'x');  // does not fit: ""
  // The unsigned long long literal matters: 8 GiB is 8589934592, which overflows a 32-bit int.
  probes->numbers["hw.memsize"] = 8ull << 30;

  auto info = Make("office-laptop.lan")->DeviceInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Name, "office-laptop");
  EXPECT_EQ(info->FullName, "office-laptop.lan");
  EXPECT_EQ(info->OperatingSystem, "linux");
  // The fake is given no count here, so only a lower bound can be checked.
  EXPECT_GE(info->CPUCount, 1);
  EXPECT_EQ(info->CPUModel, "AMD EPYC");
  EXPECT_EQ(info->DeviceModel, "");
  EXPECT_EQ(info->TotalMemoryBytes, 8ull << 30);

  // A computer name replaces both names and is not run through the suffix cleaning.
  auto mac = Make("Mac.local", "Studio Mac")->DeviceInfo();
  EXPECT_EQ(mac->Name, "Studio Mac");
  EXPECT_EQ(mac->FullName, "Studio Mac");
  // A blank computer name keeps the host name; a failed host name is "".
  EXPECT_EQ(Make("Mac.local", "  \n")->DeviceInfo()->Name, "Mac");
  EXPECT_EQ(Make("<fail>", "Desk")->DeviceInfo()->Name, "Desk");
  // With neither name available the call still succeeds, and the other readings are kept.
  auto none = Make("<fail>")->DeviceInfo();
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Name, "");
  EXPECT_EQ(none->TotalMemoryBytes, 8ull << 30);
}

// CPU use is the busy delta divided by the busy plus idle delta since the previous call on the
// same device. The steps build on each other, and reordering them changes the expected values.
TEST_F(DeviceFixture, ResourceUsageTakesCpuDeltasAndDegradesWithoutMemoryOrSwap) {
  auto device = Make("h");
  probes->busy = 100, probes->idle = 900;
  probes->memory_used = 5000;
  probes->swap_total = 400, probes->swap_used = 100;
  // With no earlier sample CPU is 0, not 10. Swap is 100 of 400, hence 25 percent.
  auto first = device->ResourceUsage();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (ResourceUsage{0, 5000, 100, 25}));

  probes->busy = 130, probes->idle = 970;  // 30 busy of 100
  EXPECT_DOUBLE_EQ(device->ResourceUsage()->CPUPercent, 30);
  probes->busy = 10;  // a counter went back: 0, and a new baseline
  EXPECT_DOUBLE_EQ(device->ResourceUsage()->CPUPercent, 0);
  // Measured from the new baseline of 10 busy and 970 idle: 10 more of each gives 50 percent.
  probes->busy = 20, probes->idle = 980;
  EXPECT_DOUBLE_EQ(device->ResourceUsage()->CPUPercent, 50);

  // A total of zero must yield 0 percent, not a division by zero.
  probes->swap_total = 0, probes->swap_used = 0;
  EXPECT_EQ(device->ResourceUsage()->SwapPercent, 0);
  probes->swap_status = -1;
  auto no_swap = device->ResourceUsage();
  EXPECT_EQ(no_swap->SwapUsedBytes, 0u);
  EXPECT_EQ(no_swap->MemoryUsedBytes, 5000u);
  // Swap is readable again, so the zeros expected below show that a memory failure drops the swap
  // figures too. CPU is 0 because the counters have not moved.
  probes->swap_status = 0, probes->swap_total = 10, probes->swap_used = 5;
  probes->memory_status = -1;
  EXPECT_EQ(*device->ResourceUsage(), (ResourceUsage{0, 0, 0, 0}));
  // Unreadable ticks fail the whole call, unlike memory or swap.
  probes->ticks_status = -1;
  auto failed = device->ResourceUsage();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(Is(failed.error(), kCPUTicksUnreadable));
  EXPECT_EQ(failed.error().Message(), "failed to read CPU ticks");
}

TEST_F(DeviceFixture, BatteryCodesBecomeUnavailableWithADebugLine) {
  auto device = Make("h");
  // `want` pairs the percentage with whether a battery reading is available. Readings are clamped
  // to 0 through 100. Having no battery is not logged, while an unrecognised code such as 7 gets a
  // general message with the code as an attribute.
  struct Case {
    int code;
    double percent;
    std::pair<double, bool> want;
    const char* log;  // "" for none
  } cases[] = {
      {kBatteryOk, 55.5, {55.5, true}, ""},
      {kBatteryOk, 100.4, {100, true}, ""},
      {kBatteryOk, -3, {0, true}, ""},
      {kBatteryNone, 0, {0, false}, ""},
      {kBatteryInfoFailed, 0, {0, false}, "error reading battery: IOPSCopyPowerSourcesInfo failed"},
      {kBatteryListFailed, 0, {0, false}, "error reading battery: IOPSCopyPowerSourcesList failed"},
      {kBatteryCapacityUnreadable, 0, {0, false},
       "error reading battery: internal battery capacity unreadable"},
      {7, 0, {0, false}, "error reading battery"},
  };
  for (const auto& c : cases) {
    // A new capture for each row keeps the entry count below from including earlier rows.
    auto capture = std::make_shared<log::CaptureHandler>();
    log::ScopedHandler scoped(capture);
    probes->battery_code = c.code;
    probes->battery_percent = c.percent;
    EXPECT_EQ(device->BatteryPercent(), c.want) << c.code;
    auto entries = capture->Entries();
    if (std::string_view(c.log).empty()) {
      EXPECT_TRUE(entries.empty()) << c.code;
    } else {
      ASSERT_EQ(entries.size(), 1u) << c.code;
      EXPECT_EQ(entries[0].message, c.log);
      EXPECT_EQ(entries[0].level, log::Level::kDebug);
      if (c.code == 7) {
        EXPECT_EQ(entries[0].AttrText("code"), "7");
      }
    }
  }
}

TEST_F(DeviceFixture, DiskUsageReadsTheFileSystemAndReturnsItsError) {
  auto device = Make("h");
  auto root = device->DiskUsage("/");
  ASSERT_TRUE(root);
  // The real sizes vary by machine, so only their relation is tested.
  EXPECT_GT(root->TotalBytes, 0u);
  EXPECT_LE(root->UsedBytes, root->TotalBytes);
  auto missing = device->DiskUsage("/no/such/folder");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), ::testing::HasSubstr("No such file or directory"));
}

// Collects what a power-state channel delivers, on a thread of its own.
struct PowerReader {
  explicit PowerReader(runtime::Chan<PowerStateType> ch)
      : thread([this, ch] {
          // Receive yields an empty value once the channel is closed, which ends the thread.
          while (auto v = ch.Receive()) {
            std::lock_guard lock(mu);
            got.push_back(*v);
          }
          closed = true;
        }) {}
  // Joining blocks until the channel closes, so the context must be cancelled before a reader is
  // destroyed.
  ~PowerReader() { thread.join(); }
  std::vector<PowerStateType> Got() {
    std::lock_guard lock(mu);
    return got;
  }
  std::mutex mu;
  std::vector<PowerStateType> got;
  std::atomic<bool> closed{false};
  // Declared last so that the mutex, vector and flag are constructed before the thread starts
  // using them.
  std::thread thread;
};

TEST_F(DeviceFixture, PowerStateFollowsTheSleepFlagEverySecond) {
  auto device = Make("h");
  // The flag is registered in the background, and its pointer is dereferenced below.
  ASSERT_TRUE(WaitUntil([&] { return probes->sleep_flag.load() != nullptr; }));
  EXPECT_EQ(device->PowerState(), PowerStateUnknown);

  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  auto ch = device->ListenPowerState(ctx);
  ASSERT_TRUE(ch);
  auto again = device->ListenPowerState(ctx);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "already listening for sleep state changes");

  // No reader: the change is not taken, but the state already moved and the
  // offer is repeated on each later tick.
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  probes->sleep_flag.load()->store(1);
  // The wait for a clock waiter comes first, since an advance made before the listener waits could
  // go unnoticed by it.
  clock.Advance(1s);
  ASSERT_TRUE(WaitUntil([&] { return device->PowerState() == PowerStateSleep; }));
  {
    // However the reader's start and the ticks interleave, a value not yet
    // taken is offered again on the next tick: advance until it arrives.
    auto advance_until = [&](size_t n, PowerReader& r) {
      // Bounded at 500 rounds of up to 20 ms, about 10 seconds of polling.
      for (int i = 0; i < 500; ++i) {
        if (WaitUntil([&] { return r.Got().size() >= n; }, 20ms)) return true;
        clock.Advance(1s);
      }
      return false;
    };
    PowerReader reader(*ch);
    // Declared after the reader and so destroyed before it: the cancel closes the channel, and
    // then the reader's join can return.
    struct CancelOnExit {
      runtime::CancelFunc& fn;
      ~CancelOnExit() { fn(); }  // the reader's thread ends even when an assertion fails
    } cancel_on_exit{cancel};
    ASSERT_TRUE(advance_until(1, reader));
    // Taken: the same flag is not offered again (a second Sleep would show
    // below).
    clock.Advance(1s);
    probes->sleep_flag.load()->store(0);
    ASSERT_TRUE(advance_until(2, reader));
    EXPECT_EQ(reader.Got(), (std::vector{PowerStateSleep, PowerStateWake}));
    cancel();  // the end of the context closes the channel
    ASSERT_TRUE(WaitUntil([&] { return reader.closed.load(); }));
  }
  EXPECT_EQ(device->PowerState(), PowerStateWake);
  // Listening may start again once the old one ended.
  auto [ctx2, cancel2] = runtime::WithCancel(runtime::Background());
  // The old listener may still be winding down after its channel closes, so the call is retried
  // until it is accepted.
  ASSERT_TRUE(WaitUntil([&] { return device->ListenPowerState(ctx2).has_value(); }));
  // Stopping twice must be harmless, and the listen that follows must succeed without a retry.
  device->StopListeningPowerState();
  device->StopListeningPowerState();
  EXPECT_TRUE(device->ListenPowerState(ctx2));
  cancel2();
}

TEST(SleepWakeTest, OneRegistrationServesEveryFacetAndEndsWithTheLast) {
  auto probes = std::make_shared<FakeProbes>();
  {
    auto a = NewDevice(probes);
    auto b = NewDevice(probes);
    auto c = NewDevice(probes);
    ASSERT_TRUE(WaitUntil([&] { return probes->sleep_flag.load() != nullptr; }));
    // This counts registrations made in total, not those active, which is why a later device
    // brings it to 2.
    EXPECT_EQ(probes->sleep_registrations.load(), 1);
    EXPECT_EQ(SleepWakeRegistration::Shared(probes), SleepWakeRegistration::Shared(probes));
  }
  // The last facet let go: the watch stopped and its task was joined.
  EXPECT_EQ(probes->sleep_flag.load(), nullptr);
  auto d = NewDevice(probes);
  ASSERT_TRUE(WaitUntil([&] { return probes->sleep_registrations.load() == 2; }));
}

TEST(SleepWakeTest, NoSleepNoticesLeavesThePowerStateUnknown) {
  auto probes = std::make_shared<FakeProbes>();
  // No flag will be published in this case, so there is nothing to wait for before reading the
  // state.
  probes->sleep_supported = false;
  auto device = NewDevice(probes);
  EXPECT_EQ(device->PowerState(), PowerStateUnknown);
  EXPECT_EQ(String(device->PowerState()), "unknown");
  EXPECT_EQ(String(PowerStateSleep), "sleep");
  EXPECT_EQ(String(PermissionGranted), "Granted");
}

}  // namespace
}  // namespace qel::hardware
