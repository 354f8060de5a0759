// A sensor core on a scratch folder for tests: the real cloud client (over a
// cloud host that may be dead, or the fake cloud and the fake broker), a
// configuration of its own with an explicit environment and, optionally, a
// local override layer, scripted discovery (no avahi daemon) or the real one,
// the machine's real platform layer, and either fake collectors registered
// under chosen collector names, so a test sees which monitors ran, or the
// real default collectors.
// The loggers are left alone (the process's logging is not reconfigured).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/qelcloud/qel_cloud.h"
#include "fake_collector.h"
#include "foundation/events/event.h"
#include "foundation/runtime/clock.h"
#include "foundation/runtime/context.h"
#include "net/tls/certificate.h"
#include "platform/discovery/zeroconf_client.h"
#include "sensor/qel/qel.h"
#include "shared/config/config_override.h"
#include "support/scripted_discovery.h"
#include "support/test_ca.h"

namespace qel::sensor::testing {

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qelcore-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct CoreSetup {
  std::string cloud_host = "127.0.0.1:9";  // nothing listens there
  std::string mqtt_host;                   // empty: no MQTT link
  std::vector<int> mqtt_ports;
  // The configuration's environment (its QEL_ variables).
  config::EnvTable config_env;
  // The core's own variables (QEL_DEPLOYMENT_TOKEN, QEL_EPHEMERAL_MODE, ...).
  std::map<std::string, std::string> core_env;
  // What the scripted mDNS responder's Open returns.
  Status discovery_open;
  // Collector names that get a fake collector.
  std::vector<std::string> fake_collectors = {"response", "system_telemetry"};
  // The real collectors (AddDefaultCollectors) instead of the fakes.
  bool real_collectors = false;
  // The avahi-backed discovery instead of the scripted one.
  bool real_discovery = false;
  // The local override layer's file ("localconfig.json"), written before the
  // configuration reads its layers; none when empty.
  std::string local_overrides;
  runtime::Clock clock = runtime::RealClock();
  std::chrono::nanoseconds stop_deadline = std::chrono::seconds(5);
  // The CA of the fake cloud and broker; the harness's own when null.
  ::qel::testing::TestCa* ca = nullptr;
};

class CoreHarness {
 public:
  explicit CoreHarness(CoreSetup setup)
      : ca(setup.ca ? *setup.ca : own_ca_), setup_(std::move(setup)) {
    qelcloud::QelCloudOptions cloud_options;
    cloud_options.host = setup_.cloud_host;
    cloud_options.mqtt_host = setup_.mqtt_host;
    if (!setup_.mqtt_ports.empty()) cloud_options.mqtt_ports = setup_.mqtt_ports;
    cloud_options.roots = *tls::CaPool::FromPem(ca.RootPem());
    auto made = qelcloud::QelCloud::New(std::move(cloud_options));
    EXPECT_TRUE(made.has_value());
    cloud_ = std::move(*made);
    cloud = cloud_;

    std::filesystem::create_directories(dir.path() + "/config");
    if (!setup_.local_overrides.empty()) {
      std::ofstream(dir.path() + "/config/" + std::string(config::kLocalConfigFile))
          << setup_.local_overrides;
    }
    config::Config::Option options[] = {config::Config::WithEnvironment(setup_.config_env)};
    config = config::Config::New("cli", dir.path() + "/config", options);

    QelOptions qel_options;
    qel_options.clock = setup_.clock;
    qel_options.data_dir = dir.path() + "/data";
    qel_options.config_dir = dir.path() + "/config";
    std::filesystem::create_directories(*qel_options.data_dir);
    qel_options.getenv = [env = setup_.core_env](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    script->next_open = setup_.discovery_open;
    if (!setup_.real_discovery) {
      qel_options.new_discovery = [this](std::shared_ptr<permissions::Policy> policy)
          -> std::shared_ptr<discovery::ServiceDiscovery> {
        return discovery::testing::NewScriptedDiscovery(script, runtime::RealClock(), policy);
      };
    }
    if (!setup_.real_collectors) {
      qel_options.add_collectors = [this](container::Container& registry,
                                          const collectors::CollectorDeps&) {
        for (const auto& name : setup_.fake_collectors) RegisterFake(registry, name, probe);
      };
    }
    qel_options.configure_loggers = [this](std::shared_ptr<logging::FlushingLogBuffer> remote,
                                           std::vector<std::shared_ptr<log::Writer>>,
                                           const logging::Logging&) {
      remote_logging = remote != nullptr;
      remote_buffer = remote;
    };
    qel_options.stop_deadline = setup_.stop_deadline;
    auto q = NewQel(cloud, 7443, nullptr, std::move(qel_options));
    EXPECT_TRUE(q.has_value()) << (q ? "" : q.error().Message());
    if (q) qel = std::move(*q);
  }

  ~CoreHarness() {
    if (qel) (void)qel->Stop();
  }

  // Gives the cloud client a device certificate for `id`.
  void Certify(const std::string& id) {
    ::qel::testing::LeafSpec spec;
    spec.common_name = id;
    auto leaf = ca.IssueClient(spec, id);
    auto cert = tls::Certificate::FromPem(leaf.chain_pem, leaf.key_pem);
    ASSERT_TRUE(cert.has_value());
    ASSERT_TRUE(cloud_->Initialize(*cert).has_value());
  }

  Status Start() { return qel->Start(runtime::Background(), config); }

  // The discrete value of `key` as JSON, or "" when it has none.
  std::string DiscreteJson(const std::string& key) const {
    std::string keys[] = {key};
    auto values = qel->Store()->Discrete(keys);
    if (!values || values->empty() || !(*values)[0].Value) return "";
    auto text = (*values)[0].MarshalJSON();
    return text ? *text : "";
  }

  ScratchDir dir;

 private:
  ::qel::testing::TestCa own_ca_;

 public:
  ::qel::testing::TestCa& ca;
  std::shared_ptr<qelcloud::Client> cloud;
  std::shared_ptr<config::Config> config;
  std::shared_ptr<discovery::testing::Script> script = std::make_shared<discovery::testing::Script>();
  std::shared_ptr<Probe> probe = std::make_shared<Probe>();
  std::atomic<bool> remote_logging{false};
  // The remote log buffer the loggers were given (set during Start).
  std::shared_ptr<logging::FlushingLogBuffer> remote_buffer;
  std::unique_ptr<Qel> qel;

 private:
  CoreSetup setup_;
  std::shared_ptr<qelcloud::QelCloud> cloud_;
};

// Receives bus events from `ch` until one with `key` arrives (its event) or
// `limit` of real time passes (none).
inline std::optional<events::Event> NextEvent(const runtime::Chan<events::Event>& ch,
                                              const std::string& key,
                                              std::chrono::nanoseconds limit = std::chrono::seconds(10)) {
  auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), limit, runtime::RealClock());
  while (true) {
    auto got = ch.Receive(ctx);
    if (!got || !*got) {
      cancel();
      return std::nullopt;
    }
    if ((*got)->Key == key) {
      cancel();
      return **got;
    }
  }
}

}  // namespace qel::sensor::testing
