/*
 * Decides which addresses ICE may use and which remote candidates it keeps. ConfigureNetworkPolicy
 * drives it: when the local network is disallowed it lists the machine's interfaces, turns their
 * addresses into network prefixes, and builds a filter that rejects peers inside them. The same
 * listing then supplies the local addresses to gather from, so filter and gathering agree on one
 * view of the interfaces. Beneath this lies a small address and prefix type whose comparisons
 * depend on two rules: prefixes have their host bits cleared, and IPv4-mapped IPv6 addresses are
 * unmapped before they are classified.
 */
#include "cloud/farlink/network_policy.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>

namespace qel::farlink {

// IPv4 is tried first and fills the first four bytes; otherwise the text must be IPv6. Host names
// and addresses with a prefix length give nullopt.
std::optional<IpAddress> IpAddress::Parse(std::string_view text) {
  std::string s(text);
  IpAddress out;
  if (inet_pton(AF_INET, s.c_str(), out.bytes.data()) == 1) {
    out.v4 = true;
    return out;
  }
  if (inet_pton(AF_INET6, s.c_str(), out.bytes.data()) == 1) return out;
  return std::nullopt;
}

IpAddress IpAddress::Unmap() const {
  if (v4) return *this;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(bytes.data(), kMapped, 12) != 0) return *this;
  IpAddress out;
  out.v4 = true;
  std::memcpy(out.bytes.data(), bytes.data() + 12, 4);
  return out;
}

std::string IpAddress::String() const {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(v4 ? AF_INET : AF_INET6, bytes.data(), text, sizeof text);
  return text;
}

namespace {
IpPrefix MaskedPrefix(IpAddress address, int bits) {
  const int total = address.v4 ? 32 : 128;
  for (int i = 0; i < total / 8; ++i) {
    // Number of leading bits to keep in this byte. For /12 the bytes keep 8, 4, 0 and 0 bits,
    // giving the masks ff, f0, 00 and 00.
    int keep = std::clamp(bits - i * 8, 0, 8);
    address.bytes[i] &= static_cast<uint8_t>(keep == 0 ? 0 : 0xff << (8 - keep));
  }
  return IpPrefix{address, bits};
}
// Dereferences the result unchecked, so pass only literals that are known to parse.
IpPrefix P(std::string_view text) { return *IpPrefix::Parse(text); }
}  // namespace

Expected<IpPrefix> IpPrefix::Parse(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) {
    return Unexpected("parsing prefix \"" + std::string(text) + "\": no '/'");
  }
  auto address = IpAddress::Parse(text.substr(0, slash));
  if (!address) {
    return Unexpected("parsing prefix \"" + std::string(text) + "\": bad address");
  }
  std::string_view bits_text = text.substr(slash + 1);
  int bits = -1;
  auto [p, ec] = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
  const int total = address->v4 ? 32 : 128;
  // The whole remainder must be one number within the family's range: "/24x", "/" and "/-1" fail,
  // and so does "/33" on an IPv4 address.
  if (ec != std::errc() || p != bits_text.data() + bits_text.size() || bits < 0 || bits > total) {
    return Unexpected("parsing prefix \"" + std::string(text) + "\": bad bits after slash");
  }
  return MaskedPrefix(*address, bits);
}

bool IpPrefix::Contains(const IpAddress& candidate) const {
  if (candidate.v4 != address.v4) return false;
  return MaskedPrefix(candidate, bits).address == address;
}

std::string IpPrefix::String() const { return address.String() + "/" + std::to_string(bits); }

// Rules out the unspecified, loopback, multicast, link-local and IPv4 broadcast addresses. Private
// ranges still pass, so callers that must exclude them also need IsPrivate.
bool IsGlobalUnicast(const IpAddress& raw) {
  const IpAddress a = raw.Unmap();
  if (a.v4) {
    static const IpPrefix kNot[] = {P("0.0.0.0/32"), P("127.0.0.0/8"), P("224.0.0.0/4"),
                                    P("169.254.0.0/16"), P("255.255.255.255/32")};
    for (const auto& p : kNot) {
      if (p.Contains(a)) return false;
    }
    return true;
  }
  static const IpPrefix kNot[] = {P("::/128"), P("::1/128"), P("ff00::/8"), P("fe80::/10")};
  for (const auto& p : kNot) {
    if (p.Contains(a)) return false;
  }
  return true;
}

