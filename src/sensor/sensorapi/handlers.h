// The handlers of the sensor API's routes over the sensor core: device and
// account, configuration, events, logs, nearby sensors, summary, farlink,
// diagnostics and the speed-test gates (handlers.cc, account_handlers.cc),
// and the dataset, discrete and catalogue reads (dataset_handlers.cc).
//
// Every failure of a called operation is the JSON error body {"message":...}
// with the operation's error text and the status each handler names; nothing
// is retried. The account routes refresh the account information (and the
// overrides, where named) in the background only after success.
//
// Threads: every handler may run on many request threads at once; the
// handlers hold no lock of their own (the core, the store, the farlink pool
// and the dataset cursors guard themselves). The core, and the pool when
// given, must outlive the Handlers.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "cloud/farlink/client.h"
#include "cloud/httpbridge/farlink_pool.h"
#include "foundation/diagnostics/summary.h"
#include "foundation/errors/error.h"
#include "foundation/json/fields.h"
#include "foundation/permissions/permissions.h"
#include "foundation/runtime/clock.h"
#include "records/datasets/kinds/record.h"
#include "sensor/qel/qel.h"
#include "sensor/sensorapi/dataset_client_state.h"
#include "sensor/sensorapi/request.h"

namespace qel::sensorapi {

// The event keys a caller may trigger, each with the query parameters that
// may accompany it.
const std::vector<std::pair<std::string, std::vector<std::string>>>& AllowedEventTriggers();
// The keys of AllowedEventTriggers, in table order.
std::vector<std::string> GetAllowedEventTriggers();

// Opens an outgoing farlink connection to `qel_id` within `ctx`; returns the
// client and the function that unregisters it from the cloud client. A
// refusal by the cloud is qelcloud::kErrFarlinkNotAuthorized (403).
using FarlinkConnectFunc = std::function<
    Expected<std::pair<std::shared_ptr<farlink::Client>, httpbridge::FarlinkPool::Unregister>>(
        const runtime::Context& ctx, std::string_view qel_id, bool local_network_allowed)>;

// The measurement server's speed-test handlers ("GET /__down", "POST
// /__up"), the very code its own listener serves, mounted as route handlers
// (http_mount.h): the same byte limits, answers and time limit on every
// listener and in-process. A download cut short by its time limit throws
// out of the handler, as it does on the measurement server: a network
// listener then ends the connection; an in-process caller gets the
// exception.
HandlerFunc MeasureServerDownload();
HandlerFunc MeasureServerUpload();

struct HandlerDeps {
  // Required; outlives the handlers.
  sensor::Qel* qel = nullptr;
  // The outgoing farlink clients; the farlink routes answer 500 "farlink is
  // not available" without one.
  std::shared_ptr<httpbridge::FarlinkPool> farlink_pool;
  // Opens a farlink connection (ConnectWithFallback over the core's cloud
  // client); without one a connect for a new id answers 500.
  FarlinkConnectFunc farlink_connect;
  // The permissions policy, or none (everything allowed).
  std::shared_ptr<permissions::Policy> policy;
  // The handlers behind the speed-test gates: the measurement server's own
  // (see MeasureServerDownload); an absent one answers 404 like a closed
  // gate.
  HandlerFunc speed_download = MeasureServerDownload();
  HandlerFunc speed_upload = MeasureServerUpload();
  // The MCP endpoint's handler; without one "/mcp" answers 404 as an
  // unknown path.
  HandlerFunc mcp;
  // The diagnostics route's body; ReadDiagnosticsSummary of the core when
  // empty.
  std::function<diagnostics::DiagnosticsSummary()> diagnostics;
  // Time of the cursors' access stamps and of the device route's pause.
  runtime::Clock clock = runtime::RealClock();
};

// The answer of the device route.
struct Device {
  std::string Name;
  std::string FullName;
  std::string OperatingSystem;
  int64_t CPUCount = 0;
  std::string CPUModel;
  std::string DeviceModel;
  uint64_t TotalMemoryBytes = 0;
  std::optional<qeltime::Time> StartTime;  // null while the core is not running
  bool Linked = false;
  bool LinkingAvailable = false;
  bool PrivilegedAccess = false;
  std::string Owner;
  std::string QelID;
  std::string APIVersion = "3.0.0";
  std::string QelVersion;
  std::vector<qelinfo::OrganizationDeviceLink> Links;

