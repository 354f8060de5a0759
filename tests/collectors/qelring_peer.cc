// A sensor's qelring collector as a separate process, for the namespace
// tests: it runs inside one namespace and reaches that namespace's avahi
// daemon over the system bus named by DBUS_SYSTEM_BUS_ADDRESS (libdbus reads
// the bus address once per process, so each namespace gets its own
// process). Discovery is configured as the sensor core does it (publishing
// the sensor API's port, browsing for other sensors) and started; the
// collector runs over it and a recording store.
//
//   qelring_peer [--measure-ms N] [--discovery-ms N] [--empty-discovery-ms N]
//                [--ping-interval-ms N]
//
// Commands, one per line on stdin:
//   measure <duration text>   a "measure" trigger as the bus delivers it
//   stop                      a "stop" trigger
//   config                    prints discovery's configuration
//   quit
// Output lines on stdout, in the order things happen:
//   ready | ready err "<error>"
//   record "<label>" <rtt µs> <received> <lost> <lag µs> <lag count>
//   log <LEVEL> "<message>" <count or -> "<hostname>" "<error>" "<address>"
//       (the collector's records, and every warning and error)
//   config <browse types> <publish port> <started 0|1>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "collectors/options.h"
#include "collectors/qelring/qelring.h"
#include "collectors/trigger_event.h"
#include "foundation/log/log.h"
#include "foundation/text/quote.h"
#include "platform/discovery/service_discovery.h"
#include "support/recording_store.h"

namespace qel::collectors {
namespace {

using namespace std::chrono_literals;

std::mutex out_mu;

void Say(const std::string& line) {
  std::lock_guard lock(out_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Prints the collector's own log records ("qelring" in the message), and
// every warning and error.
class PrintLogs final : public log::Handler {
 public:
  bool Enabled(log::Level) const override { return true; }
  void Handle(const log::Record& r) override {
    if (r.message.find("qelring") == std::string::npos && r.level < log::Level::kWarn) return;
    std::string count = "-", hostname, error, address;
    for (const auto& a : r.attrs) {
      if (a.key == "count") count = log::AttrValueText(a.value);
      if (a.key == "hostname") hostname = log::AttrValueText(a.value);
      if (a.key == "error") error = log::AttrValueText(a.value);
      if (a.key == "address") address = log::AttrValueText(a.value);
    }
    Say("log " + std::string(log::LevelName(r.level)) + " " + text::Quote(r.message) + " " + count +
        " " + text::Quote(hostname) + " " + text::Quote(error) + " " + text::Quote(address));
  }
};

events::Event MeasureTrigger(const std::string& duration) {
  events::Event bus;
  bus.Key = "qelring.measure";
  bus.Data = Value(Value::Object{{"duration", Value(duration)}});
  return BusTriggerEvent("measure", bus);
}

int Main(int argc, char** argv) {
  config::QelringCollectorConfig options = DefaultQelringConfig();
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    auto ms = std::chrono::milliseconds(std::stoll(argv[i + 1]));
    if (a == "--measure-ms") options.MeasureDuration = ms;
    else if (a == "--discovery-ms") options.DiscoveryInterval = ms;
    else if (a == "--empty-discovery-ms") options.EmptyDiscoveryInterval = ms;
    else if (a == "--ping-interval-ms") options.Lag.PingInterval = ms;
  }
  log::SetDefaultHandler(std::make_shared<PrintLogs>());

  auto sd = std::make_shared<discovery::ServiceDiscovery>(nullptr);
  // The sensor core's discovery: publishing, browsing for other sensors.
  (void)sd->UpdateConfig(7443, std::nullopt, false, discovery::kBrowseSensors, nullptr);
  if (auto st = sd->Start(); !st) {
    Say("ready err " + text::Quote(st.error().Message()));
    return 1;
  }
  auto store = std::make_shared<qelstore::testing::RecordingStore>();
  store->SetQelringObserver([](const std::string& label, const datasets::ResponsivenessMeasures& m) {
    Say("record " + text::Quote(label) + " " + std::to_string(m.RTT) + " " +
        std::to_string(m.RTTCount) + " " + std::to_string(m.PacketLossCount) + " " +
        std::to_string(m.Lag) + " " + std::to_string(m.LagCount));
  });
  Qelring qelring(sd, store);
  if (auto st = qelring.Configure(OptionsValue(options)); !st) {
    Say("ready err " + text::Quote(st.error().Message()));
    return 1;
  }

  runtime::Chan<events::Event> triggers(8);
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  std::optional<Status> result;
  std::thread collector([&, ctx = ctx] { result = qelring.Collect(ctx, triggers, nullptr); });
  Say("ready");

  std::string line;
  while (std::getline(std::cin, line) && line != "quit") {
    if (line.starts_with("measure ")) {
      (void)triggers.Send(runtime::Background(), MeasureTrigger(line.substr(8)));
    } else if (line == "stop") {
      events::Event stop;
      stop.Key = "stop";
      (void)triggers.Send(runtime::Background(), stop);
    } else if (line == "config") {
      auto c = sd->Config();
      Say("config " + std::to_string(c.BrowseTypes) + " " + std::to_string(c.PublishPort) + " " +
          (sd->Started() ? "1" : "0"));
    }
  }
  cancel();
  collector.join();
  sd->Stop();
  return result && result->has_value() ? 0 : 2;
}

}  // namespace
}  // namespace qel::collectors

int main(int argc, char** argv) { return qel::collectors::Main(argc, argv); }
