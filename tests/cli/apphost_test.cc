// The app host's start/stop protocol between the native side, the exported
// functions and the sensor task, with a native side that records its
// notices and a service whose build and end each case scripts.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli/apphost/headless_native_side.h"
#include "cli/apphost/run_app.h"
#include "cli/apphost/sensor_control.h"
#include "foundation/log/log.h"
#include "store/qelstore/file_store.h"
#include "support/eventually.h"

namespace qel::apphost {
namespace {

using namespace std::chrono_literals;
using qel::testing::Eventually;

// Keeps the message of every log record.
class CaptureHandler final : public log::Handler {
 public:
  // Accepts every level, so a case can look for a message without regard to the level it was
  // logged at.
  bool Enabled(log::Level) const override { return true; }
  void Handle(const log::Record& r) override {
    std::lock_guard lock(mu_);
    messages_.emplace_back(r.message);
  }
  // Compares whole messages, not substrings, so the expected text must match the logged one
  // exactly. The lock matters because a test thread may poll this while the host is still logging.
  bool Saw(std::string_view m) const {
    std::lock_guard lock(mu_);
    return std::find(messages_.begin(), messages_.end(), m) != messages_.end();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> messages_;
};

// Routes the default log handler to a capture for the life of the object. The member initialisers
// run before the constructor's body, so old holds the previous handler by the time it is replaced.
struct CaptureLogs {
  std::shared_ptr<CaptureHandler> handler = std::make_shared<CaptureHandler>();
  std::shared_ptr<log::Handler> old = log::DefaultHandler();
  CaptureLogs() { log::SetDefaultHandler(handler); }
  ~CaptureLogs() { log::SetDefaultHandler(old); }
};

// A service whose own end the test triggers; Stop ends it.
class ScriptedService final : public Service {
 public:
  // Two separate contexts, because ending and being done are different events: EndByItself cancels
  // only ctx_, and done_ stays open until someone calls Stop. A host that waited for Done without
  // calling Stop after a service ended by itself would wait forever.
  ScriptedService() {
    std::tie(ctx_, end_) = runtime::WithCancel(runtime::Background());
    std::tie(done_, finish_) = runtime::WithCancel(runtime::Background());
  }
  const runtime::Context& Context() const override { return ctx_; }
  void Stop() override {
    // Set before the two cancels, so whoever wakes on either context because of this call already
    // sees it as true.
    stopped = true;
    end_();
    finish_();
  }
  const runtime::Context& Done() const override { return done_; }
  void EndByItself() { end_(); }
  std::atomic<bool> stopped = false;

 private:
  runtime::Context ctx_, done_;
  runtime::CancelFunc end_, finish_;
};

// The first lets the build succeed. The next two return an error at once, and kFailsOnStop blocks
// in the build until the host's stop context is cancelled.
enum class Build { kRuns, kFails, kStoreLocked, kFailsOnStop };

// The service side's builds, as each case scripts them.
struct ScriptedBuilds {
  // To be set before RunApp, since the builder reads it when the build runs.
  Build behaviour = Build::kRuns;
  std::atomic<int> builds = 0;
  std::atomic<bool> building = false;
  std::shared_ptr<permissions::Policy> policy;
  // Its contexts stay cancelled once ended, and the counters are not reset either, so each run of
  // the host that builds a service needs a new ScriptedBuilds.
  std::shared_ptr<ScriptedService> service = std::make_shared<ScriptedService>();

  // The returned function captures this, so the ScriptedBuilds must outlive the RunApp call that
  // uses it.
  ServiceBuilder Builder() {
    return [this](const runtime::Context& stop, std::shared_ptr<permissions::Policy> p)
               -> Expected<std::unique_ptr<Service>> {
      ++builds;
      policy = std::move(p);
      building = true;
      switch (behaviour) {
        case Build::kFails:
          return Unexpected("failed to create certificate manager");
        case Build::kStoreLocked:
          return Unexpected(qelstore::ErrStoreLocked);
        case Build::kFailsOnStop:
          // Holds the host in its starting state for as long as the case wants. Err has a value to
          // dereference only because Wait returns after the cancellation. Without a stop this
          // build would not return.
          stop.Wait();
          return Unexpected(*stop.Err());
        case Build::kRuns:
          break;
      }
      // The host owns the service it gets; the test keeps a view of it.
      struct View final : Service {
        // Shared ownership: destroying the View leaves the scripted service alive, so a test can
        // still read its stopped flag after RunApp has returned.
        std::shared_ptr<ScriptedService> s;
        const runtime::Context& Context() const override { return s->Context(); }
        void Stop() override { s->Stop(); }
        const runtime::Context& Done() const override { return s->Done(); }
      };
      auto view = std::make_unique<View>();
      view->s = service;
      return view;
    };
  }
};

// The native side as a stand-in: on Run it plays the case's steps on the
// main thread, then waits for the finished notice and ends with its code.
class RecordingNativeSide final : public NativeSide {
 public:
  // Optional. Left empty, Run goes straight to waiting for the finished notice.
  std::function<void(RecordingNativeSide&)> steps;

