// ConfigOverride: one override layer (the cloud's or the local one) with its
// JSON form, its checksum and its cache file in the configuration directory.
//
// JSON form (members in this order):
//   {"config_uuid": "...", "config_source": "...", "overrides": {flat keys},
//    "last_updated": <Unix ms>, "last_refreshed": <Unix ms>, "checksum": "..."}
// The "overrides" member is kept as the raw text it arrived as, because the
// checksum covers that text (white space aside).
//
// Plain values; copy freely between threads. The file operations may be
// called from any thread; the Config serialises its own use of them.
#pragma once

#include <string>
#include <string_view>

#include "foundation/errors/error.h"
#include "foundation/fs/file_system.h"
#include "foundation/qeltime/time.h"
#include "shared/config/override_values.h"
#include "shared/config/types.h"

namespace qel {
namespace json {
class Writer;
}
}  // namespace qel

namespace qel::config {

// The cache files in the configuration directory.
inline constexpr std::string_view kRemoteConfigFile = "remoteconfig.json";
inline constexpr std::string_view kLocalConfigFile = "localconfig.json";
// The legacy local file, converted into a cloud-style layer at start.
inline constexpr std::string_view kLegacyUserConfigFile = "userconfig.json";

// The fixed error of an update that changes nothing; compare with Is.
extern const Error kOverrideUnchanged;
// The fixed error of a cloud layer whose source says "device_local": stored,
// it would overwrite the user's own "localconfig.json".
extern const Error kRemoteOverrideLocalSource;

struct ConfigOverride {
  std::string ConfigUUID;             // "config_uuid": empty for layers made on the device
  config::ConfigSource ConfigSource;  // "config_source"
  std::string OverridesRaw;           // "overrides": the flat object as raw JSON text
  OverrideValues Overrides;           // not serialised: the parsed OverridesRaw
  qeltime::Time LastUpdated;          // "last_updated": when the content last changed
  qeltime::Time LastRefreshed;        // "last_refreshed": when created or fetched
  std::string Checksum;               // "checksum": 64 hex digits; empty for the local layer

  bool IsLocal() const { return ConfigSource == kConfigSourceDeviceLocal; }

  // Parses OverridesRaw into Overrides. Fails with "invalid JSON in overrides: "
  // and the decoder's message (not wrapped). Keys that fit no section are left
  // out of Overrides but stay in the raw text.
  Status SyncOverridesFromRaw();
  // Writes the flat form of Overrides into OverridesRaw (compact). Fails with
  // "failed to marshal overrides to JSON: %w".
  Status SyncOverridesToRaw();

  // Only for the local layer: every key must be one of kLocalOverrideKeys,
  // else "invalid keys in local override: k1, k2". Other layers always pass.
  Status ValidateOverrides() const;
  // "checksum is empty", "checksum does not match expected value", or success.
  Status ValidateChecksum() const;
  // SHA-256, in lower-case hex, over ConfigUUID, ConfigSource, OverridesRaw
  // with every Unicode white-space character removed (inside JSON texts too),
  // LastUpdated and LastRefreshed in Unix milliseconds, joined by NUL bytes.
  std::string GenerateChecksum() const;

  // Merges (or with `replace`, replaces) the layer's values and rewrites
  // OverridesRaw; the checksum is left alone. Only for the local layer
  // ("update not supported for non-local config source"). On a failure to
  // rewrite the raw text the old values are restored ("failed to sync
  // overrides after update, rolled back to previous values: %w").
  Status UpdateOverrides(const OverrideValues& values, bool replace);

  // Writes the layer to its cache file in `config_dir`: "localconfig.json"
  // holds the flat object only (keys sorted), "remoteconfig.json" the whole
  // record; both indented by two spaces, mode 0600, replaced atomically.
  // Fails with "failed to marshal config override for file %s: %w" or
  // "failed to write config override to file %s: %w"; a failed write leaves
  // the earlier file whole. `files` is the file system written through.
  Status Write(const std::string& config_dir, fs::FileSystem& files = fs::Real()) const;
  // The cache file's path in `config_dir`.
  std::string FilePath(const std::string& config_dir) const;

  // The JSON form (the raw overrides text compacted, its strings untouched).
  void WriteJson(json::Writer& writer) const;
  Expected<std::string> MarshalJSON() const;
};

// Builds a layer: the given fields, LastRefreshed now, Overrides parsed
// ("failed to sync overrides: %w"), validated ("failed to validate
// overrides: %w"), and, unless the source is "device_local", the checksum.
Expected<ConfigOverride> NewConfigOverride(std::string uuid, ConfigSource source,
                                           std::string_view raw, qeltime::Time last_updated);

// Decodes a whole layer record as the cloud sends it or "remoteconfig.json"
// holds it, and checks it: "failed to unmarshal config override: %w",
// "failed to sync overrides for config override: %w", "failed to validate
// config override %w", "failed to validate checksum for config override: %w".
// A document that is the literal null is refused.
Expected<ConfigOverride> NewRemoteConfigOverrideFromJSON(std::string_view bytes);

// Reads "localconfig.json" (`local`) or "remoteconfig.json" from
// `config_dir`. A read failure is returned unchanged (IsNotExist tells a
// missing file); the content's failures are wrapped as "failed to create
// local config override from file %s: %w" (or "remote").
Expected<ConfigOverride> NewConfigOverrideFromFile(const std::string& config_dir, bool local);

}  // namespace qel::config
