// The store: the one object through which the sensor reaches its
// measurements. It builds every dataset and aggregate, routes the collectors'
// measures into them (masked for the privacy level first), answers the
// record queries of the sensor API and the summary from the record buffers
// and the data store, and configures the pushers that send records away.
//
// Locking: the store's own lock guards only Start, Stop and the local-API
// callback. Measures, queries and pusher changes rely on the locks of the
// dataset manager, the record buffers and the datasets, so collectors, API
// handlers and the sensor core call the store at the same time without
// waiting on one another. The privacy level is read and written atomically.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors/error.h"
#include "foundation/qeltime/time.h"
#include "foundation/runtime/clock.h"
#include "foundation/runtime/context.h"
#include "records/datasets/sets/dataset.h"
#include "records/datasets/kinds/dimension_builder.h"
#include "records/datasets/sets/manager.h"
#include "records/datasets/sets/measure_router.h"
#include "records/datasets/push/push_target.h"
#include "records/types/measures.h"
#include "shared/config/config_data.h"
#include "shared/config/types.h"
#include "store/convert/format.h"
#include "store/convert/stream.h"
#include "store/qelstore/catalog.h"
#include "store/qelstore/cloud_saver.h"
#include "store/qelstore/data_store.h"
#include "store/qelstore/discrete_registry.h"
#include "store/qelstore/measure_intake.h"
#include "store/qelstore/summary.h"
#include "store/qelstore/summary_body.h"

namespace qel::qelstore {

// The buffer size (in published batches) of a key without an entry.
inline constexpr int kDefaultRecordBufferSize = 300;

// What the store uses of the cloud client: the pusher "cloud" delivers
// through SendDatasetRecords, the summary submission through SubmitSummary.
// The cloud client and the no-op client implement it.
class QelCloudClient : public datasets::PushTarget, public summarySubmitter {};

// The period of the summary submission.
inline constexpr std::chrono::seconds kSummaryPeriod{30};

// What the store uses of the outside world, for tests to replace.
struct QelStoreOptions {
  // Time of every dataset, the manager and the file store.
  runtime::Clock clock = runtime::RealClock();
  // The file store's archive spread (see FileStoreOptions).
  std::chrono::milliseconds archive_spread{500};
};

// The keys and settings of the dataset table, for tests and diagnostics.
struct DatasetTable {
  // The base datasets, in the order the measure router is given them.
  std::vector<std::shared_ptr<datasets::Dataset>> base;
  // Every dataset in the order the manager is given them.
  std::vector<std::shared_ptr<datasets::Dataset>> all;
  // Buffer sizes (batches) by key.
  std::map<std::string, int> buffer_sizes;
};

// The retention of a dataset of `interval`: 24 h for intervals above zero
// and below a minute, 48 h otherwise (events, 1 min, 30 min).
std::chrono::nanoseconds RetentionFor(std::chrono::nanoseconds interval);

// Start after Stop: "store was stopped and cannot be started again".
extern const Error ErrStoreStopped;

class QelStore final : public MeasureIntake {
 public:
  ~QelStore() override;
  QelStore(const QelStore&) = delete;
  QelStore& operator=(const QelStore&) = delete;

  // Registers the discrete values, starts the summary submission (every
  // 30 s), then the manager and the data store, all under `ctx`. A second
  // call while started does nothing and succeeds. A failed registration is
  // returned ("register error: %v") and starts nothing more, but the store
  // counts as started. After Stop it fails with ErrStoreStopped and starts
  // nothing: the data store has released its lock and ended its archive
  // worker, so it cannot take saves again. Takes the store's lock for the
  // whole call.
  Status Start(const runtime::Context& ctx);
  // Cancels the store's context, stops the summary submission, the manager
  // (which forgets its record buffers and pushers) and then the data store,
  // and returns the data store's error. Discrete values survive. The store
  // cannot be started again (Start fails).
  Status Stop();

