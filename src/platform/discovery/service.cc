/*
 * Holds the stateless helpers that turn announced records into table entries and pick what to show
 * of them. ConvertService reads the TXT strings through ParseTxt, and ServiceKey builds the key an
 * entry is stored under. BrowseList and TypeInMask walk the same table, so a type browsed for
 * under a mask also passes the filter for that mask.
 */
#include "platform/discovery/service.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace qel::discovery {

namespace {

// The first twelve bytes of an IPv4-mapped IPv6 address; the IPv4 address itself follows at offset
// 12.
constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

IpAddress IpAddress::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IpAddress ip;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  return ip;
}

std::optional<IpAddress> IpAddress::Parse(std::string_view text) {
  // inet_pton needs a terminated text; longer texts cannot be addresses.
  if (text.size() >= INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  char buf[INET6_ADDRSTRLEN] = {};
  std::memcpy(buf, text.data(), text.size());
  IpAddress ip;
  if (inet_pton(AF_INET, buf, ip.bytes.data()) == 1) return ip;
  // IPv6 is tried only after IPv4 has failed, and success overwrites all sixteen bytes.
  if (inet_pton(AF_INET6, buf, ip.bytes.data()) == 1) {
    ip.v6 = true;
    return ip;
  }
  return std::nullopt;
}

bool IpAddress::Is4() const {
  return !v6 || std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes.begin());
}

bool IpAddress::IsPrivate() const {
  if (Is4()) {
    const uint8_t* b = v6 ? bytes.data() + 12 : bytes.data();
    // The mask keeps the high four bits of the second byte, so 172.16 to 172.31 match (31 & 0xf0
    // is 16) while 172.32 does not (32 & 0xf0 is 32).
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  // Clearing the lowest bit lets both 0xfc and 0xfd match. Link-local fe80 addresses do not: 0xfe
  // & 0xfe is 0xfe.
  return (bytes[0] & 0xfe) == 0xfc;
}

std::string IpAddress::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (Is4()) {
    inet_ntop(AF_INET, v6 ? bytes.data() + 12 : bytes.data(), buf, sizeof(buf));
  } else {
    inet_ntop(AF_INET6, bytes.data(), buf, sizeof(buf));
  }
  return buf;
}

const std::vector<ServiceTypeRow>& ServiceTypeTable() {
  static const std::vector<ServiceTypeRow> table = {
      {1, {"_qel._tcp", "_qel._udp"}},
      {2, {"_ipp._tcp"}},
      {4, {"_airplay._tcp", "_googlecast._tcp"}},
      {8, {"_hue._tcp"}},
      {16, {"_smb._tcp"}},
  };
  return table;
}

std::vector<std::string> BrowseList(BrowseTypes mask) {
  std::vector<std::string> list;
  for (const auto& row : ServiceTypeTable()) {
    if ((mask & row.bit) == 0) continue;
    for (std::string_view type : row.types) list.push_back(std::string(type) + ".local");
  }
  return list;
}

bool TypeInMask(std::string_view type, BrowseTypes mask) {
  for (const auto& row : ServiceTypeTable()) {
    if ((mask & row.bit) == 0) continue;
    // The comparison is exact, so a type with its domain still attached, such as
    // "_ipp._tcp.local", is not found.
    if (std::find(row.types.begin(), row.types.end(), type) != row.types.end()) return true;
  }
  return false;
}

// Addresses are ranked by kind first and by reported order second: given a link-local IPv6, a
// public IPv4 and a private IPv4 address in that order, the third wins.
std::optional<IpAddress> Service::BestAddress() const {
  for (const auto& ip : Addrs) {
    if (ip.IsPrivate()) return ip;
  }
  for (const auto& ip : Addrs) {
    if (ip.Is4()) return ip;
  }
  if (!Addrs.empty()) return Addrs.front();
  return std::nullopt;
}

std::string Service::String() const {
  std::string out = Name;
  const std::string short_type = ServiceTypeName(Type);
  if (short_type == "qel") {
    if (!Version.empty()) out += " " + Version;
    if (!BuildDate.empty()) out += " (" + BuildDate + ")";
  }
  if (!short_type.empty() && short_type != "qel") out += " (" + short_type + ")";
  if (MeasurementServerEnabled) out += " [measurement server enabled]";
  return out;
}

std::string ServiceKey(std::string_view name, std::string_view type, std::string_view domain) {
  std::string key;
  // The extra two characters are the dots between the three parts.
  key.reserve(name.size() + type.size() + domain.size() + 2);
  key.append(name).append(".").append(type).append(".").append(domain);
  return key;
}

std::string ServiceTypeName(std::string_view type) {
  // Cutting at the dot comes first, then the underscore goes: "_ipp._tcp" becomes "_ipp", then
  // "ipp". A type without a dot is kept whole.
  if (auto dot = type.find('.'); dot != std::string_view::npos) type = type.substr(0, dot);
  if (type.starts_with('_')) type.remove_prefix(1);
  return std::string(type);
}

std::map<std::string, std::string> ParseTxt(std::span<const std::string> txt) {
  std::map<std::string, std::string> out;
  for (const auto& s : txt) {
    auto eq = s.find('=');
    if (eq == std::string::npos) continue;
    // Only the first "=" splits, so "a=b=c" maps "a" to "b=c", and "a=" maps "a" to an empty
    // string.
    out[s.substr(0, eq)] = s.substr(eq + 1);
  }
  return out;
}

// The domain is not carried into the Service; it survives only in the key the caller builds with
// ServiceKey.
Service ConvertService(const ServiceEntry& entry) {
  auto txt = ParseTxt(entry.Text);
  auto value = [&](const char* key) {
    auto it = txt.find(key);
    return it == txt.end() ? std::string() : it->second;
  };
  Service s;
  s.Type = entry.Type;
  s.Name = entry.Instance;
  s.Hostname = entry.HostName;
  s.Port = entry.Port;
  s.Version = value("v");
  s.BuildDate = value("bd");
  s.MeasurementServerEnabled = value("ms") == "1";
  s.Addrs = entry.Addrs;
  return s;
}

}  // namespace qel::discovery
