// ServiceDiscovery's own logic (start, deferral, refresh, the table, limits)
// over a scripted responder and the manual clock. The real responder is
// exercised in discovery_avahi_test.cc.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log/log.h"
#include "foundation/permissions/permissions.h"
#include "foundation/runtime/manual_clock.h"
#include "platform/discovery/service_discovery.h"
#include "support/scripted_discovery.h"

namespace qel::discovery {
namespace {

using namespace std::chrono_literals;

using testing::FixedHost;
using testing::Script;
using testing::ScriptedClient;

// Polls `pred` (which may call into discovery, so no lock of the script is
// held) until it holds; false after 10 s.
template <class Pred>
bool Eventually(Pred pred) {
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

class DiscoveryLifecycleTest : public ::testing::Test {
 protected:
  std::unique_ptr<ServiceDiscovery> Make(std::shared_ptr<permissions::Policy> policy) {
    return testing::NewScriptedDiscovery(script_, clock_, std::move(policy));
  }

  // Moves the clock past one refresh period and waits until the refresh
  // task has acted (`pred` holds).
  template <class Pred>
  void TickUntil(Pred pred) {
    clock_.Advance(kRefreshPeriod);
    EXPECT_TRUE(script_->WaitFor(pred));
  }

  static ServiceEntry Entry(std::string name, std::string type = "_qel._tcp") {
    return ServiceEntry{std::move(name), std::move(type), "local", "host.local.", 7443,
                        {"v=1.0", "bd=20260101"}, {}};
  }

  runtime::ManualClock clock_;
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  std::shared_ptr<log::CaptureHandler> logs_ = std::make_shared<log::CaptureHandler>();
  log::ScopedHandler scoped_{logs_};
};

TEST_F(DiscoveryLifecycleTest, NothingToDoStartsNothing) {
  auto sd = Make(permissions::NewPolicy({}));
  ASSERT_TRUE(sd->UpdateConfig(0, NameOverrides{"h", "s"}, true, 0, nullptr));
  ASSERT_TRUE(sd->Start());
  EXPECT_FALSE(sd->Started());
  EXPECT_EQ(script_->made, 0);
  EXPECT_EQ(clock_.PendingTimers(), 0u);  // no refresh ticker
  EXPECT_TRUE(logs_->Find("service discovery deferred until local network activity is allowed")
                  .empty());
  EXPECT_TRUE(sd->GetLocalServices(kBrowseAll).empty());
  // Overrides given with port 0 are not kept.
  EXPECT_FALSE(sd->Config().PublishOverrides.has_value());
  auto err = sd->Reload();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "service discovery is not started");
  EXPECT_TRUE(Is(err.error(), kErrNotStarted));
}

TEST_F(DiscoveryLifecycleTest, PublishesTheAnnouncementAndBrowsesTheMask) {
  auto sd = Make(nullptr);
  ASSERT_TRUE(sd->UpdateConfig(7443, NameOverrides{"", "Office.local"}, true, kBrowseSensors,
                               nullptr));
  ASSERT_TRUE(sd->Start());
  EXPECT_TRUE(sd->Started());
  ASSERT_TRUE(script_->published.has_value());
  EXPECT_EQ(script_->published->Instance, "Office");
  EXPECT_EQ(script_->published->Port, 7443);
  EXPECT_EQ(script_->published->Text.back(), "ms=1");
  EXPECT_EQ(script_->browse_types,
            (std::vector<std::string>{"_qel._tcp.local", "_qel._udp.local"}));
  // Publishing keeps a refresh ticker even without a policy.
  EXPECT_EQ(clock_.PendingTimers(), 1u);
  auto started = logs_->Find("zeroconf started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].AttrText("publish"), "true");
  EXPECT_EQ(started[0].AttrText("browse"), "true");
  EXPECT_EQ(started[0].AttrText("err"), "<nil>");
  // A second Start with a running client does nothing.
  ASSERT_TRUE(sd->Start());
  EXPECT_EQ(script_->made, 1);
  // Reload reaches the running client.
  ASSERT_TRUE(sd->Reload());
  EXPECT_EQ(script_->reloads, 1);
  // The refresh re-announces a publishing client.
  TickUntil([](Script& s) { return s.reloads == 2; });
}

TEST_F(DiscoveryLifecycleTest, BrowseOnlyWithoutPolicyRunsNoTicker) {
  auto sd = Make(nullptr);
  ASSERT_TRUE(sd->UpdateConfig(0, std::nullopt, false, kBrowseSensors, nullptr));
  ASSERT_TRUE(sd->Start());
  EXPECT_TRUE(sd->Started());
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  EXPECT_FALSE(script_->published.has_value());
}

TEST_F(DiscoveryLifecycleTest, DeferredUntilLocalNetworkIsAllowed) {
  auto policy = permissions::NewPolicy({.DisableLocalNetwork = true});
  auto sd = Make(policy);
  ASSERT_TRUE(sd->UpdateConfig(7443, std::nullopt, false, kBrowseSensors, nullptr));
  ASSERT_TRUE(sd->Start());
  EXPECT_FALSE(sd->Started());
  EXPECT_EQ(script_->made, 0);
  EXPECT_EQ(logs_->Find("service discovery deferred until local network activity is allowed")
                .size(),
            1u);
  EXPECT_EQ(clock_.PendingTimers(), 1u);

  // The next tick after the permission comes starts the client.
  policy->Set({});
  TickUntil([](Script& s) { return s.opens == 1; });
  EXPECT_TRUE(sd->Started());

  // Withdrawing it stops the client at the next tick and empties the table.
  script_->Deliver(BrowseOp::kAdded, Entry("Peer"));
  EXPECT_EQ(sd->GetLocalServices(kBrowseSensors).size(), 1u);
  policy->Set({.DisableLocalNetwork = true});
  TickUntil([](Script& s) { return s.closes == 1; });
  // (The client closes before the deferred start empties the table.)
  EXPECT_TRUE(Eventually(
      [&] { return !sd->Started() && sd->GetLocalServices(kBrowseAll).empty(); }));
}

TEST_F(DiscoveryLifecycleTest, FailedOpenIsRetriedOnlyWithAPolicy) {
  script_->next_open = Unexpected("responder said no");
  {
    auto sd = Make(nullptr);
    ASSERT_TRUE(sd->UpdateConfig(7443, std::nullopt, false, 0, nullptr));
    auto st = sd->Start();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "responder said no");
    EXPECT_FALSE(sd->Started());
    EXPECT_EQ(clock_.PendingTimers(), 0u);  // no policy: nothing retries
    EXPECT_EQ(logs_->Find("zeroconf started")[0].AttrText("err"), "responder said no");
  }
  auto sd = Make(permissions::NewPolicy({}));
  ASSERT_TRUE(sd->UpdateConfig(7443, std::nullopt, false, 0, nullptr));
  ASSERT_FALSE(sd->Start());
  EXPECT_EQ(clock_.PendingTimers(), 1u);
  TickUntil([](Script& s) { return s.opens == 3; });
  {
    std::lock_guard lock(script_->mu);
    script_->next_open = Ok();
  }
  TickUntil([](Script& s) { return s.opens == 4; });
  EXPECT_TRUE(Eventually([&] { return sd->Started(); }));
}

TEST_F(DiscoveryLifecycleTest, MissingResponderIsReportedOnce) {
  script_->next_open = Unexpected(Error("no mDNS responder reachable (avahi: Daemon not running)",
                                        kErrNoResponder));
  auto sd = Make(permissions::NewPolicy({}));
  ASSERT_TRUE(sd->UpdateConfig(7443, std::nullopt, false, kBrowseSensors, nullptr));
  auto st = sd->Start();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrNoResponder));
  EXPECT_FALSE(sd->Start());
  TickUntil([](Script& s) { return s.opens == 3; });
  auto warned = [&] { return logs_->Find("service discovery unavailable, continuing without it"); };
  ASSERT_EQ(warned().size(), 1u);
  EXPECT_EQ(warned()[0].level, log::Level::kWarn);
  EXPECT_EQ(warned()[0].AttrText("error"), "no mDNS responder reachable (avahi: Daemon not running)");
  // Once the responder was there again, losing it is worth saying again.
  {
    std::lock_guard lock(script_->mu);
    script_->next_open = Ok();
  }
  ASSERT_TRUE(sd->Restart());
  {
    std::lock_guard lock(script_->mu);
    script_->next_open = Unexpected(Error("no mDNS responder reachable", kErrNoResponder));
  }
  EXPECT_FALSE(sd->Restart());
  EXPECT_EQ(warned().size(), 2u);
}

