// The list parsers of the override keys: speed-test servers, speed engines,
// web targets and pinger endpoints. Entries that fail are logged at warn level
// (each with its own message) and skipped; the others are returned in order.
//
// Pure apart from the log records; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/config/collector_options.h"

namespace qel::config {

// The speed-test engines, in this order: "qel", "iperf", "wave".
inline constexpr std::string_view kSpeedEngines[] = {"qel", "iperf", "wave"};
// The pinger protocols, in this order: "icmp", "https", "h3", "dns".
inline constexpr std::string_view kPingerProtocols[] = {"icmp", "https", "h3", "dns"};

// One speed server from "engine://host[:port][/path][#fragment]", where the
// fragment is read (lower-cased) as a query string whose "skipverify" turns
// off TLS verification. Steps, each failure warning and giving no value:
//   does not parse          "Invalid speed server URL" ("url", "error")
//   no scheme               "Speed server URL missing engine (protocol)" ("url")
//   fragment not a query    "Speed server URL fragment is not parseable" ("fragment")
//   unknown engine          "Speed server URL has unsupported engine" ("url",
//                           "engine", "supported")
//   no host                 "Speed server URL missing host" ("url")
// The URL is "https://host:port" for "qel" and "wave", "host:port" for
// "iperf" (path, query and user information dropped). Known speed-test hosts
// (settings.h) give the partner and prime-cache flag.
//
// "skipverify" set to "", "0" or "false" keeps verification on; any other
// value turns it off, logged as the warning
// "Speed server TLS verification disabled" ("url").
std::optional<SpeedServer> ParseSpeedServerURL(std::string_view text);

// ParseSpeedServerURL of each entry; the servers that parse.
std::vector<SpeedServer> TrySpeedServers(const std::vector<std::string>& texts);

// The entries that name a speed engine; each other entry warns
// "Invalid speed engine, skipping" ("engine", "supported").
std::vector<std::string> TrySpeedEngines(const std::vector<std::string>& texts);

// The entries that parse as URLs with a scheme (any) and a host; each other
// entry warns "Invalid URL, skipping" ("url", "error": the parse error, or ""
// when the text parsed but lacks scheme or host).
std::vector<std::string> TryURLs(const std::vector<std::string>& texts);

// The entries that are pinger endpoints "protocol://host[:port]...", returned
// unchanged. Each other entry warns, by the first test it fails:
//   "pinger endpoint is invalid" ("err"), "pinger endpoint is missing protocol"
//   ("url"), "pinger endpoint is missing host" ("url"), "pinger endpoint has
//   unsupported protocol" ("url", "protocol", "supported").
std::vector<std::string> ValidatePingerURLs(const std::vector<std::string>& texts);

}  // namespace qel::config