  static constexpr auto kJsonFields = std::tuple{
      json::Field("name", &Device::Name),
      json::Field("full_name", &Device::FullName),
      json::Field("operating_system", &Device::OperatingSystem),
      json::Field("cpu_count", &Device::CPUCount),
      json::Field("cpu_model", &Device::CPUModel, json::kOmitEmpty),
      json::Field("device_model", &Device::DeviceModel, json::kOmitEmpty),
      json::Field("total_mem_bytes", &Device::TotalMemoryBytes, json::kOmitEmpty),
      json::Field("start_time", &Device::StartTime),
      json::Field("linked", &Device::Linked),
      json::Field("linking_available", &Device::LinkingAvailable),
      json::Field("privileged_access", &Device::PrivilegedAccess),
      json::Field("owner", &Device::Owner),
      json::Field("qel_id", &Device::QelID),
      json::Field("api_version", &Device::APIVersion),
      json::Field("qel_version", &Device::QelVersion),
      json::Field("links", &Device::Links, json::kOmitEmpty),
  };
};

// The diagnostics of the running process: now, its memory figures, and the
// file store's size on disk under "main" (zero when it cannot be measured).
diagnostics::DiagnosticsSummary ReadDiagnosticsSummary(const sensor::Qel& qel,
                                                       const runtime::Clock& clock);

class Handlers {
 public:
  explicit Handlers(HandlerDeps deps);

  // Device and account (account_handlers.cc).
  void HandleDevice(Request& r, Response& w);
  void HandleLegacyDeviceLink(Request& r, Response& w);
  void HandleLegacyDeviceRename(Request& r, Response& w);
  void HandleDeviceRename(Request& r, Response& w);
  void HandleDeviceLinkToken(Request& r, Response& w);
  void HandleGetInviteDetails(Request& r, Response& w);
  void HandleAcceptInvite(Request& r, Response& w);
  void HandleRemoveDeviceLink(Request& r, Response& w);
  void HandleDeploymentToken(Request& r, Response& w);
  void HandleGetUserSensorToken(Request& r, Response& w);

  // The rest (handlers.cc).
  // The summary answers from the store's kept body while it is current
  // (QelStore::SummaryJson); a request with must_not_block set is answered
  // from the kept body only, which SummaryAnswersAtOnce found current.
  void HandleSummary(Request& r, Response& w);
  // Whether HandleSummary would answer now without waiting on anything.
  // Never waits.
  bool SummaryAnswersAtOnce() const;
  void HandleNearby(Request& r, Response& w);
  void HandleEventTrigger(Request& r, Response& w);
  void HandleGetLogs(Request& r, Response& w);
  void HandlePostLogs(Request& r, Response& w);
  void HandleFarlinkConnect(Request& r, Response& w);
  void HandleFarlinkDisconnect(Request& r, Response& w);
  void HandleFarlinkStatus(Request& r, Response& w);
  void HandleGetConfig(Request& r, Response& w);
  void HandlePostConfig(Request& r, Response& w);
  void HandleGetDiagnostics(Request& r, Response& w);
  void HandleSpeedDownload(Request& r, Response& w);
  void HandleSpeedUpload(Request& r, Response& w);
  void HandleMCP(Request& r, Response& w);

  // Datasets, discrete values and the catalogue (dataset_handlers.cc).
  void HandleDatasets(Request& r, Response& w);
  void HandleDatasetsRange(Request& r, Response& w);
  void HandleDatasetsCatalog(Request& r, Response& w);
  void HandleDiscrete(Request& r, Response& w);
  void HandlePostDiscrete(Request& r, Response& w);

  // The records of `dataset` that `client_key` has not been given yet,
  // oldest first, anonymised copies when asked; moves the client's cursor to
  // the last one. Fails with the store's error ("dataset not found: %s"),
  // leaving the cursor alone.
  Expected<std::vector<datasets::RecordPtr>> GetDatasetRecords(const std::string& dataset,
                                                              const std::string& client_key,
                                                              bool anonymize);

  DatasetClientState& DatasetState() { return dataset_state_; }
  sensor::Qel& Core() const { return *deps_.qel; }

 private:
  void SpeedGate(const HandlerFunc& inner, Request& r, Response& w);

  HandlerDeps deps_;
  DatasetClientState dataset_state_;
};

}  // namespace qel::sensorapi
