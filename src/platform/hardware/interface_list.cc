/*
 * Turns the system's raw interface records into a filtered, ranked list and picks one entry of it
 * as the active interface. EnumerateInterfaces drops unusable interfaces, asks ChooseLocalIP for
 * one address text each and sorts by the outcome; FirstActiveInterface then works on that result,
 * not on the raw records. The address helpers share one view of IPv4 through V4Bytes, so plain and
 * mapped addresses are filtered, printed and ranked alike. Nothing is kept between calls.
 */
#include "platform/hardware/interface_list.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <numeric>

namespace qel::hardware {

namespace {

constexpr std::array<std::string_view, 5> kTunnelPrefixes = {"tun", "tap", "utun", "ppp", "wg"};

bool IsMappedV4(const IpAddress& a) {
  if (a.family != AF_INET6) return false;
  for (int i = 0; i < 10; ++i) {
    if (a.bytes[i] != 0) return false;
  }
  return a.bytes[10] == 0xff && a.bytes[11] == 0xff;
}

// The IPv4 bytes of an IPv4 or IPv4-mapped address, or nullptr.
const uint8_t* V4Bytes(const IpAddress& a) {
  if (a.family == AF_INET) return a.bytes.data();
  if (IsMappedV4(a)) return a.bytes.data() + 12;
  return nullptr;
}

bool ParsesAsIPv4(const std::string& text) {
  in_addr a{};
  return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

}  // namespace

bool IsUsableInterface(const SystemInterface& iface) {
  if (!iface.up) return false;
  std::string_view name = iface.name;
  for (std::string_view prefix : kTunnelPrefixes) {
    if (name.starts_with(prefix)) return false;
  }
  return name.find("vpn") == std::string_view::npos;
}

bool IsUsableAddress(const IpAddress& addr) {
  if (const uint8_t* v4 = V4Bytes(addr)) {
    if (v4[0] == 0 && v4[1] == 0 && v4[2] == 0 && v4[3] == 0) return false;  // unspecified
    if (v4[0] == 127) return false;                                           // loopback
    if (v4[0] == 169 && v4[1] == 254) return false;                           // link-local
    if (v4[0] >= 224 && v4[0] <= 239) return false;                           // multicast
    if (v4[0] == 255 && v4[1] == 255 && v4[2] == 255 && v4[3] == 255) return false;
    return true;
  }
  if (addr.family != AF_INET6) return false;
  const auto& b = addr.bytes;
  bool zero_prefix = std::all_of(b.begin(), b.begin() + 15, [](uint8_t x) { return x == 0; });
  if (zero_prefix && (b[15] == 0 || b[15] == 1)) return false;  // :: and ::1
  // The mask keeps the top two bits of the second byte: 0x80 to 0xbf match, so febf:: is
  // link-local and fec0:: is not.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;      // fe80::/10
  if (b[0] == 0xff) return false;                                // multicast
  return true;
}

std::string FormatAddress(const IpAddress& addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (const uint8_t* v4 = V4Bytes(addr)) {
    inet_ntop(AF_INET, v4, buf, sizeof buf);
  } else if (addr.family == AF_INET6) {
    inet_ntop(AF_INET6, addr.bytes.data(), buf, sizeof buf);
  }
  return buf;
}

std::string ChooseLocalIP(const SystemInterface& iface) {
  const IpAddress* first_v6 = nullptr;
  for (const auto* list : {&iface.unicast, &iface.multicast}) {
    for (const IpAddress& a : *list) {
      if (!IsUsableAddress(a)) continue;
      // An IPv4 address ends the search at once, so one in the second list still beats an IPv6 one
      // in the first; the IPv6 candidate is just remembered.
      if (V4Bytes(a) != nullptr) return FormatAddress(a);
      if (first_v6 == nullptr) first_v6 = &a;
    }
  }
  return first_v6 != nullptr ? FormatAddress(*first_v6) : "";
}

std::vector<NetworkInterface> EnumerateInterfaces(const std::vector<SystemInterface>& system) {
  struct Entry {
    NetworkInterface iface;
    bool v4;
    bool is_virtual;
  };
  std::vector<Entry> entries;
  for (const SystemInterface& s : system) {
    if (!IsUsableInterface(s)) continue;
    NetworkInterface n;
    n.Name = s.name;
    n.MTU = s.mtu;
    n.LocalIP = ChooseLocalIP(s);
    n.MACAddress = s.mac;
    // An empty LocalIP does not parse, so interfaces without an address stay in the list and rank
    // with the IPv6 ones.
    bool v4 = ParsesAsIPv4(n.LocalIP);
    entries.push_back({std::move(n), v4, s.is_virtual});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.v4 != b.v4) return a.v4;
    if (a.is_virtual != b.is_virtual) return !a.is_virtual;
    return a.iface.Name < b.iface.Name;
  });
  std::vector<NetworkInterface> out;
  out.reserve(entries.size());
  for (auto& e : entries) out.push_back(std::move(e.iface));
  return out;
}

const NetworkInterface* FirstActiveInterface(const std::vector<NetworkInterface>& list,
                                             std::string_view default_route) {
  // A default route through a filtered tunnel is not in the list, so the search falls through to
  // the first entry with an address. The result points into list and must not outlive it.
  if (!default_route.empty()) {
    for (const auto& n : list) {
      if (n.Name == default_route && !n.LocalIP.empty()) return &n;
    }
  }
  for (const auto& n : list) {
    if (!n.LocalIP.empty()) return &n;
  }
  return nullptr;
}

}  // namespace qel::hardware