TEST_F(DiscoveryLifecycleTest, BrowseEventsMaintainTheTable) {
  auto sd = Make(nullptr);
  std::mutex mu;
  std::vector<ServiceTable> seen;
  // The callback may read back into discovery while it runs.
  Callback callback = [&](const ServiceTable& table) {
    EXPECT_TRUE(sd->Started());
    EXPECT_LE(sd->GetLocalServices(kBrowseAll).size(), table.size());
    (void)sd->Config();
    std::lock_guard lock(mu);
    seen.push_back(table);
  };
  ASSERT_TRUE(sd->UpdateConfig(7443, std::nullopt, false, kBrowseAll, callback));
  ASSERT_TRUE(sd->Start());

  script_->Deliver(BrowseOp::kAdded, Entry("Office"));
  ServiceEntry updated = Entry("Office");
  updated.Text = {"v=2.0", "ms=1"};
  script_->Deliver(BrowseOp::kUpdated, updated);
  script_->Deliver(BrowseOp::kAdded, Entry("Printer", "_ipp._tcp"));
  // A type outside every row still lands in the table and calls back.
  script_->Deliver(BrowseOp::kAdded, Entry("Shell", "_ssh._tcp"));

  auto sensors = sd->GetLocalServices(kBrowseSensors);
  ASSERT_EQ(sensors.size(), 1u);
  const Service& office = sensors.at("Office._qel._tcp.local");
  EXPECT_EQ(office.Version, "2.0");
  EXPECT_EQ(office.BuildDate, "");
  EXPECT_TRUE(office.MeasurementServerEnabled);
  auto others = sd->GetLocalServices(kBrowseAllButSensors);
  ASSERT_EQ(others.size(), 1u);
  EXPECT_TRUE(others.contains("Printer._ipp._tcp.local"));

  script_->Deliver(BrowseOp::kRemoved, Entry("Office"));
  EXPECT_TRUE(sd->GetLocalServices(kBrowseSensors).empty());
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[3].size(), 3u);
    EXPECT_TRUE(seen[3].contains("Shell._ssh._tcp.local"));
    EXPECT_EQ(seen[4].size(), 2u);
  }
  auto events = logs_->Find("zeroconf: ");
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[1].AttrText("op"), "updated");
  EXPECT_EQ(events[1].AttrText("name"), "Office");
  EXPECT_EQ(events[1].AttrText("svc_count"), "1");
  EXPECT_EQ(events[4].AttrText("op"), "removed");

  // Restart keeps the table; Stop empties it and closes the client.
  ASSERT_TRUE(sd->Restart());
  EXPECT_EQ(sd->GetLocalServices(kBrowseAll).size(), 1u);
  EXPECT_EQ(sd->GetLocalServices(~BrowseTypes{0}).size(), 1u);  // the shell is in no row
  sd->Stop();
  EXPECT_FALSE(sd->Started());
  EXPECT_TRUE(sd->GetLocalServices(kBrowseAll).empty());
  EXPECT_EQ(script_->closes, 2);
  EXPECT_EQ(logs_->Find("service discovery close").size(), 1u);
}

