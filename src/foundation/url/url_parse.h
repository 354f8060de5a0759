// The project's one URL parser: Go's net/url.Parse, net.SplitHostPort and
// url.ParseQuery, with their error texts. Values written for the sensor
// (override keys, probe targets, cloud addresses) are accepted or refused by
// these rules, so they are reproduced here deliberately rather than borrowed
// from a general URL library with other opinions (case of hosts, default
// ports, normalised paths). Every module that reads a URL uses this one.
//
// Pure functions; any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/errors/error.h"

namespace qel::url {

// The parts of a parsed URL. Texts are unescaped, except RawQuery.
struct URL {
  std::string Scheme;    // lower case
  std::string Opaque;    // the rest of "scheme:rest" when rest does not start with "/"
  bool HasUser = false;  // an "user[:password]@" part was present
  std::string Username;
  std::string Password;
  std::string Host;  // host or host:port, as written (brackets kept)
  std::string Path;
  std::string RawQuery;
  std::string Fragment;

  // The host without port and without the brackets of an IPv6 literal.
  std::string Hostname() const;
  // The port of Host, or "".
  std::string Port() const;
};

// Go's url.Parse. Failures read `parse "<url>": <reason>`, with the reasons
// "net/url: invalid control character in URL", "missing protocol scheme",
// "first path segment in URL cannot contain colon", "missing ']' in host",
// `invalid port ":x" after host`, `invalid URL escape "%zz"`,
// `invalid character " " in host name` and "net/url: invalid userinfo".
Expected<URL> ParseURL(std::string_view raw);

// Go's net.SplitHostPort: "host:port" or "[v6]:port" into host and port.
// Fails with `address <text>: missing port in address` (also "too many colons
// in address", "missing ']' in address", "unexpected '[' in address",
// "unexpected ']' in address").
Expected<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

// Go's url.ParseQuery: name=value pairs joined by "&", each part unescaped
// ("+" is a space). Pairs that fail are skipped; the first failure is
// returned next to what parsed ("invalid semicolon separator in query",
// `invalid URL escape "%zz"`).
struct Query {
  std::map<std::string, std::vector<std::string>> values;
  std::optional<Error> error;
};
Query ParseQuery(std::string_view query);

// The URL for logs: without user information, query and fragment, so that a
// credential carried in a URL (typically one taken from the environment)
// never reaches a log. Works on any text, parseable or not.
std::string RedactURL(std::string_view raw);

}  // namespace qel::url