  // Measure intake: each hands the measure, on the caller's thread, to every
  // dataset that takes it, in the router's order. The web and nearby access
  // point measures are first masked in place with the current privacy level,
  // so the caller's object shows the masked values afterwards. Never fails;
  // a measure no dataset takes is dropped. Any thread, concurrently.
  Status RecordInternetResponsiveness(const datasets::ResponsivenessMeasures& m) override;
  Status RecordFirstHopResponsiveness(const datasets::ResponsivenessMeasures& m) override;
  Status RecordQelringResponsiveness(std::string_view target,
                                     const datasets::ResponsivenessMeasures& m) override;
  Status RecordContentBandwidth(const datasets::BandwidthMeasures& m) override;
  Status RecordPeakBandwidth(const datasets::BandwidthMeasures& m) override;
  Status RecordWiFiMeasures(const datasets::WiFiMeasures& m) override;
  Status RecordWebContent(types::WebContentMeasures& m) override;
  Status RecordNearbyAPs(std::vector<types::NearbyAPMeasure>& aps) override;
  void RecordSystemMeasures(const datasets::SystemMeasures& m) override;
  void RecordBandwidthProgress(const datasets::SpeedProgressMeasure& m) override;

  // The privacy level measures and discrete values are masked with as they
  // arrive (empty until set; the empty level ranks as "minimal"). Records
  // already taken in are not touched. Any thread.
  config::IdentifiableLevelType IdentifiableLevel() const;
  void SetIdentifiableLevel(const config::IdentifiableLevelType& level);

  // Reads of the key's record buffer: records created after `t`, records
  // whose timestamp is not before `t`, the newest `n` batches. Fail with
  // "dataset not found: <key>" for a key without a buffer (every key while
  // the store is not running). Any thread.
  Expected<std::vector<datasets::RecordPtr>> RecordsCreatedAfter(const std::string& key,
                                                                 qeltime::Time t) const;
  Expected<std::vector<datasets::RecordPtr>> RecordsSince(const std::string& key,
                                                          qeltime::Time t) const;
  Expected<std::vector<datasets::RecordPtr>> LastRecords(const std::string& key,
                                                         std::size_t n) const;
  // The key's buffer capacity in batches; 300 for a key without a buffer.
  int BufferCapacity(const std::string& key) const;
  // The stored records of a dataset between `start` and `end` in `format`,
  // from the data store; "dataset not found: <key>" for an unknown key. The
  // caller closes the stream.
  Expected<convert::ReadCloserPtr> StreamRecords(const std::string& key, qeltime::Time start,
                                                 qeltime::Time end, convert::Format format) const;
  // The data store's live catalogue (its operations lock it).
  const qelstore::Catalog& Catalog() const;

  // Pauses or resumes what uses the network: the summary submission and
  // every pusher. Call only between Start and Stop.
  void PauseNetworkDependencies();
  void ResumeNetworkDependencies();

  // Discrete values (see DiscreteRegistry for each contract). Before Start
  // every write fails with "discrete key not found: <key>" and every read
  // with "key not found: <key>". Any thread.
  Status SetDiscrete(std::string_view key, const collections::ComparablePtr& value,
                     qeltime::Time t) override;
  Status SetDiscreteString(std::string_view key, std::string value) override;
  Status SetDiscreteMap(std::string_view key, qel::Value::Object value) override;
  Status SetDiscreteFromExternal(std::string_view key, convert::ReadCloser& body);
  Expected<std::vector<types::DiscreteValue>> Discrete(
      std::span<const std::string> keys) const override;
  // Empties the values that do not persist, under the store's lock.
  void ClearDiscrete() override;
  bool IsNetworkInterfaceConnected() const override;

  // The summary of the current network, built now from the digest buffers.
  Expected<QelSummary> GetQelSummary();
  // The summary's JSON as the sensor API serves it (summary_body.h): the
  // kept body while nothing it reads has changed within the same second,
  // else built now. Fails as GetQelSummary.
  Expected<std::string> SummaryJson();
  // Never wait (summary_body.h): whether SummaryJson would answer from the
  // kept body now, and the kept body stamped now (none before a first
  // build), for a caller that has just seen IsSummaryCurrent hold.
  bool IsSummaryCurrent() const;
  std::optional<std::string> LatestSummaryJson() const;

  // Push configuration (push_config.cc).

