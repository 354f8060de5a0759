// AvahiNamespaces: two network namespaces joined by a veth pair, each with
// its own system bus (dbus-daemon) and its own avahi-daemon, for tests of
// service discovery against the real responder. Nothing touches the host:
// the buses' sockets, the daemons' config, pid files and static services
// live under a fresh temporary folder (each daemon runs in a private mount
// namespace where that folder's services directory is mounted over
// /etc/avahi/services and a tmpfs over /run), and the host's own namespace,
// bus and daemon are never used.
//
//   qel::testing::AvahiNamespaces net;
//   if (std::string why = net.Up(); !why.empty()) GTEST_SKIP() << why;
//   ASSERT_TRUE(net.Publish(1, {"Office", "_ipp._tcp", 631}));
//   LineChild peer(net.Exec(0, {"my_peer"}), net.Path("peer.log"));
//   ...
//   ASSERT_TRUE(net.Withdraw(1, "Office"));
//
// Side 0 has the address 10.253.1.1/24, side 1 10.253.1.2/24; both daemons
// speak IPv4 only (no AAAA records either), on their veth end only, under
// the host name of their namespace (`Side::ns` + ".local"). With a `link_delay`, the two ends are
// not joined directly: each goes to a namespace of its own in the middle
// where a relay forwards every frame, both ways, `link_delay` after it
// came (the kernel here has no netem), so a round trip between the sides
// takes at least twice the delay.
//
// Everything is stopped and removed by the destructor (the daemons, the
// relay, the namespaces, the folder). Threads: one thread uses an object
// at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace qel::testing {

struct AvahiNamespaceOptions {
  // Whether avahi daemons run (the buses always do).
  bool avahi = true;
  // Lines added to each daemon's [server] section.
  std::string extra_server_config;
  // Zero: the veth pair joins the sides directly. Else the one-way delay
  // of a relay between them.
  std::chrono::milliseconds link_delay{0};
};

// A static service one side's daemon announces.
struct StaticService {
  std::string name;  // the instance name; also names the service file
  std::string type;  // e.g. "_ipp._tcp"
  int port = 0;
  std::vector<std::string> txt;
};

class AvahiNamespaces {
 public:
  struct Side {
    std::string ns;    // the namespace's name (also the daemon's host name)
    std::string dev;   // its veth end
    std::string addr;  // its IPv4 address
    std::string bus;   // the path of its system bus's socket
    std::string log;   // the bus's and the daemon's log
    std::string services;  // the folder mounted over /etc/avahi/services
    pid_t dbus = -1;
    pid_t avahi = -1;
  };

  AvahiNamespaces();
  ~AvahiNamespaces();
  AvahiNamespaces(const AvahiNamespaces&) = delete;
  AvahiNamespaces& operator=(const AvahiNamespaces&) = delete;

  // Makes everything and waits until the daemons have started. Empty on
  // success, else why it cannot be made here (not root, a tool missing,
  // namespaces refused, a daemon that did not start with its log); tests
  // skip on it. Call once.
  std::string Up(const AvahiNamespaceOptions& options = {});

  // Stops side i's avahi daemon (it says goodbye to its services first), or
  // starts it again and waits until it has started (false if it did not).
  void StopAvahi(size_t i);
  bool RestartAvahi(size_t i);

  // Has side i's daemon announce `service` (a static service file, then a
  // reload) and waits until it says the service is established; false if
  // it does not within 15 s. Withdraw removes it again and waits until the
  // daemon has let it go (its goodbye is on the link by then).
  bool Publish(size_t i, const StaticService& service);
  bool Withdraw(size_t i, const std::string& name);

  // The argv that runs `command` inside side i's namespace with its bus as
  // the system bus (or `bus_override`, a D-Bus address).
  std::vector<std::string> Exec(size_t i, const std::vector<std::string>& command,
                                const std::string& bus_override = "") const;

  // A path in the temporary folder.
  std::string Path(const std::string& name) const;

  const Side& side(size_t i) const { return sides_[i]; }

 private:
  class Relay;

  void StartAvahi(Side& s);
  static bool LogCountReaches(const Side& s, const std::string& text, size_t times);
  std::string ServiceFile(const Side& s, const std::string& name) const;

  std::string dir_;
  std::string middle_ns_;
  Side sides_[2];
  int made_ns_ = 0;
  bool made_middle_ = false;
  std::unique_ptr<Relay> relay_;
};

}  // namespace qel::testing
