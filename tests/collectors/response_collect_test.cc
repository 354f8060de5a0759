// The response collector's Collect loop on the manual clock, over pools of
// scripted pingers: generations started, stopped and restarted by their
// triggers, the internet status through the selection race, and the first
// hop turned off by option.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <type_traits>

#include "collectors/options.h"
#include "collectors/output_publisher.h"
#include "collectors/response/response.h"
#include "collectors/trigger_event.h"
#include "foundation/async/task_group.h"
#include "foundation/broadcast/bus.h"
#include "foundation/runtime/executor.h"
#include "foundation/runtime/manual_clock.h"
#include "probes/fake_pinger.h"
#include "support/recording_store.h"
#include "support/scripted_hardware.h"

namespace qel::collectors::response {
namespace {

using namespace std::chrono_literals;
using anyping::testing::FakePinger;
using anyping::testing::Step;

config::ResponseCollectorConfig CollectOptions(std::vector<std::string> urls) {
  config::ResponseCollectorConfig c;
  c.FirstHop.IsDisabled = true;
  c.FirstHop.DiscoveryTTL = 5min;
  c.FirstHop.DiscoveryTimeout = 1s;
  c.FirstHop.Lag = {5, 1s, 1s, 2.0};
  c.Internet.PingerTTL = 5min;
  c.Internet.PingerURLs = std::move(urls);
  c.Internet.Lag = {10, 1s, 1s, 1.5};
  return c;
}

// True when no thread of this process but the caller's is running or
// waiting for a CPU: the collector has done what the clock's last step
// asked of it.
bool OthersAsleep() {
  const long self = static_cast<long>(gettid());
  bool asleep = true;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.' || std::atol(e->d_name) == self) continue;
      std::ifstream stat(std::string("/proc/self/task/") + e->d_name + "/stat");
      std::string line;
      std::getline(stat, line);
      // "pid (comm) state ...": the state follows the last ')'.
      const size_t paren = line.rfind(')');
      if (paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'R') {
        asleep = false;
        break;
      }
    }
    closedir(d);
  }
  return asleep;
}

// Waits (bounded) until the collector's threads have done what the clock's
// last step asked of them.
void Settle() {
  for (int settled = 0, i = 0; settled < 3 && i < 20000; ++i) {
    std::this_thread::sleep_for(100us);
    settled = OthersAsleep() && runtime::DefaultExecutor().Queued() == 0 ? settled + 1 : 0;
  }
}

// A running collector over scripted pingers, its store, bus and clock.
class Harness {
 public:
  // `answer` is what every ping of every target answers.
  explicit Harness(Expected<std::chrono::nanoseconds> answer, size_t targets = 3)
      : Harness([&](runtime::ManualClock& clock) {
          std::vector<std::shared_ptr<anyping::Pinger>> pingers;
          for (size_t i = 0; i < targets; ++i) {
            pingers.push_back(FakePinger("dns", "10.0.0." + std::to_string(i + 1) + ":53",
                                         {Step{answer, 5ms}}, clock)
                                  .first);
          }
          return pingers;
        }) {}
  // The pool's pingers made by `make` on the harness's clock.
  template <class Make>
    requires std::is_invocable_v<Make, runtime::ManualClock&>
  explicit Harness(Make make) : hw_(hardware::testing::NewScriptedHardware()) {
    pingers_ = make(clock_);
    ResponseSettings settings;
    settings.clock = clock_;
    settings.new_pinger_pool = [this](const std::vector<std::string>& urls,
                                      std::vector<anyping::Option>, const runtime::Clock& clock)
        -> Expected<std::shared_ptr<anyping::PingerPool>> {
      std::lock_guard lock(mu_);
      ++pools_built_;
      last_urls_ = urls;
      return anyping::PingerPool::FromPingers(pingers_, clock);
    };
    EXPECT_TRUE(store_.SetDiscreteMap("network_interface", Value::Object{{"type", Value("Ethernet")}}));
    collector_ = std::make_shared<Response>(&store_, hw_.hardware, settings);
    EXPECT_TRUE(collector_->Configure(OptionsValue(CollectOptions({"dns://10.0.0.1:53"}))));
    std::tie(ctx_, cancel_) = runtime::WithCancel(runtime::Background());
    sub_ = bus_->Subscribe(ctx_);
    auto output = std::make_shared<OutputPublisher>(events::CollectorMetadata{"response", "0.1.0"},
                                                    "response", bus_, clock_);
    tasks_.Run("collect", [this, output]() { return collector_->Collect(ctx_, triggers_, output); });
  }
  ~Harness() {
    cancel_();
    // Time keeps moving so that waits on the clock end with the context.
    Pump([] { return false; }, 5);
    tasks_.StopAndWait(10s);
    collector_.reset();
  }

