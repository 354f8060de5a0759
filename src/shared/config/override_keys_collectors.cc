// The "collectors.<name>." override keys: recipe triggers and collector options.
#include <chrono>

#include "foundation/json/any.h"
#include "foundation/log/log.h"
#include "foundation/text/duration.h"
#include "foundation/url/url_parse.h"
#include "shared/config/override_parsers.h"
#include "shared/config/override_values.h"
#include "shared/config/url_rules.h"

namespace qel::config {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Used for keys that take a single value: texts after the first are ignored, and an empty list
// counts as an absent key. The pointer leads into the section, so it holds only while that section
// is unchanged.
const std::string* First(const OverrideSection& keys, std::string_view key) {
  auto it = keys.find(std::string(key));
  if (it == keys.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

// Unlike First, this tells an absent key (nullptr) from one with an empty list, which still goes
// on to the key's parser.
const std::vector<std::string>* List(const OverrideSection& keys, std::string_view key) {
  auto it = keys.find(std::string(key));
  return it == keys.end() ? nullptr : &it->second;
}

// The result points into data.Recipes, so changes made through it land in the configuration being
// built. A recipe missing there gives nullptr, and its keys are then skipped.
Recipe* FindRecipe(ConfigData& data, std::string_view key) {
  auto it = data.Recipes.find(std::string(key));
  return it == data.Recipes.end() ? nullptr : &it->second;
}

// Gives nullptr both when the recipe is missing and when its options hold another type than T, so
// one check by the caller covers the two cases.
template <class T>
T* FindOptions(ConfigData& data, std::string_view key) {
  Recipe* recipe = FindRecipe(data, key);
  return recipe == nullptr ? nullptr : std::get_if<T>(&recipe->Collector.Options);
}

// A list of texts as a log attribute value.
Value TextList(const std::vector<std::string>& texts) { return Value(texts); }

// The debug record that opens a collector's keys, with the key map as "data"
// (built only when debug records are taken).
void LogApplying(std::string_view message, const OverrideSection& keys) {
  if (!log::Enabled(log::Level::kDebug)) return;
  Value::Object object;
  for (const auto& [key, list] : keys) {
    // Values may be URLs with a credential in them (web targets, speed
    // servers): the record carries them without user information.
    std::vector<std::string> shown;
    shown.reserve(list.size());
    for (const std::string& text : list) shown.push_back(url::RedactURL(text));
    object.emplace(key, TextList(shown));
  }
  log::Debug(message, {{"data", Value(std::move(object))}});
}

// A period key: "0" (no periodic run) or a duration within the bounds.
bool ValidPeriod(const std::string& text, nanoseconds min, nanoseconds max) {
  // "0" is tested apart because it lies below min. With bounds of five minutes and 24 hours, "0"
  // and ten minutes pass while one minute does not.
  return text == "0" || TryTime(text, min, max).has_value();
}

// "poll_interval" of the nearby-AP and network-link options: "0" gives zero.
template <class T>
void ApplyPollInterval(ConfigData& data, std::string_view recipe, const OverrideSection& keys,
                       nanoseconds max) {
  // T must be one of the types the collector's options can hold and must have a PollInterval. Text
  // that is neither "0" nor between one second and max leaves the interval as it was.
  const std::string* first = First(keys, "poll_interval");
  if (first == nullptr) return;
  T* options = FindOptions<T>(data, recipe);
  if (options == nullptr) return;
  if (*first == "0") {
    options->PollInterval = Duration();
  } else if (auto d = TryTime(*first, seconds(1), max)) {
    options->PollInterval = Duration(*d);
  }
}

// Changes when the bandwidth tests run, not what they do. A trigger the collector lacks makes its
// key a no-op. Periods are stored as the text given, not as parsed durations, so they must be
// checked before they are assigned.
void ApplyBandwidthTriggers(Collector& collector, const OverrideSection& keys) {
  if (const std::string* first = First(keys, "content_interval")) {
    // A period that is refused leaves both the content and the network trigger untouched.
    if (Trigger* content = collector.GetTrigger("content");
        content != nullptr && ValidPeriod(*first, minutes(5), hours(24))) {
      content->AtLeastEvery = *first;
      // No periodic content test: no test on network changes either.
      if (*first == "0") {
        if (Trigger* network = collector.GetTrigger("network")) network->On.clear();
      }
    }
  }
  if (const std::string* first = First(keys, "content_stagger_percent")) {
    if (Trigger* content = collector.GetTrigger("content")) {
      if (auto percent = TryPercent(*first)) {
        // The percentage is independent of content_interval: it is stored even when that key is
        // absent or was refused.
        content->StaggerPercent = *percent;
      } else {
        log::Warn("Invalid stagger percent, using default",
                  {{"value", *first}, {"default", content->StaggerPercent}});
      }
    }
  }
  if (const std::string* first = First(keys, "web_interval")) {
    if (Trigger* ttfb = collector.GetTrigger("ttfb")) {
      // The text stored here is parsed again by CapWebTimeout, which is why the triggers are
      // handled before the options.
      if (ValidPeriod(*first, seconds(5), hours(24))) {
        ttfb->AtLeastEvery = *first;
      } else {
        log::Warn("Invalid web_interval, using default",
                  {{"value", *first}, {"default", ttfb->AtLeastEvery}});
      }
    }
  }
}

// A web timeout must end before the next periodic web test starts.
nanoseconds CapWebTimeout(const Collector& collector, nanoseconds timeout) {
  const Trigger* ttfb = collector.GetTrigger("ttfb");
  if (ttfb == nullptr) return timeout;
  auto period = text::ParseDuration(ttfb->AtLeastEvery);
  // A period of "0" means no periodic web test that the timeout could run into, so the timeout
  // stays as it is. The same goes for a period text that cannot be parsed.
  if (!period || *period <= nanoseconds(0) || *period >= timeout) return timeout;
  // With a web_interval of "10s" and a web_timeout of "20s" the result is 9 seconds. A period set
  // through web_interval is at least five seconds, so the difference then stays positive.
  const nanoseconds capped = *period - seconds(1);
  log::Warn("web_timeout cannot be greater than web_interval, adjusting timeout",
            {{"timeout", timeout}, {"interval", *period}, {"new_timeout", capped}});
  return capped;
}

// Each key is handled on its own, so one bad value does not stop the others. A refused value
// leaves its field alone, and the "default" in the warnings is whatever the field holds at that
// moment, which may come from an earlier override layer. The collector is needed only for its web
// period.
void ApplyBandwidthOptions(const Collector& collector, BandwidthCollectorConfig& options,
                           const OverrideSection& keys) {
  if (const auto* list = List(keys, "speed_servers")) {
    auto servers = TrySpeedServers(*list);
    // The parsed servers replace the whole list and are not added to it. A result with no entries
    // is refused, so a mistyped key cannot leave the test without servers. When an endpoint is
    // configured, RewriteEndpointTargets replaces this list once the layers are applied.
    if (!servers.empty()) {
      options.Servers = std::move(servers);
    } else {
      log::Warn("Invalid speed servers, using default",
                {{"value", TextList(*list)}, {"default", json::MakeAny(options.Servers)}});
    }
  }
  if (const std::string* first = First(keys, "server_selection_method")) {
    if (*first == kSelectionBest || *first == kSelectionFirst || *first == kSelectionRandom ||
        *first == kSelectionRoundRobin) {
      options.SelectionMethod = *first;
    } else {
      log::Warn("Invalid server_selection_method, keeping current value",
                {{"value", *first}, {"current", options.SelectionMethod}});
    }
  }
  if (const std::string* first = First(keys, "speed_disable_fallback")) {
    if (auto v = TryBoolean(*first)) options.DisableFallback = *v;
  }
  if (const std::string* first = First(keys, "content_bytes")) {
    // One number sets both directions: "5000000" gives 5,000,000 bytes down and the same up.
    // Values outside 1,000,000 to 10,000,000 are refused, not clamped.
    if (auto v = TryInt(*first, 1000000, 10000000)) {
      options.FileSpeedDown.TransferBytes = *v;
      options.FileSpeedUp.TransferBytes = *v;
    } else {
      log::Warn("Invalid content bytes, using default",
                {{"value", *first}, {"default", options.FileSpeedDown.TransferBytes}});
    }
  }
  if (const auto* list = List(keys, "content_engines")) {
    auto engines = TrySpeedEngines(*list);
    // Content and peak tests keep separate engine lists, so setting one key does not affect the
    // other.
    if (!engines.empty()) {
      options.FileEngines = std::move(engines);
    } else {
      log::Warn("Invalid content engines, using default",
                {{"value", TextList(*list)}, {"default", TextList(options.FileEngines)}});
    }
  }
  if (const auto* list = List(keys, "peak_engines")) {
    auto engines = TrySpeedEngines(*list);
    if (!engines.empty()) {
      options.TopEngines = std::move(engines);
    } else {
      log::Warn("Invalid peak engines, using default",
                {{"value", TextList(*list)}, {"default", TextList(options.TopEngines)}});
    }
  }
  if (const std::string* first = First(keys, "web_timeout")) {
    // The range is checked before the cap is applied: thirty seconds is refused and the old
    // timeout kept, while twenty seconds is accepted and may then be shortened to fit the web
    // period.
    if (auto timeout = TryTime(*first, milliseconds(100), seconds(20))) {
      options.Web.Timeout = Duration(CapWebTimeout(collector, *timeout));
    } else {
      log::Warn("Invalid web_timeout, using default",
                {{"value", *first}, {"default", options.Web.Timeout.value()}});
    }
  }
  if (const std::string* first = First(keys, "web_selection_method")) {
    // Only three methods are taken here: kSelectionBest, which server_selection_method accepts, is
    // refused for web targets.
    if (*first == kSelectionFirst || *first == kSelectionRandom || *first == kSelectionRoundRobin) {
      options.Web.SelectionMethod = *first;
    } else {
      log::Warn("Invalid web_selection_method, keeping current value",
                {{"value", *first}, {"current", options.Web.SelectionMethod}});
    }
  }
  if (const std::string* first = First(keys, "web_disable_fallback")) {
    if (auto v = TryBoolean(*first)) options.Web.DisableFallback = *v;
  }
  if (const auto* list = List(keys, "web_urls")) {
    // Like the servers, these replace the whole list, and only when at least one URL is usable. A
    // configured endpoint takes their place later.
    auto urls = TryURLs(*list);
    if (!urls.empty()) {
      options.Web.URLS = std::move(urls);
    } else {
      log::Warn("No valid web_urls, using default",
                {{"value", TextList(*list)}, {"default", TextList(options.Web.URLS)}});
    }
  }
}

}  // namespace

// Sends each collector's keys to its own function. A name that matches no recipe below is passed
// over without a message. Each function changes just its own recipe, so the map's alphabetical
// order has no effect on the result.
void ApplyCollectorsConfig(ConfigData& data,
                           const std::map<std::string, OverrideSection>& collectors) {
  for (const auto& [name, keys] : collectors) {
    if (name == kRecipeResponse) {
      ApplyResponseCollectorConfig(data, keys);
    } else if (name == kRecipeBandwidth) {
      ApplyBandwidthCollectorConfig(data, keys);
    } else if (name == kRecipeNearbyAP) {
      ApplyNearbyAPCollectorConfig(data, keys);
    } else if (name == kRecipeNetworkLink) {
      ApplyNetworkLinkCollectorConfig(data, keys);
    } else if (name == kRecipeSystemTelemetry) {
      ApplySystemTelemetryCollectorConfig(data, keys);
    }
  }
}

// Does nothing unless the recipe exists and holds response options. Each key is then applied
// separately, and a value that cannot be used keeps the current setting.
void ApplyResponseCollectorConfig(ConfigData& data, const OverrideSection& keys) {
  auto* options = FindOptions<ResponseCollectorConfig>(data, kRecipeResponse);
  if (options == nullptr) return;
  if (const std::string* first = First(keys, "lag_interval")) {
    // One interval, from 500 milliseconds to 60 seconds, serves both the first hop and the
    // internet targets, so the two are pinged at the same pace.
    if (auto d = TryTime(*first, milliseconds(500), seconds(60))) {
      options->FirstHop.Lag.PingInterval = Duration(*d);
      options->Internet.Lag.PingInterval = Duration(*d);
    }
  }
  if (const auto* list = List(keys, "lag_endpoints")) {
    auto urls = ValidatePingerURLs(*list);
    if (!urls.empty()) {
      options->Internet.PingerURLs = std::move(urls);
    } else {
      log::Warn("No valid URLs found in lag_endpoints", {{"value", TextList(*list)}});
    }
  }
  if (const std::string* first = First(keys, "disable_firsthop")) {
    if (auto v = TryBoolean(*first)) options->FirstHop.IsDisabled = *v;
  }
  if (const std::string* first = First(keys, "enable_icmp")) {
    if (auto v = TryBoolean(*first)) options->Internet.EnableICMP = *v;
  }
}

void ApplyBandwidthCollectorConfig(ConfigData& data, const OverrideSection& keys) {
  LogApplying("Applying Bandwidth collector config", keys);
  Recipe* recipe = FindRecipe(data, kRecipeBandwidth);
  if (recipe == nullptr) return;
  // Must come before the options: the cap on web_timeout reads the web trigger's period, and in
  // the other order it would compare against the period from before this layer.
  ApplyBandwidthTriggers(recipe->Collector, keys);
  if (auto* options = std::get_if<BandwidthCollectorConfig>(&recipe->Collector.Options)) {
    ApplyBandwidthOptions(recipe->Collector, *options, keys);
  }
}

// Reads only poll_interval, with one hour as the longest period.
void ApplyNearbyAPCollectorConfig(ConfigData& data, const OverrideSection& keys) {
  LogApplying("Applying Nearby AP collector config", keys);
  ApplyPollInterval<NearbyAPCollectorConfig>(data, kRecipeNearbyAP, keys, hours(1));
}

// Works as for nearby APs, but allows periods of up to 24 hours.
void ApplyNetworkLinkCollectorConfig(ConfigData& data, const OverrideSection& keys) {
  LogApplying("Applying Network Link collector config", keys);
  ApplyPollInterval<NetworkLinkCollectorConfig>(data, kRecipeNetworkLink, keys, hours(24));
}

// Here poll_interval sets the period of the "sample" trigger and not a field of the options, so it
// is kept as text and "0" is stored as it stands.
void ApplySystemTelemetryCollectorConfig(ConfigData& data, const OverrideSection& keys) {
  LogApplying("Applying System Telemetry collector config", keys);
  const std::string* first = First(keys, "poll_interval");
  if (first == nullptr) return;
  Recipe* recipe = FindRecipe(data, kRecipeSystemTelemetry);
  Trigger* sample = recipe == nullptr ? nullptr : recipe->Collector.GetTrigger("sample");
  if (sample == nullptr) return;
  // Text that is neither "0" nor between one second and one hour leaves the trigger's period
  // unchanged.
  if (ValidPeriod(*first, seconds(1), hours(1))) sample->AtLeastEvery = *first;
}

}  // namespace qel::config
