/*
 * Builds the starting configuration that override layers are applied to, and compares optional
 * records so that a caller can tell whether they changed. The plain defaults come first, a client
 * type then flips a few switches on that fresh value, and the air-gapped step edits an already
 * built value in place. No function here keeps state between calls.
 */
#include "shared/config/config_data.h"

#include "foundation/log/log.h"
#include "shared/config/embedded_recipes.h"
#include "shared/config/settings.h"

namespace qel::config {

// Records that differ only in PublishPort, say 7443 and 8443, are equal here but unequal under
// operator==, so the choice of comparison decides whether a port change counts.
bool ServiceDiscovery::Equals(const ServiceDiscovery& other) const {
  return Publish == other.Publish && Browse == other.Browse &&
         MeasureServerEnabled == other.MeasureServerEnabled;
}

bool Equals(const std::optional<ServiceDiscovery>& a, const std::optional<ServiceDiscovery>& b) {
  // Past this line both values are present, which the dereferences below rely on.
  if (!a || !b) return !a && !b;
  return a->Equals(*b);
}

bool Equals(const std::optional<QelEndpoint>& a, const std::optional<QelEndpoint>& b) {
  if (!a || !b) return !a && !b;
  return a->Equals(*b);
}

ConfigData DefaultConfig() {
  ConfigData data;
  data.QelCloud = {.Host = std::string(kDefaultCloudHost),
                   .MQTTHost = std::string(kDefaultMQTTHost)};
  data.QelSensorAPI = {.Port = 7443, .MeasureServerEnabled = true};
  data.QelMeasureServer = {.RequireCert = false, .Port = 7443};
  data.ServiceDiscovery = config::ServiceDiscovery{
      .Publish = true, .Browse = true, .PublishPort = 7443, .MeasureServerEnabled = false};
  data.Logging = logging::DefaultLogging();
  data.Logging.ConsoleLogging = {.Enabled = false, .Level = "info", .Format = "text"};
  // A load failure leaves Recipes empty and the rest of the defaults intact, so callers must cope
  // with a missing recipe key.
  if (auto recipes = GetEmbeddedRecipes()) {
    data.Recipes = std::move(*recipes);
  } else {
    log::Error("Error getting embedded recipes", {{"error", recipes.error()}});
  }
  data.Datasets = config::Datasets{
      .Enabled = true,
      .DatasetKeys = {"scores_1m"},
      .CloudPush = {.Enabled = true, .Datasets = {"scores_1m"}},
      .Push = {},
      .API = {},
  };
  return data;
}

ConfigData NewConfigForClient(std::string_view client_type) {
  // DefaultConfig always fills ServiceDiscovery, so the branches below dereference it unchecked;
  // making it absent by default would break them.
  ConfigData data = DefaultConfig();
  if (client_type == kClientTypeCLI) {
    data.ServiceDiscovery->Publish = true;
    data.ServiceDiscovery->Browse = false;
    data.Logging.ConsoleLogging.Enabled = true;
  } else if (client_type == kClientTypeSDK) {
    data.ServiceDiscovery->Publish = false;
    data.ServiceDiscovery->Browse = false;
    data.Logging.SensorAPI.Enabled = false;
    data.Logging.RemoteLogging.Enabled = false;
  } else if (client_type == kClientTypeDesktop) {
    data.ServiceDiscovery->Publish = true;
    data.Logging.FileLogging.Enabled = true;
  }
  return data;
}

void ApplyAirGappedDefaults(ConfigData& data) {
  data.QelCloud.Host.clear();
  data.QelCloud.MQTTHost.clear();
  if (auto it = data.Recipes.find(std::string(kRecipeBandwidth)); it != data.Recipes.end()) {
    // get_if yields null when the recipe holds another kind of options, and that recipe is then
    // left untouched.
    if (auto* options = std::get_if<BandwidthCollectorConfig>(&it->second.Collector.Options)) {
      options->Servers.clear();
      options->Web.URLS.clear();
    }
  }
  if (auto it = data.Recipes.find(std::string(kRecipeResponse)); it != data.Recipes.end()) {
    if (auto* options = std::get_if<ResponseCollectorConfig>(&it->second.Collector.Options)) {
      options->Internet.PingerURLs.clear();
    }
  }
}

}  // namespace qel::config
