// Managed preferences: the property list a fleet administrator installs to
// pre-configure sensors (a deployment token, environment variables, and the
// app host's introduction flags).
//
// On Linux the file is "<domain>.plist" in a root-owned system folder, by
// default /etc/qel/managed-preferences/io.qel.sensor.plist (the folder and
// the domain are build settings: QEL_MDM_DIR, QEL_MDM_DOMAIN). Because its
// entries become the process environment, the file is only trusted when it
// is a regular file owned by root that no one else may write (not writable
// by others, nor by a group other than root's); any other file is ignored
// with a warning, as if it were absent.
//
// Decoding is strict: every key listed in MDMConfig must hold a value of its
// kind (text, flag, or a dictionary of texts), also keys the program does
// not act on; other keys are ignored. The token is never logged.
//
// The loaders run on the starting task and take no locks.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "foundation/errors/error.h"

namespace qel::deployment {

struct MDMConfig {
  std::string deployment_token;                    // "QelDeploymentToken"
  std::map<std::string, std::string> environment;  // "QelEnvironment"
  bool skip_introduction = false;                  // "QelSkipIntroduction"
  bool allow_introduction_later = false;           // "QelAllowIntroductionLater"
  bool enable_restrictions = false;                // "QelEnableRestrictions"
  bool enable_location_prompt = false;             // "QelEnableLocationPrompt"
  bool enable_network_prompt = false;              // "QelEnableNetworkPrompt"
  bool launch_in_background = false;               // "LaunchInBackground" (not acted on)
  bool hide_dock_icon = false;                     // "HideDockIcon" (not acted on)
  std::string qel_device_name_override;            // "QelDeviceNameOverride" (not acted on)
  std::string ca_cert_key;                         // "QelCaCertKey" (not acted on)
  std::string cloud_host;                          // "QelCloudHost" (not acted on)
  std::string mqtt_host;                           // "QelMqttHost" (not acted on)
};

// The managed-preferences file of this build.
std::string ManagedPreferencesPath();

// Decodes property-list bytes (XML or binary) into an MDMConfig, strictly.
// Fails with a "plist: ..." error for bytes that are no property list, a
// root that is not a dictionary, or a listed key of the wrong kind. Does not
// check the environment entries' names.
Expected<MDMConfig> DecodeMDMConfig(std::string_view bytes);

// Reads the managed preferences at `path`: none (and no error) when the file
// does not exist or is not trusted; "failed to open MDM config: %w" when it
// cannot be read; "failed to decode MDM config: %w" when it does not decode;
// `invalid MDM environment variable "<name>"` for an environment entry whose
// name is not QEL_ followed by capitals, digits and underscores, or whose
// value holds a NUL.
Expected<std::optional<MDMConfig>> loadMDMConfig(const std::string& path);

// loadMDMConfig of ManagedPreferencesPath(), for the app host's flags.
Expected<std::optional<MDMConfig>> LoadMDMConfig();

// True when `name` is a valid managed environment name (^QEL_[A-Z0-9_]+$).
bool IsValidEnvironmentName(std::string_view name);

}  // namespace qel::deployment