  void Trigger(events::Event e) { ASSERT_TRUE(triggers_.TrySend(std::move(e))); }

  // Moves the clock on in small steps, letting the collector's threads
  // settle after each, until `cond` holds.
  template <class Cond>
  bool Pump(Cond cond, int steps = 4000) {
    for (int i = 0; i < steps; ++i) {
      if (cond()) return true;
      clock_.Advance(50ms);
      Settle();
    }
    return cond();
  }

  std::set<std::string> Events() {
    while (auto e = sub_.TryReceive()) seen_.insert(e->Key);
    return seen_;
  }

  runtime::ManualClock clock_;
  qelstore::testing::RecordingStore store_{clock_};
  hardware::testing::ScriptedHardware hw_;
  std::vector<std::shared_ptr<anyping::Pinger>> pingers_;
  std::atomic<int> pools_built_{0};
  std::vector<std::string> LastURLs() {
    std::lock_guard lock(mu_);
    return last_urls_;
  }
  std::mutex mu_;
  std::vector<std::string> last_urls_;  // guarded by mu_
  std::shared_ptr<Response> collector_;
  std::shared_ptr<broadcast::Channel<events::Event>> bus_ = broadcast::NewNotificationBus();
  runtime::Context ctx_;
  runtime::CancelFunc cancel_;
  runtime::Chan<events::Event> sub_;
  std::set<std::string> seen_;
  runtime::Chan<events::Event> triggers_{64};
  async::TaskGroup tasks_{"response-collect-test"};
};

