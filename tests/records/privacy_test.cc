/*
 * Checks the masks for text, IP addresses and coordinates, and the Anonymizer that applies them by
 * rule to stored values. Tables fix the exact output of the masks, then seeded random inputs check
 * that no more of an input survives than its mask keeps. The Anonymizer tests build a value, let
 * AnonymizeComparable rewrite it in place for a privacy level, and read it back. A rule names a
 * field, the lowest level at which that field is shown plainly, and the mask used below that
 * level.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "foundation/collections/comparable.h"
#include "foundation/log/log.h"
#include "foundation/value/value.h"
#include "records/privacy/anonymizer.h"
#include "records/privacy/mask.h"

namespace qel::privacy {
namespace {

TEST(MaskTest, AnonymizeString) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The length in bytes picks the shape: 1 or 2 keep nothing, 3 and 4 keep the first byte, 5 to 8
  // keep one byte at each end, and longer ones two at each end. The stars are four whatever the
  // length, so "abcdefghi" gives "ab****hi" and the exact length is lost.
  const std::vector<Case> cases = {
      {"", ""},
      {"a", "****"},
      {"ab", "****"},
      {"abc", "a****"},
      {"abcd", "a****"},
      {"abcde", "a****e"},
      {"abcdef", "a****f"},
      {"abcdefgh", "a****h"},
      {"abcdefghi", "ab****hi"},
      {"a rather long network name", "a ****me"},
      // Already masked shapes come back unchanged.
      {"****", "****"},
      {"a****", "a****"},
      {"a****f", "a****f"},
      {"ab****hi", "ab****hi"},
      // Near-shapes are masked.
      {"***", "*****"},
      {"a***f", "a****f"},
      {"ab***hij", "a****j"},
      {"*****", "*****"},  // length 5 with stars at 1..4
      // Bytes, not characters: 2-byte UTF-8 letters.
      {"\xc3\xa9\xc3\xa9", "\xc3****"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AnonymizeString(c.in), c.want) << "in: " << c.in;
    // Masking twice equals masking once.
    EXPECT_EQ(AnonymizeString(AnonymizeString(c.in)), AnonymizeString(c.in)) << "in: " << c.in;
  }
}

TEST(MaskTest, AnonymizeIP) {
  struct Case {
    std::string in;
    std::string want;
  };
  // IPv4 keeps two octets, IPv6 its first four bytes. The mapped form counts as IPv4 and comes
  // back dotted: in ::ffff:a01:203 the groups a01 and 203 are 10.1 and 2.3, which gives 10.1.0.0.
  // Text that is not exactly one plain address, such as one with a space, a port, a zone or a
  // trailing NUL, gives an empty string instead of passing through.
  const std::vector<Case> cases = {
      {"192.168.1.23", "192.168.0.0"},
      {"::ffff:10.1.2.3", "10.1.0.0"},
      {"::ffff:a01:203", "10.1.0.0"},
      {"2001:db8:1:2::1", "2001:db8::"},
      {"2001:DB8:1:2:3:4:5:6", "2001:db8::"},
      {"fe80::1", "fe80::"},
      {"0:1:2:3::", "0:1::"},
      {"::1", "::"},
      {"::", "::"},
      {"::1.2.3.4", "::"},  // IPv4-compatible is IPv6, not mapped
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.0.0"},
      {"not-an-ip", ""},
      {"", ""},
      {"1.2.3", ""},
      {"1.2.3.4.5", ""},
      {"256.1.1.1", ""},
      {"01.2.3.4", ""},
      {" 1.2.3.4", ""},
      {"1.2.3.4 ", ""},
      {"fe80::1%eth0", ""},
      {"[::1]", ""},
      {"1.2.3.4:80", ""},
      {std::string("1.2.3.4\0", 8), ""},
      {std::string(100, '1'), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AnonymizeIP(c.in), c.want) << "in: " << c.in;
  }
}

TEST(MaskTest, AnonymizeLatLon) {
  struct Case {
    double in;
    double want;
  };
  // Two decimals are kept, and halves move away from zero on both sides: 0.005 becomes 0.01 and
  // -0.005 becomes -0.01.
  const std::vector<Case> cases = {
      {37.774929, 37.77}, {-122.4194, -122.42}, {0.005, 0.01},   {-0.005, -0.01}, {0, 0},
      {90, 90},           {-180, -180},         {12.345, 12.35},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(RoundCoordinate(c.in), c.want) << c.in;
  }
  // The pair form rounds latitude and longitude each by itself and returns them in that order.
  auto [lat, lon] = AnonymizeLatLon(37.774929, -122.4194);
  EXPECT_DOUBLE_EQ(lat, 37.77);
  EXPECT_DOUBLE_EQ(lon, -122.42);
}

// ---- Property tests: masked forms carry no more than the rules allow ----

TEST(MaskPropertyTest, MaskedIPv4KeepsOnlyTheFirstTwoOctets) {
  // The seed is fixed, so a failing address turns up again on the next run.
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 20000; ++i) {
    std::array<unsigned char, 4> addr;
    for (auto& b : addr) b = static_cast<unsigned char>(rng());
    char text[INET_ADDRSTRLEN];
    ASSERT_NE(inet_ntop(AF_INET, addr.data(), text, sizeof(text)), nullptr);
    // Also in IPv4-mapped IPv6 form, which must not slip through as IPv6.
    std::string mapped = std::string("::ffff:") + text;
    for (const std::string& in : {std::string(text), mapped}) {
      std::string masked = AnonymizeIP(in);
      std::array<unsigned char, 4> got{};
      // A rejected input would give an empty string, which inet_pton does not parse, so this also
      // proves that both spellings were accepted. Parsing as AF_INET means the mapped spelling
      // must come back as plain IPv4.
      ASSERT_EQ(inet_pton(AF_INET, masked.c_str(), got.data()), 1) << in << " -> " << masked;
      EXPECT_EQ(got[0], addr[0]) << in;
      EXPECT_EQ(got[1], addr[1]) << in;
      EXPECT_EQ(got[2], 0) << in;
      EXPECT_EQ(got[3], 0) << in;
    }
  }
}

TEST(MaskPropertyTest, MaskedIPv6KeepsOnlyTheFirstFourBytes) {
  std::mt19937_64 rng(6789);
  for (int i = 0; i < 20000; ++i) {
    std::array<unsigned char, 16> addr;
    for (auto& b : addr) b = static_cast<unsigned char>(rng());
    // Sprinkle zero groups so that compressed forms of every shape occur.
    for (int g = 0; g < 8; ++g) {
      // Each 16-bit group turns zero about one time in three, since purely random bytes would
      // rarely give the runs of zeros that inet_ntop shortens to "::".
      if (rng() % 3 == 0) addr[2 * g] = addr[2 * g + 1] = 0;
    }
    // Ten zero bytes followed by ff ff mark a mapped address. It is masked as IPv4, and its dotted
    // result would not parse as IPv6 below.
    bool mapped = std::all_of(addr.begin(), addr.begin() + 10, [](auto b) { return b == 0; }) &&
                  addr[10] == 0xff && addr[11] == 0xff;
    if (mapped) continue;  // covered by the IPv4 property
    char text[INET6_ADDRSTRLEN];
    ASSERT_NE(inet_ntop(AF_INET6, addr.data(), text, sizeof(text)), nullptr);
    std::string masked = AnonymizeIP(text);
    std::array<unsigned char, 16> got{};
    ASSERT_EQ(inet_pton(AF_INET6, masked.c_str(), got.data()), 1) << text << " -> " << masked;
    // Comparing parsed bytes instead of text keeps the check independent of how the address is
    // compressed.
    EXPECT_EQ(std::memcmp(got.data(), addr.data(), 4), 0) << text << " -> " << masked;
    for (int b = 4; b < 16; ++b) EXPECT_EQ(got[b], 0) << text << " -> " << masked;
    // Written compressed: the zeroed tail appears as "::".
    EXPECT_NE(masked.find("::"), std::string::npos) << masked;
  }
}

TEST(MaskPropertyTest, MaskedStringKeepsAtMostTwoBytesAtEachEnd) {
  std::mt19937_64 rng(424242);
  // The star is among the characters so that inputs in a masked shape, or close to one, can turn
  // up. The last three bytes lie outside ASCII, and 0xff is never valid UTF-8, because the mask
  // cuts by bytes and must cope with either.
  const std::string alphabet = "ab*Z09 -\xc3\xa9\xff";
  for (int i = 0; i < 50000; ++i) {
    // Lengths 0 to 23 reach all size classes of the mask: empty, 1 to 2, 3 to 4, 5 to 8 and
    // longer.
    size_t len = rng() % 24;
    std::string in;
    for (size_t j = 0; j < len; ++j) in.push_back(alphabet[rng() % alphabet.size()]);
    std::string out = AnonymizeString(in);
    // Empty input stays empty and has no stars to locate, so the shape checks below do not apply
    // to it.
    if (in.empty()) {
      EXPECT_TRUE(out.empty());
      continue;
    }
    // Every output has one of the masked shapes: the stars sit at byte 0 of
    // 4, byte 1 of 5 or 6, byte 2 of 8.
    size_t stars;
    // FAIL leaves the test function, so stars has a value whenever the code after the switch runs.
    // The size alone fixes the position: 6 means one byte, four stars, one byte.
    switch (out.size()) {
      case 4:
        stars = 0;
        break;
      case 5:
      case 6:
        stars = 1;
        break;
      case 8:
        stars = 2;
        break;
      default:
        FAIL() << in << " -> " << out;
    }
    ASSERT_EQ(out.substr(stars, 4), "****") << in << " -> " << out;
    // What is left around the stars is a prefix and a suffix of the input of
    // at most two bytes each, and never the whole input of 5 bytes or more.
    std::string prefix = out.substr(0, stars);
    std::string suffix = out.substr(stars + 4);
    ASSERT_LE(suffix.size(), 2u) << in;
    EXPECT_EQ(in.compare(0, prefix.size(), prefix), 0) << in << " -> " << out;
    // This has to stop the test on failure: the sizes are unsigned, and a suffix longer than the
    // input would wrap the start position computed next.
    ASSERT_LE(suffix.size(), in.size());
    EXPECT_EQ(in.compare(in.size() - suffix.size(), suffix.size(), suffix), 0)
        << in << " -> " << out;
    if (in.size() >= 5 && out == in) {
      // Only an input that is already masked may come back as it is.
      EXPECT_EQ(AnonymizeString(out), out);
    }
    // Short inputs never reveal more than one byte; 5 to 8 bytes reveal two.
    size_t kept = prefix.size() + suffix.size();
    // Unchanged inputs are left out because their kept bytes follow their shape and not their
    // length: "a****" is 5 bytes long, for which the rule expects 2 kept bytes, but it has only
    // one.
    if (out != in) {
      size_t allowed = in.size() <= 2 ? 0 : in.size() <= 4 ? 1 : in.size() <= 8 ? 2 : 4;
      EXPECT_EQ(kept, allowed) << in << " -> " << out;
    }
  }
}

// ---- Anonymizer ----

using collections::ComparablePtr;
using collections::MakeComparable;
using collections::MakeMapComparable;
using Object = Value::Object;

// The rules of the network interface slot: the name is shown from "minimal",
// addresses only at "full".
const MaskingRules kInterfaceRules = {
    {"name", {"minimal", MaskTypeString}},
    {"local_ip", {"full", MaskTypeIP}},
    {"mac_address", {"full", MaskTypeString}},
};

TEST(AnonymizerTest, RuleLevelsAgainstPrivacyLevels) {
  const Object interface = {{"name", "office-wifi"},
                            {"local_ip", "192.168.1.23"},
                            {"mac_address", "aa:bb:cc:dd:ee:ff"},
                            {"type", "wifi"}};
  struct Case {
    const char* level;
    Object want;
  };
  // The levels open up from "none" over "minimal" to "full", and a field is plain once the level
  // reaches that of its rule. The name has its rule at "minimal", so of these levels just "none"
  // masks it, while both addresses need "full". An empty or unknown level acts like "minimal", and
  // type has no rule and stays.
  const std::vector<Case> cases = {
      {"full", interface},
      {"minimal",
       {{"name", "office-wifi"},
        {"local_ip", "192.168.0.0"},
        {"mac_address", "aa****ff"},
        {"type", "wifi"}}},
      {"",
       {{"name", "office-wifi"},
        {"local_ip", "192.168.0.0"},
        {"mac_address", "aa****ff"},
        {"type", "wifi"}}},
      {"unknown-level",
       {{"name", "office-wifi"},
        {"local_ip", "192.168.0.0"},
        {"mac_address", "aa****ff"},
        {"type", "wifi"}}},
      {"none",
       {{"name", "of****fi"},
        {"local_ip", "192.168.0.0"},
        {"mac_address", "aa****ff"},
        {"type", "wifi"}}},
  };
  Anonymizer anonymizer = NewAnonymizer(kInterfaceRules);
  for (const auto& c : cases) {
    // Built anew for each level because the call masks the value in place; a reused one would
    // carry over the masks of the level before.
    ComparablePtr value = MakeMapComparable(interface);
    anonymizer.AnonymizeComparable(c.level, *value);
    EXPECT_EQ(value->Value(), Value(c.want)) << "level " << c.level;
  }
}

TEST(AnonymizerTest, RuleAtNoneNeverMasks) {
  // No level lies below "none", so a rule placed there leaves the field plain even at the
  // strictest level.
  Anonymizer anonymizer({{"name", {"none", MaskTypeString}}});
  ComparablePtr value = MakeMapComparable(Object{{"name", "office-wifi"}});
  anonymizer.AnonymizeComparable("none", *value);
  EXPECT_EQ(value->Value(), Value(Object{{"name", "office-wifi"}}));
}

TEST(AnonymizerTest, MissingEntriesAndUnsuitableKindsAreLeftAlone) {
  // None of these rules finds something to mask. local_ip is absent and must not be added, the
  // location mask takes doubles and not text, even text that reads as a number, and the text mask
  // takes neither a number nor a nested object.
  Anonymizer anonymizer({{"local_ip", {"full", MaskTypeIP}},
                         {"latitude", {"full", MaskTypeLocation}},
                         {"city", {"full", MaskTypeLocation}},
                         {"count", {"full", MaskTypeString}},
                         {"nested", {"full", MaskTypeString}}});
  const Object original = {{"city", "Springfield"},
                           {"count", 1.5},
                           {"latitude", "37.774929"},
                           {"nested", Object{{"a", "secret"}}}};
  ComparablePtr value = MakeMapComparable(original);
  // The strictest level is used so that the rules would mask if the kinds fitted; an unchanged
  // result then shows that the kind decided.
  anonymizer.AnonymizeComparable("none", *value);
  EXPECT_EQ(value->Value(), Value(original));
}

TEST(AnonymizerTest, WholeValues) {
  struct Case {
    const char* name;
    MaskRule rule;
    ComparablePtr value;
    Value want;
  };
  // A value that is not a map is masked as a whole. The kind must still fit the mask, so the
  // integer 37 is left alone by the location mask. Text under the IP mask that is no address
  // becomes empty instead of staying readable.
  const std::vector<Case> cases = {
      {"public ip", {"minimal", MaskTypeIP}, MakeComparable("203.0.113.77"), Value("203.0.0.0")},
      {"bssid", {"full", MaskTypeString}, MakeComparable("aa:bb:cc:dd:ee:ff"), Value("aa****ff")},
      {"coordinate", {"full", MaskTypeLocation}, MakeComparable(-122.4194), Value(-122.42)},
      {"location mask on a text",
       {"full", MaskTypeLocation},
       MakeComparable("37.774929"),
       Value("37.774929")},
      {"text mask on a double",
       {"full", MaskTypeString},
       MakeComparable(37.774929),
       Value(37.774929)},
      {"integer is not a double",
       {"full", MaskTypeLocation},
       MakeComparable(int64_t{37}),
       Value(37)},
      {"bad address", {"full", MaskTypeIP}, MakeComparable("not-an-ip"), Value("")},
  };
  for (const auto& c : cases) {
    // The field name does not matter for a whole value.
    Anonymizer anonymizer({{"whatever", c.rule}});
    anonymizer.AnonymizeComparable("none", *c.value);
    EXPECT_EQ(c.value->Value(), c.want) << c.name;
  }
}

TEST(AnonymizerTest, GeoCoordinatesRounded) {
  Anonymizer anonymizer(
      {{"latitude", {"full", MaskTypeLocation}}, {"longitude", {"full", MaskTypeLocation}}});
  ComparablePtr value = MakeMapComparable(
      Object{{"latitude", 37.774929}, {"longitude", -122.4194}, {"city", "San Francisco"}});
  // "minimal" is below the "full" that both coordinates need, so they are rounded. The city has no
  // rule and stays readable next to them.
  anonymizer.AnonymizeComparable("minimal", *value);
  EXPECT_EQ(value->Value(),
            Value(Object{{"latitude", 37.77}, {"longitude", -122.42}, {"city", "San Francisco"}}));
}

TEST(AnonymizerTest, FailedWriteBackIsLoggedAndLeavesTheField) {
  auto capture = std::make_shared<log::CaptureHandler>();
  log::ScopedHandler scoped(capture);
  Anonymizer anonymizer({{"name", {"full", MaskTypeString}}});
  // A value that refuses every write.
  class RefusingComparable : public collections::Comparable {
   public:
    Status Decode(std::string_view) override { return {}; }
    Expected<std::string> Encode() const override { return std::string("\"secret\""); }
    bool Equals(const Comparable*) const override { return false; }
    // The error text given here has to come back in the error attribute of the log entry.
    Status Set(std::string_view, const qel::Value&) override { return Unexpected("refused"); }
    // Returning text sends the call down the path for whole values: the string mask fits, and
    // writing the masked form back is what fails. The return type is written qel::Value because
    // the method hides the plain name inside the class.
    qel::Value Value() const override { return qel::Value("secret-name"); }
  };
  RefusingComparable refusing;
  anonymizer.AnonymizeComparable("none", refusing);
  auto logs = capture->Find("failed to set anonymized value");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, log::Level::kError);
  // The value is not a map and has no field names of its own, so the name in the log is the one
  // from the rule.
  EXPECT_EQ(logs[0].AttrText("field"), "name");
  EXPECT_EQ(logs[0].AttrText("error"), "refused");
}

// At "minimal" and "none" the masked interface carries no more than the rules
// allow, whatever the addresses and names are.
TEST(AnonymizerPropertyTest, MaskedInterfaceNeverLeaks) {
  std::mt19937_64 rng(99);
  Anonymizer anonymizer = NewAnonymizer(kInterfaceRules);
  for (int i = 0; i < 5000; ++i) {
    std::string ip;
    // Even rounds draw an IPv4 address and odd ones an IPv6 address, so the one rule for local_ip
    // meets both families.
    if (i % 2 == 0) {
      std::array<unsigned char, 4> a;
      for (auto& b : a) b = static_cast<unsigned char>(rng());
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, a.data(), text, sizeof(text));
      ip = text;
    } else {
      std::array<unsigned char, 16> a;
      for (auto& b : a) b = static_cast<unsigned char>(rng());
      char text[INET6_ADDRSTRLEN];
      inet_ntop(AF_INET6, a.data(), text, sizeof(text));
      ip = text;
    }
    // Between 5 and 24 letters from a to z: long enough to keep bytes at both ends, and free of
    // stars, so stars in the masked name can only come from the mask.
    std::string name(5 + rng() % 20, 'x');
    for (auto& ch : name) ch = static_cast<char>('a' + rng() % 26);
    // This is 10 or 11 bytes long, so the mask keeps two at each end: aa:bb:cc:42 becomes
    // aa****42.
    std::string mac = "aa:bb:cc:" + std::to_string(rng() % 100);
    // Both levels lie below "full", so the addresses are masked in either case. The name is what
    // differs, since its rule shows it from "minimal" on.
    for (const char* level : {"minimal", "none"}) {
      ComparablePtr value =
          MakeMapComparable(Object{{"name", name}, {"local_ip", ip}, {"mac_address", mac}});
      anonymizer.AnonymizeComparable(level, *value);
      const Value masked = value->Value();
      EXPECT_EQ(masked.Find("local_ip")->AsString(), AnonymizeIP(ip));
      EXPECT_NE(masked.Find("local_ip")->AsString(), ip);
      EXPECT_EQ(masked.Find("mac_address")->AsString(), AnonymizeString(mac));
      const std::string& masked_name = masked.Find("name")->AsString();
      if (std::string_view(level) == "none") {
        EXPECT_EQ(masked_name, AnonymizeString(name));
        EXPECT_NE(masked_name.find("****"), std::string::npos);
      } else {
        EXPECT_EQ(masked_name, name);
      }
      // Nothing of the original address beyond the kept prefix survives
      // anywhere in the encoded value.
      auto encoded = value->Encode();
      ASSERT_TRUE(encoded.has_value());
      // Searches the whole encoded text as well, since the checks above look at one field at a
      // time.
      EXPECT_EQ(encoded->find(ip), std::string::npos) << *encoded;
    }
  }
}

}  // namespace
}  // namespace qel::privacy