bool IsPrivate(const IpAddress& raw) {
  const IpAddress a = raw.Unmap();
  static const IpPrefix kPrivate[] = {P("10.0.0.0/8"), P("172.16.0.0/12"), P("192.168.0.0/16"),
                                      P("fc00::/7")};
  for (const auto& p : kPrivate) {
    if (p.Contains(a)) return true;
  }
  return false;
}

// Returns a predicate that is true for addresses to keep. `restrict` adds the private and shared
// ranges to what is refused; the given prefixes are refused whether or not it is set, which covers
// local networks that use public addresses.
std::function<bool(std::string_view)> PeerIPFilter(bool restrict,
                                                   std::vector<IpPrefix> local_prefixes) {
  // The shared address space of carrier-grade NAT.
  static const IpPrefix kShared = P("100.64.0.0/10");
  return [restrict, prefixes = std::move(local_prefixes)](std::string_view text) {
    auto parsed = IpAddress::Parse(text);
    // Text that is not an IP literal, such as an mDNS host name, is refused.
    if (!parsed) return false;
    const IpAddress address = parsed->Unmap();
    if (!IsGlobalUnicast(address)) return false;
    if (restrict && (IsPrivate(address) || kShared.Contains(address))) return false;
    for (const auto& prefix : prefixes) {
      if (prefix.Contains(address)) return false;
    }
    return true;
  };
}

namespace {

// Holds a fixed list, so each call to Interfaces returns the same interfaces even if the machine's
// network changes later.
class Snapshot final : public InterfaceSource {
 public:
  explicit Snapshot(std::vector<IceInterface> interfaces) : interfaces_(std::move(interfaces)) {}
  Expected<std::vector<IceInterface>> Interfaces() const override { return interfaces_; }

 private:
  std::vector<IceInterface> interfaces_;
};

int MaskBits(const sockaddr* mask) {
  if (!mask) return 0;
  const uint8_t* bytes = nullptr;
  size_t len = 0;
  if (mask->sa_family == AF_INET) {
    bytes = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    len = 4;
  } else if (mask->sa_family == AF_INET6) {
    bytes =
        reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    len = 16;
  }
  int bits = 0;
  for (size_t i = 0; i < len; ++i) bits += __builtin_popcount(bytes[i]);
  return bits;
}

}  // namespace

Expected<std::shared_ptr<InterfaceSource>> SnapshotInterfaces() {
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return Unexpected(std::string("getifaddrs: ") + std::strerror(errno));
  std::vector<IceInterface> out;
  std::map<std::string, size_t> index;
  for (ifaddrs* a = head; a != nullptr; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    // getifaddrs yields an entry per address, so a name can recur. The map keeps each name's
    // position in `out`: a first sighting appends an interface, later ones find it and add to its
    // addresses.
    auto [it, fresh] = index.emplace(a->ifa_name, out.size());
    if (fresh) {
      IceInterface iface;
      iface.name = a->ifa_name;
      iface.up = (a->ifa_flags & IFF_UP) != 0;
      iface.broadcast = (a->ifa_flags & IFF_BROADCAST) != 0;
      iface.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
      iface.point_to_point = (a->ifa_flags & IFF_POINTOPOINT) != 0;
      out.push_back(std::move(iface));
    }
    // Entries without an IP address still register their interface above, but contribute no
    // address.
    if (!a->ifa_addr || (a->ifa_addr->sa_family != AF_INET && a->ifa_addr->sa_family != AF_INET6)) {
      continue;
    }
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = a->ifa_addr->sa_family == AF_INET
                          ? static_cast<const void*>(
                                &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr)
                          : static_cast<const void*>(
                                &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr);
    inet_ntop(a->ifa_addr->sa_family, raw, text, sizeof text);
    out[it->second].addresses.push_back(std::string(text) + "/" +
                                        std::to_string(MaskBits(a->ifa_netmask)));
  }
  // Names and addresses have been copied into strings by now, so the list can be released.
  freeifaddrs(head);
  return std::shared_ptr<InterfaceSource>(std::make_shared<Snapshot>(std::move(out)));
}

