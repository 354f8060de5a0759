// The network collector against the real hardware facade: over a scripted
// interface list, and over the kernel's own interfaces in a namespace the
// test makes.
#include "collectors/network/network_collector.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "collectors/collector_run.h"
#include "foundation/runtime/manual_clock.h"
#include "probes/netns_testing.h"
#include "support/eventually.h"
#include "support/recording_store.h"
#include "support/scripted_hardware.h"

namespace qel::collectors::network {
namespace {

using namespace std::chrono_literals;
using hardware::testing::UpInterface;
using qel::testing::Eventually;
using testing::CollectorRun;

// Event data that is not an object gives an empty map, so a later Text() reads "<absent>" and the
// test fails on a comparison instead of dereferencing null.
Value::Object Map(const events::Event& e) {
  const auto* o = e.Data.GetIf<Value::Object>();
  return o ? *o : Value::Object{};
}
// The two markers keep a missing key apart from a value of another type, so a check can rule out
// one without the other.
std::string Text(const Value::Object& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) return "<absent>";
  const auto* s = it->second.GetIf<std::string>();
  return s ? *s : "<not text>";
}

// Two interfaces with eth0 active. The collectors from Make() hold a pointer to the store, and the
// default probe captures this fixture, so it must outlive them; the tests declare it before the
// CollectorRun for that reason.
struct Fixture {
  Fixture() : hw(hardware::testing::NewScriptedHardware(hw_clock)) {
    hw.interfaces->Set({UpInterface("eth0", "192.168.1.20", "02:00:00:00:00:01"),
                        UpInterface("eth1", "10.0.0.5", "02:00:00:00:00:02")},
                       "eth0");
  }
  // The default probe answers with eth0's address and counts into `probes`. A test that passes its
  // own probe must keep its own count, as this one then stays at 0.
  std::shared_ptr<NetworkCollector> Make(std::function<Expected<std::string>()> local_ip = nullptr) {
    NetworkCollectorOptions options;
    options.local_ip = local_ip ? local_ip : [this]() -> Expected<std::string> {
      ++probes;
      return std::string("192.168.1.20");
    };
    return std::make_shared<NetworkCollector>(hw.hardware, &store, nullptr, options);
  }
  // Declared before `hw`, whose initializer takes it: members are built in declaration order.
  runtime::ManualClock hw_clock;  // the hardware's pollers: moved only by the test
  hardware::testing::ScriptedHardware hw;
  qelstore::testing::RecordingStore store;
  std::atomic<int> probes{0};
};

// Counts successful writes only, over everything the store has recorded. The count therefore keeps
// growing through a test, and callers wait for 1, then 2, then 3.
size_t InterfaceWrites(const qelstore::testing::RecordingStore& store) {
  size_t n = 0;
  for (const auto& [key, ok] : store.DiscreteWrites()) n += key == "network_interface" && ok;
  return n;
}

TEST(NetworkCollectorTest, FirstTriggerPublishesTheWholeMapAndUnchangedOnlyRewritesTheValue) {
  Fixture f;
  CollectorRun run(f.Make(), "network");
  run.Trigger("cycle");
  auto first = run.Next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Key, "network.changed");
  auto m = Map(*first);
  // The eight keys are the four read just below and the four in the loop, so a key added to the
  // event has to be added here too.
  EXPECT_EQ(m.size(), 8u);
  EXPECT_EQ(Text(m, "iface_name"), "eth0");
  EXPECT_EQ(Text(m, "local_ip"), "192.168.1.20");
  EXPECT_EQ(Text(m, "mac_address"), "02:00:00:00:00:01");
  EXPECT_NE(Text(m, "type"), "<absent>");
  // These values depend on the interface's hardware details, so no particular text is expected; a
  // value that is not a string fails.
  for (const char* key : {"name", "driver", "model_name", "model_id"}) {
    EXPECT_NE(Text(m, key), "<not text>") << key;
  }
  ASSERT_TRUE(Eventually([&] { return InterfaceWrites(f.store) == 1; }));
  // Stored as published (the store masks addresses per its privacy level).
  auto stored = f.store.DiscreteValue("network_interface");
  ASSERT_TRUE(stored.has_value());
  ASSERT_NE(stored->GetIf<Value::Object>(), nullptr);
  EXPECT_EQ(Text(*stored->GetIf<Value::Object>(), "iface_name"), "eth0");
  EXPECT_EQ(Text(*stored->GetIf<Value::Object>(), "type"), Text(m, "type"));

