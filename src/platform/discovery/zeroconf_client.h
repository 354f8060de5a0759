// The program's interface over the mDNS/DNS-SD responder: announce one
// instance, browse a list of service types, re-announce and re-query on
// request, close.
//
// Contract for every implementation:
// - Publish and Browse record what Open will do; call them before Open.
// - Open starts the client once and returns only its error. Browse events
//   are delivered later, on the client's own task, never from inside Open.
// - Reload may be called from any thread while the client is open; it never
//   blocks. One request can be pending; a second one meanwhile is dropped.
// - Close stops the client (no event is delivered once it returns) and
//   returns its error. Call it once, from any thread but the client's own
//   task (that is, never from inside the browse handler). A handler call
//   that is still running when Close gives up may finish afterwards; the
//   handler must therefore not rely on its caller outliving Close.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors/error.h"
#include "platform/discovery/host_facts.h"
#include "platform/discovery/service.h"

namespace qel::discovery {

enum class BrowseOp { kAdded, kUpdated, kRemoved };

// "added", "updated", "removed".
std::string_view BrowseOpName(BrowseOp op);

struct BrowseEvent {
  BrowseOp Op = BrowseOp::kAdded;
  ServiceEntry Entry;  // a removed instance carries at least its names
};

using BrowseHandler = std::function<void(const BrowseEvent&)>;

class ZeroconfClient {
 public:
  virtual ~ZeroconfClient() = default;
  // Registers the service types to browse ("_qel._tcp.local") and the
  // function that receives their events.
  virtual void Browse(BrowseHandler handler, std::vector<std::string> types) = 0;
  virtual Status Close() = 0;
  virtual Status Open() = 0;
  // Records the instance that Open announces.
  virtual void Publish(ServiceEntry service) = 0;
  virtual void Reload() = 0;
};

using ClientFactory = std::function<std::unique_ptr<ZeroconfClient>()>;

// "no mDNS responder reachable": Open could not reach the responder (no
// avahi-daemon, or no system bus to reach it through). Wrapped, with the
// responder's own reason, in the error Open returns.
extern const Error kErrNoResponder;

// How a client reaches the network.
struct ZeroconfOptions {
  // "udp" (IPv4 and IPv6) or "udp4" (IPv4 only).
  std::string network = "udp";
  // The interfaces whose addresses a HostName override is announced with.
  std::vector<HostInterface> interfaces;
  // The most instances the client follows at once; announcements beyond it
  // are ignored until others go away. Bounds what a flood of announcements
  // can make the client hold.
  size_t max_instances = 256;
  // How long Close waits for the loop to end. A loop held up longer (in a
  // slow browse handler) is not waited for: Close fails, and the loop frees
  // the client's state once the handler returns.
  std::chrono::nanoseconds close_deadline = std::chrono::seconds(5);
};

// A new, unopened client over the avahi daemon (reached over the system
// D-Bus), with the given options.
std::unique_ptr<ZeroconfClient> NewAvahiClient(ZeroconfOptions options);

// Whether IPv6 multicast DNS can be used here: an IPv6 UDP socket can be
// bound to the mDNS group ff02::fb, port 5353 (on one of the multicast
// interfaces of `host`, since Linux binds link-local groups only with an
// interface). The socket is closed at once.
bool Ipv6Available(const HostFacts& host);

// The program's client: all interfaces of `host`, network "udp", or "udp4"
// with an info log "zeroconf: ipv6 not available, using ipv4 only" when
// Ipv6Available says no.
std::unique_ptr<ZeroconfClient> NewZeroconfClient(const HostFacts& host);

}  // namespace qel::discovery
