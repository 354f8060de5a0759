// What service discovery finds: one entry per announced instance, the service
// kinds it browses for, and the pure helpers around them (TXT reading, the
// table key, the best address to reach an instance, display names).
//
// Everything here is plain data and pure functions: no I/O, safe from any
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel::discovery {

// An IPv4 or IPv6 address as a responder reports it.
struct IpAddress {
  bool v6 = false;
  // IPv4 in the first four bytes; IPv6 in all sixteen.
  std::array<uint8_t, 16> bytes{};

  static IpAddress V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  // Parses dotted IPv4 or IPv6 text ("192.168.1.2", "fd00::1"); nullopt
  // for anything else.
  static std::optional<IpAddress> Parse(std::string_view text);

  // True for IPv4 and for IPv4-mapped IPv6 (::ffff:a.b.c.d).
  bool Is4() const;
  // True inside 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 or fc00::/7.
  bool IsPrivate() const;
  // "192.168.1.2", "fd00::1"; IPv4-mapped addresses print as IPv4.
  std::string String() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// A bit mask over the rows of ServiceTypeTable(); 0 browses nothing.
using BrowseTypes = uint64_t;

// The browsable kinds: other sensors, printers, media receivers, lights,
// file shares.
inline constexpr BrowseTypes kBrowseSensors = 1;
inline constexpr BrowseTypes kBrowseAll = 31;
inline constexpr BrowseTypes kBrowseAllButSensors = 30;

struct ServiceTypeRow {
  BrowseTypes bit;
  std::vector<std::string_view> types;  // DNS-SD service types without domain
};

// The table of browsable kinds, in browsing order.
const std::vector<ServiceTypeRow>& ServiceTypeTable();

// Every service type whose row's bit is in `mask`, in table order, each with
// the domain "local" appended ("_qel._tcp.local").
std::vector<std::string> BrowseList(BrowseTypes mask);

// True when `type` (without domain) belongs to a row whose bit is in `mask`.
bool TypeInMask(std::string_view type, BrowseTypes mask);

// One discovered instance.
struct Service {
  std::string Type;      // the service type without domain, such as "_qel._tcp"
  std::string Name;      // the instance name
  std::string Hostname;  // the target host name
  uint16_t Port = 0;
  std::string Version;    // TXT "v", empty when absent
  std::string BuildDate;  // TXT "bd", empty when absent
  bool MeasurementServerEnabled = false;  // TXT "ms" is exactly "1"
  std::vector<IpAddress> Addrs;           // as the browser reports them

  // The first private address, else the first IPv4 one, else the first one;
  // nullopt when Addrs is empty.
  std::optional<IpAddress> BestAddress() const;
  // One line for people: "Office 1.6.4 (20261009) [measurement server
  // enabled]" for a sensor, "Printer (ipp)" for other kinds.
  std::string String() const;

  friend bool operator==(const Service&, const Service&) = default;
};

// The table of discovered services, keyed by ServiceKey.
using ServiceTable = std::map<std::string, Service>;

// The table key of an instance: "<name>.<type>.<domain>", such as
// "Office._qel._tcp.local".
std::string ServiceKey(std::string_view name, std::string_view type, std::string_view domain);

// The short name of a service type: the text before the first ".", less one
// leading "_" ("_qel._tcp" gives "qel"; "" and "_" give "").
std::string ServiceTypeName(std::string_view type);

// TXT strings as a map: each split at its first "="; later duplicates win,
// strings without "=" are ignored.
std::map<std::string, std::string> ParseTxt(std::span<const std::string> txt);

// One instance as the responder reports it in a browse event.
struct ServiceEntry {
  std::string Instance;  // instance name
  std::string Type;      // service type, such as "_qel._tcp"
  std::string Domain;    // such as "local"
  std::string HostName;  // target host, such as "box.local."
  uint16_t Port = 0;
  std::vector<std::string> Text;  // TXT strings
  std::vector<IpAddress> Addrs;
};

// The table entry for a reported instance.
Service ConvertService(const ServiceEntry& entry);

}  // namespace qel::discovery
