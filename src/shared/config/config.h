// Config: the process-wide configuration. Its content (ConfigData) is
// recomputed as a whole on every change and swapped in as a new immutable
// snapshot; readers get copies or shared snapshots and never see a change
// half done.
//
// All accessors take the read lock and may be called from any thread, also
// from inside a change handler.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "foundation/errors/error.h"
#include "shared/config/config_data.h"
#include "shared/config/environment.h"
#include "shared/config/recipe.h"
#include "shared/config/types.h"

namespace qel::config {

// How a recipe changed between two configurations.
struct RecipeChangeType {
  bool OptionsChanged = false;
  bool TriggersChanged = false;
  config::TriggerChangeType TriggersChangeType;
  friend bool operator==(const RecipeChangeType&, const RecipeChangeType&) = default;
};

// The change callbacks, each optional. Their errors are ignored by the
// notification: a callback reports its own failures.
struct ChangeHandler {
  // A recipe present before and after changed its triggers or options.
  std::function<Status(const Recipe& recipe, const RecipeChangeType& change)> RecipeChange;
  // The service discovery records differ by Equals (either may be absent).
  std::function<Status(const std::optional<ServiceDiscovery>& old_value,
                       const std::optional<ServiceDiscovery>& new_value)>
      ServiceDiscoveryChange;
  // The sensor API port or measure-server flag differ.
  std::function<Status(const QelSensorAPI& old_value, const QelSensorAPI& new_value)>
      SensorAPIChange;
  // The measurement endpoints differ by Equals (either may be absent).
  std::function<Status(const std::optional<QelEndpoint>& old_value,
                       const std::optional<QelEndpoint>& new_value)>
      QelEndpointChange;
};

// Calls the handlers for what differs between `old_data` and `new_data`, one
// after another on the calling thread: RecipeChange for every recipe in both
// (in key order) whose triggers or options changed, then
// ServiceDiscoveryChange, SensorAPIChange and QelEndpointChange. Call it
// without holding the configuration's lock.
void NotifyChanges(const ChangeHandler& handler, const ConfigData& old_data,
                   const ConfigData& new_data);

class Config {
 public:
  // A construction option, applied to the new Config before its first
  // recomputation.
  using Option = std::function<void(Config&)>;
  // Selects the air-gapped defaults (no cloud hosts, no internet targets).
  static Option AirGapped();
  // Binds the variables of `environment` instead of the process environment
  // (still in their instance form); for tests and embedders.
  static Option WithEnvironment(EnvTable environment);

  // Builds a Config for a client type and configuration directory, applies
  // `options` in order and computes the first configuration. No handler is
  // installed yet, so nothing is notified.
  static std::shared_ptr<Config> New(ClientType client_type, std::string config_dir,
                                     std::span<const Option> options = {});

  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  ClientType GetClientType() const;
  // The current configuration: an immutable snapshot shared with the Config.
  // It stays valid and unchanged for as long as it is held.
  std::shared_ptr<const ConfigData> GetData() const;
  // The stored privacy level (empty when unset).
  IdentifiableLevelType IdentifiableLevel() const;
  // Absent when the record is absent; otherwise a copy whose PublishPort and
  // MeasureServerEnabled are those of the sensor API.
  std::optional<config::ServiceDiscovery> ServiceDiscovery() const;
  // A copy of the datasets record, or absent.
  std::optional<config::Datasets> Datasets() const;
  // A copy of every recipe by key.
  std::map<std::string, Recipe> Recipes() const;
  logging::Logging Logging() const;
  config::QelCloud QelCloud() const;
  QelSensorAPI SensorAPI() const;
  // The configuration directory, where the override files live (fixed at
  // construction).
  const std::string& ConfigDir() const { return config_dir_; }
  // The apply mode found by the last recomputation.
  LocalOverrideApplyMode GetLocalOverrideApplyMode() const;

  // Installs the change callbacks, replacing any earlier set.
  void SetConfigChangeDelegate(ChangeHandler handler);
  ChangeHandler GetConfigChangeDelegate() const;

 private:
  Config(ClientType client_type, std::string config_dir);

  // Recomputes the whole configuration and swaps it in. The caller holds the
  // write lock (or owns the Config alone, during construction).
  //   1. fresh client-type defaults with the built-in recipes, then the
  //      air-gapped defaults when selected;
  //   2. (the override layers go here, in their apply mode);
  //   3. the environment, unless the apply mode is "block".
  void ApplyConfigLocked();

  // The binder options for the next recomputation.
  EnvOptions EnvironmentOptions() const;

  mutable std::shared_mutex mu_;
  std::shared_ptr<const ConfigData> data_;  // guarded by mu_
  const ClientType client_type_;
  bool air_gapped_ = false;  // set by options only
  const std::string config_dir_;
  LocalOverrideApplyMode local_override_apply_mode_{kApplyModeMerge};  // guarded by mu_
  std::optional<EnvTable> environment_;                                // set by options only
  ChangeHandler config_change_delegate_;                               // guarded by mu_
};

// The process's Config. The first call resolves the configuration directory
// (GetConfigDir) and builds the Config; every later call returns the first
// call's result and ignores its arguments. When the directory cannot be
// resolved no Config is built and every call fails with that error. Safe to
// call from several threads: the construction runs once, the others wait.
Expected<std::shared_ptr<Config>> GetConfig(const ClientType& client_type,
                                            std::span<const Config::Option> options = {});

namespace internal {

// The once-only construction behind GetConfig, with its directory resolver
// given (tests make their own).
class ConfigOnce {
 public:
  using DirResolver = std::function<Expected<std::string>()>;
  explicit ConfigOnce(DirResolver resolver) : resolver_(std::move(resolver)) {}
  Expected<std::shared_ptr<Config>> Get(const ClientType& client_type,
                                        std::span<const Config::Option> options);

 private:
  DirResolver resolver_;
  std::once_flag once_;
  std::optional<Expected<std::shared_ptr<Config>>> result_;  // set once, under once_
};

}  // namespace internal
}  // namespace qel::config
