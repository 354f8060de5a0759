// Construction of the Config from its cache files, and the recomputation of
// the configuration from defaults, the override layers and the environment.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "foundation/json/input_limits.h"
#include "foundation/log/log.h"
#include "shared/config/config.h"
#include "shared/config/directories.h"
#include "shared/config/file_error.h"

namespace qel::config {
namespace {

// The apply modes as kept in the atomic.
constexpr uint8_t kModeMerge = 0;
constexpr uint8_t kModeReplace = 1;
constexpr uint8_t kModeBlock = 2;

uint8_t ModeCode(std::string_view mode) {
  if (mode == kApplyModeReplace) return kModeReplace;
  if (mode == kApplyModeBlock) return kModeBlock;
  return kModeMerge;
}

LocalOverrideApplyMode ModeText(uint8_t code) {
  switch (code) {
    case kModeReplace:
      return LocalOverrideApplyMode(kApplyModeReplace);
    case kModeBlock:
      return LocalOverrideApplyMode(kApplyModeBlock);
    default:
      return LocalOverrideApplyMode(kApplyModeMerge);
  }
}

// Converts a legacy "userconfig.json" into a cloud-style layer stored as
// "remoteconfig.json". The legacy file is removed only once its converted
// copy is written, so a failure loses nothing.
void ConvertLegacyUserConfig(const std::string& config_dir) {
  const std::string path = JoinPath({config_dir, kLegacyUserConfigFile});
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 && errno == ENOENT) return;
  log::Info("Found legacy userconfig file, converting", {{"path", path}});
  auto content = json::ReadFileLimited(path, json::kMaxOverrideFileBytes, &MakePathError);
  if (!content) {
    log::Warn("Error reading legacy userconfig file, skipping conversion",
              {{"error", content.error()}});
    return;
  }
  auto layer =
      NewConfigOverride("", std::string(kConfigSourceDeviceRemote), *content, qeltime::Time::Now());
  if (!layer) {
    log::Warn("Error parsing legacy userconfig file, skipping conversion",
              {{"error", layer.error()}});
    return;
  }
  if (auto status = layer->Write(config_dir); !status) {
    log::Warn("Error writing converted config override file", {{"error", status.error()}});
    return;
  }
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    log::Warn("Error removing legacy userconfig file",
              {{"error", MakePathError("remove", path, errno)}});
  }
}

// Points the bandwidth and response recipes at the measurement endpoint.
void RewriteEndpointTargets(ConfigData& data, const std::optional<ConfigOverride>& remote,
                            const std::optional<ConfigOverride>& local) {
  const QelEndpoint& endpoint = *data.QelEndpoint;
  const std::string address = EndpointAddress(endpoint);
  const std::string base = "https://" + address;

  struct Replaced {
    std::string_view collector;
    std::string_view key;
    std::string_view warning;
  };
  static constexpr Replaced kReplaced[] = {
      {"bandwidth", "speed_servers", "qel.endpoint overrides collectors.bandwidth.speed_servers"},
      {"bandwidth", "web_urls", "qel.endpoint overrides collectors.bandwidth.web_urls"},
      {"response", "lag_endpoints", "qel.endpoint overrides collectors.response.lag_endpoints"},
  };
  for (const Replaced& r : kReplaced) {
    const bool held = (remote && remote->Overrides.HasCollectorKey(r.collector, r.key)) ||
                      (local && local->Overrides.HasCollectorKey(r.collector, r.key));
    if (held) log::Warn(r.warning);
  }

  if (auto it = data.Recipes.find(std::string(kRecipeBandwidth)); it != data.Recipes.end()) {
    if (auto* options = std::get_if<BandwidthCollectorConfig>(&it->second.Collector.Options)) {
      options->QelEndpoint = address;
      options->Servers = {SpeedServer{
          .Engine = "wave", .URL = base, .Partner = "", .SkipVerify = endpoint.SkipVerify}};
      options->Web.URLS = {endpoint.SkipVerify ? base + "#skipverify=1" : base};
    }
  }
  if (auto it = data.Recipes.find(std::string(kRecipeResponse)); it != data.Recipes.end()) {
    if (auto* options = std::get_if<ResponseCollectorConfig>(&it->second.Collector.Options)) {
      options->QelEndpoint = address;
      std::string url;
      if (options->Internet.EnableICMP) {
        // ICMP has no port; an IPv6 host still needs its brackets to stay a
        // readable URL.
        const bool v6 = endpoint.Host.find(':') != std::string::npos;
        url = "icmp://" + (v6 ? "[" + endpoint.Host + "]" : endpoint.Host);
      } else {
        url = "h3://" + address;
        if (endpoint.SkipVerify) url += "#skipverify=1";
      }
      options->Internet.PingerURLs = {std::move(url)};
    }
  }
}

}  // namespace

