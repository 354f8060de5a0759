// The dataset side of the configuration: the local API's port and the
// pushers "cloud", "remote" and the temporary pushes the cloud orders.
#include "store/qelstore/push_config.h"

#include "foundation/log/log.h"
#include "shared/config/instance.h"
#include "store/qelstore/qel_store.h"

namespace qel::qelstore {

void QelStore::SetOnLocalAPIConfig(std::function<void(int64_t port)> callback) {
  std::unique_lock lock(mu_);
  on_local_api_config_ = std::move(callback);
}

Status QelStore::ConfigureDatasets(const config::Datasets& cfg) {
  // Set once before the first configuration, so read without the lock.
  if (on_local_api_config_) {
    on_local_api_config_(LocalAPIPort(cfg.API, config::Getenv("QEL_LOCAL_API_PORT")));
  }
  const std::pair<std::string_view, const config::DataPush*> pushes[] = {
      {kCloudPusherKey, &cfg.CloudPush},
      {kRemotePusherKey, &cfg.Push},
  };
  for (const auto& [key, push] : pushes) {
    if (!push->HistoryMs.empty()) {
      log::Warn("history_ms is only supported for temp pushes, ignoring", {{"pusher", key}});
    }
  }
  for (const auto& [key, push] : pushes) {
    if (push->Datasets.empty()) {
      manager_->RemoveDataPusher(std::string(key));
      continue;
    }
    if (auto st = AddOrUpdatePusher(std::string(key), *push, kNeverExpires, {}); !st) return st;
  }
  return Ok();
}

Status QelStore::AddTempDatasetPush(const config::DataPush& push, std::chrono::nanoseconds ttl) {
  auto history = TempPushHistory(push, ttl);
  if (!history) return Unexpected(history.error());
  return AddOrUpdatePusher(push.URL, push, ttl, *history);
}

}  // namespace qel::qelstore

namespace qel::qelstore {

Status QelStore::AddOrUpdatePusher(const std::string& key, const config::DataPush& push,
                                   std::chrono::nanoseconds ttl,
                                   const std::map<std::string, std::chrono::nanoseconds>& history) {
  PusherSettings settings = PusherSettingsFor(key, push, ttl, history, pusher_spool_path_);
  (void)settings;
  return Unexpected(Error("pushers are not available yet"));
}

}  // namespace qel::qelstore
