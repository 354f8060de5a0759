// Config: the process-wide configuration. Its content (ConfigData) is
// recomputed as a whole on every change and swapped in as a new immutable
// snapshot; readers get copies or shared snapshots and never see a change
// half done.
//
// All accessors take the read lock and may be called from any thread, also
// from inside a change handler.
#pragma once

#include <atomic>
#include <cstdint>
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
#include "foundation/value/value.h"
#include "shared/config/config_data.h"
#include "shared/config/config_override.h"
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

  // Builds a Config for a client type and configuration directory: converts
  // a legacy "userconfig.json" into "remoteconfig.json", loads the cloud and
  // local layers from their cache files (a file that fails to load is logged
  // and left out), applies `options` in order and computes the first
  // configuration. No handler is installed yet, so nothing is notified.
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
  // The apply mode found by the last recomputation (read without the lock;
  // UpdateLocalOverrides checks it again under the lock).
  LocalOverrideApplyMode GetLocalOverrideApplyMode() const;

  // Installs the change callbacks, replacing any earlier set.
  void SetConfigChangeDelegate(ChangeHandler handler);
  ChangeHandler GetConfigChangeDelegate() const;

  // Applies a local override body (a JSON object of flat keys, each a list of
  // texts, limited to the nine local keys). Without `replace` the keys are
  // merged into the local layer (an empty list removes its key); with it the
  // layer becomes exactly the posted keys. Fails with "local overrides are
  // blocked by remote config" in "block" mode, with the layer's build error
  // for bad content, and with kOverrideUnchanged when the body equals the
  // layer. A merge that changes nothing succeeds without writing, recomputing
  // or notifying. Otherwise the layer is written to "localconfig.json" (a
  // write failure is logged), the configuration recomputed, and the change
  // handlers called on this thread after the lock is released. Any thread;
  // concurrent updates run one after the other, and so do their
  // notifications: handlers learn of changes in the order they were made, and
  // an update whose change was already delivered by a newer one's
  // notification calls no handler again.
  Status UpdateLocalOverrides(std::string_view body, bool replace);

  // Replaces the cloud layer (nullopt clears it). Fails with
  // kOverrideUnchanged when a layer with equal values is stored (the stored
  // one stays, with its uuid, times and checksum) and when nullopt meets no
  // stored layer (a leftover "remoteconfig.json" that was not loaded is
  // still removed), without recomputing or notifying; refuses, with a
  // warning, a layer whose source is "device_local": written, it would
  // replace the user's own "localconfig.json". Writes or removes
  // "remoteconfig.json" (failures logged), recomputes and notifies as
  // UpdateLocalOverrides does. Any thread.
  Status UpdateRemoteOverrides(std::optional<ConfigOverride> layer);

  // A summary of the layers: "local_override_apply_mode" always;
  // "remote_config_source", "remote_config_uuid", "remote_config_updated"
  // (Unix ms in JSON) with a cloud layer; "has_local_overrides": true with a
  // local layer; "has_endpoint_override": true when the cloud layer sets
  // speed servers or lag endpoints. Logged at debug level ("Config summary").
  std::map<std::string, Value> GetConfigSummary() const;

  // The user-facing values as flat override keys, each with its default
  // under the key with "$" before the name ("collectors.bandwidth.
  // $content_interval"), plus "metadata.has_endpoint_override". Every value
  // is one text except the web URLs (absent when the list is empty).
  std::map<std::string, std::optional<std::vector<std::string>>> GetUIValues() const;

 private:
  Config(ClientType client_type, std::string config_dir);

  // Recomputes the whole configuration and swaps it in. The caller holds the
  // write lock (or owns the Config alone, during construction).
  //   1. fresh client-type defaults with the built-in recipes, then the
  //      air-gapped defaults when selected;
  //   2. the apply mode from the cloud layer's "qel.local_override_apply_mode";
  //   3. the cloud layer, unless the mode is "replace" and a local layer exists;
  //   4. the local layer, unless the mode is "block";
  //   5. the environment, unless the mode is "block";
  //   6. the measurement endpoint, when one is set, rewrites the bandwidth and
  //      response targets.
  void ApplyConfigLocked();
  // The apply mode the cloud layer asks for ("merge" when it asks for none or
  // for an unknown one, which is logged).
  LocalOverrideApplyMode ChooseApplyModeLocked() const;
  // Loads the cache files at construction.
  void LoadLayers();

  // The binder options for the next recomputation.
  EnvOptions EnvironmentOptions() const;
  // The plain variable lookup for "url=ENV.NAME" (no instance form).
  EnvLookup PlainEnvLookup() const;

  // Recomputes under the held write lock `lock`, releases it and notifies.
  void RecomputeAndNotify(std::unique_lock<std::shared_mutex>& lock);
  // Tells the handlers what changed since the configuration they were last
  // told about, one notification at a time (notify_mu_), until they have
  // seen the current one. Called without mu_ held.
  void NotifyPending();

  mutable std::shared_mutex mu_;
  std::shared_ptr<const ConfigData> data_;  // guarded by mu_
  const ClientType client_type_;
  bool air_gapped_ = false;  // set by options only
  const std::string config_dir_;
  // The apply mode of the last recomputation: written under mu_; read
  // without it only by the read-outs.
  std::atomic<uint8_t> local_override_apply_mode_{0};
  std::optional<ConfigOverride> local_overrides_;   // guarded by mu_
  std::optional<ConfigOverride> remote_overrides_;  // guarded by mu_
  std::optional<EnvTable> environment_;             // set by options only
  ChangeHandler config_change_delegate_;            // guarded by mu_
  // Serialises notifications; guards notified_data_, the configuration the
  // handlers were last told about.
  std::mutex notify_mu_;
  std::shared_ptr<const ConfigData> notified_data_;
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
