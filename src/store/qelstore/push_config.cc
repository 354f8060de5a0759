// The dataset side of the configuration: the local API's port and the
// pushers "cloud", "remote" and the temporary pushes the cloud orders.
#include "store/qelstore/push_config.h"

#include "foundation/log/log.h"
#include "foundation/url/url_parse.h"
#include "platform/certificates/ca_pool.h"
#include "records/datasets/push/data_pusher.h"
#include "records/datasets/push/http_push_target.h"
#include "shared/config/instance.h"
#include "store/qelstore/qel_store.h"

namespace qel::qelstore {

void QelStore::SetOnLocalAPIConfig(
    std::function<void(int64_t port, const std::string& api_key)> callback) {
  std::unique_lock lock(mu_);
  on_local_api_config_ = std::move(callback);
}

// Works in a fixed order: the local API's port, the warnings, then the cloud and the remote push.
// The first pusher that fails ends the call, so an error from the cloud push leaves the remote
// pusher as it was.
Status QelStore::ConfigureDatasets(const config::Datasets& cfg) {
  // Set once before the first configuration, so read without the lock.
  if (on_local_api_config_) {
    // Runs on every configuration and passes 0 when the API is disabled and the environment sets
    // no port, so the listener hears of a switch-off too.
    on_local_api_config_(LocalAPIPort(cfg.API, config::Getenv("QEL_LOCAL_API_PORT")), cfg.API.APIKey);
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
    // By the rule of PusherSettings an empty list stands for every dataset. A configured push with
    // no datasets therefore has to be removed here, or clearing its list would widen the push
    // instead of ending it.
    if (push->Datasets.empty()) {
      manager_->RemoveDataPusher(std::string(key));
      continue;
    }
    if (auto st = AddOrUpdatePusher(std::string(key), *push, kNeverExpires, {}); !st) return st;
  }
  return Ok();
}

// The checks come first, so a refused push touches no pusher. Ordering the same URL again while
// its pusher is still held updates that pusher and restarts nothing: its new history is ignored.
Status QelStore::AddTempDatasetPush(const config::DataPush& push, std::chrono::nanoseconds ttl) {
  auto history = TempPushHistory(push, ttl);
  if (!history) return Unexpected(history.error());
  return AddOrUpdatePusher(push.URL, push, ttl, *history);
}

}  // namespace qel::qelstore

namespace qel::qelstore {

namespace {

// Joins with single spaces inside brackets: "a" and "b" give "[a b]", no items give "[]".
std::string ListText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  return out + "]";
}

}  // namespace

// Updates a pusher that the manager already holds, otherwise builds one. The target kind, spool
// file and back-fill are chosen only when building, so the update path passes on the other
// settings and leaves those three alone.
Status QelStore::AddOrUpdatePusher(const std::string& key, const config::DataPush& push,
                                   std::chrono::nanoseconds ttl,
                                   const std::map<std::string, std::chrono::nanoseconds>& history) {
  const PusherSettings s = PusherSettingsFor(key, push, ttl, history, pusher_spool_path_);

  if (auto existing = manager_->GetDataPusher(key)) {
    if (!history.empty()) log::Debug("pusher already exists, ignoring history_ms", {{"key", key}});
    // The manager only ever holds pushers this store made.
    if (auto pusher = std::dynamic_pointer_cast<datasets::DataPusher>(existing)) {
      pusher->updateDatasetsMap(s.datasets);
      pusher->SetFormat(s.format);
      pusher->SetIdentifiable(s.identifiable);
      pusher->SetInterval(s.interval);
      pusher->SetMaxSize(s.max_size_bytes);
      pusher->SetTTL(s.ttl);
      pusher->SetURL(s.url);
    }
    return Ok();
  }

  std::shared_ptr<datasets::PushTarget> target;
  // The cloud pusher sends through the client given to the store at construction; any other key
  // gets an HTTP target of its own, made for its URL.
  if (key == kCloudPusherKey) {
    if (!cloud_target_) {
      // Without a cloud client there is nowhere to send to; the other push
      // is still configured.
      log::Warn("no cloud client, skipping pusher", {{"key", key}});
      return Ok();
    }
    target = cloud_target_;
  } else {
    auto http_target = datasets::NewHTTPPushTarget(s.url, certificates::GetCACertPool());
    if (!http_target) return Unexpected(http_target.error());
    target = std::move(*http_target);
  }

  log::Debug("adding pusher", {{"key", key},
                               {"url", url::RedactURL(s.url)},
                               {"datasets", ListText(s.datasets)},
                               {"TTL", s.ttl},
                               {"format", s.format},
                               {"identifiable", s.identifiable},
                               {"buffer", s.max_size_bytes},
                               {"interval", s.interval}});
  std::vector<datasets::PusherOption> options;
  // Empty for a temporary push and for a store opened without spooling, so such pushers are built
  // without the option.
  if (!s.spool_path.empty()) options.push_back(datasets::WithDiskSpool(s.spool_path));
  if (!s.backfill.empty()) options.push_back(datasets::WithBackfill(s.backfill));
  options.push_back(datasets::WithClock(clock_));
  auto pusher = datasets::NewDataPusher(std::move(target), s.datasets, s.max_size_bytes,
                                        s.interval, s.identifiable, s.ttl, s.format,
                                        std::move(options));
  return manager_->AddDataPusher(key, std::move(pusher));
}

}  // namespace qel::qelstore