TEST_F(DiscoveryLifecycleTest, HostileAnnouncementsLeaveTheTableBounded) {
  auto sd = Make(nullptr);
  ASSERT_TRUE(sd->UpdateConfig(0, std::nullopt, false, kBrowseAll, nullptr));
  ASSERT_TRUE(sd->Start());
  // A flood of distinct instances, some with control characters in their
  // names and oversized TXT data.
  for (int i = 0; i < 3 * static_cast<int>(kMaxServices); ++i) {
    ServiceEntry e = Entry("flood\x01\x1b[2J\n" + std::to_string(i));
    e.Text = std::vector<std::string>(40, "v=" + std::string(253, 'x'));
    script_->Deliver(BrowseOp::kAdded, e);
  }
  EXPECT_EQ(sd->GetLocalServices(kBrowseAll).size(), kMaxServices);
  EXPECT_EQ(logs_->Find("zeroconf: service table full, ignoring new services").size(), 1u);
  // Known entries still update; the name is kept as announced.
  ServiceEntry first = Entry("flood\x01\x1b[2J\n0");
  first.Text = {"v=2"};
  script_->Deliver(BrowseOp::kUpdated, first);
  EXPECT_EQ(sd->GetLocalServices(kBrowseAll).at("flood\x01\x1b[2J\n0._qel._tcp.local").Version,
            "2");
  // Room made by a removal is open to a new instance, and a later overflow
  // is reported again.
  script_->Deliver(BrowseOp::kRemoved, first);
  script_->Deliver(BrowseOp::kAdded, Entry("Office"));
  EXPECT_TRUE(sd->GetLocalServices(kBrowseAll).contains("Office._qel._tcp.local"));
  script_->Deliver(BrowseOp::kAdded, Entry("Late"));
  EXPECT_FALSE(sd->GetLocalServices(kBrowseAll).contains("Late._qel._tcp.local"));
  EXPECT_EQ(logs_->Find("zeroconf: service table full, ignoring new services").size(), 2u);
}

