// The two override updates of Config and its two read-outs of the layers.
#include <unistd.h>

#include <cerrno>

#include "foundation/json/any.h"
#include "foundation/log/log.h"
#include "shared/config/config.h"
#include "shared/config/directories.h"
#include "shared/config/file_error.h"

namespace qel::config {
namespace {

// Whether the cloud layer sets the targets that an endpoint replaces.
bool HasEndpointOverride(const std::optional<ConfigOverride>& remote) {
  return remote && (remote->Overrides.HasCollectorKey("bandwidth", "speed_servers") ||
                    remote->Overrides.HasCollectorKey("response", "lag_endpoints"));
}

using UIValues = std::map<std::string, std::optional<std::vector<std::string>>>;

// Adds the user-facing values of `data`; with `defaults` each name gets a
// "$" in front, after its section prefix.
void AddUIValues(UIValues& out, const ConfigData& data, bool defaults) {
  const std::string mark = defaults ? "$" : "";
  auto put = [&](std::string_view prefix, std::string_view name, std::string value) {
    out[std::string(prefix) + mark + std::string(name)] =
        std::vector<std::string>{std::move(value)};
  };
  auto flag = [](bool v) { return std::string(v ? "true" : "false"); };

  constexpr std::string_view kBandwidth = "collectors.bandwidth.";
  const Recipe* bandwidth = nullptr;
  if (auto it = data.Recipes.find(std::string(kRecipeBandwidth)); it != data.Recipes.end()) {
    bandwidth = &it->second;
  }
  auto period = [&](std::string_view event) {
    const Trigger* trigger = bandwidth ? bandwidth->Collector.GetTrigger(event) : nullptr;
    return trigger ? trigger->AtLeastEvery : std::string();
  };
  put(kBandwidth, "content_interval", period("content"));
  put(kBandwidth, "web_interval", period("ttfb"));
  const auto* bw =
      bandwidth ? std::get_if<BandwidthCollectorConfig>(&bandwidth->Collector.Options) : nullptr;
  put(kBandwidth, "content_bytes", bw ? std::to_string(bw->FileSpeedDown.TransferBytes) : "");
  put(kBandwidth, "web_timeout", bw ? bw->Web.Timeout.String() : "");
  put(kBandwidth, "web_selection_method", bw ? bw->Web.SelectionMethod : "");
  put(kBandwidth, "server_selection_method", bw ? bw->SelectionMethod : "");
  auto& urls = out[std::string(kBandwidth) + mark + "web_urls"];
  urls.reset();
  if (bw && !bw->Web.URLS.empty()) urls = bw->Web.URLS;

  constexpr std::string_view kResponse = "collectors.response.";
  const ResponseCollectorConfig* response = nullptr;
  if (auto it = data.Recipes.find(std::string(kRecipeResponse)); it != data.Recipes.end()) {
    response = std::get_if<ResponseCollectorConfig>(&it->second.Collector.Options);
  }
  put(kResponse, "lag_interval", response ? response->Internet.Lag.PingInterval.String() : "");
  put(kResponse, "disable_firsthop", response ? flag(response->FirstHop.IsDisabled) : "");
  put(kResponse, "enable_icmp", response ? flag(response->Internet.EnableICMP) : "");

  put("sensor_api.", "measure_server_enabled", flag(data.QelSensorAPI.MeasureServerEnabled));
  put("qel.", "endpoint", data.QelEndpoint ? EndpointAddress(*data.QelEndpoint) : "");
  put("qel.", "endpoint_name", data.QelEndpoint ? data.QelEndpoint->Name : "");
}

}  // namespace

Status Config::UpdateLocalOverrides(std::string_view body, bool replace) {
  auto candidate =
      NewConfigOverride("", std::string(kConfigSourceDeviceLocal), body, qeltime::Time::Now());
  std::unique_lock lock(mu_);
  // The mode is checked under the lock: a cloud update that switches to
  // "block" while this body is parsed must win, or the local layer would be
  // stored and written although it no longer applies.
  if (GetLocalOverrideApplyMode() == kApplyModeBlock) {
    return Unexpected("local overrides are blocked by remote config");
  }
  if (!candidate) return Unexpected(candidate.error());
  if (local_overrides_) {
    if (candidate->Overrides.Equals(local_overrides_->Overrides)) {
      log::Info("No changes to local overrides, skipping update");
      return Unexpected(kOverrideUnchanged);
    }
    const OverrideValues kept = local_overrides_->Overrides;
    if (auto status = local_overrides_->UpdateOverrides(candidate->Overrides, replace); !status) {
      return status;
    }
    if (local_overrides_->Overrides.Equals(kept)) {
      log::Info("No changes to local overrides, skipping write");
      return {};
    }
  } else {
    local_overrides_ = std::move(*candidate);
  }
  if (auto status = local_overrides_->Write(config_dir_); !status) {
    log::Error("Failed to write local overrides to file", {{"error", status.error()}});
  }
  RecomputeAndNotify(lock);
  return {};
}

Status Config::UpdateRemoteOverrides(std::optional<ConfigOverride> layer) {
  if (layer && layer->IsLocal()) {
    // Written, such a layer would go to "localconfig.json" and replace the
    // user's own layer; neither file is touched.
    log::Warn("Refusing remote config override with local config source",
              {{"config_uuid", layer->ConfigUUID}, {"config_source", layer->ConfigSource}});
    return Unexpected(kRemoteOverrideLocalSource);
  }
  std::unique_lock lock(mu_);
  if (layer && remote_overrides_ && layer->Overrides.Equals(remote_overrides_->Overrides)) {
    log::Info("No changes to remote overrides, skipping update");
    return Unexpected(kOverrideUnchanged);
  }
  auto remove_cache_file = [path = JoinPath({config_dir_, kRemoteConfigFile})] {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      log::Error("Failed to remove remote override file",
                 {{"error", MakePathError("remove", path, errno)}});
    }
  };
  if (!layer && !remote_overrides_) {
    // The cloud has no layer and none is held: nothing to recompute, so the
    // sync does not reconfigure the sensor each time. A cache file that was
    // refused or unreadable at start-up still goes.
    remove_cache_file();
    return Unexpected(kOverrideUnchanged);
  }
  remote_overrides_ = std::move(layer);
  if (remote_overrides_) {
    if (auto status = remote_overrides_->Write(config_dir_); !status) {
      log::Error("Failed to write remote override to file", {{"error", status.error()}});
    }
  } else {
    remove_cache_file();
  }
  RecomputeAndNotify(lock);
  return {};
}

std::map<std::string, Value> Config::GetConfigSummary() const {
  std::map<std::string, Value> summary;
  {
    std::shared_lock lock(mu_);
    summary["local_override_apply_mode"] = Value(GetLocalOverrideApplyMode());
    if (remote_overrides_) {
      summary["remote_config_source"] = Value(remote_overrides_->ConfigSource);
      summary["remote_config_uuid"] = Value(remote_overrides_->ConfigUUID);
      summary["remote_config_updated"] = json::MakeAny(remote_overrides_->LastUpdated);
    }
    if (local_overrides_) summary["has_local_overrides"] = Value(true);
    if (HasEndpointOverride(remote_overrides_)) summary["has_endpoint_override"] = Value(true);
  }
  log::Debug("Config summary", {{"summary", Value(summary)}});
  return summary;
}

std::map<std::string, std::optional<std::vector<std::string>>> Config::GetUIValues() const {
  UIValues values;
  AddUIValues(values, NewConfigForClient(client_type_), true);
  std::shared_lock lock(mu_);
  AddUIValues(values, *data_, false);
  values["metadata.has_endpoint_override"] =
      std::vector<std::string>{HasEndpointOverride(remote_overrides_) ? "true" : "false"};
  return values;
}

}  // namespace qel::config