  int Run(const LaunchFlags& flags) override {
    launched = flags;
    ran = true;
    if (steps) steps(*this);
    std::unique_lock lock(mu_);
    // The predicate is checked before sleeping, so a finished notice that came while the steps
    // were still playing is not lost. After 60 s the result is -1, which no case expects, so a
    // missing notice fails the test instead of hanging it.
    if (!cv_.wait_for(lock, 60s, [&] { return finished_code_ >= 0; })) return -1;
    return finished_code_;
  }
  void Started() override { Record("started"); }
  void Finished(int code) override {
    // Record takes and releases mu_ itself, so it has to come before the lock below: the mutex is
    // not recursive. Recording first also means the notice is in the list by the time Run wakes
    // and returns the code.
    Record("finished " + std::to_string(code));
    std::lock_guard lock(mu_);
    finished_code_ = code;
    cv_.notify_all();
  }

  // Returns a copy, so callers compare or search it without holding the lock.
  std::vector<std::string> Notices() const {
    std::lock_guard lock(mu_);
    return notices_;
  }
  bool Saw(const std::string& notice) const {
    auto n = Notices();
    return std::find(n.begin(), n.end(), notice) != n.end();
  }

  // Written by Run on the thread that calls it and read by the tests after RunApp has returned,
  // hence without the lock.
  LaunchFlags launched;
  // Stays false when the host refuses to launch, which is how the refusal test tells that Run was
  // not reached.
  bool ran = false;