std::shared_ptr<Config> Config::New(ClientType client_type, std::string config_dir,
                                    std::span<const Option> options) {
  std::shared_ptr<Config> config(new Config(std::move(client_type), std::move(config_dir)));
  config->LoadLayers();
  for (const Option& option : options) option(*config);
  std::unique_lock lock(config->mu_);
  config->ApplyConfigLocked();
  config->notified_data_ = config->data_;
  return config;
}

void Config::LoadLayers() {
  ConvertLegacyUserConfig(config_dir_);
  if (auto remote = NewConfigOverrideFromFile(config_dir_, false); remote && remote->IsLocal()) {
    // Kept as the cloud layer, it would be written over "localconfig.json" by
    // the next update; both files stay as they are.
    log::Warn("Refusing remote override cache file with local config source",
              {{"path", JoinPath({config_dir_, kRemoteConfigFile})}});
  } else if (remote) {
    remote_overrides_ = std::move(*remote);
  } else if (!IsNotExist(remote.error())) {
    log::Info("Could not load remote override cache file", {{"error", remote.error()}});
  }
  if (auto local = NewConfigOverrideFromFile(config_dir_, true)) {
    local_overrides_ = std::move(*local);
  } else if (!IsNotExist(local.error())) {
    log::Info("Could not load local override cache file", {{"error", local.error()}});
  }
}

LocalOverrideApplyMode Config::ChooseApplyModeLocked() const {
  if (!remote_overrides_ || !remote_overrides_->Overrides.Qel) {
    return LocalOverrideApplyMode(kApplyModeMerge);
  }
  const OverrideSection& qel = *remote_overrides_->Overrides.Qel;
  auto it = qel.find("local_override_apply_mode");
  if (it == qel.end() || it->second.empty()) return LocalOverrideApplyMode(kApplyModeMerge);
  const std::string& value = it->second.front();
  if (value == kApplyModeMerge || value == kApplyModeReplace || value == kApplyModeBlock) {
    return value;
  }
  log::Warn("Invalid local_override_apply_mode value in remote config, defaulting to merge",
            {{"value", value}});
  return LocalOverrideApplyMode(kApplyModeMerge);
}

void Config::ApplyConfigLocked() {
  ConfigData data = NewConfigForClient(client_type_);
  if (air_gapped_) ApplyAirGappedDefaults(data);
  const LocalOverrideApplyMode mode = ChooseApplyModeLocked();
  const EnvLookup getenv = PlainEnvLookup();
  if (remote_overrides_ && !(mode == kApplyModeReplace && local_overrides_)) {
    remote_overrides_->Overrides.ApplyToConfig(data, getenv);
  }
  if (local_overrides_ && mode != kApplyModeBlock) {
    local_overrides_->Overrides.ApplyToConfig(data, getenv);
  }
  if (mode != kApplyModeBlock) ApplyEnvironmentOverrides(data, EnvironmentOptions());
  if (data.QelEndpoint) RewriteEndpointTargets(data, remote_overrides_, local_overrides_);
  data_ = std::make_shared<const ConfigData>(std::move(data));
  local_override_apply_mode_.store(ModeCode(mode), std::memory_order_release);
}

LocalOverrideApplyMode Config::GetLocalOverrideApplyMode() const {
  return ModeText(local_override_apply_mode_.load(std::memory_order_acquire));
}

void Config::RecomputeAndNotify(std::unique_lock<std::shared_mutex>& lock) {
  ApplyConfigLocked();
  lock.unlock();
  NotifyPending();
}

void Config::NotifyPending() {
  // A handler that updates the configuration itself must not wait for its
  // own notification: the loop below picks its change up when it returns.
  // (Also through another Config's handler: the configs this thread is
  // notifying for, innermost last.)
  thread_local std::vector<const Config*> notifying;
  if (std::find(notifying.begin(), notifying.end(), this) != notifying.end()) return;
  std::lock_guard serial(notify_mu_);
  struct Mark {
    explicit Mark(const Config* config) { notifying.push_back(config); }
    ~Mark() { notifying.pop_back(); }  // also when a handler throws
  } mark(this);
  // Each round tells the handlers what changed since the snapshot they saw
  // last, so they learn of changes in the order they were made and never
  // after a newer one. An update that lands while a slow handler runs is
  // delivered by the next round (here, or by its own caller once this one
  // returns).
  for (;;) {
    std::shared_ptr<const ConfigData> new_data;
    ChangeHandler handler;
    {
      std::shared_lock read(mu_);
      new_data = data_;
      handler = config_change_delegate_;
    }
    if (new_data == notified_data_) break;
    std::shared_ptr<const ConfigData> old_data = std::exchange(notified_data_, new_data);
    NotifyChanges(handler, *old_data, *new_data);
  }
}

}  // namespace qel::config
