// Masking functions for identifying details: names, addresses, coordinates.
// Stateless; callable from any thread; they never fail.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace qel::privacy {

// Masks a text, keeping at most its first two and last two bytes (lengths
// counted in bytes):
//   ""                -> ""
//   1 or 2 bytes      -> "****"
//   3 or 4 bytes      -> first byte + "****"
//   5 to 8 bytes      -> first byte + "****" + last byte
//   9 or more bytes   -> first two bytes + "****" + last two bytes
// A text that already has one of these masked shapes comes back unchanged,
// so masking twice equals masking once.
std::string AnonymizeString(std::string_view s);

// Masks an IP address text: an IPv4 address (also in IPv4-mapped IPv6 form)
// keeps its first two octets ("192.168.1.23" -> "192.168.0.0"); any other IPv6
// address keeps its first 4 bytes and is written compressed
// ("2001:db8:1:2::1" -> "2001:db8::"). A text that is not an address gives "".
std::string AnonymizeIP(std::string_view ip);

// A coordinate rounded to 2 decimals, halves away from zero.
double RoundCoordinate(double v);

// Latitude and longitude each rounded to 2 decimals.
std::pair<double, double> AnonymizeLatLon(double lat, double lon);

}  // namespace qel::privacy
