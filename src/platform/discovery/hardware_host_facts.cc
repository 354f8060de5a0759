/*
 * Adapts a hardware facade to the HostFacts interface, querying it again on every call and
 * converting the answer; the adapter itself caches nothing.
 */
#include "platform/discovery/hardware_host_facts.h"

#include <sys/socket.h>

#include <algorithm>
#include <utility>

namespace qel::discovery {
namespace {

class FacadeFacts final : public HostFacts {
 public:
  explicit FacadeFacts(hardware::Hardware hw) : hw_(std::move(hw)) {}

  Expected<std::string> HostName() const override {
    auto info = hw_.DeviceInfo();
    if (!info) return Unexpected(info.error());
    if (info->FullName.empty()) return Unexpected("host name unknown");
    return info->FullName;
  }

  std::vector<HostInterface> Interfaces() const override {
    std::vector<HostInterface> out;
    auto list = hw_.SystemInterfaces();
    // A failed listing gives the same empty vector as a host without interfaces, so callers cannot
    // tell the two apart.
    if (!list) return out;
    for (const auto& s : *list) {
      HostInterface& i = out.emplace_back();
      i.name = s.name;
      i.index = s.index;
      i.up = s.up;
      i.multicast = s.multicast_capable;
      i.loopback = s.loopback;
      for (const auto& a : s.unicast) {
        IpAddress ip;
        ip.v6 = a.family == AF_INET6;
        // Any family other than AF_INET6 is treated as IPv4: four bytes are copied and the other
        // twelve stay zero, which matters because IpAddress equality compares all sixteen.
        std::copy_n(a.bytes.begin(), ip.v6 ? 16 : 4, ip.bytes.begin());
        i.addrs.push_back(ip);
      }
    }
    return out;
  }

 private:
  const hardware::Hardware hw_;
};

}  // namespace

std::shared_ptr<const HostFacts> HardwareHostFacts(hardware::Hardware hardware) {
  return std::make_shared<const FacadeFacts>(std::move(hardware));
}

}  // namespace qel::discovery
