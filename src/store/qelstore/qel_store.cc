/*
 * Assembles the datasets, the data store and the manager between them, then acts as the single
 * front for collectors that write and for readers that query. Measures go through a router to the
 * base datasets; the manager saves records through the data store and keeps buffers of them in
 * memory. Record queries read those buffers, while streams come from the data store. Discrete
 * values live in a registry, which the summary reads together with the buffers. A store can be
 * started until it is stopped, after which it refuses to start again.
 */
#include "store/qelstore/qel_store.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "foundation/log/log.h"
#include "foundation/text/format.h"
#include "records/datasets/sets/aggregate.h"
#include "records/datasets/sets/event_datasets.h"
#include "records/datasets/sets/responsiveness_dataset.h"
#include "records/datasets/sets/scores_dataset.h"
#include "records/datasets/sets/telemetry_dataset.h"
#include "store/qelstore/file_store.h"

namespace qel::qelstore {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using datasets::Dataset;
using DatasetPtr = std::shared_ptr<Dataset>;

namespace {

// The data store as the manager's record saver: the same object, seen
// through the manager's narrower interface.
class DataStoreSaver final : public datasets::RecordSaver {
 public:
  // Shares ownership, so the data store stays alive for as long as the manager holds its saver.
  explicit DataStoreSaver(std::shared_ptr<DataStore> db) : db_(std::move(db)) {}
  Expected<qeltime::Time> LastRecordTime(const std::string& key) override {
    return db_->LastRecordTime(key);
  }
  Expected<std::vector<datasets::RecordPtr>> RecordsSince(const std::string& key,
                                                          qeltime::Time t) override {
    return db_->RecordsSince(key, t);
  }
  Status SaveRecords(const std::string& key, const datasets::RecordBatch& batch) override {
    return db_->SaveRecords(key, batch);
  }