TEST(ResponseCollectTest, RefreshStartsStopEndsAndPublicIPIsSkippedWhileStopped) {
  Harness h(std::chrono::nanoseconds(10ms));
  // Nothing runs before the first refresh.
  h.Pump([] { return false; }, 40);
  EXPECT_TRUE(h.store_.Internet().empty());
  EXPECT_EQ(h.collector_->InternetStatus(), "");

  h.Trigger(ScheduleTriggerEvent("refresh"));
  ASSERT_TRUE(h.Pump([&] {
    return h.store_.DiscreteText("internet_connection_status") == "connected" &&
           h.store_.DiscreteValue("internet_pinger").has_value();
  }));
  // Both meters pointed by the first full refresh.
  auto pingers = h.store_.DiscreteValue("internet_pinger");
  ASSERT_TRUE(pingers.has_value());
  EXPECT_NE(pingers->Find("0"), nullptr);
  EXPECT_NE(pingers->Find("1"), nullptr);
  ASSERT_TRUE(h.Pump([&] {
    for (const auto& m : h.store_.Internet()) {
      if (m.RTTCount > 0 && m.LagCount > 0 && m.Pingers.size() == 2) return true;
    }
    return false;
  }));
  // Responsive or laggy: the lag depends on how far the clock ran ahead of
  // the answering threads.
  EXPECT_FALSE(h.store_.DiscreteText("internet_lag_status").empty());
  // The first hop is off by option: "disabled", its statuses empty, and it
  // records nothing.
  EXPECT_EQ(h.store_.DiscreteText("first_hop_connection_status"), "disabled");
  EXPECT_EQ(h.store_.DiscreteText("first_hop_lag_status"), "");
  EXPECT_TRUE(h.store_.FirstHop().empty());
  EXPECT_TRUE(h.Events().contains("response.internet.connected"));

  // Stop: the generation ends and resets its statuses.
  h.Trigger(ScheduleTriggerEvent("stop"));
  ASSERT_TRUE(h.Pump([&] {
    return h.store_.DiscreteText("internet_connection_status").empty() &&
           h.store_.DiscreteText("internet_lag_status").empty() &&
           h.store_.DiscreteText("internet_loss_status").empty();
  }));
  // Measures stop, and no late bucket writes a status after the reset.
  h.Pump([] { return false; }, 60);
  EXPECT_EQ(h.store_.DiscreteText("internet_lag_status"), "");
  EXPECT_EQ(h.store_.DiscreteText("internet_loss_status"), "");
  const size_t measures = h.store_.Internet().size();
  h.Pump([] { return false; }, 100);
  EXPECT_EQ(h.store_.Internet().size(), measures);

  // publicIP is still served, and skipped while not connected.
  h.Trigger(ScheduleTriggerEvent("publicIP"));
  h.Pump([] { return false; }, 40);
  for (const auto& [key, accepted] : h.store_.DiscreteWrites()) EXPECT_NE(key, "public_ip");

  // An options.changed that was not fired by a bus event restarts the
  // monitors with the options they had.
  const int pools = h.pools_built_.load();
  h.Trigger(ScheduleTriggerEvent("options.changed"));
  ASSERT_TRUE(h.Pump([&] { return h.store_.DiscreteText("internet_connection_status") == "connected"; }));
  EXPECT_EQ(h.pools_built_.load(), pools);
}

TEST(ResponseCollectTest, OptionsChangedReconfiguresAfterTheOldGenerationEnded) {
  Harness h(std::chrono::nanoseconds(10ms));
  h.Trigger(ScheduleTriggerEvent("refresh"));
  ASSERT_TRUE(h.Pump([&] { return !h.store_.Internet().empty(); }));
  // Several changes in a row while probes are in flight.
  for (int i = 0; i < 3; ++i) {
    events::Event changed;
    changed.Key = "response.options.changed";
    changed.Data = OptionsValue(
        CollectOptions({"dns://10.0.0." + std::to_string(i + 1) + ":53", "icmp://10.0.0.9"}));
    h.Trigger(BusTriggerEvent("options.changed", changed));
    h.Pump([] { return false; }, 10);
  }
  ASSERT_TRUE(h.Pump([&] { return h.pools_built_.load() == 4; }));
  // The last options, ICMP left out.
  EXPECT_EQ(h.LastURLs(), std::vector<std::string>{"dns://10.0.0.3:53"});
  const size_t before = h.store_.Internet().size();
  ASSERT_TRUE(h.Pump([&] {
    return h.store_.Internet().size() > before + 2 &&
           h.store_.DiscreteText("internet_connection_status") == "connected";
  }));

  // Options of another type: logged, the monitors start again all the same.
  events::Event wrong;
  wrong.Key = "response.options.changed";
  wrong.Data = Value("not options");
  h.Trigger(BusTriggerEvent("options.changed", wrong));
  const size_t now = h.store_.Internet().size();
  ASSERT_TRUE(h.Pump([&] { return h.store_.Internet().size() > now + 2; }));
}

// A target that answers at once with an RTT naming the second it was sent
// in: 1 ms plus one microsecond per second since the clock's start. A
// bucket's average RTT then tells which second it holds.
class SecondStampRoundTripper final : public anyping::RoundTripper {
 public:
  SecondStampRoundTripper(std::string address, const runtime::Clock& clock)
      : address_(std::move(address)), clock_(clock) {}
  std::string Address() const override { return address_; }
  int IPVersion() const override { return 4; }
  Expected<std::chrono::nanoseconds> Ping(const runtime::Context&,
                                          std::chrono::nanoseconds) override {
    return 1ms + std::chrono::microseconds(SecondOf(clock_.Now()));
  }
  anyping::PingProtocol Protocol() const override { return "dns"; }
  Status ResolveHostname(std::chrono::nanoseconds) override { return Ok(); }

