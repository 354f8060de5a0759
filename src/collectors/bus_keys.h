// The keys of the notification bus that collectors publish and recipes
// listen to, and the rules that build them.
//
// A collector's events are keyed by its recipe key, a dot and the event's own
// name (OutputPublisher does this); the sensor core and the sensor API publish
// the others. A recipe trigger fires for every bus event whose key begins
// with one of its "on" entries.
#pragma once

#include <string>
#include <string_view>

namespace qel::collectors {

// Runtime collector: first heartbeat; sleep; end of sleep or a heartbeat
// gap; a new session after a heartbeat gap.
inline constexpr std::string_view kKeyRuntimeStarted = "runtime.started";
inline constexpr std::string_view kKeyRuntimePaused = "runtime.paused";
inline constexpr std::string_view kKeyRuntimeResumed = "runtime.resumed";
inline constexpr std::string_view kKeyRuntimeNewSession = "runtime.newSession";
// Listened to by recipes but published by nobody: triggers that list it fire
// only on their other keys.
inline constexpr std::string_view kKeyRuntimeStopped = "runtime.stopped";
// Network collector: the facts of the active interface changed.
inline constexpr std::string_view kKeyNetworkChanged = "network.changed";
// Listened to but published by nobody, like kKeyRuntimeStopped.
inline constexpr std::string_view kKeyNetworkDisconnected = "network.disconnected";
// Responsiveness collector: first-hop and internet status changes, and a new
// public address.
inline constexpr std::string_view kKeyFirstHopConnected = "response.firsthop.connected";
inline constexpr std::string_view kKeyFirstHopDisconnected = "response.firsthop.disconnected";
inline constexpr std::string_view kKeyInternetConnected = "response.internet.connected";
inline constexpr std::string_view kKeyInternetDisconnected = "response.internet.disconnected";
inline constexpr std::string_view kKeyInternetUnresponsive = "response.internet.unresponsive";
inline constexpr std::string_view kKeyPublicIPChanged = "response.publicIP.changed";
// Sensor core and sensor API: on-demand measurements.
inline constexpr std::string_view kKeyBandwidthContentRefresh = "bandwidth.content.refresh";
inline constexpr std::string_view kKeyBandwidthTopRefresh = "bandwidth.top.refresh";
inline constexpr std::string_view kKeyNearbyAPStart = "nearby_ap.start";
inline constexpr std::string_view kKeyNearbyAPScan = "nearby_ap.scan";
inline constexpr std::string_view kKeyQelringMeasure = "qelring.measure";

// The name of the trigger every recipe has without listing it, fired by the
// bus event OptionsChangedKey(recipe key) that carries the new options.
inline constexpr std::string_view kOptionsChangedTrigger = "options.changed";

// "<namespace>.<key>": the key of an event a collector publishes, and the
// key of a recipe trigger's schedule ("<recipe key>.<trigger event>").
std::string Namespaced(std::string_view ns, std::string_view key);

// "<recipe key>.options.changed": published by the sensor core when the
// recipe's options change.
std::string OptionsChangedKey(std::string_view recipe_key);

// Whether a trigger listening on `on` fires for a bus event keyed `key`: a
// plain prefix test ("response.internet." matches
// "response.internet.connected"; an empty entry matches every key).
bool KeyMatches(std::string_view on, std::string_view key);

}  // namespace qel::collectors
