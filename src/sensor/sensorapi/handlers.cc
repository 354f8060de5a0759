// The summary, nearby, event, log, farlink, configuration, diagnostics and
// speed-test routes.
#include "sensor/sensorapi/handlers.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "cloud/qelcloud/signalling.h"
#include "foundation/json/decode.h"
#include "foundation/json/input_limits.h"
#include "foundation/log/log.h"
#include "sensor/sensorapi/answers.h"
#include "sensor/sensorapi/query.h"
#include "sensor/sensorapi/router.h"

namespace qel::sensorapi {
namespace {

struct LogEntry {
  std::string Level;
  std::string Message;
  static constexpr auto kJsonFields = std::tuple{
      json::Field("level", &LogEntry::Level),
      json::Field("message", &LogEntry::Message),
  };
};

log::Level ToSlogLevel(std::string_view level) {
  if (level == "debug") return log::Level::kDebug;
  if (level == "warn") return log::Level::kWarn;
  if (level == "error") return log::Level::kError;
  // An unknown or empty level is logged as info instead of being refused.
  return log::Level::kInfo;
}

}  // namespace

// Built once on first use and kept for the life of the process, so callers may hold pointers into
// it. An empty parameter list means that the event takes no query parameters.
const std::vector<std::pair<std::string, std::vector<std::string>>>& AllowedEventTriggers() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> kTable = {
      {"bandwidth.content.refresh", {}},
      {"bandwidth.top.refresh", {}},
      {"nearby_ap.scan", {"duration"}},
  };
  return kTable;
}

std::vector<std::string> GetAllowedEventTriggers() {
  std::vector<std::string> keys;
  for (const auto& [key, params] : AllowedEventTriggers()) keys.push_back(key);
  return keys;
}

diagnostics::DiagnosticsSummary ReadDiagnosticsSummary(const sensor::Qel& qel,
                                                       const runtime::Clock& clock) {
  diagnostics::DiagnosticsSummary s;
  s.Timestamp.time = qeltime::New(clock.Now());
  s.Memory = diagnostics::ReadMemoryInfo();
  int64_t archived = 0;
  // A store that is absent or not started counts as zero bytes, so the diagnostics still answer.
  if (const auto& store = qel.Store(); store && store->IsStarted()) {
    for (const auto& entry : store->Catalog().Entries()) archived += entry.ArchivedBytes;
  }
  // Whole kilobytes, rounded down: 2047 bytes are reported as 1.
  s.Databases["main"].SizeKB = static_cast<uint64_t>(archived) / 1024;
  return s;
}

// The cursor state takes its clock from deps_, as the parameter has been moved from by then. This
// relies on deps_ being declared before dataset_state_ in the class.
Handlers::Handlers(HandlerDeps deps)
    : deps_(std::move(deps)), dataset_state_(kMaxDatasetClients, deps_.clock) {}

void Handlers::HandleSummary(Request& r, Response& w) {
  qelstore::QelStore& store = *Core().Store();
  std::optional<std::string> body;
  if (r.must_not_block) body = store.LatestSummaryJson();
  if (!body) {
    auto built = store.SummaryJson();
    if (!built) {
      WriteError(w, 500, built.error().Message());
      return;
    }
    body = std::move(*built);
  }
  WriteJsonText(w, *body);
}

// The null test comes first, so without a store the answer is false and IsSummaryCurrent isn't
// called.
bool Handlers::SummaryAnswersAtOnce() const {
  const auto& store = Core().Store();
  return store != nullptr && store->IsSummaryCurrent();
}

void Handlers::HandleNearby(Request&, Response& w) {
  // Switched-off discovery is no error: the caller gets a JSON null with the usual success answer.
  if (!Core().Discovery()) {
    WriteJsonText(w, "null");
    return;
  }
  WriteJson(w, Core().GetNearbyQels());
}

void Handlers::HandleEventTrigger(Request& r, Response& w) {
  const std::string key(r.PathValue("key"));
  // Points into the static table, so it stays valid after the loop; null afterwards means that the
  // key isn't listed.
  const std::vector<std::string>* allowed = nullptr;
  for (const auto& [event, params] : AllowedEventTriggers()) {
    if (event == key) allowed = &params;
  }
  if (allowed == nullptr) {
    WriteError(w, 400, "event trigger is invalid");
    return;
  }
  Value::Object data;
  for (auto& [name, value] : QueryPairs(r.Query())) {
    // A parameter that isn't listed for this event is dropped and logged at debug level; the event
    // is still triggered.
    if (std::find(allowed->begin(), allowed->end(), name) == allowed->end()) {
      log::Debug("ignoring disallowed query parameter", {{"key", key}, {"param", name}});
      continue;
    }
    // The first value of a repeated parameter wins: "duration=5&duration=9" passes on "5", as a
    // string.
    if (!data.contains(name)) data.emplace(name, Value(std::move(value)));
  }
  // With no accepted parameters the event carries a null value, not an empty object.
  std::string id = Core().TriggerEvent(key, data.empty() ? Value() : Value(std::move(data)));
  std::map<std::string, std::string> answer{{"status", "ok"}, {"eventID", id}};
  WriteJson(w, answer);
}

void Handlers::HandleGetLogs(Request&, Response& w) { WriteJson(w, Core().Logs()); }