 private:
  const std::shared_ptr<DataStore> db_;
};

// A database of an earlier release, replaced by the file store: removed
// with its write-ahead log and shared-memory files. Never fails the store.
void RemoveLegacyDatabase(const std::string& data_dir) {
  const fs::path db = fs::path(data_dir) / "qelstore.db";
  std::error_code ec;
  if (!fs::exists(db, ec)) return;
  log::Info("removing old qelstore.db file", {{"path", db.string()}});
  // fs::remove returns false both for a failure and for a file that is no longer there. Only the
  // error code tells them apart, so a file that vanished since the check above is not reported.
  if (!fs::remove(db, ec) && ec) {
    log::Warn("failed to remove old qelstore.db file",
              {{"path", db.string()}, {"error", Error(ec.message())}});
  }
  for (const char* suffix : {"-wal", "-shm"}) {
    const fs::path sibling = db.string() + suffix;
    if (!fs::exists(sibling, ec)) continue;
    if (!fs::remove(sibling, ec) && ec) {
      log::Warn("failed to remove old database file",
                {{"path", sibling.string()}, {"error", Error(ec.message())}});
    }
  }
}

Expected<std::shared_ptr<DataStore>> OpenDataStore(const DataStoreType& type,
                                                   const std::string& path,
                                                   const runtime::Clock& clock,
                                                   const QelStoreOptions& options) {
  // Any type other than the ephemeral one opens the file store. Only that one is given the clock
  // and the archive spread.
  if (type == DataStoreTypeEphemeral) {
    auto db = NewDataStore(type, path);
    if (!db) return Unexpected(db.error());
    return std::shared_ptr<DataStore>(std::move(*db));
  }
  // The file store as NewDataStore opens it, with the store's clock.
  FileStoreOptions fs_options;
  fs_options.clock = &clock;
  fs_options.archive_spread = options.archive_spread;
  auto db = NewFileStore(path, convert::Format{convert::FormatType::JSONLines, true}, fs_options);
  if (!db) return Unexpected(db.error());
  return std::shared_ptr<DataStore>(std::move(*db));
}

// The buffer size of a dataset by its interval; no entry for other intervals.
std::optional<int> BufferSizeForInterval(std::chrono::nanoseconds interval) {
  // The sizes span 300 * 1 s = 5 minutes, 60 * 1 min = 1 hour and 48 * 30 min = 1 day. An interval
  // of 0 has no such span and takes a flat 25.
  if (interval == 0ns) return 25;
  if (interval == 1s) return 300;
  if (interval == 1min) return 60;
  if (interval == 30min) return 48;
  return std::nullopt;
}

// A vector of Aggregate pointers does not convert to a vector of Dataset pointers, so the elements
// are converted one by one as they are inserted.
void Append(std::vector<DatasetPtr>& out, const std::vector<std::shared_ptr<datasets::Aggregate>>& in) {
  out.insert(out.end(), in.begin(), in.end());
}

}  // namespace

// Only intervals strictly between 0 and one minute get the shorter time: 1 s keeps 24 hours, while
// 1 min, 30 min and also 0 keep 48.
std::chrono::nanoseconds RetentionFor(std::chrono::nanoseconds interval) {
  if (interval > 0ns && interval < 1min) return 24h;
  return 48h;
}

// Fills two lists: `base`, which the measure router feeds, and `all`, which adds the aggregates
// and goes to the manager. A new dataset that takes measures belongs in both; one left out of
// `base` is not known to the router, and one left out of `all` gets neither a manager nor a
// retention time.
DatasetTable BuildDatasetTable(const std::shared_ptr<datasets::DimensionBuilder>& builder,
                               bool wifi_link_supported, bool nearby_ap_supported,
                               const runtime::Clock& clock) {
  const std::vector<std::chrono::nanoseconds> chained{1min, 30min};
  const std::vector<std::chrono::nanoseconds> minute{1min};

  auto qelring = std::make_shared<datasets::Qelring>(builder, clock);
  auto responsiveness = std::make_shared<datasets::Responsiveness>(builder, clock);
  auto speed = std::make_shared<datasets::Speed>(builder, clock);
  auto speed_progress = std::make_shared<datasets::SpeedProgress>(builder, clock);
  auto web = std::make_shared<datasets::Web>(builder, clock);
  // Scores and digests start from the speed results still in memory.
  const std::vector<std::string> speed_seed = datasets::datasetKeys({speed});
  auto scores = std::make_shared<datasets::Scores>(builder, speed_seed, clock);
  auto reliability = std::make_shared<datasets::Reliability>(builder, clock);
  auto digest = std::make_shared<datasets::DigestDataset>(builder, speed_seed, clock);
  auto telemetry = std::make_shared<datasets::SystemTelemetry>(builder, clock);

  DatasetTable t;
  t.base = {qelring, responsiveness, speed, speed_progress, web, scores, reliability, digest, telemetry};
  t.all = t.base;
  // These sources are aggregated at one minute and at 30 minutes, web and speed further down at
  // one minute only. Speed progress and nearby access points get no aggregates.
  for (const DatasetPtr& source : {DatasetPtr(qelring), DatasetPtr(responsiveness), DatasetPtr(scores),
                                   DatasetPtr(reliability), DatasetPtr(digest), DatasetPtr(telemetry)}) {
    Append(t.all, datasets::BuildAggregateDatasets(source, chained, clock));
  }
  Append(t.all, datasets::BuildAggregateDatasets(web, minute, clock));
  Append(t.all, datasets::BuildAggregateDatasets(speed, minute, clock));
  if (wifi_link_supported) {
    auto wifi = std::make_shared<datasets::WiFiLink>(builder, clock);
    t.base.push_back(wifi);
    t.all.push_back(wifi);
    Append(t.all, datasets::BuildAggregateDatasets(wifi, chained, clock));
  }
  if (nearby_ap_supported) {
    auto nearby = std::make_shared<datasets::NearbyAP>(builder, clock);
    t.base.push_back(nearby);
    t.all.push_back(nearby);
  }

  // Has to follow the optional datasets above, since it sizes only what is in `all` by now.
  for (const DatasetPtr& ds : t.all) {
    if (auto size = BufferSizeForInterval(ds->Interval())) t.buffer_sizes[ds->Key()] = *size;
  }
  // The minute datasets the API pages through a whole day of, and the few
  // speed results; these entries exist whether or not the dataset does.
  for (const char* key : {"responsiveness_1m", "scores_1m", "wifi_link_1m", "web_responsiveness_1m"}) {
    // Written after the loop so that it wins over the size by interval: a one-minute dataset goes
    // from 60 records to 24 * 60 = 1440.
    t.buffer_sizes[key] = 1440;
  }
  t.buffer_sizes["speed_1m"] = 48;
  return t;
}

// Builds the parts in the order they depend on each other: the table before the router and the
// manager, the registry before the summary, and the summary before its body and its submission.
// Opening the data store is the one step whose failure is returned.
Expected<std::unique_ptr<QelStore>> NewQelStore(const std::string& data_dir, bool spool_enabled,
                                                bool wifi_link_supported,
                                                bool nearby_ap_supported,
                                                const DataStoreType& type,
                                                std::shared_ptr<QelCloudClient> cloud,
                                                QelStoreOptions options) {
  RemoveLegacyDatabase(data_dir);

  std::unique_ptr<QelStore> s(new QelStore());
  // Set first, because OpenDataStore and BuildDatasetTable are handed this member by reference.
  s->clock_ = options.clock;
  // Each storage type has its own folder, <data_dir>/qelstore/<type>, so changing the type does
  // not mix the files of two engines.
  const std::string db_path = (fs::path(data_dir) / "qelstore" / type).string();
  auto db = OpenDataStore(type, db_path, s->clock_, options);
  if (!db) return Unexpected(db.error());
  log::Info("qelstore: using storage engine", {{"engine", type}});
  s->db_ = std::move(*db);
  if (spool_enabled) s->pusher_spool_path_ = (fs::path(data_dir) / "spool").string();
  s->dimension_builder_ = datasets::NewDimensionBuilder();
  s->table_ = BuildDatasetTable(s->dimension_builder_, wifi_link_supported, nearby_ap_supported,
                                s->clock_);
  s->measure_router_ = datasets::NewMeasureRouter(s->table_.base);
  datasets::ManagerConfig config{
      .DefaultRecordBufferSize = kDefaultRecordBufferSize,
      .RecordBufferSizes = s->table_.buffer_sizes,
      .MaxFetchDuration = 24h,
  };
  s->manager_ = std::make_unique<datasets::Manager>(
      s->table_.all, std::make_shared<DataStoreSaver>(s->db_), std::move(config), s->clock_);
  std::shared_ptr<const CloudSaver> saver;
  // Without a cloud client the saver stays null, and so does cloud_target_, which makes
  // AddOrUpdatePusher skip the cloud pusher.
  if (cloud) saver = std::make_shared<CloudSaver>(cloud);
  s->cloud_target_ = cloud;
  // The callbacks below keep this raw pointer. Returning the unique_ptr hands over ownership
  // without moving the object, so the pointer stays valid for the store's lifetime.
  QelStore* self = s.get();
  s->registry_ = std::make_unique<DiscreteRegistry>(
      s->dimension_builder_, [self] { return self->IdentifiableLevel(); }, s->clock_);
  s->summary_ = std::make_unique<Summary>(
      *s->registry_, [self](const std::string& key) { return self->manager_->RecordBuffer(key); },
      s->clock_);
  // The callback gives one number for the state behind the summary: generation 3 and 5 buffer
  // changes make 8, and one more change makes 9. This relies on both counters only growing; if one
  // fell while the other rose, the sum could hide a change.
  s->summary_body_ = std::make_unique<SummaryBody>(
      *s->summary_,
      [self] { return self->registry_->Generation() + self->manager_->BufferChanges(); }, s->clock_);
  s->submission_ = std::make_unique<SummarySubmission>(saver, *s->summary_, *s->registry_, s->clock_);
  // Covers the aggregates as well as the base datasets. A retention that cannot be set does not
  // stop the store from opening.
  for (const DatasetPtr& ds : s->table_.all) {
    (void)s->db_->SetRetention(ds->Key(), RetentionFor(ds->Interval()));
  }
  return s;
}

const Error ErrStoreStopped("store was stopped and cannot be started again");

// A store that was never started, or was stopped already, has an empty cancel_ and skips this.
QelStore::~QelStore() {
  if (IsStarted()) (void)Stop();
}

// cancel_ doubles as the running flag: Start fills it and Stop empties it.
bool QelStore::IsStarted() const {
  std::shared_lock lock(mu_);
  return static_cast<bool>(cancel_);
}

// On a store that is already running this only replaces the parent context, which
// ResumeNetworkDependencies later passes to the submission. The discrete keys are registered
// before the submission starts, because it works from the registry and an unregistered key cannot
// be read.
Status QelStore::Start(const runtime::Context& ctx) {
  std::unique_lock lock(mu_);
  if (stopped_) return Unexpected(ErrStoreStopped);
  parent_ctx_ = ctx;
  if (cancel_) return Ok();
  auto [store_ctx, cancel] = runtime::WithCancel(ctx);
  (void)store_ctx;
  cancel_ = std::move(cancel);
  if (Status st = registry_->Register(); !st) return st;
  submission_->Start(ctx, kSummaryPeriod);
  manager_->Start(ctx);
  db_->Start(ctx);
  return Ok();
}

// Final even for a store that was never started, since stopped_ is set first. The data store goes
// last because the manager saves through it, and its status is the one returned. mu_ is held
// throughout, so IsStarted waits until everything has stopped.
Status QelStore::Stop() {
  std::unique_lock lock(mu_);
  stopped_ = true;
  if (cancel_) {
    cancel_();
    cancel_ = nullptr;
  }
  submission_->Stop();
  manager_->Stop();
  return db_->Stop();
}

// Takes no lock of the store: the router is set once in NewQelStore, and concurrent calls meet
// inside it. The same holds for the other Record methods that only forward.
Status QelStore::RecordInternetResponsiveness(const datasets::ResponsivenessMeasures& m) {
  measure_router_->RecordInternetResponsiveness(m);
  return Ok();
}

Status QelStore::RecordFirstHopResponsiveness(const datasets::ResponsivenessMeasures& m) {
  measure_router_->RecordFirstHopResponsiveness(m);
  return Ok();
}

Status QelStore::RecordQelringResponsiveness(std::string_view target,
                                             const datasets::ResponsivenessMeasures& m) {
  measure_router_->RecordQelringResponsiveness(target, m);
  return Ok();
}

Status QelStore::RecordContentBandwidth(const datasets::BandwidthMeasures& m) {
  measure_router_->RecordContentBandwidth(m);
  return Ok();
}

Status QelStore::RecordPeakBandwidth(const datasets::BandwidthMeasures& m) {
  measure_router_->RecordPeakBandwidth(m);
  return Ok();
}

Status QelStore::RecordWiFiMeasures(const datasets::WiFiMeasures& m) {
  measure_router_->RecordWiFiMeasures(m);
  return Ok();
}

Status QelStore::RecordWebContent(types::WebContentMeasures& m) {
  // Masking comes before routing, so no dataset receives the unmasked values. The caller's object
  // is changed as well.
  m.AnonymizeAsNeeded(IdentifiableLevel());
  measure_router_->RecordWebContent(m);
  return Ok();
}

Status QelStore::RecordNearbyAPs(std::vector<types::NearbyAPMeasure>& aps) {
  // Read once for the whole list, so a level changed meanwhile cannot leave one scan masked in two
  // ways.
  const config::IdentifiableLevelType level = IdentifiableLevel();
  for (types::NearbyAPMeasure& ap : aps) ap.AnonymizeAsNeeded(level);
  measure_router_->RecordNearbyAPs(aps);
  return Ok();
}

void QelStore::RecordSystemMeasures(const datasets::SystemMeasures& m) {
  measure_router_->RecordSystemMeasures(m);
}

void QelStore::RecordBandwidthProgress(const datasets::SpeedProgressMeasure& m) {
  measure_router_->RecordBandwidthProgress(m);
}

// Copies only the pointer under the lock. The level behind it is const and is replaced rather than
// edited, so a reader can go on using the old one after a change. Before the first
// SetIdentifiableLevel the result is a default-constructed level. With a mutex of its own, the
// level can be read while Start or Stop holds mu_.
config::IdentifiableLevelType QelStore::IdentifiableLevel() const {
  std::shared_ptr<const config::IdentifiableLevelType> level;
  {
    std::lock_guard lock(level_mu_);
    level = identifiable_level_;
  }
  return level ? *level : config::IdentifiableLevelType();
}

void QelStore::SetIdentifiableLevel(const config::IdentifiableLevelType& level) {
  log::Info("set identifiable level", {{"level", level.value()}});
  auto next = std::make_shared<const config::IdentifiableLevelType>(level);
  std::lock_guard lock(level_mu_);
  identifiable_level_ = std::move(next);
}

namespace {

Error DatasetNotFound(const std::string& key) { return text::Errorf("dataset not found: %s", key); }

}  // namespace

// Sees only what the dataset's buffer still holds; saved records are reached through
// StreamRecords. A key without a buffer is an error, not an empty result.
Expected<std::vector<datasets::RecordPtr>> QelStore::RecordsCreatedAfter(const std::string& key,
                                                                         qeltime::Time t) const {
  datasets::RecordBufferPtr buffer = manager_->RecordBuffer(key);
  if (!buffer) return Unexpected(DatasetNotFound(key));
  return buffer->CreatedAfter(t);
}

Expected<std::vector<datasets::RecordPtr>> QelStore::RecordsSince(const std::string& key,
                                                                  qeltime::Time t) const {
  datasets::RecordBufferPtr buffer = manager_->RecordBuffer(key);
  if (!buffer) return Unexpected(DatasetNotFound(key));
  return buffer->Since(t);
}

Expected<std::vector<datasets::RecordPtr>> QelStore::LastRecords(const std::string& key,
                                                                 std::size_t n) const {
  datasets::RecordBufferPtr buffer = manager_->RecordBuffer(key);
  if (!buffer) return Unexpected(DatasetNotFound(key));
  return buffer->LastBuckets(n);
}

// An unknown key is no error here: it gets the same default size that the manager is configured
// with.
int QelStore::BufferCapacity(const std::string& key) const {
  datasets::RecordBufferPtr buffer = manager_->RecordBuffer(key);
  if (!buffer) return kDefaultRecordBufferSize;
  return static_cast<int>(buffer->Capacity());
}

Expected<convert::ReadCloserPtr> QelStore::StreamRecords(const std::string& key,
                                                         qeltime::Time start, qeltime::Time end,
                                                         convert::Format format) const {
  // Checked against the manager, so an unknown key fails with the same message as the buffer
  // queries before the data store is asked.
  if (!manager_->Dataset(key)) return Unexpected(DatasetNotFound(key));
  return db_->RecordReader(key, start, end, format);
}

const qelstore::Catalog& QelStore::Catalog() const { return db_->GetCatalog(); }

// Stops only the summary submission and the pushers; measures are still routed and the data store
// is left running.
void QelStore::PauseNetworkDependencies() {
  submission_->Stop();
  manager_->PausePush();
}

// Before the first Start there is no parent context, so only pushing resumes. The context is
// copied under the lock and used after its release, which keeps mu_ free while the submission
// starts.
void QelStore::ResumeNetworkDependencies() {
  std::optional<runtime::Context> parent;
  {
    std::shared_lock lock(mu_);
    parent = parent_ctx_;
  }
  if (parent) submission_->Start(*parent, kSummaryPeriod);
  manager_->ResumePush();
}

Status QelStore::SetDiscrete(std::string_view key, const collections::ComparablePtr& value,
                             qeltime::Time t) {
  return registry_->SetDiscrete(key, value, t);
}

Status QelStore::SetDiscreteString(std::string_view key, std::string value) {
  return registry_->SetDiscreteString(key, std::move(value));
}

Status QelStore::SetDiscreteMap(std::string_view key, qel::Value::Object value) {
  return registry_->SetDiscreteMap(key, std::move(value));
}

Status QelStore::SetDiscreteFromExternal(std::string_view key, convert::ReadCloser& body) {
  return registry_->SetDiscreteFromExternal(key, body);
}

Expected<std::vector<types::DiscreteValue>> QelStore::Discrete(
    std::span<const std::string> keys) const {
  return registry_->Discrete(keys);
}

// Holding mu_ keeps the clearing from overlapping Start, which registers the keys, or Stop.
// SetDiscrete does not take mu_, so writers are not held back by it.
void QelStore::ClearDiscrete() {
  std::unique_lock lock(mu_);
  registry_->ClearDiscrete();
}

bool QelStore::IsNetworkInterfaceConnected() const { return registry_->IsNetworkInterfaceConnected(); }

Expected<QelSummary> QelStore::GetQelSummary() { return summary_->GetQelSummary(); }
// This and the two calls below share one SummaryBody, whose view of change is the counter sum set
// up in NewQelStore.
Expected<std::string> QelStore::SummaryJson() { return summary_body_->Json(); }
bool QelStore::IsSummaryCurrent() const { return summary_body_->IsCurrent(); }
std::optional<std::string> QelStore::LatestSummaryJson() const { return summary_body_->Latest(); }

}  // namespace qel::qelstore