  static int64_t SecondOf(runtime::WallTime t) {
    return std::chrono::floor<std::chrono::seconds>(t - runtime::ManualClock::kDefaultStart).count();
  }
  // The second a measure's RTT names; -1 for a measure without RTTs.
  static int64_t SecondOf(const datasets::ResponsivenessMeasures& m) {
    return m.RTTCount == 0 ? -1 : static_cast<int64_t>(m.RTT) - 1000;
  }

 private:
  std::string address_;
  runtime::Clock clock_;
};

// Moves the clock on in 10 ms steps until `until`, each once the
// collector's threads have settled after the previous one, so that every
// sample lands in the second its ping was sent in however busy the machine.
// A step that fires no timer wakes no thread, so the threads are still
// settled after it: only the steps that fire something are waited on (on a
// loaded machine each wait costs several scheduling rounds). The caller
// settles what its own triggers started.
void StepTo(Harness& h, runtime::WallTime until) {
  while (h.clock_.Now() < until) {
    const auto step = std::min<std::chrono::nanoseconds>(10ms, until - h.clock_.Now());
    const std::optional<std::chrono::nanoseconds> next = h.clock_.NextTimerIn();
    h.clock_.Advance(step);
    if (next && *next <= step) Settle();
  }
}

// Across a new generation of monitors (a refresh or new options), wherever
// in the second it comes, the store receives one internet measure for every
// second: none skipped while the new generation races its targets and waits
// for its meters' first whole second, none given twice when the old
// generation hands over its unfinished second.
TEST(ResponseCollectTest, EverySecondReachesTheStoreOnceAcrossANewGeneration) {
  struct Case {
    const char* trigger;
    std::chrono::milliseconds into_second;
  };
  const std::vector<Case> cases = {
      {"refresh", 100ms},         {"refresh", 550ms},         {"refresh", 950ms},
      {"options.changed", 100ms}, {"options.changed", 550ms}, {"options.changed", 950ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.trigger) + " at +" + std::to_string(c.into_second.count()) + " ms");
    Harness h([](runtime::ManualClock& clock) {
      std::vector<std::shared_ptr<anyping::Pinger>> pingers;
      for (int i = 1; i <= 3; ++i) {
        pingers.push_back(std::make_shared<anyping::RoundTripPinger>(
            std::make_shared<SecondStampRoundTripper>("10.0.0." + std::to_string(i) + ":53", clock),
            anyping::PingerOptions{}));
      }
      return pingers;
    });
    h.Trigger(ScheduleTriggerEvent("refresh"));
    Settle();
    for (int i = 0; i < 400 && h.store_.Internet().size() < 3; ++i) StepTo(h, h.clock_.Now() + 50ms);
    ASSERT_GE(h.store_.Internet().size(), 3u);
    // To the chosen point of a second, then the new generation.
    const auto now = h.clock_.Now();
    const auto whole = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch());
    StepTo(h, runtime::WallTime(whole + 2s + c.into_second));
    const int64_t switched = SecondStampRoundTripper::SecondOf(h.clock_.Now());
    if (std::string(c.trigger) == "refresh") {
      h.Trigger(ScheduleTriggerEvent("refresh"));
    } else {
      events::Event changed;
      changed.Key = "response.options.changed";
      changed.Data = OptionsValue(CollectOptions({"dns://10.0.0.1:53", "dns://10.0.0.2:53"}));
      h.Trigger(BusTriggerEvent("options.changed", changed));
    }
    Settle();
    StepTo(h, h.clock_.Now() + 6s);

    std::vector<int64_t> seconds;
    for (const auto& m : h.store_.Internet()) {
      seconds.push_back(SecondStampRoundTripper::SecondOf(m));
    }
    // From the first second measured whole on: consecutive, each once.
    ASSERT_GE(seconds.size(), 9u);
    std::string listed;
    for (int64_t s : seconds) listed += " " + std::to_string(s);
    SCOPED_TRACE("seconds:" + listed + "; new generation in second " + std::to_string(switched));
    for (size_t i = 2; i < seconds.size(); ++i) {
      EXPECT_EQ(seconds[i], seconds[i - 1] + 1) << "measure " << i;
    }
    EXPECT_GE(seconds.back(), switched + 4);
  }
}

