/*
 * Shortens texts, IP addresses and coordinates to a coarser form that still hints at the original.
 * Text that doesn't parse as an address yields an empty result instead of being passed through.
 */
#include "records/privacy/mask.h"

#include <arpa/inet.h>

#include <array>
#include <cmath>
#include <cstring>

namespace qel::privacy {
namespace {

constexpr std::string_view kStars = "****";

// Matches the shapes AnonymizeString produces: stars alone, or with 1, 1+1 or 2+2 characters
// around them. Length 7 is never produced.
bool IsMaskedShape(std::string_view s) {
  switch (s.size()) {
    case 4:
      return s == kStars;
    case 5:
    case 6:
      return s.substr(1, 4) == kStars;
    case 8:
      return s.substr(2, 4) == kStars;
    default:
      return false;
  }
}

}  // namespace

std::string AnonymizeString(std::string_view s) {
  if (s.empty()) return {};
  // Keeps a second masking from changing the result: "ab****cd" has 8 characters and would
  // otherwise shrink to "a****d".
  if (IsMaskedShape(s)) return std::string(s);
  std::string out;
  if (s.size() <= 2) return std::string(kStars);
  // "abc" becomes "a****", "abcdef" becomes "a****f" and "abcdefghi" becomes "ab****hi".
  if (s.size() <= 4) {
    out.append(s.substr(0, 1)).append(kStars);
  } else if (s.size() <= 8) {
    out.append(s.substr(0, 1)).append(kStars).append(s.substr(s.size() - 1));
  } else {
    out.append(s.substr(0, 2)).append(kStars).append(s.substr(s.size() - 2));
  }
  return out;
}

std::string AnonymizeIP(std::string_view ip) {
  // inet_pton needs a terminated text; addresses are short, longer texts
  // cannot be addresses.
  if (ip.size() >= INET6_ADDRSTRLEN || ip.find('\0') != std::string_view::npos) return {};
  char text[INET6_ADDRSTRLEN] = {};
  std::memcpy(text, ip.data(), ip.size());

  std::array<unsigned char, 4> v4{};
  std::array<unsigned char, 16> v6{};
  if (inet_pton(AF_INET, text, v4.data()) != 1) {
    if (inet_pton(AF_INET6, text, v6.data()) != 1) return {};
    static constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(v6.data(), kMappedPrefix, sizeof(kMappedPrefix)) == 0) {
      // An IPv4 address mapped into IPv6 is masked as IPv4; the IPv6 branch would zero all four of
      // its bytes.
      std::memcpy(v4.data(), v6.data() + 12, 4);
    } else {
      // Keeps the first 32 bits of an IPv6 address; IPv4 keeps its first 16 below.
      std::fill(v6.begin() + 4, v6.end(), 0);
      char out[INET6_ADDRSTRLEN] = {};
      if (inet_ntop(AF_INET6, v6.data(), out, sizeof(out)) == nullptr) return {};
      return out;
    }
  }
  v4[2] = 0;
  v4[3] = 0;
  char out[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, v4.data(), out, sizeof(out)) == nullptr) return {};
  return out;
}

// Halves round away from zero: 51.5074 becomes 51.51 and -0.128 becomes -0.13.
double RoundCoordinate(double v) { return std::round(v * 100) / 100; }

std::pair<double, double> AnonymizeLatLon(double lat, double lon) {
  return {RoundCoordinate(lat), RoundCoordinate(lon)};
}

}  // namespace qel::privacy
