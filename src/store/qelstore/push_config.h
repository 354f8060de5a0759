// How the store turns the dataset configuration into pushers: the settings
// of one pusher, the checks of a temporary push, and the local API's port.
// Pure functions (apart from logging), so each rule is tested on its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors/error.h"
#include "shared/config/config_data.h"

namespace qel::qelstore {

// Pusher keys of the two configured pushes; a temporary push is keyed by
// its URL, so one URL holds at most one temporary push.
inline constexpr std::string_view kCloudPusherKey = "cloud";
inline constexpr std::string_view kRemotePusherKey = "remote";

// The time to live of the configured pushers: they never expire.
inline constexpr std::chrono::nanoseconds kNeverExpires{-1};
// Defaults for a push that leaves them out.
inline constexpr int64_t kDefaultPushQueueBytes = 4 * 1024 * 1024;
inline constexpr std::chrono::nanoseconds kDefaultPushInterval = std::chrono::seconds(60);
// The whole-request limit of the push HTTP client.
inline constexpr std::chrono::seconds kPushRequestTimeout{120};

// Everything a pusher is built or updated with.
struct PusherSettings {
  std::string key;
  std::string url;
  std::vector<std::string> datasets;  // empty: every dataset
  int64_t max_size_bytes = kDefaultPushQueueBytes;
  std::chrono::nanoseconds interval = kDefaultPushInterval;
  bool identifiable = false;
  std::chrono::nanoseconds ttl = kNeverExpires;
  std::string format = "jsonl";  // "json" or "jsonl"
  std::string spool_path;        // empty: no spool file
  std::map<std::string, std::chrono::nanoseconds> backfill;

  friend bool operator==(const PusherSettings&, const PusherSettings&) = default;
};

// The settings of the pusher `key` for `push`: buffer_kb KiB (4 MiB when not
// above 0), interval_ms (60 s when not above 0), format "json" only for
// exactly "json", the spool file "<spool_dir>/<key>.spool" only when
// `spool_dir` is set and the pusher never expires, and `history` as its
// back-fill.
PusherSettings PusherSettingsFor(const std::string& key, const config::DataPush& push,
                                 std::chrono::nanoseconds ttl,
                                 const std::map<std::string, std::chrono::nanoseconds>& history,
                                 const std::string& spool_dir);

// Checks a temporary push and returns its history durations: fails with
// "temp datasets push TTL must be > 0", "temp datasets push must include a
// dataset", "history_ms for %q must be > 0" or "history_ms dataset %q is
// not in datasets".
Expected<std::map<std::string, std::chrono::nanoseconds>> TempPushHistory(
    const config::DataPush& push, std::chrono::nanoseconds ttl);

// The port handed to the local API: `api.Port` when enabled, else 0; a
// non-empty `env_port` (QEL_LOCAL_API_PORT) that parses as a decimal
// integer wins either way, one that does not is logged at error level
// ("invalid QEL_LOCAL_API_PORT") and ignored.
int64_t LocalAPIPort(const config::DataAPI& api, std::string_view env_port);

}  // namespace qel::qelstore
