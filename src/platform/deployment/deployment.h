// The deployment token: an opaque text from the administrator that attaches
// a sensor to an organisation without a user. It comes from the managed
// preferences, else the process environment (QEL_DEPLOYMENT_TOKEN), else
// "deployment_token.txt" in the configuration directory; LoadConfiguration
// settles which at start-up by leaving the winner in QEL_DEPLOYMENT_TOKEN.
//
// The token is a secret: nothing here logs it, and callers must not either.
//
// The loaders change the process environment and so run once, on the
// starting task, before any other task starts; the readers may then be
// called from any thread.
#pragma once

#include <string>

#include "foundation/errors/error.h"
#include "platform/deployment/mdm_config.h"

namespace qel::deployment {

// "deployment token is invalid": the cloud does not know the token (it
// answered 404 to a certificate request or to applying the token).
extern const Error kDeploymentTokenInvalid;
// "deployment token failed, device is already linked": the token is known
// but this device cannot use it (the cloud answered 409).
extern const Error kDeploymentTokenAlreadyLinked;

// The environment variable that carries the token.
inline constexpr char kDeploymentTokenVariable[] = "QEL_DEPLOYMENT_TOKEN";
// The token file in the configuration directory.
inline constexpr char kDeploymentTokenFile[] = "deployment_token.txt";

// Applies the managed preferences at `path` and the token file to the
// process environment:
// 1. loadMDMConfig; its error is logged ("Failed to load MDM configuration")
//    and returned unchanged.
// 2. With a record: a non-empty token is set as QEL_DEPLOYMENT_TOKEN (over
//    the process's own value); then every environment entry is set (each
//    name logged, never the value), so an entry named QEL_DEPLOYMENT_TOKEN
//    wins over the token key. A failure ends the loop with
//    "failed to apply MDM variable <name>: <cause>".
// 3. When QEL_DEPLOYMENT_TOKEN is still empty or unset, the token file's
//    trimmed text is set when not empty. A missing file is no error; any
//    other read error (an unresolvable configuration directory too) is.
// Variables set before a failure stay set.
Status loadConfiguration(const std::string& path);

// loadConfiguration of ManagedPreferencesPath(): called by the service
// assembly before the configuration directory and configuration are made;
// its error stops the build.
Status LoadConfiguration();

// The token in force: the instance-aware QEL_DEPLOYMENT_TOKEN ("" for none).
std::string DeploymentToken();

}  // namespace qel::deployment
