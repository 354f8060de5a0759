// The pure parts of discovery: addresses, the type table, TXT reading, the
// one-line description, instance names and the sensor's announcement.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "foundation/version/version.h"
#include "platform/discovery/configuration.h"
#include "platform/discovery/service.h"

namespace qel::discovery {
namespace {

// Pins down the exact results of the discovery helpers by running tables of literal inputs through
// them and comparing strings, flags and lists. Addresses enter through Ip, which records a failure
// on unparsable text but still returns a default address, so a calling loop goes on to its next
// row. Host facts come from NamedHost, whose name or failure is fixed at construction, so instance
// names and announcements do not depend on the machine. The tests share no mutable state and may
// run in any order.
IpAddress Ip(const char* text) {
  auto ip = IpAddress::Parse(text);
  EXPECT_TRUE(ip.has_value()) << text;
  return ip.value_or(IpAddress{});
}

TEST(DiscoveryServiceTest, IpAddressParseAndPrivateRanges) {
  struct Case {
    const char* text;
    bool is4;
    bool is_private;
    const char* printed;
  };
  // Rows sit on both sides of each range edge: second octets 16 to 31 of 172 are private, so
  // 172.15 and 172.32 must not be. Link-local fe80::1 counts as not private. An IPv4-mapped
  // address is unwrapped: it must report Is4 and print in dotted form.
  const Case cases[] = {
      {"10.1.2.3", true, true, "10.1.2.3"},
      {"172.16.0.1", true, true, "172.16.0.1"},
      {"172.31.255.255", true, true, "172.31.255.255"},
      {"172.32.0.1", true, false, "172.32.0.1"},
      {"172.15.0.1", true, false, "172.15.0.1"},
      {"192.168.0.9", true, true, "192.168.0.9"},
      {"192.169.0.9", true, false, "192.169.0.9"},
      {"8.8.8.8", true, false, "8.8.8.8"},
      {"fc00::1", false, true, "fc00::1"},
      {"fdab::1", false, true, "fdab::1"},
      {"fe80::1", false, false, "fe80::1"},
      {"2001:db8::1", false, false, "2001:db8::1"},
      {"::ffff:192.168.1.1", true, true, "192.168.1.1"},
  };
  for (const auto& c : cases) {
    IpAddress ip = Ip(c.text);
    EXPECT_EQ(ip.Is4(), c.is4) << c.text;
    EXPECT_EQ(ip.IsPrivate(), c.is_private) << c.text;
    EXPECT_EQ(ip.String(), c.printed) << c.text;
  }
  for (const char* bad : {"", "1.2.3", "host.local", "1.2.3.4.5", "::g", "192.168.1.1\n"}) {
    EXPECT_FALSE(IpAddress::Parse(bad).has_value()) << bad;
  }
  EXPECT_FALSE(IpAddress::Parse(std::string_view("1.2.3.4\0", 8)).has_value());
  EXPECT_FALSE(IpAddress::Parse(std::string(200, '1')).has_value());
}

TEST(DiscoveryServiceTest, BestAddress) {
  struct Case {
    std::vector<const char*> addrs;
    const char* want;  // nullptr: none
  };
  const Case cases[] = {
      {{}, nullptr},
      {{"2001:db8::1"}, "2001:db8::1"},
      {{"2001:db8::1", "8.8.8.8"}, "8.8.8.8"},
      {{"8.8.8.8", "192.168.1.5"}, "192.168.1.5"},
      // A private IPv6 address after a public IPv4 one wins.
      {{"8.8.8.8", "fd00::5"}, "fd00::5"},
      {{"fe80::1", "2001:db8::1"}, "fe80::1"},
      {{"10.0.0.1", "192.168.1.1"}, "10.0.0.1"},
  };
  for (const auto& c : cases) {
    Service s;
    for (const char* a : c.addrs) s.Addrs.push_back(Ip(a));
    auto best = s.BestAddress();
    if (c.want == nullptr) {
      EXPECT_FALSE(best.has_value());
    } else {
      // Must be an ASSERT, since the next line dereferences best, which is undefined for an empty
      // optional.
      ASSERT_TRUE(best.has_value()) << c.want;
      EXPECT_EQ(best->String(), c.want);
    }
  }
}

TEST(DiscoveryServiceTest, ServiceTypeName) {
  // One leading underscore is dropped and the rest is cut at the first dot, so "__x._tcp" keeps
  // its second underscore and "._tcp" leaves nothing.
  const std::pair<const char*, const char*> cases[] = {
      {"_qel._tcp", "qel"}, {"_ipp._tcp", "ipp"}, {"_googlecast._tcp", "googlecast"},
      {"", ""},             {"_", ""},            {"qel", "qel"},
      {"_hue", "hue"},      {"._tcp", ""},        {"__x._tcp", "_x"},
      {"a.b.c", "a"},
  };
  for (const auto& [type, want] : cases) EXPECT_EQ(ServiceTypeName(type), want) << type;
}

TEST(DiscoveryServiceTest, TxtAndConversion) {
  struct Case {
    std::vector<std::string> txt;
    std::string version;
    std::string build_date;
    bool ms;
  };
  // The flag is true for exactly "1", so "ms=11" stays false. Strings split at the first "=",
  // which makes "bd==x" yield "=x", and keys are case-sensitive, so "V=9" sets no version.
  const Case cases[] = {
      {{"v=1.6.4", "bd=20261009", "ms=1"}, "1.6.4", "20261009", true},
      {{"ms=11"}, "", "", false},
      {{"ms=0"}, "", "", false},
      {{"ms="}, "", "", false},
      {{"ms"}, "", "", false},
      {{}, "", "", false},
      // Later duplicates win; a value may hold "="; strings without "=" are
      // ignored.
      {{"v=1", "v=2", "bd==x", "bd", "ms=1", "ms=2"}, "2", "=x", false},
      {{"ms=2", "ms=1"}, "", "", true},
      {{"V=9", "v"}, "", "", false},
  };
  for (const auto& c : cases) {
    // Initialised by position: instance, type, domain, host name, port, text, addresses. Swapping
    // two of the strings would still compile.
    ServiceEntry e{"Office", "_qel._tcp", "local", "office.local.", 7443, c.txt,
                   {Ip("192.168.1.2")}};
    Service s = ConvertService(e);
    EXPECT_EQ(s.Version, c.version);
    EXPECT_EQ(s.BuildDate, c.build_date);
    EXPECT_EQ(s.MeasurementServerEnabled, c.ms);
    EXPECT_EQ(s.Type, "_qel._tcp");
    EXPECT_EQ(s.Name, "Office");
    EXPECT_EQ(s.Hostname, "office.local.");
    EXPECT_EQ(s.Port, 7443);
    EXPECT_EQ(s.Addrs, e.Addrs);
  }
  EXPECT_EQ(ServiceKey("Office", "_qel._tcp", "local"), "Office._qel._tcp.local");
}

TEST(DiscoveryServiceTest, String) {
  struct Case {
    Service s;
    const char* want;
  };
  // An empty version or build date vanishes together with its space or parentheses. The
  // measurement server note does not depend on the type: "Bare" has no type and loses its version,
  // yet keeps the note.
  const Case cases[] = {
      {{"_qel._tcp", "Office", "", 0, "1.6.4", "20261009", true, {}},
       "Office 1.6.4 (20261009) [measurement server enabled]"},
      {{"_qel._udp", "Office", "", 0, "1.6.4", "", false, {}}, "Office 1.6.4"},
      {{"_qel._tcp", "Office", "", 0, "", "20261009", false, {}}, "Office (20261009)"},
      {{"_qel._tcp", "Office", "", 0, "", "", false, {}}, "Office"},
      // Version and build date belong to sensors only.
      {{"_ipp._tcp", "Printer", "", 0, "1.0", "x", false, {}}, "Printer (ipp)"},
      {{"", "Bare", "", 0, "1.0", "", true, {}}, "Bare [measurement server enabled]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.s.String(), c.want);
}

TEST(DiscoveryServiceTest, BrowseListAndMasks) {
  EXPECT_TRUE(BrowseList(0).empty());
  EXPECT_EQ(BrowseList(kBrowseSensors),
            (std::vector<std::string>{"_qel._tcp.local", "_qel._udp.local"}));
  EXPECT_EQ(BrowseList(kBrowseAll),
            (std::vector<std::string>{"_qel._tcp.local", "_qel._udp.local", "_ipp._tcp.local",
                                      "_airplay._tcp.local", "_googlecast._tcp.local",
                                      "_hue._tcp.local", "_smb._tcp.local"}));
  // Bits beyond the table browse nothing more.
  EXPECT_EQ(BrowseList(kBrowseAll | (uint64_t{1} << 40)), BrowseList(kBrowseAll));
  // Raw numbers rather than named masks, so a renumbered bit fails here even if the constants move
  // with it.
  EXPECT_EQ(BrowseList(8 | 2), (std::vector<std::string>{"_ipp._tcp.local", "_hue._tcp.local"}));

  EXPECT_TRUE(TypeInMask("_qel._udp", kBrowseSensors));
  EXPECT_FALSE(TypeInMask("_qel._tcp", kBrowseAllButSensors));
  EXPECT_TRUE(TypeInMask("_smb._tcp", kBrowseAllButSensors));
  EXPECT_FALSE(TypeInMask("_ssh._tcp", kBrowseAll));
  // TypeInMask wants the bare type, so a string from BrowseList, which ends in ".local", does not
  // match.
  EXPECT_FALSE(TypeInMask("_qel._tcp.local", kBrowseAll));
}

// An empty optional makes HostName fail, which is how the tests reach the fallback for an
// unreadable host name.
class NamedHost final : public HostFacts {
 public:
  explicit NamedHost(std::optional<std::string> name) : name_(std::move(name)) {}
  Expected<std::string> HostName() const override {
    if (!name_) return Unexpected("gethostname: unreadable");
    return *name_;
  }
  std::vector<HostInterface> Interfaces() const override { return {}; }

 private:
  std::optional<std::string> name_;
};

TEST(DiscoveryServiceTest, InstanceName) {
  struct Case {
    std::optional<std::string> host;
    std::optional<NameOverrides> overrides;
    const char* want;
  };
  // At most one ".local" is removed, then at most one ".localdomain", in that order:
  // "box.localdomain.local" becomes "box.localdomain" and then "box", while "box.local.local"
  // stops at "box.local". Overrides are trimmed the same way, and an empty one falls back to the
  // host.
  const Case cases[] = {
      {"box.localdomain", std::nullopt, "box"},
      {"box.local", std::nullopt, "box"},
      {"box.localdomain.local", std::nullopt, "box"},
      {"box.local.local", std::nullopt, "box.local"},
      {"box.localdomain.localdomain", std::nullopt, "box.localdomain"},
      {"box.example.com", std::nullopt, "box.example.com"},
      {"box", NameOverrides{"", ""}, "box"},
      {"box", NameOverrides{"host", "Office.local"}, "Office"},
      {"box", NameOverrides{"", "Office.localdomain"}, "Office"},
      {std::nullopt, std::nullopt, "unknown"},
      {std::nullopt, NameOverrides{"", "Lab"}, "Lab"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InstanceName(c.overrides, NamedHost(c.host)), c.want) << c.host.value_or("-");
  }
}

TEST(DiscoveryServiceTest, Announcement) {
  NamedHost host("box.localdomain");
  ServiceDiscoveryConfiguration config;
  config.PublishPort = 7443;
  ServiceEntry plain = Announcement(config, host);
  EXPECT_EQ(plain.Instance, "box");
  EXPECT_EQ(plain.Type, "_qel._tcp");
  EXPECT_EQ(plain.Domain, "local");
  EXPECT_EQ(plain.HostName, "");
  EXPECT_EQ(plain.Port, 7443);
  // Comparing the whole list also proves that no "ms" string is sent while the measurement server
  // is off.
  EXPECT_EQ(plain.Text, (std::vector<std::string>{"v=" + version::GetVersion(),
                                                  "bd=" + version::GetBuildDate()}));

  config.MeasureServer = true;
  // The host name comes first in the pair, the instance name second.
  config.PublishOverrides = NameOverrides{"sensor-host", "Office"};
  ServiceEntry full = Announcement(config, host);
  EXPECT_EQ(full.Instance, "Office");
  EXPECT_EQ(full.HostName, "sensor-host");
  ASSERT_EQ(full.Text.size(), 3u);
  EXPECT_EQ(full.Text[2], "ms=1");

  EXPECT_FALSE(ServiceDiscoveryConfiguration{}.IsEnabled());
  // Browsing alone enables discovery without publishing anything.
  ServiceDiscoveryConfiguration browse_only;
  browse_only.BrowseTypes = kBrowseSensors;
  EXPECT_TRUE(browse_only.IsEnabled());
  EXPECT_FALSE(browse_only.Publish());
}

}  // namespace
}  // namespace qel::discovery
