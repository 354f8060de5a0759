// ConfigData: the whole configuration as a tree of plain records, with the
// JSON keys by which overrides name its fields.
//
// Plain values; copy freely between threads. Top-level JSON keys are
// camelCase, the keys inside the records mostly snake_case.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/json/fields.h"
#include "foundation/logging/logging_config.h"
#include "shared/config/recipe.h"
#include "shared/config/types.h"

namespace qel::config {

// The cloud's host names (not the cloud client).
struct QelCloud {
  std::string Host;      // "host", QEL_CLOUD_HOST: the core REST API
  std::string MQTTHost;  // "mqttHost", QEL_MQTT_HOST: the MQTT broker

  static constexpr auto kJsonFields = std::tuple{
      json::Field("host", &QelCloud::Host),
      json::Field("mqttHost", &QelCloud::MQTTHost),
  };
  friend bool operator==(const QelCloud&, const QelCloud&) = default;
};

struct QelSensorAPI {
  int64_t Port = 7443;               // "port", QEL_SENSOR_API_PORT
  bool MeasureServerEnabled = true;  // "measure_server_enabled", QEL_MEASURE_SERVER_ENABLED

  static constexpr auto kJsonFields = std::tuple{
      json::Field("port", &QelSensorAPI::Port),
      json::Field("measure_server_enabled", &QelSensorAPI::MeasureServerEnabled),
  };
  friend bool operator==(const QelSensorAPI&, const QelSensorAPI&) = default;
};

struct QelMeasureServer {
  bool RequireCert = false;  // "requireCert", QEL_MEASURE_SERVER_REQUIRE_CERT
  int64_t Port = 7443;       // "port", QEL_MEASURE_SERVER_PORT

  static constexpr auto kJsonFields = std::tuple{
      json::Field("requireCert", &QelMeasureServer::RequireCert),
      json::Field("port", &QelMeasureServer::Port),
  };
  friend bool operator==(const QelMeasureServer&, const QelMeasureServer&) = default;
};

// The service discovery settings (the discovery service is elsewhere).
struct ServiceDiscovery {
  bool Publish = true;                // "publish", QEL_ZEROCONF_PUBLISH
  bool Browse = true;                 // "browse", QEL_ZEROCONF_BROWSE
  int64_t PublishPort = 7443;         // "publishPort"
  bool MeasureServerEnabled = false;  // "measure_server_enabled"

  static constexpr auto kJsonFields = std::tuple{
      json::Field("publish", &ServiceDiscovery::Publish),
      json::Field("browse", &ServiceDiscovery::Browse),
      json::Field("publishPort", &ServiceDiscovery::PublishPort),
      json::Field("measure_server_enabled", &ServiceDiscovery::MeasureServerEnabled),
  };

  // Compares Publish, Browse and MeasureServerEnabled (not PublishPort).
  bool Equals(const ServiceDiscovery& other) const;
  friend bool operator==(const ServiceDiscovery&, const ServiceDiscovery&) = default;
};
// Two absent records are equal; absent and present are not.
bool Equals(const std::optional<ServiceDiscovery>& a, const std::optional<ServiceDiscovery>& b);

// One push target; the store configures its pushers from it.
struct DataPush {
  bool Enabled = false;                      // "enabled"
  bool Identifiable = false;                 // "identifiable"
  std::vector<std::string> Datasets;         // "datasets" (null when empty)
  std::string URL;                           // "url"
  std::string Format;                        // "format"
  int64_t BufferKb = 0;                      // "buffer_kb"
  int64_t IntervalMs = 0;                    // "interval_ms"
  std::map<std::string, int64_t> HistoryMs;  // "history_ms": dataset key to milliseconds

  static constexpr auto kJsonFields = std::tuple{
      json::Field("enabled", &DataPush::Enabled),
      json::Field("identifiable", &DataPush::Identifiable),
      json::Field("datasets", &DataPush::Datasets, json::kNullIfEmpty),
      json::Field("url", &DataPush::URL),
      json::Field("format", &DataPush::Format),
      json::Field("buffer_kb", &DataPush::BufferKb),
      json::Field("interval_ms", &DataPush::IntervalMs),
      json::Field("history_ms", &DataPush::HistoryMs, json::kNullIfEmpty),
  };
  friend bool operator==(const DataPush&, const DataPush&) = default;
};

// The optional plain-HTTP local API.
struct DataAPI {
  bool Enabled = false;               // "enabled"
  bool Identifiable = false;          // "identifiable"
  std::vector<std::string> Datasets;  // "datasets" (null when empty)
  std::string APIKey;                 // "api_key"
  int64_t Port = 0;                   // "port", QEL_LOCAL_API_PORT
  int64_t Buffer = 0;                 // "buffer"

