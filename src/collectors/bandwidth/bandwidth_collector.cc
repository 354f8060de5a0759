/*
 * Turns a stream of trigger events into bandwidth tests without letting a test hold up the event
 * loop. Collect passes each trigger to HandleTrigger, which deals with the control keys, unwraps
 * the originating event, acknowledges a cloud command and pushes the event into the pending slot.
 * A runner task takes it through RunPending and HandleEvent to the web probe or the speed test,
 * and failures reach the cloud through Report. Loop and runners share the options snapshot, the
 * test context and the in-progress record under mu_. Configure has to come first, as a speed test
 * without stored options fails with kErrNotConfigured.
 */
#include "collectors/bandwidth/bandwidth_collector.h"

#include <utility>

#include "collectors/bandwidth_event_data.h"
#include "collectors/options.h"
#include "foundation/json/encode.h"
#include "foundation/json/parse.h"
#include "foundation/log/log.h"
#include "foundation/runtime/select.h"
#include "probes/bandwidth/types.h"
#include "shared/commands/command.h"

namespace qel::collectors::bandwidth {

const Error kErrInvalidConfigType("invalid config type");

namespace {

constexpr std::string_view kTossedError = "test canceled due to new event";

// `record` as a plain JSON value (a map), or null when it does not encode.
template <class T>
Value AsPlainValue(const T& record) {
  // The round trip through JSON text gives the map the names the record has in JSON, without
  // listing its fields here.
  auto text = json::Marshal(record);
  if (!text) return Value();
  auto parsed = json::Parse(*text);
  return parsed ? *parsed : Value();
}

SpeedTestDeps SpeedTestDepsOf(const BandwidthCollectorDeps& deps) {
  SpeedTestDeps out;
  out.store = deps.web.store;
  out.hal = deps.web.hal;
  out.cloud = deps.cloud;
  out.ca_pool = deps.web.ca_pool;
  out.random = deps.web.random;
  out.clock = deps.clock;
  return out;
}

}  // namespace

// Member order matters: deps_ is declared first, so both initialisers can read it, and each lambda
// captures this to reach the other member only when called. web_ gets a copy of deps_.web, because
// deps_ is still read after construction.
BandwidthCollector::BandwidthCollector(BandwidthCollectorDeps deps)
    : deps_(std::move(deps)),
      speed_test_([this] {
        SpeedTestDeps speed = SpeedTestDepsOf(deps_);
        // Called during tests only, when web_ exists.
        speed.on_content_server = [this](const config::SpeedServer& server) { web_.SetBestContentServer(server); };
        return speed;
      }()),
      web_([this] {
        WebProbeDeps web = deps_.web;
        if (!web.choose_content_server) {
          web.choose_content_server = [this](const runtime::Context& ctx,
                                             const config::BandwidthCollectorConfig& options) {
            return speed_test_.ChooseContentServer(ctx, options);
          };
        }
        return web;
      }()) {
  // A tossed speed test never reaches HandleEvent, so its error report has to come from here. A
  // tossed "ttfb" is only logged.
  pending_.WithOnDebounce([this](const events::Event& tossed) {
    log::Debug("Debouncer: event tossed", {{"event", tossed.Key}, {"id", tossed.ID.String()}});
    if (IsSpeedtestEvent(tossed.Key)) Report(tossed, std::string(kTossedError));
  });
}

BandwidthCollector::~BandwidthCollector() = default;

// Judges the key of the unwrapped event, not of the trigger: "network" is absent, and a "network"
// trigger leads to a test when its originating event is, say, "network.changed".
bool BandwidthCollector::IsSpeedtestEvent(std::string_view key) {
  return key == "content" || key == "network.changed" || key == "bandwidth.top.refresh" ||
         key == "bandwidth.content.refresh";
}

// Any key but "bandwidth.top.refresh" gives the content type, even "ttfb", so callers check
// IsSpeedtestEvent first.
std::string BandwidthCollector::TestTypeForKey(std::string_view key) {
  return key == "bandwidth.top.refresh" ? std::string(qel::bandwidth::kTestTypeTop)
                                        : std::string(qel::bandwidth::kTestTypeContent);
}

Status BandwidthCollector::Configure(const Value& options) {
  log::Debug("configuring bandwidth collector");
  web_.ResetRotation();
  speed_test_.ResetRotation();
  const auto* typed = OptionsAs<config::BandwidthCollectorConfig>(options);
  if (typed == nullptr) {
    log::Error("invalid config type", {{"type", std::string(options.TypeName())}});
    return Unexpected(kErrInvalidConfigType);
  }
  // The engine default goes into a private copy, as the caller's options are const and the stored
  // snapshot is not changed once shared.
  auto copy = std::make_shared<config::BandwidthCollectorConfig>(*typed);
  for (auto& server : copy->Servers) {
    if (server.Engine.empty()) server.Engine = "wave";
  }
  {
    std::lock_guard lock(mu_);
    options_ = copy;
  }
  web_.SetOptions(*copy);
  PublishConfig(*copy);
  SetIdleNetwork();
  return Ok();
}

void BandwidthCollector::PublishConfig(const config::BandwidthCollectorConfig& options) {
  auto st = deps_.web.store->SetDiscreteMap(
      "bandwidth_config", Value::Object{{"content_down", AsPlainValue(options.FileSpeedDown)},
                                        {"content_up", AsPlainValue(options.FileSpeedUp)}});
  if (!st) log::Error("error storing active bandwidth config", {{"error", st.error()}});
}

void BandwidthCollector::SetIdleNetwork() {
  auto st = deps_.web.store->SetDiscreteMap("network_utilization_state", Value::Object{{"status", Value("idle")}});
  if (!st) log::Error("error setting network utilization state", {{"error", st.error()}});
}

// Hands out a shared snapshot: a test that holds it keeps its options alive and unchanged while a
// later update swaps the pointer.
std::shared_ptr<const config::BandwidthCollectorConfig> BandwidthCollector::Options() const {
  std::lock_guard lock(mu_);
  return options_;
}

runtime::Context BandwidthCollector::TestContext() const {
  std::lock_guard lock(mu_);
  return test_ctx_;
}

// Installs a fresh context, then cancels the one it replaces. In this order a runner that calls
// TestContext after the cancellation gets a live context, not the dead one.
void BandwidthCollector::RenewTestContext(const runtime::Context& parent) {
  auto [ctx, cancel] = runtime::WithCancel(parent);
  runtime::CancelFunc previous;
  {
    std::lock_guard lock(mu_);
    previous = std::move(cancel_test_);
    test_ctx_ = ctx;
    cancel_test_ = cancel;
  }
  // Called outside mu_, so whatever the cancellation sets off can take the lock. It is empty on
  // the first renewal.
  if (previous) previous();
}

std::optional<BandwidthCollector::InProgress> BandwidthCollector::InProgressSpeedtest() const {
  std::lock_guard lock(mu_);
  return in_progress_;
}

Status BandwidthCollector::Collect(const runtime::Context& ctx, runtime::Chan<events::Event> triggers,
                                   std::shared_ptr<Output>) {
  RenewTestContext(ctx);
  log::Debug("starting bandwidth collector");
  async::TaskGroup runners("bandwidth", ctx);
  for (;;) {
    bool done = false;
    std::optional<events::Event> trigger;
    runtime::Select()
        .Receive(triggers, [&](std::optional<events::Event> e) { trigger = std::move(e); })
        .Done(ctx, [&] { done = true; })
        .Wait();
    if (done) break;
    if (trigger) HandleTrigger(*trigger, runners);
  }
  {
    // The running test is cancelled before the join, because StopAndWait waits for a runner that
    // may be in the middle of it.
    std::lock_guard lock(mu_);
    if (cancel_test_) cancel_test_();
  }
  runners.StopAndWait();
  return Ok();
}

void BandwidthCollector::HandleTrigger(const events::Event& trigger, async::TaskGroup& runners) {
  log::Debug("received bandwidth event", {{"event", trigger.Key}});
  if (trigger.Key == "stop") {
    // Renewing, rather than just cancelling, leaves a usable context for the tests that follow
    // "resume".
    RenewTestContext(runners.Context());
    stopped_.store(true);
    return;
  }
  if (trigger.Key == "resume") {
    stopped_.store(false);
    return;
  }
  if (trigger.Key == "network") RenewTestContext(runners.Context());
  // Handled before the stopped check, so options that change between "stop" and "resume" are still
  // stored and published.
  if (trigger.Key == "options.changed") {
    auto origin = trigger.GetOriginatingEvent();
    if (origin) {
      if (const auto* options = OptionsAs<config::BandwidthCollectorConfig>(origin->Data)) {
        auto copy = std::make_shared<const config::BandwidthCollectorConfig>(*options);
        {
          std::lock_guard lock(mu_);
          options_ = copy;
        }
        web_.SetOptions(*copy);  // also forgets the content server
        PublishConfig(*copy);
      } else {
        log::Error("could not refresh bandwidth config: invalid options.changed event data",
                   {{"data", origin->Data}});
      }
    }
  }
  if (stopped_.load()) return;

  events::Event event = trigger;
  // From here on the key, data and identifier are those of the originating event; its identifier
  // becomes the test's UUID.
  if (trigger.Type == "trigger") {
    auto origin = trigger.GetOriginatingEvent();
    if (!origin) {
      log::Error("received trigger type bandwidth event with no originating event", {{"event", trigger.Key}});
      return;
    }
    event = std::move(*origin);
  }
  log::Debug("received bandwidth event", {{"event", event.Key},
                                          {"id", event.ID.String()},
                                          {"type", std::string(event.Type)},
                                          {"originating", event.GetOriginatingEvent().has_value()}});
  // Acknowledged before the push, so the test named as in progress is one that was already
  // running, not this event's own.
  if (!event.Data.IsNull() && IsSpeedtestEvent(event.Key)) HandleSpeedtestCallback(event);

  // Pushed before the runner starts, so that the runner has something to find. The slot is shared
  // by all keys: if a content test runs and a top test waits, an arriving "ttfb" replaces the top
  // test, which is then reported as cancelled.
  pending_.Push(std::move(event));
  runners.Run("bandwidth-runner", [this]() -> Status {
    RunPending();
    return Ok();
  });
}

void BandwidthCollector::HandleSpeedtestCallback(const events::Event& event) {
  const auto* data = event.Data.As<BandwidthEventData>();
  if (data == nullptr) {
    log::Debug("received speed test event with no data, ignoring", {{"event", event.Key}});
    return;
  }
  if (data->CommandID.empty()) {
    log::Debug("speed test event has no commandID, ignoring", {{"event", event.Key}});
    return;
  }
  commands::SpeedtestCallback body;
  // The same identifier is given to the speed test and used as SessionID in Report, which ties the
  // acknowledgement to a later error report.
  body.TestUUID = event.ID.String();
  if (auto running = InProgressSpeedtest()) {
    body.InProgressTestUUID = running->uuid;
    body.InProgressTestType = running->test_type;
  }
  auto json = json::Marshal(body);
  if (!json) {
    log::Error("error marshaling bandwidth callback payload", {{"error", json.error()}});
    return;
  }
  (void)deps_.cloud->SendCommandAck(data->CommandID, *json);
}

// The pending slot's runner. The debouncer releases the run and looks for a
// waiting event in one step, so an event pushed while this runner finishes
// is never left behind: either this runner sees it, or the runner started
// for it finds the run free.
void BandwidthCollector::RunPending() {
  // The in-progress record is set before the test starts and cleared after its error is reported,
  // so InProgressSpeedtest covers the whole handling. A "ttfb" probe leaves it empty.
  pending_.RunPending([this](const events::Event& event) {
    const bool speedtest = IsSpeedtestEvent(event.Key);
    if (speedtest) {
      std::lock_guard lock(mu_);
      in_progress_ = InProgress{event.ID.String(), TestTypeForKey(event.Key)};
    }
    // The context is read when the event's turn comes, not when it was queued. An event that
    // waited behind a test cancelled by "network" therefore runs under the renewed context.
    auto st = HandleEvent(TestContext(), event);
    if (!st && !Is(st.error(), kErrContentBandwidthDisabled)) {
      log::Error("error handling bandwidth event", {{"event", event.Key}, {"error", st.error()}});
      if (speedtest) Report(event, st.error().Message());
    }
    std::lock_guard lock(mu_);
    in_progress_.reset();
  });
}

// Picks the work by key; a key that is neither "ttfb" nor a speed test ends in Ok without doing
// anything.
Status BandwidthCollector::HandleEvent(const runtime::Context& test_ctx, const events::Event& event) {
  const std::string uuid = event.ID.String();
  log::Debug("handling bandwidth event", {{"event", event.Key}, {"uuid", uuid}});
  if (event.Key == "ttfb") return web_.MeasureTimeToFirstByte(test_ctx);
  if (!IsSpeedtestEvent(event.Key)) return Ok();
  auto options = Options();
  if (!options) return Unexpected(kErrNotConfigured);
  std::optional<config::BandwidthCollectorConfig> override_options;
  if (event.Key == "bandwidth.top.refresh") {
    // Without BandwidthEventData the override stays empty and the stored options apply alone.
    if (const auto* data = event.Data.As<BandwidthEventData>()) override_options = data->Config;
  }
  if (deps_.speed_test) return deps_.speed_test(test_ctx, uuid, TestTypeForKey(event.Key), *options, override_options);
  return speed_test_.Run(test_ctx, uuid, TestTypeForKey(event.Key), *options, override_options);
}

// Builds a report that carries an error and no measurements, for a speed test that failed or was
// tossed from the slot. The test type is derived from the key, so the event must be a speed test.
void BandwidthCollector::Report(const events::Event& event, const std::string& error_text) {
  qel::bandwidth::Report report;
  report.SessionID = event.ID.String();
  report.DeviceID = deps_.cloud->GetClientQelID();
  report.Timestamp = qeltime::Time::FromSys(deps_.clock.Now());
  report.TestType = TestTypeForKey(event.Key);
  report.Engine = 0;
  report.Error = error_text;
  deps_.cloud->SubmitBandwidthReport(std::move(report));
}

}  // namespace qel::collectors::bandwidth
