/*
 * Runs one speed test from the server choice to the records it leaves behind. Control goes from
 * Run through RunTest, which turns the test type into a list of servers and two profiles, to
 * TryServerPool, which repeats choice and measurement until a server gets through both legs or the
 * attempts are used up. A failed leg costs only its server, while a failed choice ends the test.
 * rotation_ carries the round robin position from one choice to the next, and tests and
 * ChooseContentServer share it. The idle state has to be written last, after the legs have written
 * theirs.
 */
#include "collectors/bandwidth/speed_test.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>

#include "foundation/async/task_group.h"
#include "foundation/json/encode.h"
#include "foundation/log/log.h"
#include "foundation/text/format.h"
#include "probes/anyping/pingers/pinger_factory.h"
#include "probes/anyping/selection/selection.h"
#include "probes/bandwidth/tester.h"

namespace qel::collectors::bandwidth {

namespace bw = qel::bandwidth;
using namespace std::chrono_literals;

namespace {

// The probe race's limits: after the first answer the others get until the
// cutoff; each step (lookup, one ping) gets the timeout; five pings each.
constexpr std::chrono::nanoseconds kRaceCutoff = 10s;
constexpr std::chrono::nanoseconds kRaceTimeout = 5s;
constexpr int kRacePings = 5;
// The byte count a top test's probe URLs ask for (no top profile has a
// byte limit).
constexpr int64_t kTopProbeBytes = 25'000'000;

}  // namespace

SpeedTest::SpeedTest(SpeedTestDeps deps) : deps_(std::move(deps)) {}

// Wraps RunTest so that its many early returns need no cleanup of their own. The test's status is
// kept aside first, so a failed idle write is logged but doesn't replace it.
Status SpeedTest::Run(const runtime::Context& ctx, const std::string& test_uuid, const std::string& test_type,
                      const config::BandwidthCollectorConfig& options,
                      const std::optional<config::BandwidthCollectorConfig>& override_options) {
  auto st = RunTest(ctx, test_uuid, test_type, options, override_options);
  SetIdleNetwork();
  return st;
}

Status SpeedTest::RunTest(const runtime::Context& ctx, const std::string& test_uuid,
                          const std::string& test_type, const config::BandwidthCollectorConfig& options,
                          const std::optional<config::BandwidthCollectorConfig>& override_options) {
  const bool top = test_type == bw::kTestTypeTop;
  const std::vector<std::string>* engines = nullptr;
  Pool pool;
  pool.method = options.SelectionMethod;
  pool.top = top;
  int64_t max_bytes = 0;
  // An override replaces the two top profiles and nothing else: servers, engines, selection method
  // and the fallback switch still come from the stored options. A content test ignores the
  // override.
  if (top) {
    engines = &options.TopEngines;
    pool.down = options.TopSpeedDown;
    pool.up = options.TopSpeedUp;
    max_bytes = kTopProbeBytes;
    if (override_options) {
      auto text = json::Marshal(*override_options);
      log::Info("using override bandwidth config from event", {{"config", text ? *text : std::string()}});
      pool.down = override_options->TopSpeedDown;
      pool.up = override_options->TopSpeedUp;
    }
  } else if (test_type == bw::kTestTypeContent) {
    // The test is refused only when both directions are off. With one of them off it goes on, and
    // MeasureBandwidth skips that leg without an error.
    if (options.FileSpeedDown.IsDisabled && options.FileSpeedUp.IsDisabled) {
      log::Info("content bandwidth measurement is disabled, skipping");
      return Unexpected(kErrContentBandwidthDisabled);
    }
    engines = &options.FileEngines;
    pool.down = options.FileSpeedDown;
    pool.up = options.FileSpeedUp;
    // The race asks for as many bytes as the download profile transfers, even when the download
    // leg itself is disabled.
    max_bytes = options.FileSpeedDown.TransferBytes;
  } else {
    return Unexpected(kErrInvalidTestType);
  }

  auto candidates = FilterServersByEngine(options.Servers, *engines);
  if (candidates.empty()) return Unexpected(kErrNoCandidateServers);
  // Without fallback the choice is made here and the list cut down to it. TryServerPool then finds
  // a single candidate, which SelectSpeedServer returns at once, so there is no second race and
  // the rotation advances one step, not two. A choice that fails here returns its plain error,
  // without the fatal mark.
  if (options.DisableFallback) {
    auto chosen = SelectSpeedServer(ctx, candidates, max_bytes, options.SelectionMethod,
                                    deps_.hal.PinnedInterface());
    if (!chosen) return Unexpected(chosen.error());
    candidates = {*chosen};
  }

  PoolOutcome outcome = TryServerPool(ctx, test_uuid, std::move(candidates), max_bytes, pool);
  // Fatal means that a choice inside the pool failed. Returning here, before the callback, the
  // report and the measures, also drops what an earlier server's attempt had measured. Any other
  // error goes on, and travels in the report.
  if (outcome.error && IsFatalSpeedTestError(*outcome.error)) return Unexpected(*outcome.error);
  if (!top && deps_.on_content_server) deps_.on_content_server(outcome.server);

  deps_.cloud->SubmitBandwidthReport(BuildReport(test_uuid, deps_.cloud->GetClientQelID(),
                                                 qeltime::Time::FromSys(deps_.clock.Now()), test_type,
                                                 outcome.server, BandwidthTierAndGroup(), outcome.down,
                                                 outcome.up, outcome.error));
  // The measures get the profiles the test really used, so an override counts here as well. Their
  // second flag is the opposite of `top`, because attempted bytes are filled in for content tests.
  auto measures =
      BuildBandwidthMeasures(test_uuid, outcome.server, !top, pool.down, pool.up, outcome.down, outcome.up);
  return top ? deps_.store->RecordPeakBandwidth(measures) : deps_.store->RecordContentBandwidth(measures);
}

// Each attempt overwrites the server, both summaries and the error together, so the outcome
// describes one server and never mixes the download of one with the upload of another. After
// success the error is empty; after the last failure it is that server's error.
SpeedTest::PoolOutcome SpeedTest::TryServerPool(const runtime::Context& ctx, const std::string& test_uuid,
                                                std::vector<config::SpeedServer> candidates,
                                                int64_t max_bytes, const Pool& pool) {
  PoolOutcome out;
  // Attempts are counted apart from the list, because with "round_robin" the list doesn't shrink
  // and its size couldn't end the loop. Three servers give at most three attempts, with the
  // warning after the first and second but not the third.
  size_t remaining = candidates.size();
  while (remaining > 0) {
    auto chosen = SelectSpeedServer(ctx, candidates, max_bytes, pool.method, deps_.hal.PinnedInterface());
    if (!chosen) {
      // The mark makes RunTest give up without a report, and the loop ends because another choice
      // would start from the same list.
      out.error = FatalSpeedTestError(chosen.error());
      break;
    }
    out.server = *chosen;
    LegOutcome legs = TestDownloadAndUpload(ctx, test_uuid, pool.top, out.server, pool.down, pool.up);
    out.down = std::move(legs.down);
    out.up = std::move(legs.up);
    out.error = std::move(legs.error);
    if (!out.error || IsFatalSpeedTestError(*out.error)) break;
    if (remaining > 1) {
      log::Warn("bandwidth test failed against server, trying another",
                {{"server", out.server.URL}, {"error", *out.error}});
    }
    // With "round_robin" the list stays whole and the rotation moves on.
    if (pool.method != "round_robin") {
      // Taking out the failed server keeps "first", "random" and the race from choosing that entry
      // again: with "first", servers A, B, C are tried in that order. One entry goes per attempt,
      // so a server listed twice can still be tried a second time.
      auto it = std::find(candidates.begin(), candidates.end(), out.server);
      if (it != candidates.end()) candidates.erase(it);
    }
    --remaining;
  }
  return out;
}

// The legs run one after the other. A failed download ends the attempt before the upload starts; a
// failed upload keeps the download summary beside the error, so a test that ends on this server
// still reports its download.
SpeedTest::LegOutcome SpeedTest::TestDownloadAndUpload(const runtime::Context& ctx, const std::string& test_uuid,
                                                       bool top, const config::SpeedServer& server,
                                                       const config::BandwidthConfig& down,
                                                       const config::BandwidthConfig& up) {
  LegOutcome out;
  auto down_summary =
      RunBandwidthLeg(ctx, test_uuid, "GET", "download_bandwidth_kbps_status", server, down, top);
  if (!down_summary) {
    out.error = down_summary.error();
    return out;
  }
  out.down = std::move(*down_summary);
  auto up_summary = RunBandwidthLeg(ctx, test_uuid, "POST", "upload_bandwidth_kbps_status", server, up, top);
  if (!up_summary) {
    out.error = up_summary.error();
    return out;
  }
  out.up = std::move(*up_summary);
  return out;
}

// Adds the leg's status key to MeasureBandwidth's result. The check asks whether there was an
// error, not whether there is a summary, so a skipped leg is written as "completed" too.
Expected<std::optional<bw::Summary>> SpeedTest::RunBandwidthLeg(const runtime::Context& ctx,
                                                                const std::string& test_uuid,
                                                                std::string_view method,
                                                                std::string_view status_key,
                                                                const config::SpeedServer& server,
                                                                const config::BandwidthConfig& profile,
                                                                bool top) {
  auto result = MeasureBandwidth(ctx, test_uuid, method, profile, top, server);
  // A failed status write changes nothing about the leg.
  (void)deps_.store->SetDiscreteString(status_key, result ? "completed" : "failed");
  return result;
}

// Has three results: a summary, an empty optional for a leg that was skipped, and an error. The
// difference matters to TryServerPool, which moves on to another server for an error but takes a
// skipped leg as done. With the interface down, both legs are skipped and the test ends without
// trying the other servers.
Expected<std::optional<bw::Summary>> SpeedTest::MeasureBandwidth(const runtime::Context& ctx,
                                                                 const std::string& test_uuid,
                                                                 std::string_view method,
                                                                 const config::BandwidthConfig& profile,
                                                                 bool top, const config::SpeedServer& server) {
  if (profile.IsDisabled) {
    log::Info("Bandwidth measurement is disabled");
    return std::optional<bw::Summary>();
  }
  if (!deps_.store->IsNetworkInterfaceConnected()) {
    log::Info("skipping bandwidth - network interface is not connected");
    return std::optional<bw::Summary>();
  }
  // Any method other than "POST" counts as a download.
  const std::string direction(method == "POST" ? bw::kUpload : bw::kDownload);
  const bw::SpeedEngine engine = bw::NewSpeedEngine(server.Engine);
  if (engine == bw::kEngineUnknown) return Unexpected(text::Errorf("invalid bandwidth engine: %s", server.Engine));
  const std::string test_type(top ? bw::kTestTypeTop : bw::kTestTypeContent);
  log::Debug("measuring bandwidth",
             {{"status", direction}, {"type", test_type}, {"engine", server.Engine}, {"url", server.URL}});

  // The state is written before the tester exists, so the store shows the network as busy by the
  // time traffic starts. Returns from here up to the "started" measure leave no progress measure
  // behind.
  if (auto st = deps_.store->SetDiscreteMap(
          "network_utilization_state", Value::Object{{"status", Value(direction)}, {"type", Value(test_type)}});
      !st) {
    return Unexpected(st.error());
  }

  // The profile says how much to transfer and the server how it is reached. Interface and extra
  // root certificates come from the same dependencies the race uses, so a server is measured under
  // the conditions it was chosen under.
  bw::Config config;
  config.ServerURL = server.URL;
  config.TestIterations = profile.RunCount;
  config.Connections = profile.ThreadCount;
  config.MaxBytesPerTest = profile.TransferBytes;
  config.MaxTestDuration = profile.MaxDuration.value();
  config.SlowStartPercent = 0;
  config.SkipVerification = server.SkipVerify;
  config.AdditionalRootCAs = deps_.ca_pool;
  config.PrimeCache = server.PrimeCache;
  config.InterfaceName = deps_.hal.PinnedInterface();
  auto tester = bw::NewBandwidthTester(engine, std::move(config));
  if (!tester) return Unexpected(tester.error());

  const ProgressSubject subject{test_uuid, test_type, server.URL, engine};
  // The callback runs on the tester's tasks, so it captures the store pointer and its own copy of
  // the subject instead of `this` or references to locals.
  qelstore::MeasureIntake* store = deps_.store;
  // `t` is a reference, and `tester` has to stay alive until the measurement below has returned.
  bw::BandwidthTester& t = (*tester)->WithTCPSlowStartThreshold(0.1).WithProgressCallback(
      [store, subject](const bw::Result& result) {
        auto m = RunningMeasure(subject, result);
        if (log::Enabled(log::Level::kDebug)) {
          auto text = json::Marshal(m);
          log::Debug("bandwidth test progress", {{"progress", text ? *text : std::string()}});
        }
        store->RecordBandwidthProgress(m);
      });

  store->RecordBandwidthProgress(PhaseMeasure(subject, datasets::SpeedProgressPhaseStarted, direction));
  // Expected must hold something before the branches; both of them overwrite this error.
  Expected<bw::Summary> summary = Unexpected(Error(""));
  if (!top) {
    summary = direction == bw::kUpload ? t.MeasureBasicUpload(ctx) : t.MeasureBasicDownload(ctx);
  } else {
    summary = direction == bw::kUpload ? t.MeasurePeakUpload(ctx) : t.MeasurePeakDownload(ctx);
  }
  // Every leg that handed on "started" gets its closing measure here, before the checks below can
  // return.
  store->RecordBandwidthProgress(summary ? CompleteMeasure(subject, direction, *summary)
                                         : PhaseMeasure(subject, datasets::SpeedProgressPhaseFailed, direction));
  if (!summary) {
    log::Error("error running measure: ", {{"error", summary.error()}});
    return Unexpected(summary.error());
  }
  // A run without bytes has no rate worth keeping. As an error it sends TryServerPool on to the
  // next server.
  if (summary->TotalBytes == 0) {
    log::Error("no bytes transferred");
    return Unexpected(kErrNoBytesTransferred);
  }
  return std::optional<bw::Summary>(std::move(*summary));
}

// The single candidate is returned before the method is looked at, so it costs no race and leaves
// the rotation where it was.
Expected<config::SpeedServer> SpeedTest::SelectSpeedServer(const runtime::Context& ctx,
                                                           const std::vector<config::SpeedServer>& candidates,
                                                           int64_t max_bytes, std::string_view method,
                                                           const std::string& interface_name) {
  if (candidates.empty()) return Unexpected(kErrNoCandidateServers);
  if (candidates.size() == 1) return candidates.front();
  if (method == "first") return candidates.front();
  if (method == "random") {
    return candidates[static_cast<size_t>(random::Below(static_cast<int64_t>(candidates.size()), deps_.random))];
  }
  if (method == "round_robin") {
    // ResetRotation may store -1 from another thread between the load and the exchange. The
    // exchange then fails and reloads `current`, and the step is computed again, so a reset isn't
    // overwritten by a stale index. With three servers the choices after a reset are 0, 1, 2, 0.
    // The index is taken modulo the present list, so it stays in range when the list has become
    // shorter.
    int32_t current = rotation_.load();
    int32_t next = 0;
    do {
      next = NextRotationIndex(current, candidates.size());
    } while (!rotation_.compare_exchange_weak(current, next));
    return candidates[static_cast<size_t>(next)];
  }
  return FindBestServer(ctx, candidates, max_bytes, interface_name);
}

// Builds one pinger per server, races them, and maps the winner's address back to its server. One
// malformed URL fails the whole choice, whereas an unknown engine only drops its own server.
Expected<config::SpeedServer> SpeedTest::FindBestServer(const runtime::Context& ctx,
                                                        const std::vector<config::SpeedServer>& candidates,
                                                        int64_t max_bytes, const std::string& interface_name) {
  std::vector<std::shared_ptr<anyping::Pinger>> pingers;
  std::map<std::string, config::SpeedServer> by_address;
  for (const auto& server : candidates) {
    auto probe = ProbeURLFor(server, max_bytes);
    if (!probe) return Unexpected(probe.error());
    if (!*probe) {
      log::Warn("unknown engine skipping selection", {{"engine", server.Engine}});
      continue;
    }
    std::vector<anyping::Option> options = {anyping::WithInterfaceName(interface_name)};
    // The servers the testers trust are trusted in the race too, or a
    // server under the process CA pool could never win it.
    if (deps_.ca_pool) options.push_back(anyping::WithAdditionalRootCAs(deps_.ca_pool));
    auto pinger = anyping::NewPingerFromURL(**probe, std::move(options));
    if (!pinger) return Unexpected(pinger.error());
    // The race hands back a pinger, not a server, so the address is the way back. ProbeURLFor
    // drops the port for "iperf", so two such servers on one host get the same probe URL.
    by_address[(*pinger)->Address()] = server;
    pingers.push_back(std::move(*pinger));
  }
  if (pingers.empty()) return Unexpected(kErrNoProbeableServer);

  // The race's tasks end with this choice: cancelled and joined here.
  async::TaskGroup race("speed-race", ctx);
  auto outcome = anyping::PingerSelection(race, race.Context(), kRaceCutoff, kRaceTimeout, kRacePings, pingers,
                                          deps_.clock);
  // Joining comes before the error check, so the failing path leaves no task running either, and
  // none can still be using the pingers when they are destroyed.
  race.StopAndWait();
  if (!outcome) return Unexpected(outcome.error());
  if (outcome->candidates) {
    for (const auto& r : outcome->candidates->Results()) {
      log::Debug("speed server selection result",
                 {{"url", r->URL()}, {"avg rtt", r->AvgRTT}, {"min rtt", r->MinRtt}, {"max rtt", r->MaxRTT}});
    }
  }
  // The race can end without an error and still have no winner, for instance when nothing
  // answered.
  if (!outcome->best || !outcome->best->pinger) return Unexpected(kErrNoProbeableServer);
  auto it = by_address.find(outcome->best->pinger->Address());
  if (it == by_address.end()) return Unexpected(kErrNoProbeableServer);
  return it->second;
}

Expected<config::SpeedServer> SpeedTest::ChooseContentServer(const runtime::Context& ctx,
                                                             const config::BandwidthCollectorConfig& options) {
  return SelectSpeedServer(ctx, FilterServersByEngine(options.Servers, options.FileEngines),
                           options.FileSpeedDown.TransferBytes, options.SelectionMethod,
                           deps_.hal.PinnedInterface());
}

// A failed read, an empty answer and a missing value all lead to the default tier and group, so
// trouble with this key doesn't cost the test its report. The span only points at `key`, which
// must therefore outlive the call.
TierAndGroup SpeedTest::BandwidthTierAndGroup() const {
  const std::string key = "qel_info";
  auto values = deps_.store->Discrete(std::span<const std::string>(&key, 1));
  if (!values || values->empty() || values->front().Value == nullptr) return TierAndGroupOf(std::nullopt);
  return TierAndGroupOf(values->front().Value->Value());
}

// Writes a "status" without a "type", since no test is running any more. A failure is only logged,
// because Run has already settled its result.
void SpeedTest::SetIdleNetwork() {
  auto st = deps_.store->SetDiscreteMap("network_utilization_state", Value::Object{{"status", Value("idle")}});
  if (!st) log::Error("error setting network utilization state", {{"error", st.error()}});
}

}  // namespace qel::collectors::bandwidth