  // Applies the dataset configuration: tells the local-API callback its
  // port, then adds, updates or removes the pushers "cloud" (cloud_push)
  // and "remote" (push); a push is active exactly when it lists datasets.
  // Stops at the first pusher that cannot be added and returns its error.
  Status ConfigureDatasets(const config::Datasets& cfg);
  // Adds, or updates, the temporary push keyed by its URL for `ttl`, with
  // the history (history_ms) sent once from the record buffers. Fails with
  // "temp datasets push TTL must be > 0", "temp datasets push must include
  // a dataset", "history_ms for %q must be > 0", "history_ms dataset %q is
  // not in datasets", or the manager's registration error.
  Status AddTempDatasetPush(const config::DataPush& push, std::chrono::nanoseconds ttl);
  // The callback that receives the local API's port (0 or below: stopped)
  // and its key ("" for none) each time the configuration is applied. Set
  // once, before the first configuration.
  void SetOnLocalAPIConfig(std::function<void(int64_t port, const std::string& api_key)> callback);

  // The manager, for the neighbours inside the store and for tests.
  datasets::Manager& DatasetManager() { return *manager_; }
  const std::shared_ptr<datasets::DimensionBuilder>& GetDimensionBuilder() const {
    return dimension_builder_;
  }
  // The folder of pusher spool files; empty when spooling is off.
  const std::string& PusherSpoolPath() const { return pusher_spool_path_; }
  // True between Start and Stop.
  bool IsStarted() const;

 private:
  friend Expected<std::unique_ptr<QelStore>> NewQelStore(const std::string&, bool, bool, bool,
                                                         const DataStoreType&,
                                                         std::shared_ptr<QelCloudClient>,
                                                         QelStoreOptions);
  QelStore() = default;

  Status AddOrUpdatePusher(const std::string& key, const config::DataPush& push,
                           std::chrono::nanoseconds ttl,
                           const std::map<std::string, std::chrono::nanoseconds>& history);

  // First, so that it outlives the file store and the datasets that use it.
  runtime::Clock clock_ = runtime::RealClock();
  mutable std::shared_mutex mu_;
  std::shared_ptr<DataStore> db_;
  runtime::CancelFunc cancel_;  // set while started
  bool stopped_ = false;        // Stop ran: Start is refused
  std::optional<runtime::Context> parent_ctx_;
  std::unique_ptr<datasets::MeasureRouter> measure_router_;
  std::unique_ptr<datasets::Manager> manager_;
  std::shared_ptr<datasets::DimensionBuilder> dimension_builder_;
  std::string pusher_spool_path_;
  DatasetTable table_;

  // Replaced whole; the mutex is held only to copy or swap the pointer.
  mutable std::mutex level_mu_;
  std::shared_ptr<const config::IdentifiableLevelType> identifiable_level_;

  std::function<void(int64_t, const std::string&)> on_local_api_config_;  // under mu_ (written)

  // The cloud client as the target of the pusher "cloud"; null without one.
  std::shared_ptr<datasets::PushTarget> cloud_target_;
  // After the manager and the builder they read; the submission last, so it
  // is destroyed first.
  std::unique_ptr<DiscreteRegistry> registry_;
  std::unique_ptr<Summary> summary_;
  std::unique_ptr<SummaryBody> summary_body_;
  std::unique_ptr<SummarySubmission> submission_;
};

// Builds the store over `data_dir`: removes a legacy "qelstore.db" (with its
// "-wal" and "-shm" siblings), opens the data store of `type` in
// <data_dir>/qelstore/<type>, builds the dataset table (the Wi-Fi link and
// nearby access point datasets only when supported) and sets each dataset's
// retention. Fails only when the data store cannot be opened, with its error
// unchanged. `spool_enabled` keeps pusher spool files in <data_dir>/spool.
// `cloud` (may be null) receives the pusher "cloud" and the summary.
Expected<std::unique_ptr<QelStore>> NewQelStore(const std::string& data_dir, bool spool_enabled,
                                                bool wifi_link_supported,
                                                bool nearby_ap_supported,
                                                const DataStoreType& type,
                                                std::shared_ptr<QelCloudClient> cloud,
                                                QelStoreOptions options = {});

// The dataset table over `builder` (see the .cc for the rows).
DatasetTable BuildDatasetTable(const std::shared_ptr<datasets::DimensionBuilder>& builder,
                               bool wifi_link_supported, bool nearby_ap_supported,
                               const runtime::Clock& clock);

}  // namespace qel::qelstore
