// The start-up steps that read the environment and the configuration
// directory: whether the device is set up, whether incoming remote sessions
// are switched off, the custom CA and token-verification key, and the
// long-token issuer of a cloud host.
//
// Variables are looked up instance-aware (config::Getenv). Every function
// may be called from any thread.
#pragma once

#include <optional>
#include <string>

#include "foundation/errors/error.h"

namespace qel::app {

// True when the configuration directory holds both "private.key" and
// "certificate.crt"; otherwise logs how to set the device up and returns
// false. Logs the environment variables that move the directories.
bool IsAppInitialized();

// QEL_FARLINK_SERVER_DISABLED: empty is false; a boolean text gives its
// value (true logs "incoming Farlink disabled by
// QEL_FARLINK_SERVER_DISABLED"); anything else logs "disabling incoming
// Farlink: invalid QEL_FARLINK_SERVER_DISABLED" and is true.
bool FarlinkServerDisabled();

// The custom CA's PEM: QEL_CA_CERT_KEY's text, else the file QEL_CA_CERT_PATH
// names ("failed to read QEL_CA_CERT_PATH: %w"), else "ca-intermediate.crt"
// of the configuration directory (missing: none; "failed to read %s from
// config dir: %w"). Empty when there is none.
Expected<std::string> CustomCACertPEM();

// The custom token-verification key: the file QEL_JWT_VERIFY_KEY_PATH names
// ("failed to read QEL_JWT_VERIFY_KEY_PATH: %w"), else "jwt-user.pub" of the
// configuration directory (missing: none). Empty when there is none.
Expected<std::string> JwtVerifyKeyPEM();

// For a cloud API host "core.<domain>", "https://auth.<domain>/oidc";
// otherwise empty (the sensor API then uses its default issuer).
std::string LongTokenIssuer(const std::string& cloud_api_host);

// The user-agent organisation label for a custom CA: "Qel-Custom (<org>)",
// "Qel-Custom" without an organisation, "Qel" without a custom CA.
std::string OrgLabel(const std::string& custom_ca_pem);

}  // namespace qel::app