  // Unchanged: written again, not published.
  run.Trigger("cycle");
  ASSERT_TRUE(Eventually([&] { return InterfaceWrites(f.store) == 2; }));
  // After a new session cleared the values, the next reading restores the
  // value, still without publishing.
  f.store.ClearDiscrete();
  // Clearing drops the values but not the record of writes, which is why the next wait is for a
  // third write and not a first.
  EXPECT_FALSE(f.store.DiscreteValue("network_interface").has_value());
  run.Trigger("cycle");
  ASSERT_TRUE(Eventually([&] { return InterfaceWrites(f.store) == 3; }));
  EXPECT_TRUE(f.store.DiscreteValue("network_interface").has_value());

  // A change is published.
  f.hw.interfaces->Set({UpInterface("eth0", "192.168.1.21", "02:00:00:00:00:01")}, "eth0");
  run.Trigger("cycle");
  auto changed = run.Next();
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(Text(Map(*changed), "local_ip"), "192.168.1.21");
  run.Stop();
  ASSERT_TRUE(run.result().has_value());
  EXPECT_TRUE(run.result()->has_value());
  EXPECT_TRUE(run.Drain().empty());
}

TEST(NetworkCollectorTest, ReportsTheInterfaceTheInternetRouteLeavesFromUnlessOneIsPinned) {
  struct Case {
    const char* name;
    std::string pinned;
    Expected<std::string> route_ip;
    std::string want_iface;
    int want_probes;
  };
  const Case cases[] = {
      {"route from the active interface", "", std::string("192.168.1.20"), "eth0", 1},
      {"route from another interface", "", std::string("10.0.0.5"), "eth1", 1},
      {"route from an unknown address", "", std::string("172.16.0.9"), "eth0", 1},
      {"no route", "", Unexpected(Error("connect: network is unreachable")), "eth0", 1},
      {"pinned: no probe", "eth0", std::string("10.0.0.5"), "eth0", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // An empty name pins nothing: the four cases that pass it still expect one probe.
    f.hw.hardware.PinInterface(c.pinned);
    std::atomic<int> probes{0};
    auto collector = f.Make([&]() -> Expected<std::string> {
      ++probes;
      return c.route_ip;
    });
    auto got = collector->GetActiveNetwork();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Name, c.want_iface);
    // In the pinned case the probe would have led to eth1, so getting eth0 with a count of 0 shows
    // it was not consulted.
    EXPECT_EQ(probes.load(), c.want_probes);
  }
}

TEST(NetworkCollectorTest, NothingIsReadOrPublishedWhileTheDeviceSleeps) {
  Fixture f;
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  auto power = f.hw.hardware.ListenPowerState(ctx);
  ASSERT_TRUE(power.has_value());
  // The flag pointer is null until the power listener has set it up, so storing through it has to
  // wait for this.
  ASSERT_TRUE(Eventually([&] { return f.hw.probes->sleep_flag.load() != nullptr; }));
  f.hw.probes->sleep_flag.load()->store(1);
  // The clock is advanced inside the condition because nothing else moves it; without that the
  // poller would not get to read the new flag.
  ASSERT_TRUE(Eventually([&] {
    f.hw_clock.Advance(1s);
    return f.hw.hardware.PowerState() == hardware::PowerStateSleep;
  }));

  CollectorRun run(f.Make(), "network");
  run.Trigger("cycle");
  run.Trigger("cycle");
  // An absence can only be shown by waiting. The counts are read after this pause so that both
  // triggers have had time to act.
  EXPECT_FALSE(run.Next(300ms).has_value());
  EXPECT_EQ(InterfaceWrites(f.store), 0u);
  EXPECT_EQ(f.probes.load(), 0);
  run.Stop();
  cancel();
}

// A restarted collector meets the previous listener still held (the
// hardware layer releases it on a task of its own): it waits for the
// release instead of ending with "already listening for network changes".
TEST(NetworkCollectorTest, ARestartWaitsForThePreviousListenerToBeReleased) {
  Fixture f;
  auto [previous, release] = runtime::WithCancel(runtime::Background());
  ASSERT_TRUE(f.hw.hardware.ListenNetworkChanges(previous).has_value());

  CollectorRun run(f.Make(), "network");
  // Still waiting for the release, not ended.
  std::this_thread::sleep_for(200ms);
  // Holds only while the collector's default wait for a release is longer than the 200ms slept
  // above.
  EXPECT_FALSE(run.Returned());
  release();
  run.Trigger("cycle");
  auto first = run.Next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Key, "network.changed");
  EXPECT_FALSE(run.Returned());
  run.Stop();
  EXPECT_TRUE(run.result()->has_value());
}

