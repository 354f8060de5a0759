/*
 * Turns one configured push into the complete settings of a pusher, filling in defaults, and
 * checks the lifetime and history of a temporary push. The checked history comes back in as the
 * back-fill when the store asks for the settings. The local API's port is chosen here as well,
 * with a readable environment value beating the configuration. Nothing is kept between calls.
 */
#include <algorithm>
#include <filesystem>

#include "foundation/log/log.h"
#include "foundation/qeltime/time.h"
#include "foundation/text/format.h"
#include "store/qelstore/push_config.h"

namespace qel::qelstore {

PusherSettings PusherSettingsFor(const std::string& key, const config::DataPush& push,
                                 std::chrono::nanoseconds ttl,
                                 const std::map<std::string, std::chrono::nanoseconds>& history,
                                 const std::string& spool_dir) {
  PusherSettings s;
  s.key = key;
  s.url = push.URL;
  s.datasets = push.Datasets;
  // A value not above 0 leaves the member's default in place; 512 gives 512 * 1024 = 524288 bytes.
  if (push.BufferKb > 0) s.max_size_bytes = push.BufferKb * 1024;
  if (push.IntervalMs > 0) s.interval = std::chrono::milliseconds(push.IntervalMs);
  s.identifiable = push.Identifiable;
  s.ttl = ttl;
  s.format = push.Format == "json" ? "json" : "jsonl";
  // Only the configured pushers outlive a restart, so only they keep what
  // they could not send in a file.
  if (!spool_dir.empty() && ttl == kNeverExpires) {
    s.spool_path = (std::filesystem::path(spool_dir) / (key + ".spool")).string();
  }
  s.backfill = history;
  return s;
}

Expected<std::map<std::string, std::chrono::nanoseconds>> TempPushHistory(
    const config::DataPush& push, std::chrono::nanoseconds ttl) {
  if (ttl <= std::chrono::nanoseconds::zero()) {
    return Unexpected(Error("temp datasets push TTL must be > 0"));
  }
  if (push.Datasets.empty()) return Unexpected(Error("temp datasets push must include a dataset"));
  // One bad entry refuses the whole push. No history at all is fine and returns an empty map,
  // meaning no back-fill.
  std::map<std::string, std::chrono::nanoseconds> history;
  for (const auto& [key, ms] : push.HistoryMs) {
    if (ms <= 0) return Unexpected(text::Errorf("history_ms for %q must be > 0", key));
    if (std::find(push.Datasets.begin(), push.Datasets.end(), key) == push.Datasets.end()) {
      return Unexpected(text::Errorf("history_ms dataset %q is not in datasets", key));
    }
    history[key] = std::chrono::milliseconds(ms);
  }
  return history;
}

int64_t LocalAPIPort(const config::DataAPI& api, std::string_view env_port) {
  // With the API enabled on 8080, an environment value of "0" still returns 0, while "80a" is
  // logged and returns 8080.
  int64_t port = api.Enabled ? api.Port : 0;
  if (env_port.empty()) return port;
  auto parsed = qeltime::ParseInt64(env_port);
  if (!parsed) {
    // Go's strconv.Atoi names itself in its errors.
    std::string message = parsed.error().Message();
    if (message.starts_with("strconv.ParseInt")) {
      message.replace(0, std::string_view("strconv.ParseInt").size(), "strconv.Atoi");
    }
    log::Error("invalid QEL_LOCAL_API_PORT", {{"error", Error(message)}});
    return port;
  }
  return *parsed;
}

}  // namespace qel::qelstore
