// The interface source over getifaddrs (interfaces, flags, addresses, MAC),
// sysfs (MTU, whether a bus device backs the interface) and rtnetlink through
// libnl-route (the default route, change events).
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netlink/netlink.h>
#include <netlink/route/route.h>
#include <netlink/socket.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include "foundation/log/log.h"
#include "platform/hardware/linux/linux_probes.h"
#include "platform/hardware/linux/proc_files.h"

namespace qel::hardware::linux_backend {

namespace {

// Writes two lower-case digits per byte with colons between, so 0x0a 0x1b gives "0a:1b". A length
// of zero leaves all_zero set and gives "" as well.
std::string FormatMac(const uint8_t* bytes, size_t len) {
  static constexpr char kHex[] = "0123456789abcdef";
  bool all_zero = true;
  std::string out;
  for (size_t i = 0; i < len; ++i) {
    if (bytes[i] != 0) all_zero = false;
    if (i > 0) out += ':';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xf];
  }
  return all_zero ? "" : out;  // loopback and tunnels report zeros
}

struct SockDeleter {
  void operator()(nl_sock* s) const { nl_socket_free(s); }
};
using NlSocket = std::unique_ptr<nl_sock, SockDeleter>;

struct CacheDeleter {
  void operator()(nl_cache* c) const { nl_cache_free(c); }
};

// List and WatchChanges open descriptors of their own and take no lock; mu_ covers the one netlink
// socket that DefaultRouteInterface keeps between calls. A long blocking watch therefore does not
// hold up the other two.
class LinuxInterfaces final : public InterfaceSource {
 public:
  explicit LinuxInterfaces(LinuxPaths paths) : paths_(std::move(paths)) {}