TEST(ResponseCollectTest, ARaceThatFindsNothingMakesTheInternetUnresponsive) {
  Harness h(Unexpected(anyping::kPingerTimeout));
  h.Trigger(ScheduleTriggerEvent("refresh"));
  ASSERT_TRUE(h.Pump([&] {
    return h.store_.DiscreteText("internet_connection_status") == "unresponsive" &&
           h.store_.DiscreteValue("internet_pinger").has_value();
  }));
  // The default candidates are in use, and the classifier is in outage.
  auto pingers = h.store_.DiscreteValue("internet_pinger");
  ASSERT_TRUE(pingers.has_value());
  EXPECT_NE(pingers->Find("0"), nullptr);
  ASSERT_TRUE(h.Pump([&] {
    return h.store_.DiscreteText("internet_lag_status") == "unresponsive" &&
           h.store_.DiscreteText("internet_loss_status") == "high";
  }));
  EXPECT_TRUE(h.Events().contains("response.internet.unresponsive"));
}

TEST(ResponseCollectTest, NoInterfaceMeansDisconnected) {
  Harness h(std::chrono::nanoseconds(10ms));
  h.Trigger(ScheduleTriggerEvent("refresh"));
  ASSERT_TRUE(h.Pump([&] { return h.store_.DiscreteText("internet_connection_status") == "connected"; }));
  ASSERT_TRUE(h.store_.SetDiscreteMap("network_interface", Value::Object{{"type", Value("None")}}));
  ASSERT_TRUE(
      h.Pump([&] { return h.store_.DiscreteText("internet_connection_status") == "disconnected"; }));
  EXPECT_EQ(h.store_.DiscreteText("internet_lag_status"), "");
  EXPECT_TRUE(h.Events().contains("response.internet.disconnected"));
  // Back: not yet determined, without an event, until the next refresh.
  ASSERT_TRUE(h.store_.SetDiscreteMap("network_interface", Value::Object{{"type", Value("Ethernet")}}));
  ASSERT_TRUE(h.Pump([&] { return h.store_.DiscreteText("internet_connection_status").empty(); }));
}

TEST(ResponseCollectTest, APoolThatFailedToBuildIsNoCrash) {
  qelstore::testing::RecordingStore store;
  auto hw = hardware::testing::NewScriptedHardware();
  Response collector(&store, hw.hardware);
  ASSERT_FALSE(collector.Configure(OptionsValue(CollectOptions({"gopher://x"}))));
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  runtime::Chan<events::Event> triggers(64);
  async::TaskGroup tasks("response-no-pool");
  auto bus = broadcast::NewNotificationBus();
  auto output = std::make_shared<OutputPublisher>(events::CollectorMetadata{"response", "0.1.0"},
                                                  "response", bus);
  tasks.Run("collect", [&, output]() { return collector.Collect(ctx, triggers, output); });
  ASSERT_TRUE(triggers.TrySend(ScheduleTriggerEvent("refresh")));
  ASSERT_TRUE(triggers.TrySend(ScheduleTriggerEvent("publicIP")));
  ASSERT_TRUE(triggers.TrySend(ScheduleTriggerEvent("refresh")));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(collector.InternetStatus(), "");
  cancel();
  tasks.StopAndWait(10s);
}

}  // namespace
}  // namespace qel::collectors::response
