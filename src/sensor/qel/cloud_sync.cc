// The sensor core's cloud sync: account information and the cloud's
// configuration overrides (at start, every 6 hours, on command), and the
// deployment token from the environment.
#include <string>
#include <utility>

#include "foundation/async/backoff.h"
#include "foundation/log/log.h"
#include "platform/deployment/deployment.h"
#include "sensor/qel/qel.h"
#include "shared/config/config_override.h"
#include "store/qelstore/discrete_registry.h"

namespace qel::sensor {

// Returned by the two Sync refreshes when another call holds their flag. The backoff wrappers turn
// it into success, while StartDeploymentToken passes it on as a failed attempt.
const Error kErrQelRefreshInProgress("qel refresh in progress");

namespace {

// Clears `flag` when the refresh ends, however it ends.
class FlagGuard {
 public:
  // Create one only after winning the flag with exchange: a caller that lost would otherwise clear
  // the flag of the refresh still running.
  explicit FlagGuard(std::atomic<bool>& flag) : flag_(flag) {}
  ~FlagGuard() { flag_ = false; }
  FlagGuard(const FlagGuard&) = delete;
  FlagGuard& operator=(const FlagGuard&) = delete;

 private:
  std::atomic<bool>& flag_;
};

async::BackoffOptions RefreshBackoff() {
  return async::BackoffOptions(kRefreshFirstRetry, kRefreshMaxRetry, 2);
}

}  // namespace

// Requests both refreshes once without waiting for the first tick, then leaves the repeats to a
// task of the group. When the group is not running, nothing is started.
void Qel::PeriodicSyncCloudData() {
  RefreshQelInfo();
  RefreshOverrides();
  if (!Running()) return;
  auto ctx = tasks_->Context();
  tasks_->Run("cloud-sync", [this, ctx]() -> Status {
    auto ticker = options_.clock.NewTicker(kCloudSyncPeriod);
    while (true) {
      auto tick = ticker.C().Receive(ctx);
      // A receive that fails or brings no tick ends the loop, which is how the end of the context
      // stops this task.
      if (!tick || !*tick) break;
      log::Debug("periodicSyncCloudData attempting to refresh qel info and overrides");
      RefreshQelInfo();
      RefreshOverrides();
    }
    ticker.Stop();
    return Ok();
  });
}

void Qel::RefreshQelInfo() {
  // Only an early way out. Two callers can both pass this check; the exchange in
  // RefreshQelInfoSync then decides between them.
  if (!Running() || qel_info_refreshing_.load()) return;
  auto ctx = tasks_->Context();
  async::RunWithBackoff(
      *tasks_, ctx,
      [this]() -> Status {
        auto st = RefreshQelInfoSync();
        // The refresh already under way does the work, so losing to it counts as done and causes
        // no retry.
        if (!st && Is(st.error(), kErrQelRefreshInProgress)) return Ok();
        return st;
      },
      [](const Error& err) { log::Error("error refreshing qel info", {log::Attr("error", err)}); },
      -1, RefreshBackoff(), options_.clock);
}

void Qel::RefreshOverrides() {
  if (!Running() || overrides_refreshing_.load()) return;
  auto ctx = tasks_->Context();
  async::RunWithBackoff(
      *tasks_, ctx,
      [this]() -> Status {
        auto st = RefreshOverridesSync();
        if (!st && Is(st.error(), kErrQelRefreshInProgress)) return Ok();
        return st;
      },
      [](const Error& err) { log::Error("error refreshing overrides", {log::Attr("error", err)}); },
      -1, RefreshBackoff(), options_.clock);
}

// Fetches the account information, caches it for GetQelInfo and copies a few of its fields to the
// store. On an error the cached information stays as it was.
Status Qel::RefreshQelInfoSync() {
  // exchange returns the previous value, so of several simultaneous callers just one sees false
  // and goes on.
  if (qel_info_refreshing_.exchange(true)) return Unexpected(kErrQelRefreshInProgress);
  FlagGuard guard(qel_info_refreshing_);
  auto info = cloud_->GetQelInfo(Env("QEL_DEVICE_NAME_OVERRIDE"));
  if (!info) return Unexpected(info.error());
  // A successful answer may hold no information; a default record then replaces whatever was
  // cached.
  qelinfo::QelInfo got = *info ? **info : qelinfo::QelInfo();
  log::Info("got qel info", {log::Attr("QelID", got.QelID), log::Attr("Name", got.Name),
                             log::Attr("Owners", static_cast<int64_t>(got.Owners.size())),
                             log::Attr("Links", static_cast<int64_t>(got.Links.size()))});
  // Taken after the cloud call, so readers of the cache do not wait for the network. It also
  // covers the store update, which keeps concurrent writers from interleaving the two.
  std::lock_guard lock(mu_);
  qel_info_ = got;
  (void)store_->SetDiscreteMap(qelstore::kDiscreteQelInfo,
                               Value::Object{{"qel_id", Value(got.QelID)},
                                             {"qel_name", Value(got.Name)},
                                             {"bandwidth_tier", Value(got.BandwidthTier)},
                                             {"bandwidth_group", Value(got.BandwidthGroup)}});
  return Ok();
}

// Fetches the override layer, hands it to the configuration and then passes the resulting settings
// on to the store.
Status Qel::RefreshOverridesSync() {
  if (overrides_refreshing_.exchange(true)) return Unexpected(kErrQelRefreshInProgress);
  FlagGuard guard(overrides_refreshing_);
  auto layer = cloud_->GetDeviceOverrides();
  if (!layer) {
    log::Error("error getting remote config", {log::Attr("error", layer.error())});
    return Unexpected(layer.error());
  }
  log::Debug("got remote config overrides");
  if (auto st = config_->UpdateRemoteOverrides(std::move(*layer)); !st) {
    // Unchanged overrides are a success, and the store is left alone since there is nothing new to
    // pass on.
    if (Is(st.error(), config::kOverrideUnchanged)) return Ok();
    log::Error("error applying remote config overrides", {log::Attr("error", st.error())});
    return st;
  }
  log::Debug("applied new remote config overrides");
  if (store_) {
    // Read back from config_, not from the layer, which was moved away above.
    store_->SetIdentifiableLevel(config_->IdentifiableLevel());
    if (auto datasets = config_->Datasets()) {
      if (auto st = store_->ConfigureDatasets(*datasets); !st) {
        // Logged only: the overrides themselves are in place, so the refresh still succeeds and
        // the summary is still written.
        log::Error("error configuring datasets", {log::Attr("error", st.error())});
      }
    }
    auto summary = config_->GetConfigSummary();
    (void)store_->SetDiscreteMap(qelstore::kDiscreteConfigSummary,
                                 Value::Object(summary.begin(), summary.end()));
  }
  return Ok();
}

// Until a first refresh succeeds, the result holds just the ID the client knows, with the other
// fields at their defaults. The lock is released before the client is asked.
qelinfo::QelInfo Qel::GetQelInfo() const {
  {
    std::lock_guard lock(mu_);
    if (qel_info_) return *qel_info_;
  }
  qelinfo::QelInfo info;
  info.QelID = cloud_->GetClientQelID();
  return info;
}

void Qel::StartDeploymentToken(std::string token) {
  async::BackoffOptions backoff(kDeploymentFirstRetry, kDeploymentMaxRetry, 2,
                                {deployment::kDeploymentTokenInvalid,
                                 deployment::kDeploymentTokenAlreadyLinked});
  async::RunWithBackoff(
      *tasks_, tasks_->Context(),
      [this, token]() -> Status {
        // Fetches first, so that the link check below rests on current information. A refresh
        // running elsewhere makes this attempt fail instead of letting it judge by an older
        // record.
        if (auto st = RefreshQelInfoSync(); !st) return st;
        if (GetQelInfo().IsLinked()) {
          log::Info("qel is already linked, skipping deployment token application");
          return Ok();
        }
        auto st = cloud_->ApplyDeploymentToken(token);
        if (st) {
          log::Info("deployment token applied successfully");
          // The cached record was fetched before the token was applied, so it is requested again.
          RefreshQelInfo();
        }
        return st;
      },
      [](const Error& err) {
        log::Error("failed checking deployment token", {log::Attr("error", err)});
      },
      -1, std::move(backoff), options_.clock);
}

}  // namespace qel::sensor
