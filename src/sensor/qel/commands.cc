// The sensor core's cloud commands, bus events, pause and resume.
#include <string>
#include <utility>

#include "collectors/bandwidth_event_data.h"
#include "foundation/events/event.h"
#include "foundation/json/decode.h"
#include "foundation/log/log.h"
#include "foundation/qeltime/time.h"
#include "foundation/text/duration.h"
#include "sensor/qel/qel.h"

namespace qel::sensor {
namespace {

// Whether `names` holds `base` itself or a name beginning with `base` + "_".
bool ListsDataset(const std::vector<std::string>& names, std::string_view base) {
  // For the base "qelring", both "qelring" and "qelring_x" match but "qelrings" does not. The
  // length is compared first, so the index used for the underscore test is always inside the name.
  for (const auto& name : names) {
    if (name == base) return true;
    if (name.size() > base.size() && name.compare(0, base.size(), base) == 0 &&
        name[base.size()] == '_') {
      return true;
    }
  }
  return false;
}

}  // namespace

// Dispatches on the exact command name; an unknown name is ignored without a log line. Handlers
// that need more than the name read it from the command themselves.
void Qel::OnQelCloudCommand(const commands::Command& command) {
  const auto& name = command.Name;
  if (name == "pauseQel") {
    (void)Pause();
  } else if (name == "resumeQel") {
    (void)Resume();
  } else if (name == "tempDatasets") {
    RunTempDatasets(command);
  } else if (name == "mqttReconnect") {
    cloud_->ReconnectMQTT(command);
  } else if (name == "refreshQelInfo") {
    RefreshQelInfo();
  } else if (name == "farlinkRequest") {
    cloud_->FarlinkQel(command);
  } else if (name == "refreshOverrides") {
    RefreshOverrides();
  } else if (name == "triggerSpeedtest") {
    TriggerSpeedtest(command);
  } else if (name == "farlinkCandidate") {
    cloud_->FarlinkCandidate(command);
  }
}

// Publishes an event stamped with the configured clock, in local time, and returns its new ID as
// text so that a caller can refer to it.
std::string Qel::TriggerEvent(std::string_view key, Value data) {
  events::Event event;
  event.Key = std::string(key);
  event.Type = "event";
  event.Data = std::move(data);
  event.Time = qeltime::Time::FromSys(options_.clock.Now()).Local();
  event.ID = events::NewEventID();
  std::string id = event.ID.String();
  bus_->Publish(event);
  return id;
}

// Checks everything the command must carry before touching the store, so a malformed command is
// logged and changes nothing.
void Qel::RunTempDatasets(const commands::Command& command) {
  auto cfg = command.AdditionalData.find("datasets_config");
  if (cfg == command.AdditionalData.end()) {
    log::Error("missing temp datasets config");
    return;
  }
  config::Datasets datasets;
  if (auto st = json::Unmarshal(cfg->second, datasets); !st) {
    log::Error("failed to unmarshal temp datasets config", {log::Attr("error", st.error())});
    return;
  }
  auto duration_text = command.AdditionalData.find("duration");
  if (duration_text == command.AdditionalData.end()) {
    log::Error("missing duration in temp datasets");
    return;
  }
  auto duration = text::ParseDuration(duration_text->second);
  if (!duration) {
    log::Error("failed to parse temp duration",
               {log::Attr("error", duration.error()), log::Attr("duration", duration_text->second)});
    return;
  }
  // The events below are sent only once the store has accepted the push, so a refused push starts
  // no measurement.
  if (auto st = store_->AddTempDatasetPush(datasets.Push, *duration); !st) {
    log::Error("failed to add temp datasets", {log::Attr("error", st.error())});
    return;
  }
  // Builds a fresh value per call, as TriggerEvent takes its data by value and both events may be
  // sent for one command.
  auto data = [&] { return Value(Value::Object{{"duration", Value(text::FormatDuration(*duration))}}); };
  if (ListsDataset(datasets.Push.Datasets, "qelring")) TriggerEvent("qelring.measure", data());
  if (ListsDataset(datasets.Push.Datasets, "nearby_ap")) TriggerEvent("nearby_ap.start", data());
}

void Qel::TriggerSpeedtest(const commands::Command& command) {
  auto type = command.AdditionalData.find("test_type");
  if (type == command.AdditionalData.end()) {
    log::Error("no test_type specified for speedtest command");
    return;
  }
  // Limits the event keys built below to two: "top" gives "bandwidth.top.refresh" and "content"
  // gives "bandwidth.content.refresh".
  if (type->second != "top" && type->second != "content") {
    log::Error("invalid speedtest type", {log::Attr("type", type->second)});
    return;
  }
  collectors::BandwidthEventData data;
  // Set only when the command asks for an acknowledgement; otherwise the field keeps its default.
  if (command.AckRequired) data.CommandID = command.ID;
  TriggerEvent("bandwidth." + type->second + ".refresh",
               collectors::BandwidthEventValue(std::move(data)));
}

// The event is published before the schedules are paused, and Resume mirrors this by restarting
// the schedules before it publishes. Both work without a scheduler and always return Ok.
Status Qel::Pause() {
  TriggerEvent("runtime.paused", Value());
  if (scheduler_) {
    log::Info("pausing all schedules");
    scheduler_->PauseAll();
  }
  hal_.MuteNetworkChanges();
  store_->PauseNetworkDependencies();
  return Ok();
}

Status Qel::Resume() {
  if (scheduler_) {
    log::Info("resuming all schedules");
    scheduler_->ResumeAll();
  }
  TriggerEvent("runtime.resumed", Value());
  hal_.UnmuteNetworkChanges();
  store_->ResumeNetworkDependencies();
  cloud_->ResumeNetworkDependencies();
  // Only requests the restart: Resume returns without waiting for it, and a failure is logged by
  // the task's error handler.
  ReloadServiceDiscoveryAsync();
  return Ok();
}

void Qel::ReloadServiceDiscoveryAsync() {
  if (!Running() || !discovery_) return;
  {
    // Held just for the configuration check and released before the task is started, since the
    // task takes the same lock.
    std::lock_guard lock(mu_);
    if (!config_ || !config_->ServiceDiscovery()) return;
  }
  tasks_->Run(
      "discovery-restart",
      [this]() -> Status {
        // Held for the whole restart, so other users of the lock, such as GetQelInfo, wait until
        // it is over.
        std::lock_guard lock(mu_);
        log::Info("restarting service discovery");
        return discovery_->Restart();
      },
      [](const Error& err) {
        log::Error("error reloading service discovery", {log::Attr("error", err)});
      });
}

}  // namespace qel::sensor