 private:
  void Record(std::string notice) {
    std::lock_guard lock(mu_);
    notices_.push_back(std::move(notice));
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> notices_;
  // Negative means no finished notice yet, so Run can recognise only codes from 0 up.
  int finished_code_ = -1;
};

// Builds the default dependencies of a case. The native side, the builds and the flush counter are
// held by address or reference and must outlive the run, while the preferences are copied into the
// loader. The superuser answer is fixed to false, so the cases also pass when the tests themselves
// run as root.
HostDeps Deps(NativeSide& native, ScriptedBuilds& builds, std::atomic<int>& flushes,
              std::optional<deployment::MDMConfig> preferences = std::nullopt) {
  return {.native = &native,
          .build = builds.Builder(),
          .load_preferences = [preferences]() -> Expected<std::optional<deployment::MDMConfig>> {
            return preferences;
          },
          .is_superuser = [] { return false; },
          .flush_log = [&flushes] { ++flushes; }};
}

using Step = std::function<void(RecordingNativeSide&, ScriptedBuilds&)>;

const Step kStart = [](RecordingNativeSide&, ScriptedBuilds&) { qel_start_sensor(); };
const Step kStop = [](RecordingNativeSide&, ScriptedBuilds&) { qel_request_stop(); };
// Lets the next step act on a running service. A failed ASSERT leaves only this step's lambda; the
// steps after it still play.
const Step kAwaitStarted = [](RecordingNativeSide& n, ScriptedBuilds&) {
  ASSERT_TRUE(Eventually([&] { return n.Saw("started"); }));
};
// Returns once the builder has been entered, so a stop that follows lands during the start, not
// before it.
const Step kAwaitBuilding = [](RecordingNativeSide&, ScriptedBuilds& b) {
  ASSERT_TRUE(Eventually([&] { return b.building.load(); }));
};
const Step kServiceEnds = [](RecordingNativeSide&, ScriptedBuilds& b) { b.service->EndByItself(); };
// The default action of SIGTERM would end the test process, so this step depends on the host
// handling the signal and belongs after a start.
const Step kSigterm = [](RecordingNativeSide&, ScriptedBuilds&) { std::raise(SIGTERM); };

// One script and its expected outcome. The steps play in order on the thread that called Run, and
// notices is the complete expected list, so an extra or repeated notice fails the case too.
struct ProtocolCase {
  const char* name;
  Build build;
  std::vector<Step> steps;
  std::vector<std::string> notices;
  int builds;
  int exit_code;
  const char* logged;  // empty: nothing checked
};

TEST(AppHostProtocolTest, NoticesAndExitCodeFollowTheStartAndStop) {
  // A start that fails is never announced as started. Its exit code depends on the reason: 1 for
  // an ordinary failure, but 0 when the store is held by another sensor or when a stop caused the
  // failure, even though the latter still logs "Cannot start Qel". The second-start case calls
  // start both before and after the started notice and still expects one build.
  const std::vector<ProtocolCase> cases = {
      {"start, run, stop", Build::kRuns, {kStart, kAwaitStarted, kStop},
       {"started", "finished 0"}, 1, 0, ""},
      {"stop before the start builds nothing", Build::kRuns, {kStop, kStart}, {"finished 0"}, 0, 0, ""},
      {"a second start does nothing", Build::kRuns, {kStart, kStart, kAwaitStarted, kStart, kStop},
       {"started", "finished 0"}, 1, 0, ""},
      {"a failed start ends with 1", Build::kFails, {kStart}, {"finished 1"}, 1, 1, "Cannot start Qel"},
      {"a store held by another sensor ends with 0", Build::kStoreLocked, {kStart}, {"finished 0"}, 1, 0,
       "Qel storage is already in use; leaving the existing sensor running"},
      {"a start that fails because of a stop ends with 0", Build::kFailsOnStop,
       {kStart, kAwaitBuilding, kStop}, {"finished 0"}, 1, 0, "Cannot start Qel"},
      {"the service ending by itself finishes the app", Build::kRuns,
       {kStart, kAwaitStarted, kServiceEnds}, {"started", "finished 0"}, 1, 0, ""},
      {"SIGTERM stops the running service", Build::kRuns, {kStart, kAwaitStarted, kSigterm},
       {"started", "finished 0"}, 1, 0, "Received stop signal"},
  };
  for (const ProtocolCase& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureLogs logs;
    ScriptedBuilds builds;
    builds.behaviour = c.build;
    std::atomic<int> flushes = 0;
    RecordingNativeSide native;
    native.steps = [&](RecordingNativeSide& n) {
      for (const Step& step : c.steps) step(n, builds);
    };
    // The code travels through the native side: the host passes it to Finished, Run returns it,
    // and RunApp is expected to return the same.
    EXPECT_EQ(RunApp({}, Deps(native, builds, flushes)), c.exit_code);
    EXPECT_EQ(native.Notices(), c.notices);
    EXPECT_EQ(builds.builds.load(), c.builds);
    // The log file is flushed before the notice of every task that built.
    EXPECT_EQ(flushes.load(), c.builds);
    // Leaves out the stop-before-start case, whose behaviour is also kRuns but which builds
    // nothing. The case where the service ends by itself is included: the host must call Stop even
    // then.
    if (c.build == Build::kRuns && c.builds == 1) {
      EXPECT_TRUE(builds.service->stopped.load());
    }
    if (*c.logged != '\0') {
      EXPECT_TRUE(logs.handler->Saw(c.logged));
    }
    // The exported functions reach nothing once the host has returned.
    EXPECT_EQ(Installed(), nullptr);
    qel_start_sensor();
    qel_request_stop();
  }
}

TEST(AppHostProtocolTest, RefusalsEndBeforeTheNativeSide) {
  CaptureLogs logs;
  ScriptedBuilds builds;
  std::atomic<int> flushes = 0;
  {
    // No steps are scripted: if the host did reach Run, it would wait out the 60 s and return -1,
    // failing both expectations.
    RecordingNativeSide native;
    HostDeps deps = Deps(native, builds, flushes);
    deps.is_superuser = [] { return true; };
    EXPECT_EQ(RunApp({}, deps), 1);
    EXPECT_FALSE(native.ran);
  }
  {
    RecordingNativeSide native;
    HostDeps deps = Deps(native, builds, flushes);
    deps.load_preferences = []() -> Expected<std::optional<deployment::MDMConfig>> {
      return Unexpected("failed to decode MDM config: plist: invalid data");
    };
    EXPECT_EQ(RunApp({}, deps), 1);
    EXPECT_FALSE(native.ran);
    EXPECT_TRUE(logs.handler->Saw("Cannot read managed sensor preferences"));
  }
  // Both blocks share this counter, so the one check covers both refusals.
  EXPECT_EQ(builds.builds.load(), 0);
}

TEST(AppHostProtocolTest, LaunchFlagsComeFromTheCommandAndThePreferences) {
  struct Case {
    const char* name;
    AppCommand command;
    std::optional<deployment::MDMConfig> preferences;
    LaunchFlags launched;
  };
  deployment::MDMConfig restricted;
  restricted.enable_restrictions = true;
  // Copies the restricted settings and adds the two prompts. The expected flags then lose
  // location_requests_disabled but keep skip_introduction, so allowing the prompts does not bring
  // the introduction back.
  deployment::MDMConfig restricted_with_prompts = restricted;
  restricted_with_prompts.enable_location_prompt = true;
  restricted_with_prompts.enable_network_prompt = true;
  deployment::MDMConfig skip_and_later;
  skip_and_later.skip_introduction = true;
  skip_and_later.allow_introduction_later = true;
  const std::vector<Case> cases = {
      {"no preferences", {}, std::nullopt, {}},
      {"background, deferred", {.Background = true, .DeferIntroduction = true}, std::nullopt,
       {.background = true, .defer_introduction = true}},
      {"restrictions skip the introduction and the Location prompt", {}, restricted,
       {.skip_introduction = true, .location_requests_disabled = true}},
      {"restrictions that allow the prompts", {}, restricted_with_prompts, {.skip_introduction = true}},
      {"skip and later", {}, skip_and_later,
       {.skip_introduction = true, .allow_introduction_later = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBuilds builds;
    std::atomic<int> flushes = 0;
    RecordingNativeSide native;
    // A stop without any start is enough to finish the run with 0, and the flags have already been
    // handed to Run by then.
    native.steps = [](RecordingNativeSide&) { qel_request_stop(); };
    EXPECT_EQ(RunApp(c.command, Deps(native, builds, flushes, c.preferences)), 0);
    // Compares the whole struct. Members that a case does not name keep their defaults, so a flag
    // set by mistake fails as well.
    EXPECT_EQ(native.launched, c.launched);
  }
}

TEST(AppHostProtocolTest, LocalNetworkReportsFollowTheRestriction) {
  struct Case {
    bool restricted;
    int allowed;
    bool local_network_disabled;
  };
  // Any nonzero report counts as allowed, as the 7 shows, and 0 turns local-network activity off.
  // Under restrictions it stays off even when the report is 1.
  const Case cases[] = {{false, 1, false}, {false, 0, true}, {false, 7, false},
                        {true, 1, true},   {true, 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "restricted " << c.restricted << " allowed " << c.allowed);
    deployment::MDMConfig preferences;
    preferences.enable_restrictions = c.restricted;
    ScriptedBuilds builds;
    std::atomic<int> flushes = 0;
    RecordingNativeSide native;
    permissions::State before, after;
    native.steps = [&](RecordingNativeSide&) {
      qel_start_sensor();
      ASSERT_TRUE(Eventually([&] { return builds.builds.load() == 1; }));
      before = builds.policy->Get();
      qel_set_local_network_activity_allowed(c.allowed);
      after = builds.policy->Get();
      qel_request_stop();
    };
    EXPECT_EQ(RunApp({}, Deps(native, builds, flushes, preferences)), 0);
    // Nothing is allowed until the native side reports.
    EXPECT_EQ(before, (permissions::State{true, true}));
    EXPECT_EQ(after, (permissions::State{true, c.local_network_disabled}));
  }
}

TEST(AppHostProtocolTest, ProcessSetUpKeepsPresentLoggingSettingsAndClosesTheMask) {
  struct Case {
    const char* file;     // nullptr: absent
    const char* console;  // nullptr: absent
    const char* want_file;
    const char* want_console;
  };
  // An empty value counts as present and must survive as it is. Only an absent variable gets the
  // default: "true" for the file, "false" for the console.
  const Case cases[] = {{nullptr, nullptr, "true", "false"},
                        {"", "", "", ""},
                        {"false", nullptr, "false", "false"},
                        {nullptr, "true", "true", "true"}};
  // The mask belongs to the whole process, so the old one is kept here and put back after the last
  // case.
  const mode_t old_mask = ::umask(022);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.file ? c.file : "(absent)") << " / "
                                    << (c.console ? c.console : "(absent)"));
    auto set = [](const char* name, const char* value) {
      // Overwriting and unsetting both matter: the previous case's run leaves the two variables
      // set, and an absent case must not inherit them.
      if (value) ::setenv(name, value, 1); else ::unsetenv(name);
    };
    set("QEL_LOG_FILE_ENABLED", c.file);
    set("QEL_LOG_CONSOLE_ENABLED", c.console);
    ScriptedBuilds builds;
    std::atomic<int> flushes = 0;
    RecordingNativeSide native;
    native.steps = [](RecordingNativeSide&) { qel_request_stop(); };
    ::umask(022);
    EXPECT_EQ(RunApp({}, Deps(native, builds, flushes)), 0);
    // The mask can only be read by setting it, so this call returns what the run left and resets
    // it in one step. 077 removes all group and other permissions from new files.
    EXPECT_EQ(::umask(022), 077);
    ASSERT_NE(std::getenv("QEL_LOG_FILE_ENABLED"), nullptr);
    ASSERT_NE(std::getenv("QEL_LOG_CONSOLE_ENABLED"), nullptr);
    EXPECT_STREQ(std::getenv("QEL_LOG_FILE_ENABLED"), c.want_file);
    EXPECT_STREQ(std::getenv("QEL_LOG_CONSOLE_ENABLED"), c.want_console);
  }
  ::unsetenv("QEL_LOG_FILE_ENABLED");
  ::unsetenv("QEL_LOG_CONSOLE_ENABLED");
  ::umask(old_mask);
}

// Linux's own native side: a quit while the service is still starting
// waits for the finished notice; a failed start ends with its code.
TEST(HeadlessNativeSideTest, QuitWaitsForTheServiceAndAFailedStartEndsWithItsCode) {
  CaptureLogs logs;
  {
    ScriptedBuilds builds;
    builds.behaviour = Build::kFailsOnStop;  // still starting when the quit comes
    std::atomic<int> flushes = 0;
    // Nothing calls qel_start_sensor in this test: the headless side starts the service by itself.
    HeadlessNativeSide native;
    // RunApp occupies the main thread until the app ends, so the quit has to come from another
    // one.
    std::thread quitter([&] {
      ASSERT_TRUE(Eventually([&] { return builds.building.load(); }));
      native.Quit();
    });
    EXPECT_EQ(RunApp({}, Deps(native, builds, flushes)), 0);
    // Joined before the block ends, because the thread uses native and builds by reference.
    quitter.join();
    EXPECT_EQ(flushes.load(), 1);  // the loop ended on the finished notice, not on the quit
  }
  {
    ScriptedBuilds builds;
    std::atomic<int> flushes = 0;
    HeadlessNativeSide native;
    std::thread quitter([&] {
      // The log capture is shared by all three blocks, so this wait depends on the first block not
      // having logged the message; its build failed.
      ASSERT_TRUE(Eventually([&] { return logs.handler->Saw("Qel Sensor is running."); }));
      native.Quit();
    });
    EXPECT_EQ(RunApp({}, Deps(native, builds, flushes)), 0);
    quitter.join();
    EXPECT_TRUE(builds.service->stopped.load());
    // Launched in the foreground, local-network activity was allowed.
    EXPECT_EQ(builds.policy->Get(), (permissions::State{true, false}));
  }
  {
    ScriptedBuilds builds;
    builds.behaviour = Build::kFails;
    std::atomic<int> flushes = 0;
    HeadlessNativeSide native;
    // No quitter is needed, since the failed start itself ends the loop. The policy can be checked
    // below although the build failed, because the builder stores it before choosing its outcome.
    EXPECT_EQ(RunApp({.Background = true, .DeferIntroduction = true}, Deps(native, builds, flushes)), 1);
    // Deferred: local-network activity stays off.
    EXPECT_EQ(builds.policy->Get(), (permissions::State{true, true}));
  }
}

}  // namespace
}  // namespace qel::apphost