  static constexpr auto kJsonFields = std::tuple{
      json::Field("enabled", &DataAPI::Enabled),
      json::Field("identifiable", &DataAPI::Identifiable),
      json::Field("datasets", &DataAPI::Datasets, json::kNullIfEmpty),
      json::Field("api_key", &DataAPI::APIKey),
      json::Field("port", &DataAPI::Port),
      json::Field("buffer", &DataAPI::Buffer),
  };
  friend bool operator==(const DataAPI&, const DataAPI&) = default;
};

// What is stored, pushed and served.
struct Datasets {
  bool Enabled = false;                  // "enabled"
  std::vector<std::string> DatasetKeys;  // "datasets" (null when empty)
  DataPush CloudPush;                    // "cloud_push"
  DataPush Push;                         // "push"
  DataAPI API;                           // "api"

  static constexpr auto kJsonFields = std::tuple{
      json::Field("enabled", &Datasets::Enabled),
      json::Field("datasets", &Datasets::DatasetKeys, json::kNullIfEmpty),
      json::Field("cloud_push", &Datasets::CloudPush),
      json::Field("push", &Datasets::Push),
      json::Field("api", &Datasets::API),
  };

  // A copy with its own lists and maps (every C++ copy is one).
  Datasets Copy() const { return *this; }
  friend bool operator==(const Datasets&, const Datasets&) = default;
};

struct Privacy {
  IdentifiableLevelType IdentifiableLevel;  // "identifiable_level"

  static constexpr auto kJsonFields = std::tuple{
      json::Field("identifiable_level", &Privacy::IdentifiableLevel),
  };
  friend bool operator==(const Privacy&, const Privacy&) = default;
};

// A self-hosted measurement endpoint.
struct QelEndpoint {
  std::string Host;         // "host"
  int64_t Port = 0;         // "port"
  std::string Name;         // "name", left out when empty
  bool SkipVerify = false;  // "skipVerify", left out when false

  static constexpr auto kJsonFields = std::tuple{
      json::Field("host", &QelEndpoint::Host),
      json::Field("port", &QelEndpoint::Port),
      json::Field("name", &QelEndpoint::Name, json::kOmitEmpty),
      json::Field("skipVerify", &QelEndpoint::SkipVerify, json::kOmitEmpty),
  };

  // Compares all four fields.
  bool Equals(const QelEndpoint& other) const { return *this == other; }
  friend bool operator==(const QelEndpoint&, const QelEndpoint&) = default;
};
// Two absent endpoints are equal; absent and present are not.
bool Equals(const std::optional<QelEndpoint>& a, const std::optional<QelEndpoint>& b);

// The whole configuration.
struct ConfigData {
  config::QelCloud QelCloud;                                 // "qelCloud"
  config::QelSensorAPI QelSensorAPI;                         // "qelSensorAPI"
  config::QelMeasureServer QelMeasureServer;                 // "qelMeasureServer"
  std::optional<config::ServiceDiscovery> ServiceDiscovery;  // "serviceDiscovery"
  logging::Logging Logging;                                  // "logging"
  std::map<std::string, Recipe> Recipes;                     // "recipes": by recipe key
  std::optional<config::Datasets> Datasets;                  // "datasets"
  config::Privacy Privacy;                                   // "privacy"
  std::optional<config::QelEndpoint> QelEndpoint;            // "qelEndpoint"

  static constexpr auto kJsonFields = std::tuple{
      json::Field("qelCloud", &ConfigData::QelCloud),
      json::Field("qelSensorAPI", &ConfigData::QelSensorAPI),
      json::Field("qelMeasureServer", &ConfigData::QelMeasureServer),
      json::Field("serviceDiscovery", &ConfigData::ServiceDiscovery),
      json::Field("logging", &ConfigData::Logging),
      json::Field("recipes", &ConfigData::Recipes, json::kNullIfEmpty),
      json::Field("datasets", &ConfigData::Datasets),
      json::Field("privacy", &ConfigData::Privacy),
      json::Field("qelEndpoint", &ConfigData::QelEndpoint),
  };
  friend bool operator==(const ConfigData&, const ConfigData&) = default;
};

// The plain defaults, built fresh: both cloud hosts of settings.h, sensor API
// {7443, true}, measurement server {false, 7443}, service discovery {publish,
// browse, 7443, false}, the log sinks of logging::DefaultLogging, the built-in
// recipes (none, with an error record "Error getting embedded recipes", when
// they fail to load), datasets {enabled, ["scores_1m"], cloud push enabled for
// ["scores_1m"], push and API disabled}, an empty privacy level, no endpoint.
ConfigData DefaultConfig();

// The defaults of a client type (compared exactly):
//   "cli"      publish on, browse off, console sink on
//   "sdk"      publish off, browse off, sensor API and remote sinks off
//   "desktop"  publish on, file sink on
//   other      the plain defaults
ConfigData NewConfigForClient(std::string_view client_type);

// Empties both cloud hosts, the bandwidth recipe's servers and web URLs and
// the response recipe's internet pinger URLs (where those options exist).
void ApplyAirGappedDefaults(ConfigData& data);

}  // namespace qel::config
