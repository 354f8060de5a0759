// The commands that build the service through the service assembly:
// `sensor`/`service` (run the sensor until a stop signal), `link` (link the
// device to an account, by link page, invite code or deployment token),
// `setup` (register the device), and the clients of a running sensor's API
// (`summary`, `diagnostics`, `logs`). Each returns the process's exit code.
#pragma once

#include <string>

namespace qel::cli {

int SensorCommand(const std::string& interface_name);
int LinkCommand(const std::string& token, bool yes);
int SetupCommand();
int SummaryCommand(const std::string& host);
int DiagnosticsCommand(const std::string& host);
int LogsCommand(const std::string& host);

// The target "host:port" of a remote command: 127.0.0.1 and the configured
// port for no host, the host and the port for a host without a colon, the
// host unchanged otherwise.
std::string RemoteTarget(const std::string& host, int64_t configured_port);

}  // namespace qel::cli
