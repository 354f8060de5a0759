// What a front end asks of the service assembly: which parts to build
// (sensor, cloud, remote sessions, measurement server), how the device
// certificate is obtained, and the measurement server's settings. The
// command line's fixed option sets are here too.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "foundation/errors/error.h"
#include "foundation/permissions/permissions.h"
#include "platform/certificates/cert_manager.h"
#include "probes/measureserver/server.h"
#include "shared/config/config.h"

namespace qel::app {

struct Options {
  config::ClientType ClientType = "cli";
  certificates::CertManagerOptions CertManagerOptions;
  bool EnableSensor = false;
  bool EnableQelCloud = false;
  bool EnableFarlinkServer = false;
  bool EnableHttpBridge = false;
  bool EnableBridgeServer = false;
  bool ForceSimpleMeasurementServer = false;
  bool EnableSignalHandler = false;
  std::string PinnedInterface;
  measureserver::WebCertGetter WebCertProvider;  // empty: none
  std::string WebDomain;
  measureserver::TURNConfig TURNConfig;
  std::string ServerPoP;
  std::string AllowedOriginDomain;
  bool DisableLocalAdmin = false;
  // The host app's permissions policy; none in the command-line modes
  // (everything allowed).
  std::shared_ptr<permissions::Policy> Permissions;
};

// The fixed sets of the command line; a command copies one and fills in the
// rest (the interface, the measurement server's fields).
Options SensorOptions();         // sensor, service
Options MeasureServerOptions();  // server
Options LinkOptions();           // link, setup
Options ClientOptions();         // summary, diagnostics, logs
Options AppOptions();            // app (the host fills in Permissions)

// The rules between options: "EnableHttpBridge and EnableBridgeServer
// options require EnableSensor", "EnableSensor option requires
// EnableQelCloud", "EnableFarlinkServer option requires EnableSensor".
Status ValidateOptions(const Options& options);

}  // namespace qel::app