// Collects the networks of interfaces that are up and broadcast-capable, leaving out loopback and
// point-to-point links. An unreadable address on one of these fails the whole call, because
// skipping it would leave its network out of the filter.
Expected<std::vector<IpPrefix>> LocalNetworkPrefixes(const std::vector<IceInterface>& interfaces) {
  std::vector<IpPrefix> out;
  for (const auto& iface : interfaces) {
    if (!iface.up || !iface.broadcast || iface.loopback || iface.point_to_point) continue;
    if (iface.addresses_error) {
      return Unexpected(Error("reading local ICE network " + iface.name + ": " +
                                  iface.addresses_error->Message(),
                              *iface.addresses_error));
    }
    for (const auto& text : iface.addresses) {
      auto prefix = IpPrefix::Parse(text);
      if (!prefix) {
        return Unexpected(Error(
            "reading local ICE prefix on " + iface.name + ": " + prefix.error().Message(),
            prefix.error()));
      }
      out.push_back(*prefix);
    }
  }
  return out;
}

void LogRejectedCandidate(const std::string& address, bool local_network_disabled,
                          bool relay_only, const std::vector<log::Attr>& attrs) {
  if (!log::Enabled(log::Level::kDebug)) return;
  std::vector<log::Attr> all = attrs;
  all.emplace_back("address", address);
  all.emplace_back("localNetworkDisabled", local_network_disabled);
  all.emplace_back("relayOnly", relay_only);
  log::Log(log::Level::kDebug, "farlink ICE candidate rejected by network policy", all);
}

qel::Status ConfigureNetworkPolicy(NetworkSettings& network, bool relay_only,
                                   bool local_network_allowed, std::vector<log::Attr> attrs,
                                   std::shared_ptr<InterfaceSource> interfaces) {
  const bool local_network_disabled = !local_network_allowed;
  std::vector<IpPrefix> prefixes;
  std::vector<IceInterface> listed;
  // Errors in this block return before `network` is touched, so a failed call leaves the settings
  // as they were.
  if (local_network_disabled) {
    if (!interfaces) {
      auto snapshot = SnapshotInterfaces();
      if (!snapshot) return Unexpected(Error::Wrap("snapshotting ICE network interfaces", snapshot.error()));
      interfaces = *snapshot;
    }
    auto list = interfaces->Interfaces();
    if (!list) return Unexpected(Error::Wrap("reading ICE network interfaces", list.error()));
    listed = std::move(*list);
    auto local = LocalNetworkPrefixes(listed);
    if (!local) return Unexpected(local.error());
    prefixes = std::move(*local);
  }
  std::string networks = "[";
  for (size_t i = 0; i < prefixes.size(); ++i) {
    if (i) networks += ' ';
    networks += prefixes[i].String();
  }
  networks += "]";

  // Relay-only mode also refuses private and shared addresses, but with the local network allowed
  // it has no interface prefixes to add.
  network.keep_remote = PeerIPFilter(relay_only || local_network_disabled, prefixes);
  network.mdns_disabled = local_network_disabled;
  if (interfaces) {
    // ICE gathers from the snapshot: its up, non-loopback interfaces'
    // addresses (link-local IPv6 ones need a scope the snapshot lacks).
    network.local_addresses.clear();
    for (const auto& iface : listed) {
      // Wider than the selection in LocalNetworkPrefixes: point-to-point interfaces may supply
      // local addresses although their prefixes are not filtered.
      if (!iface.up || iface.loopback) continue;
      for (const auto& text : iface.addresses) {
        auto prefix = IpPrefix::Parse(text);
        if (!prefix) continue;
        auto address = IpAddress::Parse(text.substr(0, text.find('/')));
        if (!address || (!address->v4 && P("fe80::/10").Contains(*address))) continue;
        network.local_addresses.push_back(address->String());
      }
    }
  }
  if (log::Enabled(log::Level::kDebug)) {
    std::vector<log::Attr> all = std::move(attrs);
    all.emplace_back("localNetworkDisabled", local_network_disabled);
    all.emplace_back("mdnsEnabled", local_network_allowed);
    all.emplace_back("localNetworks", networks);
    log::Log(log::Level::kDebug, "farlink network policy", all);
  }
  return Ok();
}

}  // namespace qel::farlink