  Expected<std::vector<SystemInterface>> List() override {
    ifaddrs* head = nullptr;
    if (getifaddrs(&head) != 0) return Unexpected(Error(std::string("getifaddrs: ") + std::strerror(errno)));
    std::vector<SystemInterface> out;
    // getifaddrs returns a node per address, so an interface can show up several times; find
    // merges the nodes by name and keeps the order of first appearance. Adding an element may move
    // the vector's storage, so a returned reference is good only until find next adds one.
    auto find = [&out](const char* name) -> SystemInterface& {
      for (auto& s : out) {
        if (s.name == name) return s;
      }
      out.emplace_back();
      out.back().name = name;
      return out.back();
    };
    for (ifaddrs* a = head; a != nullptr; a = a->ifa_next) {
      if (a->ifa_name == nullptr) continue;
      SystemInterface& s = find(a->ifa_name);
      s.up = (a->ifa_flags & IFF_UP) != 0;
      s.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
      s.multicast_capable = (a->ifa_flags & IFF_MULTICAST) != 0;
      // The flags are set before this test so that an interface whose node has no address is still
      // listed.
      if (a->ifa_addr == nullptr) continue;
      switch (a->ifa_addr->sa_family) {
        case AF_PACKET: {
          const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
          // sll_halen may exceed the 8 bytes of sll_addr, as with 20-byte InfiniBand addresses;
          // the bound keeps the read inside the field.
          s.mac = FormatMac(ll->sll_addr, std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr));
          break;
        }
        case AF_INET: {
          IpAddress ip;
          ip.family = AF_INET;
          std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
          s.unicast.push_back(ip);
          break;
        }
        case AF_INET6: {
          IpAddress ip;
          ip.family = AF_INET6;
          std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, 16);
          s.unicast.push_back(ip);
          break;
        }
        default:
          break;
      }
    }
    freeifaddrs(head);
    // The MTU from the kernel (sysfs may show another network namespace).
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    for (auto& s : out) {
      // The zeroed request and the IFNAMSIZ - 1 limit keep the name terminated. If the socket or
      // the ioctl fails, mtu stays 0 and the interface is still returned.
      ifreq req{};
      std::strncpy(req.ifr_name, s.name.c_str(), IFNAMSIZ - 1);
      if (fd >= 0 && ioctl(fd, SIOCGIFMTU, &req) == 0) s.mtu = req.ifr_mtu;
      s.index = if_nametoindex(s.name.c_str());
      s.is_virtual = access((paths_.sys + "/class/net/" + s.name + "/device").c_str(), F_OK) != 0;
    }
    if (fd >= 0) close(fd);
    return out;
  }

  // The lowest-metric default route of the main table, IPv4 before IPv6.
  std::string DefaultRouteInterface() override {
    // The lock is held for the whole lookup because a libnl socket must not be used by two threads
    // at once.
    std::lock_guard lock(mu_);
    if (!route_sock_) {
      route_sock_.reset(nl_socket_alloc());
      if (!route_sock_ || nl_connect(route_sock_.get(), NETLINK_ROUTE) != 0) {
        route_sock_.reset();
        return "";
      }
    }
    for (int family : {AF_INET, AF_INET6}) {
      nl_cache* raw = nullptr;
      if (rtnl_route_alloc_cache(route_sock_.get(), family, 0, &raw) != 0) {
        route_sock_.reset();  // reconnect next time
        return "";
      }
      std::unique_ptr<nl_cache, CacheDeleter> cache(raw);
      int best_index = 0;
      uint32_t best_metric = UINT32_MAX;
      for (nl_object* o = nl_cache_get_first(cache.get()); o != nullptr; o = nl_cache_get_next(o)) {
        auto* r = reinterpret_cast<rtnl_route*>(o);
        if (rtnl_route_get_table(r) != RT_TABLE_MAIN || rtnl_route_get_type(r) != RTN_UNICAST) continue;
        nl_addr* dst = rtnl_route_get_dst(r);
        if (dst != nullptr && nl_addr_get_prefixlen(dst) != 0) continue;
        if (rtnl_route_get_nnexthops(r) < 1) continue;
        rtnl_nexthop* nh = rtnl_route_nexthop_n(r, 0);
        int index = rtnl_route_nh_get_ifindex(nh);
        uint32_t metric = rtnl_route_get_priority(r);
        // The lowest number wins: with metrics 600 and 100 the second route is taken. On a tie the
        // earlier one stays, and a metric of UINT32_MAX is not below the starting value, so it is
        // not chosen.
        if (index > 0 && metric < best_metric) {
          best_metric = metric;
          best_index = index;
        }
      }
      if (best_index > 0) {
        char name[IF_NAMESIZE] = {};
        // The interface can vanish after the routes were read; the loop then moves on to IPv6, or
        // ends with "" if that was the family in hand.
        if (if_indextoname(static_cast<unsigned>(best_index), name) != nullptr) return name;
      }
    }
    return "";
  }

  Status WatchChanges(const runtime::Context& ctx, const std::function<void()>& on_change) override {
    NlSocket sock(nl_socket_alloc());
    if (!sock) return Unexpected("netlink: cannot allocate a socket");
    // Notifications are not replies to a request, so their sequence numbers would fail libnl's
    // check.
    nl_socket_disable_seq_check(sock.get());
    nl_socket_modify_cb(sock.get(), NL_CB_VALID, NL_CB_CUSTOM,
                        [](nl_msg*, void*) { return static_cast<int>(NL_OK); }, nullptr);
    if (int err = nl_connect(sock.get(), NETLINK_ROUTE); err != 0) {
      return Unexpected(Error(std::string("netlink: ") + nl_geterror(err)));
    }
    if (int err = nl_socket_add_memberships(sock.get(), RTNLGRP_LINK, RTNLGRP_IPV4_IFADDR,
                                            RTNLGRP_IPV6_IFADDR, RTNLGRP_IPV4_ROUTE,
                                            RTNLGRP_IPV6_ROUTE, 0);
        err != 0) {
      return Unexpected(Error(std::string("netlink: ") + nl_geterror(err)));
    }
    // A receive with nothing queued must return -NLE_AGAIN rather than block, since a blocked
    // receive would not notice that ctx is done.
    nl_socket_set_nonblocking(sock.get());
    int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) return Unexpected(Error(std::string("eventfd: ") + std::strerror(errno)));
    // Shared with the done-callback, which may still run after this returns.
    auto wake = std::shared_ptr<int>(new int(wake_fd), [](int* fd) {
      close(*fd);
      delete fd;
    });
    // The eventfd keeps its count, so a write that lands before poll starts still wakes it.
    // Capturing wake keeps the descriptor open until the last owner is gone; otherwise a late
    // callback could write to a number that has been reused.
    ctx.OnDone([wake] {
      uint64_t one = 1;
      (void)!write(*wake, &one, sizeof one);
    });
    pollfd fds[2] = {{nl_socket_get_fd(sock.get()), POLLIN, 0}, {wake_fd, POLLIN, 0}};
    while (!ctx.IsDone()) {
      int n = poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // The wake descriptor is tested first, so a cancel that arrives together with an event ends
      // the watch without another on_change.
      if (fds[1].revents != 0) break;
      if (fds[0].revents == 0) continue;
      // Drain everything queued; an overrun (the kernel dropped messages)
      // still means "something changed".
      for (;;) {
        int err = nl_recvmsgs_default(sock.get());
        if (err == -NLE_AGAIN || err == 0) break;
        if (err < 0 && err != -NLE_NOMEM) break;
      }
      on_change();
    }
    return Ok();
  }

 private:
  LinuxPaths paths_;
  std::mutex mu_;  // guards route_sock_
  NlSocket route_sock_;
};

}  // namespace

std::shared_ptr<InterfaceSource> NewLinuxInterfaces(LinuxPaths paths) {
  return std::make_shared<LinuxInterfaces>(std::move(paths));
}

}  // namespace qel::hardware::linux_backend
