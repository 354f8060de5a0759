// Recipes: documents that name one collector, the events and periods that
// trigger it and the collector's options.
//
// Plain values; copy freely between threads (a copy shares nothing with its
// source).
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "foundation/errors/error.h"
#include "foundation/json/fields.h"
#include "shared/config/collector_options.h"
#include "shared/config/environment.h"

namespace qel::config {

// One recipe trigger.
struct Trigger {
  std::string Event;            // "event": the trigger's name
  std::vector<std::string> On;  // "on": bus event keys that fire it; left out when empty
  std::string Delay;            // "delay": a duration text; left out when empty
  std::string AtLeastEvery;     // "atLeastEvery": the schedule's period; left out when empty
  double StaggerPercent = 0;    // "staggerPercent": share of the period for the first tick's
                                // random delay; left out when zero

  static constexpr auto kJsonFields = std::tuple{
      json::Field("event", &Trigger::Event),
      json::Field("on", &Trigger::On, json::kOmitEmpty),
      json::Field("delay", &Trigger::Delay, json::kOmitEmpty),
      json::Field("atLeastEvery", &Trigger::AtLeastEvery, json::kOmitEmpty),
      json::Field("staggerPercent", &Trigger::StaggerPercent, json::kOmitEmpty),
  };

  // A copy with its own "on" list (every C++ copy is one).
  Trigger Copy() const { return *this; }
  friend bool operator==(const Trigger&, const Trigger&) = default;
};

// How the triggers of two versions of a collector differ, by event name.
struct TriggerChangeType {
  bool AtLeastEveryChanged = false;
  bool OnChanged = false;
  friend bool operator==(const TriggerChangeType&, const TriggerChangeType&) = default;
};

// A recipe's collector section. Options are typed by Name:
//   "bandwidth"    BandwidthCollectorConfig
//   "response"     ResponseCollectorConfig
//   "qelring"      QelringCollectorConfig
//   "nearby_ap"    NearbyAPCollectorConfig
//   "network_link" NetworkLinkCollectorConfig
// and absent for every other collector (options in a document are dropped).
struct Collector {
  std::string Name;               // "name": the collector kind
  std::vector<Trigger> Triggers;  // "triggers", left out when empty
  CollectorOptions Options;       // "options", left out when absent

  // JSON out: "name", "triggers", "options" in that order. Fails with
  // "invalid type for bandwidth collector options" (likewise "connectivity"
  // for response, "nearby_ap", "network_link", "qelring") when the options
  // hold another record or, except for qelring, are absent.
  void WriteJson(json::Writer& writer) const;
  // JSON in: name and triggers, then the options decoded into the record of
  // the name. For a typed name a missing "options" member is empty input and
  // fails ("unexpected end of JSON input"); "options": null gives a zero
  // record. Decoding errors are returned as they are.
  Status ReadJson(const Value& value);

  // The trigger with that event name (the last one when several share it),
  // or nullptr.
  const Trigger* GetTrigger(std::string_view event) const;
  Trigger* GetTrigger(std::string_view event);

  // True when both trigger lists have the same length and the same JSON
  // encoding (order matters); a failed encoding makes them unequal.
  bool TriggersEqual(const Collector& other) const;
  // For each trigger of this collector with a counterpart of the same event
  // name in `other`: whether "atLeastEvery" differs and whether "on" differs.
  // Triggers without a counterpart change nothing.
  config::TriggerChangeType TriggerChangeType(const Collector& other) const;
  // Two absent options are equal, absent and present are not, otherwise equal
  // when their JSON encodings are (a failed encoding makes them unequal).
  bool OptionsEqual(const Collector& other) const;

  // Binds the environment into the typed options of the five typed names
  // (bandwidth: QEL_BANDWIDTH_DISABLED for the file profiles, DISABLED for the
  // top profiles; response: QEL_FIRSTHOP_DISABLED, QEL_INTERNET_ENABLE_ICMP).
  // On a binder error the options stay as they were and the error is
  // returned. Other names, or options of another kind, are left alone.
  Status ParseEnvWithOptions(const EnvOptions& options);

  // A copy that shares nothing with this one.
  Collector Copy() const { return *this; }
  friend bool operator==(const Collector&, const Collector&) = default;
};

struct Maintainer {
  std::string Name;   // "name"
  std::string Email;  // "email"

  static constexpr auto kJsonFields = std::tuple{
      json::Field("name", &Maintainer::Name),
      json::Field("email", &Maintainer::Email),
  };
  friend bool operator==(const Maintainer&, const Maintainer&) = default;
};

// A recipe document. Members it does not declare (such as "hidden") are
// ignored when decoding.
struct Recipe {
  std::string Name;               // "name"
  std::string Key;                // "key": identity and key in the recipe map
  std::string Description;        // "description"
  std::string Version;            // "version"
  config::Maintainer Maintainer;  // "maintainer"
  config::Collector Collector;    // "collector"

  static constexpr auto kJsonFields = std::tuple{
      json::Field("name", &Recipe::Name),
      json::Field("key", &Recipe::Key),
      json::Field("description", &Recipe::Description),
      json::Field("version", &Recipe::Version),
      json::Field("maintainer", &Recipe::Maintainer),
      json::Field("collector", &Recipe::Collector),
  };

  // A copy that shares nothing with this one.
  Recipe Copy() const { return *this; }
  friend bool operator==(const Recipe&, const Recipe&) = default;
};

// Recipe keys of the built-in documents.
inline constexpr std::string_view kRecipeBandwidth = "bandwidth";
inline constexpr std::string_view kRecipeGeoip = "geoip";
inline constexpr std::string_view kRecipeNearbyAP = "nearby_ap";
inline constexpr std::string_view kRecipeNetwork = "network";
inline constexpr std::string_view kRecipeNetworkLink = "network_link";
inline constexpr std::string_view kRecipeQelring = "qelring";
inline constexpr std::string_view kRecipeResponse = "response";
inline constexpr std::string_view kRecipeRuntime = "runtime";
inline constexpr std::string_view kRecipeSystemTelemetry = "system_telemetry";

}  // namespace qel::config