TEST_F(DiscoveryLifecycleTest, UpdateConfigRestartsWhatRan) {
  auto sd = Make(permissions::NewPolicy({}));
  // Nothing ran: the new configuration is only stored.
  ASSERT_TRUE(sd->UpdateConfig(7443, NameOverrides{"h", "One"}, false, 0, nullptr));
  EXPECT_EQ(script_->made, 0);
  EXPECT_EQ(sd->Config().PublishOverrides, (NameOverrides{"h", "One"}));
  ASSERT_TRUE(sd->Start());
  EXPECT_EQ(script_->published->Instance, "One");
  ASSERT_TRUE(sd->UpdateConfig(8443, NameOverrides{"h", "Two"}, false, kBrowseSensors, nullptr));
  EXPECT_EQ(script_->closes, 1);
  EXPECT_EQ(script_->published->Instance, "Two");
  EXPECT_EQ(script_->published->Port, 8443);
  EXPECT_TRUE(sd->Started());
  // Dropping everything stops the ticker too; a later tick changes nothing.
  ASSERT_TRUE(sd->UpdateConfig(0, NameOverrides{"h", "Three"}, false, 0, nullptr));
  EXPECT_FALSE(sd->Started());
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  EXPECT_FALSE(sd->Config().PublishOverrides.has_value());
}

TEST_F(DiscoveryLifecycleTest, ConcurrentOperationsAndEvents) {
  auto policy = permissions::NewPolicy({});
  auto sd = Make(policy);
  ASSERT_TRUE(sd->UpdateConfig(7443, std::nullopt, false, kBrowseAll,
                               [&](const ServiceTable&) { (void)sd->GetLocalServices(1); }));
  ASSERT_TRUE(sd->Start());
  std::atomic<bool> stop{false};
  std::thread events([&] {
    for (int i = 0; !stop; ++i) {
      BrowseHandler h;
      {
        std::lock_guard lock(script_->mu);
        h = script_->handler;
      }
      if (h) h(BrowseEvent{i % 3 == 2 ? BrowseOp::kRemoved : BrowseOp::kAdded,
                           Entry("n" + std::to_string(i % 7))});
    }
  });
  std::thread ticks([&] {
    for (int i = 0; i < 20 && !stop; ++i) {
      policy->Set({.DisableLocalNetwork = i % 2 == 0});
      clock_.Advance(kRefreshPeriod);
    }
  });
  for (int i = 0; i < 50; ++i) {
    (void)sd->Restart();
    (void)sd->Reload();
    (void)sd->Started();
    (void)sd->GetLocalServices(kBrowseAll);
    if (i % 10 == 0) sd->Stop();
    (void)sd->Start();
  }
  ticks.join();
  stop = true;
  events.join();
  sd.reset();
  EXPECT_EQ(script_->made, script_->opens);
}

}  // namespace
}  // namespace qel::discovery
