// The network policy of every farlink peer connection: which remote ICE
// candidates may be used, whether mDNS candidates are taken, and which
// interfaces ICE gathers on.
//
// Remote candidates on non-routable addresses are never used; private,
// shared (100.64.0.0/10) and the sensor's own local networks are refused
// too when the session is relay-only or the local network is not allowed.
//
// Threads: every function may be called from any thread; the keep test is
// called on the WebRTC stack's threads and reads only what it was built with.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/farlink/peer_connection.h"
#include "foundation/errors/error.h"
#include "foundation/log/log.h"

namespace qel::farlink {

// An IPv4 or IPv6 address; IPv4 is held as itself (4 bytes used).
struct IpAddress {
  bool v4 = false;
  std::array<uint8_t, 16> bytes{};

  // Parses dotted IPv4 or IPv6 text (an IPv4-mapped IPv6 address stays
  // IPv6 here; Unmap gives its IPv4 address).
  static std::optional<IpAddress> Parse(std::string_view text);
  IpAddress Unmap() const;
  std::string String() const;
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// A network: an address masked to its prefix length.
struct IpPrefix {
  IpAddress address;
  int bits = 0;

  // "address/bits", masked to the network address. Fails with the parser's
  // reason.
  static Expected<IpPrefix> Parse(std::string_view text);
  bool Contains(const IpAddress& address) const;
  std::string String() const;
  friend bool operator==(const IpPrefix&, const IpPrefix&) = default;
};

// Global unicast: not unspecified, loopback, multicast, link-local or the
// IPv4 limited broadcast address. Private addresses are global unicast.
bool IsGlobalUnicast(const IpAddress& address);
// 10/8, 172.16/12, 192.168/16, fc00::/7.
bool IsPrivate(const IpAddress& address);

// The keep test (peerIPFilter): rejects non-global-unicast addresses; when
// `restrict`, also private and 100.64.0.0/10 ones; and any address (IPv4-
// mapped IPv6 taken as its IPv4 address) inside one of `local_prefixes`.
// Text that is not an address is rejected.
std::function<bool(std::string_view address)> PeerIPFilter(bool restrict,
                                                           std::vector<IpPrefix> local_prefixes);

// One network interface as ICE sees it.
struct IceInterface {
  std::string name;
  bool up = false;
  bool broadcast = false;
  bool loopback = false;
  bool point_to_point = false;
  // Addresses in "address/bits" form; none when the interface has none.
  std::vector<std::string> addresses;
  // Set when the addresses could not be listed (its reason).
  std::optional<Error> addresses_error;
};

// The interfaces ICE may gather on, read once when the source is made.
class InterfaceSource {
 public:
  virtual ~InterfaceSource() = default;
  virtual Expected<std::vector<IceInterface>> Interfaces() const = 0;
};

// The system's interfaces and their addresses, as they are now (getifaddrs).
Expected<std::shared_ptr<InterfaceSource>> SnapshotInterfaces();

// The networks of the up, broadcast-capable interfaces that are neither
// loopback nor point-to-point, in list order. Fails with "reading local ICE
// prefix on <name>: <cause>" for an address that is not a prefix, and with
// "reading local ICE network <name>: <cause>" for an interface whose
// addresses could not be listed.
Expected<std::vector<IpPrefix>> LocalNetworkPrefixes(const std::vector<IceInterface>& interfaces);

// Fills `network` (the connection's settings, before the connection is
// made) from the policy: the keep test, the mDNS switch and, when the local
// network is not allowed, the interface snapshot's addresses as the only
// ones ICE gathers on (`interfaces`, or a snapshot taken now). Logs
// "farlink network policy" at debug level. Rejections are logged by
// LogRejectedCandidate, which the caller installs as the connection's
// rejection callback. Fails only when the local network is not allowed and
// the interfaces cannot be read.
qel::Status ConfigureNetworkPolicy(NetworkSettings& network, bool relay_only,
                                   bool local_network_allowed, std::vector<log::Attr> attrs,
                                   std::shared_ptr<InterfaceSource> interfaces = nullptr);

// Logs "farlink ICE candidate rejected by network policy" at debug level.
void LogRejectedCandidate(const std::string& address, bool local_network_disabled,
                          bool relay_only, const std::vector<log::Attr>& attrs);

}  // namespace qel::farlink