void Handlers::HandlePostLogs(Request& r, Response& w) {
  auto body = r.ReadAll(json::kMaxApiBodyBytes);
  std::vector<LogEntry> entries;
  Status decoded = body ? json::Unmarshal(*body, entries) : Status(Unexpected(body.error()));
  // A body of nothing but whitespace gets the fixed text "EOF" in place of the decoder's own
  // error. The test needs a body that was read, so a read error keeps its message.
  if (body && body->find_first_not_of(" \t\r\n") == std::string::npos) decoded = Unexpected("EOF");
  if (!decoded) {
    WritePlainError(w, 400, decoded.error().Message());
    return;
  }
  // Logging starts only once the whole array has decoded, so a malformed body leaves no partial
  // entries in the log.
  for (const LogEntry& e : entries) log::Log(ToSlogLevel(e.Level), e.Message);
  w.WriteHeader(200);
}

void Handlers::HandleFarlinkConnect(Request& r, Response& w) {
  if (!deps_.farlink_pool) {
    WriteError(w, 500, "farlink is not available");
    return;
  }
  const std::string id(r.PathValue("qel_id"));
  // Must run before the lookup: an entry that the cleanup removes is then not found below, and a
  // new connection is opened for it.
  deps_.farlink_pool->Cleanup();
  // Connecting to an id that is already in the pool succeeds without opening a second connection.
  if (deps_.farlink_pool->GetClient(id)) {
    WriteStatusOk(w);
    return;
  }
  if (!deps_.farlink_connect) {
    WriteError(w, 500, "farlink is not available");
    return;
  }
  // Without a policy the local network is allowed; with one, its current value is read for each
  // connect.
  const bool local_network_allowed =
      !deps_.policy || !deps_.policy->Get().DisableLocalNetwork;
  auto connected = deps_.farlink_connect(r.context ? *r.context : runtime::Background(), id,
                                         local_network_allowed);
  if (!connected) {
    // Only the cloud's refusal becomes 403; other connect failures are 500.
    const int status = Is(connected.error(), qelcloud::kErrFarlinkNotAuthorized) ? 403 : 500;
    WriteError(w, status, connected.error().Message());
    return;
  }
  (void)deps_.farlink_pool->AddClient(id, std::move(connected->first), std::move(connected->second));
  WriteStatusOk(w);
}

void Handlers::HandleFarlinkDisconnect(Request& r, Response& w) {
  if (!deps_.farlink_pool) {
    WriteError(w, 500, "farlink is not available");
    return;
  }
  const std::string id(r.PathValue("qel_id"));
  // The client leaves the pool before it is closed, so lookups no longer find it while it shuts
  // down. If Close then fails, the answer is 500 and the entry is already gone.
  auto client = deps_.farlink_pool->RemoveClient(id);
  if (!client) {
    WriteError(w, 400, client.error().Message());
    return;
  }
  if (auto st = (*client)->Close(); !st) {
    WriteError(w, 500, st.error().Message());
    return;
  }
  log::Info("Farlink disconnected", {{"qel_id", id}});
  WriteStatusOk(w);
}

void Handlers::HandleFarlinkStatus(Request& r, Response& w) {
  // A missing pool and an unknown id both end as a null client and get the same 400.
  auto client = deps_.farlink_pool ? deps_.farlink_pool->GetClient(r.PathValue("qel_id")) : nullptr;
  if (!client) {
    WriteError(w, 400, "farlink client not found");
    return;
  }
  WriteJson(w, client->ConnectionStatus());
}

void Handlers::HandleGetConfig(Request&, Response& w) {
  const auto& config = Core().Config();
  if (!config) {
    WriteError(w, 500, "config is not available");
    return;
  }
  WriteJson(w, config->GetUIValues());
}

void Handlers::HandlePostConfig(Request& r, Response& w) {
  const auto& config = Core().Config();
  if (!config) {
    WriteError(w, 500, "config is not available");
    return;
  }
  auto body = r.ReadAll(json::kMaxOverrideFileBytes);
  if (!body) {
    WriteError(w, 400, "failed to read request body");
    return;
  }
  // The caller gets a fixed text on failure, while the detailed error goes to the log only.
  if (auto st = Core().UpdateLocalConfigOverrides(*body, /*replace=*/false); !st) {
    log::Error("failed to update overrides", {{"error", st.error()}});
    WriteError(w, 500, "failed to update overrides");
    return;
  }
  WriteStatusOk(w);
}

void Handlers::HandleGetDiagnostics(Request&, Response& w) {
  // A supplied diagnostics function takes the place of the built-in reading entirely; the two are
  // not merged.
  WriteJson(w, deps_.diagnostics ? deps_.diagnostics()
                                 : ReadDiagnosticsSummary(Core(), deps_.clock));
}

// The gate is checked on each request, not when routes are set up. A missing handler, a missing
// configuration and a disabled setting all give the same 404, so a caller can't tell them apart.
void Handlers::SpeedGate(const HandlerFunc& inner, Request& r, Response& w) {
  const auto& config = Core().Config();
  if (!inner || !config || !config->SensorAPI().MeasureServerEnabled) {
    NotFound(w);
    return;
  }
  inner(r, w);
}

void Handlers::HandleSpeedDownload(Request& r, Response& w) { SpeedGate(deps_.speed_download, r, w); }
void Handlers::HandleSpeedUpload(Request& r, Response& w) { SpeedGate(deps_.speed_upload, r, w); }

void Handlers::HandleMCP(Request& r, Response& w) {
  if (!deps_.mcp) {
    NotFound(w);
    return;
  }
  deps_.mcp(r, w);
}

}  // namespace qel::sensorapi