TEST(NetworkCollectorTest, AListenerHeldForeverEndsCollectWithTheHardwareError) {
  Fixture f;
  auto [other, release] = runtime::WithCancel(runtime::Background());
  ASSERT_TRUE(f.hw.hardware.ListenNetworkChanges(other).has_value());
  NetworkCollectorOptions options;
  // Shortened so the collector gives up quickly. The other listener is released only after the
  // result has been checked, so it is held for the whole wait.
  options.listener_release_wait = 100ms;
  CollectorRun run(std::make_shared<NetworkCollector>(f.hw.hardware, &f.store, nullptr, options),
                   "network");
  ASSERT_TRUE(Eventually([&] { return run.Returned(); }));
  ASSERT_FALSE(run.result()->has_value());
  EXPECT_TRUE(Is(run.result()->error(), hardware::kAlreadyListeningNetwork));
  release();
}

TEST(NetworkCollectorTest, PermissionPolicyDecidesWhetherLocationIsRequested) {
  // The Linux permissions facet grants everything and never fails; the
  // collector must run either way.
  for (bool disable : {false, true}) {
    Fixture f;
    // Make() passes no policy, so the collector is built directly here. Both settings must lead to
    // the same event.
    auto policy = permissions::NewPolicy(permissions::State{.DisableLocationRequest = disable});
    CollectorRun run(std::make_shared<NetworkCollector>(f.hw.hardware, &f.store, policy,
                                                        NetworkCollectorOptions{}),
                     "network");
    run.Trigger("cycle");
    ASSERT_TRUE(run.NextWithKey("network.changed").has_value());
  }
}

// Address removed and added, then the default route moved to another
// interface: the kernel's change notices reach the collector without any
// trigger, within the hardware layer's debounce.
TEST(NetworkCollectorNamespaceTest, SeesAddressAndDefaultRouteChanges) {
  // Must come before the hardware and the collector: a new thread starts in the network namespace
  // of the thread that creates it.
  anyping::testing::ScopedNetns netns;
  ASSERT_TRUE(netns.ok()) << "network namespaces need root";
  using anyping::testing::Sh;
  // Each peer end is brought up as well, since a veth link has no carrier until both ends are up.
  // Both interfaces get an address, but only qd0 carries the default route.
  ASSERT_EQ(Sh("ip link add qd0 type veth peer name qd0p && ip link set qd0p up && "
               "ip addr add 10.61.0.2/24 dev qd0 && ip link set qd0 up && "
               "ip link add qd1 type veth peer name qd1p && ip link set qd1p up && "
               "ip addr add 10.62.0.2/24 dev qd1 && ip link set qd1 up "
               "&& ip route add default via 10.61.0.1 dev qd0"),
            0);
  auto hw = hardware::New();
  ASSERT_TRUE(hw.has_value());
  qelstore::testing::RecordingStore store;
  CollectorRun run(std::make_shared<NetworkCollector>(*hw, &store, nullptr), "network");
  // The only trigger in this test; the two later events have to come from the kernel's notices.
  run.Trigger("cycle");
  auto first = run.NextWithKey("network.changed");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(Text(Map(*first), "iface_name"), "qd0");
  EXPECT_EQ(Text(Map(*first), "local_ip"), "10.61.0.2");

  // Removing the address also drops the routes that depend on it, so the default route is put back
  // with `replace`, which adds it when it is missing.
  ASSERT_EQ(Sh("ip addr del 10.61.0.2/24 dev qd0 && ip addr add 10.61.0.3/24 dev qd0 && "
               "ip route replace default via 10.61.0.1 dev qd0"),
            0);
  auto readdressed = run.NextWithKey("network.changed");
  ASSERT_TRUE(readdressed.has_value());
  EXPECT_EQ(Text(Map(*readdressed), "iface_name"), "qd0");
  EXPECT_EQ(Text(Map(*readdressed), "local_ip"), "10.61.0.3");

  ASSERT_EQ(Sh("ip route replace default via 10.62.0.1 dev qd1"), 0);
  auto moved = run.NextWithKey("network.changed");
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(Text(Map(*moved), "iface_name"), "qd1");
  EXPECT_EQ(Text(Map(*moved), "local_ip"), "10.62.0.2");
  auto stored = store.DiscreteValue("network_interface");
  ASSERT_TRUE(stored.has_value() && stored->GetIf<Value::Object>() != nullptr);
  EXPECT_EQ(Text(*stored->GetIf<Value::Object>(), "iface_name"), "qd1");
  // The collector is stopped before the hardware it listens on.
  run.Stop();
  hw->Stop();
}

}  // namespace
}  // namespace qel::collectors::network
