// The TURN relay: Debian's coturn (`turnserver`) run as a child process of
// the measurement server on UDP 3478, relaying through ports 49152-65535 on
// the announced relay addresses, and accepting the REST-style credentials
// of the credentials route (turn_credentials.h).
//
// The shared secret goes into a configuration file of mode 0600 in a
// private folder (0700), never onto the command line, where every local user
// could read it. The relay refuses to reach loopback, private, shared,
// link-local, multicast and reserved peer addresses: the credentials are
// handed to anyone who can forge an Origin header, and must not open a way
// into the server's own networks. coturn's own log (which names users) is
// discarded; the supervisor logs starts, exits and restarts.
//
// The supervisor runs as a task of the caller's group: it restarts a relay
// that exits with back-off (1 s doubling up to 30 s, back to 1 s after a
// minute of running), and stops it (SIGTERM, then SIGKILL after 5 s) when
// the group's context ends.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/async/task_group.h"
#include "foundation/errors/error.h"

namespace qel::measureserver {

// The relay's addresses for `host`: an IPv4 address (also in its
// IPv4-mapped IPv6 form) and an IPv6 address, each empty when there is
// none. A name is looked up; failures "could not resolve relay host %q: %w"
// and "no usable IPs resolved for %q".
struct RelayIPs {
  std::string v4;
  std::string v6;
};
Expected<RelayIPs> ResolveRelayIPs(const std::string& host);

struct TURNRelayOptions {
  std::string shared_secret;
  std::string host;  // resolved to the relay addresses; also the realm
  uint16_t port = 3478;
  uint16_t min_port = 49152;
  uint16_t max_port = 65535;
  // Where the listeners bind: empty for every address of each family.
  std::string listen_v4;
  std::string listen_v6;
  std::string binary = "turnserver";
  // The private folder is made inside this one (the system's temporary
  // folder when empty) and removed when the relay stops.
  std::string parent_dir;
};

// The state of a supervised relay (tests and diagnostics).
class TURNRelay {
 public:
  // The relay's addresses, IPv4 first.
  const std::vector<std::string>& RelayAddresses() const { return addresses_; }
  // The running child's process id; 0 between runs.
  pid_t Pid() const { return pid_.load(); }
  // How many times the relay was started (1 after the first).
  int Starts() const { return starts_.load(); }
  // The configuration file (mode 0600).
  const std::string& ConfigFile() const { return config_file_; }

  struct Access;

 private:
  friend struct Access;
  std::vector<std::string> addresses_;
  std::string dir_;
  std::string config_file_;
  std::string probe_address_;  // where a STUN request shows the relay is up
  std::atomic<pid_t> pid_{0};
  std::atomic<int> starts_{0};
};

// Starts the relay under `group` and waits until it answers (a STUN binding
// request, up to 10 s). Fails with "TURN: %w" (resolution), "TURN: IPv4: bind
// %s %s: %w" when the IPv4 port cannot be opened, "TURN: no listeners could
// be bound" (after the warning "TURN: IPv6 unavailable, continuing with IPv4
// only" when that was the only one), or "TURN: failed to create server: %w"
// (coturn missing, or not answering); nothing is left running then. Logs
// "TURN server started" with "port" and "relay_ips", and "stopping TURN
// server" when the group's context ends.
Expected<std::shared_ptr<TURNRelay>> StartTURN(async::TaskGroup& group,
                                               const TURNRelayOptions& options);

}  // namespace qel::measureserver
