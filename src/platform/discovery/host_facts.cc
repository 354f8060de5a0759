/*
 * Reads the host name and the interfaces from the operating system on each call. The reader has no
 * state of its own, so a single shared instance serves every caller.
 */
#include "platform/discovery/host_facts.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qel::discovery {

namespace {

class SystemFacts final : public HostFacts {
 public:
  Expected<std::string> HostName() const override {
    // The buffer is zeroed and its last byte withheld from gethostname, so the text stays
    // terminated even when a long name is cut.
    char buf[256] = {};
    if (gethostname(buf, sizeof(buf) - 1) != 0) {
      return Unexpected(std::string("gethostname: ") + std::strerror(errno));
    }
    if (buf[0] == '\0') return Unexpected("gethostname: empty host name");
    return std::string(buf);
  }

  std::vector<HostInterface> Interfaces() const override {
    std::vector<HostInterface> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
      if (ifa->ifa_name == nullptr) continue;
      // getifaddrs gives one record per address, so records are merged by name: eth0 with an IPv4
      // and an IPv6 record becomes one entry with two addresses. The search is repeated for each
      // record because emplace_back may move the entries and invalidate older pointers.
      HostInterface* iface = nullptr;
      for (auto& known : out) {
        if (known.name == ifa->ifa_name) iface = &known;
      }
      if (iface == nullptr) {
        iface = &out.emplace_back();
        iface->name = ifa->ifa_name;
        iface->index = if_nametoindex(ifa->ifa_name);
        iface->up = (ifa->ifa_flags & IFF_UP) != 0;
        iface->multicast = (ifa->ifa_flags & IFF_MULTICAST) != 0;
        iface->loopback = (ifa->ifa_flags & IFF_LOOPBACK) != 0;
      }
      // The entry already exists here, so an interface without an IPv4 or IPv6 address is still
      // listed, with empty addrs.
      if (ifa->ifa_addr == nullptr) continue;
      IpAddress ip;
      if (ifa->ifa_addr->sa_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
        std::memcpy(ip.bytes.data(), &sin->sin_addr, 4);
      } else if (ifa->ifa_addr->sa_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
        ip.v6 = true;
        std::memcpy(ip.bytes.data(), &sin6->sin6_addr, 16);
      } else {
        continue;
      }
      iface->addrs.push_back(ip);
    }
    freeifaddrs(list);
    return out;
  }
};

}  // namespace

std::shared_ptr<const HostFacts> SystemHostFacts() {
  static const auto facts = std::make_shared<const SystemFacts>();
  return facts;
}

}  // namespace qel::discovery
