/*
 * Gives threads a consistent view of the current configuration and tells a delegate what differs
 * between two snapshots. Readers take mu_ shared and leave with a copy of one section or a shared
 * pointer to the whole snapshot, so no lock is held while they use it. The environment comes from
 * an injected table if one was given, otherwise from the process. GetConfig builds one instance
 * per process on first use and hands the same result to later callers.
 */
#include "shared/config/config.h"

#include "shared/config/directories.h"

namespace qel::config {

// Unset callbacks are skipped and returned results dropped, so a callback that reports failure
// does not keep the later sections from being compared.
void NotifyChanges(const ChangeHandler& handler, const ConfigData& old_data,
                   const ConfigData& new_data) {
  for (const auto& [key, recipe] : new_data.Recipes) {
    auto old = old_data.Recipes.find(key);
    // Only recipes present in both snapshots are compared; one that was added or removed triggers
    // no RecipeChange.
    if (old == old_data.Recipes.end()) continue;
    const Collector& now = recipe.Collector;
    const Collector& before = old->second.Collector;
    RecipeChangeType change;
    change.TriggersChanged = !now.TriggersEqual(before);
    // Set only when the triggers differ; after a change of options alone it keeps its default, so
    // check TriggersChanged first.
    if (change.TriggersChanged) change.TriggersChangeType = now.TriggerChangeType(before);
    change.OptionsChanged = !now.OptionsEqual(before);
    if ((change.TriggersChanged || change.OptionsChanged) && handler.RecipeChange) {
      (void)handler.RecipeChange(recipe, change);
    }
  }
  if (!Equals(old_data.ServiceDiscovery, new_data.ServiceDiscovery) &&
      handler.ServiceDiscoveryChange) {
    (void)handler.ServiceDiscoveryChange(old_data.ServiceDiscovery, new_data.ServiceDiscovery);
  }
  if (old_data.QelSensorAPI != new_data.QelSensorAPI && handler.SensorAPIChange) {
    (void)handler.SensorAPIChange(old_data.QelSensorAPI, new_data.QelSensorAPI);
  }
  if (!Equals(old_data.QelEndpoint, new_data.QelEndpoint) && handler.QelEndpointChange) {
    (void)handler.QelEndpointChange(old_data.QelEndpoint, new_data.QelEndpoint);
  }
}

Config::Option Config::AirGapped() {
  return [](Config& config) { config.air_gapped_ = true; };
}

Config::Option Config::WithEnvironment(EnvTable environment) {
  // The table is copied into the config, not moved, so the same option can be applied more than
  // once.
  return
      [environment = std::move(environment)](Config& config) { config.environment_ = environment; };
}

Config::Config(ClientType client_type, std::string config_dir)
    : client_type_(std::move(client_type)), config_dir_(std::move(config_dir)) {}

EnvOptions Config::EnvironmentOptions() const {
  if (environment_) return InstanceEnvOptions(GetInstanceName(), *environment_);
  return InstanceEnvOptions();
}

EnvLookup Config::PlainEnvLookup() const {
  if (!environment_) return ProcessEnvLookup();
  // The lookup owns its copy of the table and does not depend on this Config's lifetime. A missing
  // name gives nullopt, while a variable set to "" gives an empty string.
  return [table = *environment_](const std::string& name) -> std::optional<std::string> {
    auto it = table.find(name);
    if (it == table.end()) return std::nullopt;
    return it->second;
  };
}

ClientType Config::GetClientType() const { return client_type_; }

std::shared_ptr<const ConfigData> Config::GetData() const {
  std::shared_lock lock(mu_);
  // The lock covers only the pointer copy; the caller's reference keeps this snapshot alive even
  // if data_ later points to another.
  return data_;
}

IdentifiableLevelType Config::IdentifiableLevel() const {
  std::shared_lock lock(mu_);
  return data_->Privacy.IdentifiableLevel;
}

std::optional<config::ServiceDiscovery> Config::ServiceDiscovery() const {
  std::shared_lock lock(mu_);
  if (!data_->ServiceDiscovery) return std::nullopt;
  // Works on a copy because the snapshot is shared. The sensor API section decides both fields
  // below: with its Port at 9000, PublishPort is 9000 whatever the stored section says.
  config::ServiceDiscovery copy = *data_->ServiceDiscovery;
  copy.PublishPort = data_->QelSensorAPI.Port;
  copy.MeasureServerEnabled = data_->QelSensorAPI.MeasureServerEnabled;
  return copy;
}

std::optional<config::Datasets> Config::Datasets() const {
  std::shared_lock lock(mu_);
  return data_->Datasets;
}

std::map<std::string, Recipe> Config::Recipes() const {
  std::shared_lock lock(mu_);
  return data_->Recipes;
}

logging::Logging Config::Logging() const {
  std::shared_lock lock(mu_);
  return data_->Logging;
}

config::QelCloud Config::QelCloud() const {
  std::shared_lock lock(mu_);
  return data_->QelCloud;
}

QelSensorAPI Config::SensorAPI() const {
  std::shared_lock lock(mu_);
  return data_->QelSensorAPI;
}

void Config::SetConfigChangeDelegate(ChangeHandler handler) {
  std::unique_lock lock(mu_);
  config_change_delegate_ = std::move(handler);
}

ChangeHandler Config::GetConfigChangeDelegate() const {
  std::shared_lock lock(mu_);
  // Returned by value so that callbacks can be called after mu_ is released.
  return config_change_delegate_;
}

namespace internal {

Expected<std::shared_ptr<Config>> ConfigOnce::Get(const ClientType& client_type,
                                                  std::span<const Config::Option> options) {
  // Concurrent first callers wait here until one has filled result_. A failure is stored as well,
  // so later calls get the same error without a retry, and their client_type and options are
  // ignored.
  std::call_once(once_, [&] {
    auto dir = resolver_();
    if (!dir) {
      result_.emplace(Unexpected(dir.error()));
      return;
    }
    result_.emplace(Config::New(client_type, std::move(*dir), options));
  });
  return *result_;
}

}  // namespace internal

Expected<std::shared_ptr<Config>> GetConfig(const ClientType& client_type,
                                            std::span<const Config::Option> options) {
  static internal::ConfigOnce once([] { return GetConfigDir(); });
  return once.Get(client_type, options);
}

}  // namespace qel::config
